// The page and icon routes through the whole pipeline: the built-in page in the
// client's language with its security headers, the texts its script carries,
// and the icon.
#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>

#include "core/settings.hpp"
#include "support/app_env.hpp"
#include "support/web_service.hpp"
#include "webui/remote/index_routes.hpp"
#include "webui/remote/page.hpp"
#include "webui/remote/page_assets.hpp"

namespace {

using webui_test::basic;
using webui_test::request;
using webui_test::run;

// The keys the page's markup and script name, 64 and 73 of them.
const std::set<std::string> k_page_keys = {
    "connecting", "theme", "theme_system", "light_theme", "theme_dark", "add_magnet_link_s", "add_torrent_s", "remove",
    "resume", "pause", "queue_top", "up", "down", "queue_bottom", "alt_speed_now", "status", "plugins", "preferences",
    "close", "save_changes", "name", "size", "progress", "peers", "ratio", "actions", "per_page", "no_torrents_yet",
    "magnet_link", "magnet_hint", "or_torrent_files", "files_hint", "save_to", "server_default", "browse_folder",
    "start_immediately", "add_to_top_of_queue", "stop_condition", "none", "stop_condition_metadata_received",
    "stop_condition_files_checked", "cancel", "add", "files", "trackers", "tags", "share_limits", "tracker_url",
    "add_tracker", "add_tag", "share_ratio_limit", "seed_time_limit", "force_reannounce", "dont_ask_again",
    "choose_folder_title", "parent_folder", "new_folder", "use_this_folder",
    // read by the script only
    "state_error", "state_downloading", "state_downloading_paused", "state_downloading_metadata", "state_uploading",
    "state_uploading_paused", "state_queued", "state_downloading_checking", "state_unknown", "eta", "set_location",
    "rename_torrent", "details", "remove_confirm", "remove_keeps_files", "remove_torrent", "remove_torrent_and_files",
    "changes_to_save", "loading", "saving", "title_speeds", "num_torrents", "lost_contact", "rename_folder_too",
    "rename_folder_failed", "rename_folder_failed_body", "no_subfolders", "new_folder_name", "folder_created",
    "free_space_on_disk", "could_not_read_file", "give_magnet_or_file", "give_not_both", "nothing_to_add",
    "all_files_unticked", "magnets_queued", "torrents_added", "save", "priority_skip", "priority_normal",
    "priority_high", "priority_max", "play", "play_in_browser", "copy_stream_url", "copy_stream_url_hint",
    "copied_to_clipboard", "seeds", "leeches", "edit", "confirm_tracker_edit", "yes", "confirm_remove_tracker", "tier",
    "new_tier", "no_tags_yet", "share_ratio_global", "share_ratio_none", "tracker_url_invalid",
    "plugins_needs_approval", "off", "plugins_access", "plugins_none", "open", "plugins_configure", "connected",
    "reconnecting", "all", "custom",
    // the count of a selection
    "num_selected",
    // names of the sort buttons, the list and the file priority pickers
    "download", "upload", "torrents", "priority",
    // the outcome of an add or a reannounce, and the page signed out
    "torrents_duplicate", "reannounce_sent", "signed_out", "sign_in_again",
    // the hint on settings that only the desktop window reads
    "applies_to_desktop_window"};

struct IndexRoutes : testing::Test {
    webui_test::WebService service;
    webui_test::AppEnv app_env;
    std::unique_ptr<webui::App> application;

    IndexRoutes() {
        app_env.state->config = service.config;
        application = webui::app(app_env.env);
    }

    webui::Response get(const std::string& target) {
        auto r = request("GET", target);
        r.headers.add("Authorization", basic("admin", "s3cret-pass"));
        return run(*application, std::move(r));
    }
};

std::string header(const webui::Response& r, std::string_view name) {
    const std::string* value = r.headers.find(name);
    return value ? *value : "<none>";
}

// The JSON text the script's table was written as.
std::string script_table(const std::string& page) {
    const std::string mark = "const T = ";
    const auto at = page.find(mark);
    if (at == std::string::npos) {
        return {};
    }
    const auto end = page.find(";\n", at);
    return page.substr(at + mark.size(), end - at - mark.size());
}

TEST_F(IndexRoutes, ThePageComesWithItsSecurityHeaders) {
    const auto r = get("/");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' "
              "data:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(r.body.find("<title>Ferrowisp</title>"), std::string::npos);
    EXPECT_EQ(r.body.find("{{"), std::string::npos) << "a placeholder was left";
    EXPECT_EQ(r.body.find("/*@page."), std::string::npos) << "a file was not joined in";
    // Without a language setting the page is English.
    EXPECT_NE(r.body.find(">Add torrent(s)<"), std::string::npos);
}

TEST_F(IndexRoutes, TheScriptCarriesEveryKeyThePageUsesOnce) {
    const auto r = get("/");
    const auto table = boost::json::parse(script_table(r.body)).as_object();
    std::set<std::string> keys;
    std::vector<std::string> in_order;
    for (const auto& member : table) {
        keys.emplace(member.key());
        in_order.emplace_back(member.key());
    }
    EXPECT_EQ(keys, k_page_keys);
    EXPECT_EQ(in_order.size(), 137u);
    EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
    EXPECT_EQ(table.at("title_speeds").as_string(), "[D: {0}, U: {1}]");
}

TEST_F(IndexRoutes, TheClientsLanguageNotTheBrowsersIsUsed) {
    core::settings::locale_name.set(*service.config, "de-DE");
    auto r = request("GET", "/");
    r.headers.add("Authorization", basic("admin", "s3cret-pass"));
    r.headers.add("Accept-Language", "fr-FR");
    const auto page = run(*application, std::move(r));
    EXPECT_NE(page.body.find(">Torrent(s) hinzuf\xc3\xbcgen<"), std::string::npos);
}

TEST(IndexPage, NoTextCanEndTheScriptOrAddMarkup) {
    i18n::Translations tr;
    tr.locale = "en-US";
    tr.texts["add_torrent_s"] = "</script><script>alert(1)</script><!--";
    tr.base = tr.texts;
    const std::string page = webui::index_page(webui::page_template(), tr);
    const auto count = [](const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(page, "</script>"), count(std::string(webui::page_template()), "</script>"));
    EXPECT_EQ(count(page, "<!--"), count(std::string(webui::page_template()), "<!--"));
    EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;!--"), std::string::npos);
    const auto table = boost::json::parse(script_table(page)).as_object();
    EXPECT_EQ(table.at("add_torrent_s").as_string(), "</script><script>alert(1)</script><!--");
}

TEST_F(IndexRoutes, TheIconIsAPngOfTheProgramCachedForADay) {
    const auto r = get("/favicon.ico");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Type"), "image/png");
    EXPECT_EQ(header(r, "Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(r.body, webui::favicon_png());
    EXPECT_EQ(get("/favicon.ico").body, r.body);
    ASSERT_GT(r.body.size(), 33u);
    EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const auto u32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(r.body.data() + at);
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    EXPECT_EQ(r.body.substr(12, 4), "IHDR");
    EXPECT_EQ(u32(16), 256u);
    EXPECT_EQ(u32(20), 256u);
    EXPECT_EQ(r.body[24], 8) << "bit depth";
    EXPECT_EQ(r.body[25], 6) << "RGBA";
}

TEST_F(IndexRoutes, OnlyTheRootServesThePage) {
    EXPECT_EQ(get("/index.html").status, 404u);
    EXPECT_EQ(get("/index.html").body, "");
    auto r = request("GET", "/");
    EXPECT_EQ(run(*application, std::move(r)).status, 401u) << "the page sits behind the login like the API";
}

}  // namespace
