// The built-in RSS and player plugins on a real plugin host and torrent
// service, met through their windows as a person meets them: the RSS window
// opens from its menu, reads a feed served on loopback, keeps a rule edited in
// its form across refreshes, a reload and a restart, and its rule adds the
// matching article's torrent; the player's settings form opens from its menu
// and its entry in the Files tab's context menu reaches the plugin, which, with the
// web interface running, starts the configured program on a file still being
// downloaded; a language switch relabels an open window with the plugin's own
// translations. Screenshots in both themes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "core/profile.hpp"
#include "core/toast.hpp"
#include "loopback_servers.hpp"
#include "platform/notifications.hpp"
#include "plugin_window_test.hpp"
#include "plugins/builtins.hpp"
#include "plugins/host.hpp"
#include "plugins/permissions.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "support/programs.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/start.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using ui::testing::find_shown;
using ui::testing::save_screenshot;
using ui::testing::wait_until;

// Feeds and torrents by path.
class FeedServer {
public:
    FeedServer() : m_server([this](const HttpRequestRecord& r) { return answer(r); }) {}
    void put(const std::string& path, std::string body) {
        const std::lock_guard lock(m_lock);
        m_files[path] = std::move(body);
    }
    [[nodiscard]] std::string url(const std::string& path) const { return m_server.url(path); }
    // The name the plugin shows for a feed of this server.
    [[nodiscard]] std::string name() const { return "127.0.0.1:" + std::to_string(m_server.port()); }

private:
    HttpReply answer(const HttpRequestRecord& request) {
        const std::lock_guard lock(m_lock);
        const auto it = m_files.find(request.target);
        return it == m_files.end() ? HttpReply::with(404, "") : HttpReply::ok(it->second);
    }
    std::mutex m_lock;
    std::map<std::string, std::string> m_files;
    swarmkeep_http::testing::LoopbackHttpServer m_server;
};

// A one-file .torrent (no data behind it) with this name.
std::string torrent_named(const std::string& name) {
    const std::string pieces(20, 'x');
    return "d4:infod6:lengthi16384e4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi16384e6:pieces20:" + pieces + "ee";
}

std::string rss_item(const std::string& title, const std::string& enclosure) {
    return "<item><title>" + title + "</title><link>http://example.org/page</link><enclosure url=\"" + enclosure +
           "\" type=\"application/x-bittorrent\" length=\"1\"/><pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate></item>";
}

// The notifications the plugins show.
class RecordingNotifier : public platform::NotificationSender {
public:
    swarmkeep::base::Status notify(const platform::Notification& n) override {
        const std::lock_guard lock(m_lock);
        m_shown.emplace_back(n.summary, n.body);
        return {};
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> shown() const {
        const std::lock_guard lock(m_lock);
        return m_shown;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_shown;
};

class BuiltinWindows : public ui::testing::PluginWindowTest {
protected:
    void SetUp() override {
        PluginWindowTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Plugins fetch through the service's proxy: one of the test's own.
        core::settings::libtorrent::proxy_port.set(*config, proxy.port());
        notifier = std::make_shared<RecordingNotifier>();
        core::toast::register_app_id(core::toast::Registration{
            .sender = notifier, .icon_png = {}, .icon_path = std::nullopt, .package_family_name = std::nullopt});
        for (const auto& b : plugins::builtin_plugins()) {
            if (b.name == "example") {
                continue;
            }
            const fs::path folder = plugins::plugin_dir(*profile);
            fs::create_directories(folder);
            std::ofstream(folder / (std::string(b.name) + ".rhai"), std::ios::binary) << b.script;
            std::ofstream(folder / (std::string(b.name) + "_translations.json"), std::ios::binary) << b.translations;
            plugins::set_grant(*config, b.name, plugins::parse_header(b.script).permissions);
        }
        switch_plugins(true);
        ASSERT_TRUE(wait_until([] { return plugins::ui_state("rss") && plugins::ui_state("player"); }, 30s));
    }
    void TearDown() override {
        controller.reset();
        switch_plugins(false);
        EXPECT_TRUE(plugins::wait_until_stopped(30s));
        PluginWindowTest::TearDown();
    }

    void switch_plugins(bool on) {
        core::settings::plugins::enabled.set(*config, on);
        plugins::start(service, *config, *profile);
    }
    QQuickWindow* main() const { return controller->window(); }
    // Chooses the entry of the plugin's menu in the menu bar, as a person does.
    void choose_from_menu(const QString& menu, const QString& entry) {
        ASSERT_TRUE(wait_until([&] { return shows(main(), menu); }, 10s)) << menu.toStdString();
        click(main(), menu);
        ASSERT_TRUE(wait_until([&] { return shows(main(), entry); }, 5s)) << entry.toStdString();
        click(main(), entry);
    }
    // The plugin's window once it shows, opened from its menu.
    QQuickWindow* open_from_menu(const std::string& plugin, const QString& menu, const QString& entry) {
        choose_from_menu(menu, entry);
        QQuickWindow* w = nullptr;
        const bool opened = wait_until(
            [&] {
                w = plugin_window(plugin);
                return w && w->isExposed();
            },
            20s);
        EXPECT_TRUE(opened) << plugin << " did not open its window";
        return opened ? w : nullptr;
    }
    static bool status_is(QQuickWindow* w, const QString& text) { return w->property("status").toString() == text; }
    // The first file row the Files tab shows.
    static QQuickItem* file_row_in(QQuickItem* item) {
        if (item->isVisible() && item->property("file_index").isValid() && item->property("priority_text").isValid() &&
            item->width() > 0) {
            return item;
        }
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = file_row_in(child)) {
                return found;
            }
        }
        return nullptr;
    }

    std::shared_ptr<const core::Profile> profile =
        std::make_shared<const core::Profile>(quiet.store().folder(), std::chrono::system_clock::now(), false);
    std::shared_ptr<RecordingNotifier> notifier;
    swarmkeep_http::testing::LoopbackSocksServer proxy;
    FeedServer server;
};

TEST_F(BuiltinWindows, TheRssWindowReadsAFeedAndItsRuleAddsTheMatchingTorrent) {
    server.put("/shows.xml", "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Shows</title>" +
                                 rss_item("Show.S01E01.1080p", server.url("/t/e1.torrent")) +
                                 rss_item("Other.Thing.720p", server.url("/t/other.torrent")) + "</channel></rss>");
    server.put("/t/e1.torrent", torrent_named("Show.S01E01.1080p.mkv"));
    server.put("/t/other.torrent", torrent_named("Other.Thing.720p.mkv"));
    open_controller(profile);
    QQuickWindow* w = open_from_menu("rss", "RSS", "Feeds...");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title(), "RSS feeds");
    ASSERT_TRUE(
        wait_until([&] { return status_is(w, "No feeds yet. Paste a feed URL above and press Add feed."); }, 10s));

    // A button click goes through the host to the plugin, which redraws the window.
    type_into(w, named(w, "plugin_input"), QString::fromStdString(server.url("/shows.xml")));
    click(w, "Add feed");
    ASSERT_TRUE(wait_until([&] { return shows(w, "Show.S01E01.1080p") && shows(w, "Other.Thing.720p"); }, 30s));
    EXPECT_TRUE(shows(w, QString::fromStdString(server.name())));
    EXPECT_TRUE(
        status_is(w, "2 item(s) from " + QString::fromStdString(server.name()) + ". Click one to download it."));
    for (const char* theme_id : {"light", "dark"}) {
        theme(theme_id);
        save_screenshot(w, QString("rss_window_feed_%1").arg(theme_id));
    }
    theme("light");
    // At its smallest the bar still shows the field and every button whole.
    const QSize normal = w->size();
    w->resize(w->minimumWidth(), w->minimumHeight());
    save_screenshot(w, "rss_window_feed_minimum_light");
    w->resize(normal);

    // A rule edited in the form.
    click(w, "Rules");
    ASSERT_TRUE(wait_until([&] { return shows(w, "New rule"); }, 10s));
    EXPECT_FALSE(named(w, "plugin_input")->isVisible()) << "the rules view has no input box";
    click(w, "New rule");
    ASSERT_TRUE(wait_until([&] { return shows(w, "Must contain"); }, 10s));
    save_screenshot(w, "rss_window_rule_form_light");
    const auto editors = all_named(w, "text_editor");
    ASSERT_GE(editors.size(), 2U);
    type_into(w, editors[0], "Show");
    type_into(w, editors[1], "show 1080p");
    theme("dark");
    save_screenshot(w, "rss_window_rule_form_dark");
    theme("light");
    click_named(w, "form_save");
    ASSERT_TRUE(wait_until([&] { return status_is(w, "Rule 'Show' saved. It runs on the next check."); }, 10s));
    ASSERT_TRUE(wait_until([&] { return shows(w, "Show") && shows(w, "on - must: show 1080p"); }, 10s));
    save_screenshot(w, "rss_window_rules_light");

    // Kept across a refresh: back to the feed and to the rules again.
    click(w, QString::fromStdString(server.name()));
    ASSERT_TRUE(wait_until([&] { return shows(w, "Add feed"); }, 10s));
    click(w, "Rules");
    ASSERT_TRUE(wait_until([&] { return shows(w, "on - must: show 1080p"); }, 10s));

    // The rule adds the article it matches, and only that one.
    click(w, "Run rules now");
    ASSERT_TRUE(wait_until([&] { return status_is(w, "Auto-download added 1 torrent(s)."); }, 30s));
    // The plugin is told "added" once the service has taken the add; the engine
    // lists the torrent a moment later.
    ASSERT_TRUE(wait_until([&] { return !service->torrents(service->labels()).empty(); }, 30s));
    const auto listed = service->torrents(service->labels());
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed.front().name, "Show.S01E01.1080p.mkv");

    // Kept across a restart: the host and the window run again from nothing.
    controller.reset();
    switch_plugins(false);
    ASSERT_TRUE(plugins::wait_until_stopped(30s));
    switch_plugins(true);
    ASSERT_TRUE(wait_until([] { return plugins::ui_state("rss").has_value(); }, 30s));
    open_controller(profile);
    w = open_from_menu("rss", "RSS", "Feeds...");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_until([&] { return shows(w, "on - must: show 1080p"); }, 20s)) << "the rules view was kept";
    click(w, "Show");
    ASSERT_TRUE(wait_until([&] { return shows(w, "Rule: Show"); }, 10s));
    EXPECT_EQ(all_named(w, "text_editor")[1]->property("text").toString(), "show 1080p");
    click_named(w, "form_cancel");
    ASSERT_TRUE(wait_until([&] { return shows(w, "Run rules now"); }, 10s));
}

TEST_F(BuiltinWindows, ALanguageSwitchRelabelsAnOpenWindowWithThePluginsOwnTexts) {
    open_controller(profile);
    QQuickWindow* w = open_from_menu("rss", "RSS", "Feeds...");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_until([&] { return shows(w, "Add feed"); }, 10s));
    core::settings::locale_name.set(*config, "de-DE");
    controller->request_refresh();
    // The plugins, reloaded, describe their windows and menus in the new language.
    ASSERT_TRUE(wait_until([&] { return shows(w, "Feed hinzufügen"); }, 20s));
    EXPECT_TRUE(wait_until([&] { return w->title() == "RSS-Feeds"; }, 5s));
    EXPECT_TRUE(shows(w, "Noch nichts anzuzeigen")) << "and the window's own texts";
    EXPECT_FALSE(w->property("inert").toBool());
    EXPECT_TRUE(w->isVisible());
    // The longer buttons widen the window instead of covering the input field.
    EXPECT_TRUE(wait_until(
        [&] {
            QQuickItem* field = named(w, "plugin_input");
            QQuickItem* first = find_shown(w->contentItem(), "Feed hinzufügen");
            return field && first && w->width() >= w->minimumWidth() &&
                   field->mapToScene(QPointF(field->width(), 0)).x() <= first->mapToScene(QPointF(0, 0)).x();
        },
        5s));
    save_screenshot(w, "rss_window_de");
    // Its menu, too.
    choose_from_menu("RSS", "Einstellungen...");
    ASSERT_TRUE(wait_until([&] { return shows(w, "RSS-Einstellungen"); }, 10s));
    save_screenshot(w, "rss_window_settings_de");
}

// Written right to left (Arabic) at its opening size, the input bar is
// mirrored whole: the feed address field keeps its width and stands clear of
// the buttons, and every button shows its whole text, none over another.
TEST_F(BuiltinWindows, InArabicTheInputBarsFieldAndButtonsStandApart) {
    open_controller(profile);
    QQuickWindow* w = open_from_menu("rss", "RSS", "Feeds...");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_until([&] { return shows(w, "Add feed"); }, 10s));
    core::settings::locale_name.set(*config, "ar-SA");
    controller->request_refresh();
    ASSERT_TRUE(wait_until([&] { return shows(w, QString::fromUtf8("إضافة موجز")); }, 20s));
    QTest::qWait(200);
    save_screenshot(w, "rss_window_ar");
    QQuickItem* field = named(w, "plugin_input");
    ASSERT_NE(field, nullptr);
    const auto scene = [](QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    const QRectF field_place = scene(field);
    EXPECT_GE(field_place.width(), 160.0);
    EXPECT_GE(field_place.left(), 0.0);
    EXPECT_LE(field_place.right(), w->width() + 0.5);
    std::vector<QQuickItem*> buttons;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (std::string_view(item->metaObject()->className()).starts_with("DialogButton") && item->isVisible() &&
            item->parentItem() && item->parentItem()->parentItem() == field->parentItem()) {
            buttons.push_back(item);
        }
        for (QQuickItem* child : item->childItems()) {
            collect(child);
        }
    };
    collect(field->parentItem());
    ASSERT_GE(buttons.size(), 2U);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const QRectF a = scene(buttons[i]);
        const std::string text = buttons[i]->property("text").toString().toStdString();
        EXPECT_FALSE(a.intersects(field_place)) << text;
        EXPECT_GE(a.left(), -0.5) << text;
        EXPECT_LE(a.right(), w->width() + 0.5) << text;
        EXPECT_GE(buttons[i]->width() + 0.5, buttons[i]->implicitWidth()) << text;
        for (std::size_t j = i + 1; j < buttons.size(); ++j) {
            EXPECT_FALSE(a.intersects(scene(buttons[j]))) << text;
        }
    }
}

TEST_F(BuiltinWindows, ThePlayerShowsItsSettingsFormAndTakesItsFileEntry) {
    open_controller(profile);
    QQuickWindow* w = open_from_menu("player", "Video", "Settings...");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title(), "Player");
    ASSERT_TRUE(wait_until([&] { return shows(w, "Play with") && shows(w, "Custom arguments"); }, 10s));
    for (const char* theme_id : {"light", "dark"}) {
        theme(theme_id);
        save_screenshot(w, QString("player_window_settings_%1").arg(theme_id));
    }
    theme("light");
    // VLC chosen and saved: its path field comes with the next form.
    QQuickItem* choice = named(w, "choice_editor");
    const QStringList options = choice->property("model").toStringList();
    const auto vlc = options.indexOf("VLC");
    ASSERT_GE(vlc, 0) << options.join(", ").toStdString();
    QMetaObject::invokeMethod(choice, "activated", Q_ARG(int, int(vlc)));
    click_named(w, "form_save");
    ASSERT_TRUE(wait_until([&] { return status_is(w, "Playing with VLC"); }, 10s));
    choose_from_menu("Video", "Settings...");
    ASSERT_TRUE(wait_until([&] { return shows(w, "Where VLC is installed"); }, 10s));
    file_to_pick = "/opt/vlc/bin/vlc";
    click_named(w, "file_browse");
    EXPECT_EQ(picker_titles, (std::vector<QString>{"Where VLC is installed"}));
    EXPECT_EQ(named(w, "file_path")->property("text").toString(), "/opt/vlc/bin/vlc");
    save_screenshot(w, "player_window_settings_vlc_light");

    // Its entry in the Files tab's context menu names the plugin, and choosing it on
    // a file of a torrent still to be downloaded reaches the plugin: with the web
    // interface off there is no stream to hand over, which it says.
    EXPECT_EQ(ui::plugin_file_menu_items(),
              (std::vector<ui::PluginFileMenuItem>{{"play", "Play", "player", "Player"}}));
    const std::string film = torrent_named("Film.mkv");
    std::vector<std::byte> bytes(film.size());
    std::memcpy(bytes.data(), film.data(), film.size());
    ASSERT_TRUE(service->add_torrent(bittorrent::session::TorrentFile{std::move(bytes)},
                                     bittorrent::session::AddTorrentOptions{.start = false}));
    ASSERT_TRUE(wait_until([&] { return shows(main(), "Film.mkv"); }, 10s));
    const std::string hash = controller->model()->info_hash(0);
    click(main(), "Film.mkv");
    QQuickItem* panel = ui::testing::find_named(main()->contentItem(), "details_panel");
    ASSERT_NE(panel, nullptr);
    QQuickItem* files_tab = ui::testing::find_named(panel, "details_tab_1");
    ASSERT_NE(files_tab, nullptr);
    QTest::mouseClick(main(), Qt::LeftButton, {}, ui::testing::centre_of(files_tab));
    QQuickItem* file_row = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            file_row = file_row_in(panel);
            return file_row != nullptr;
        },
        10s));
    QTest::mouseClick(main(), Qt::RightButton, {}, file_row->mapToScene(QPointF(60, 11)).toPoint());
    ASSERT_TRUE(wait_until([&] { return shows(main(), "Player: Play"); }, 5s));
    save_screenshot(main(), "player_file_menu_light");
    click(main(), "Player: Play");
    EXPECT_TRUE(wait_until(
        [&] {
            return notifier->shown() ==
                   std::vector<std::pair<std::string, std::string>>{
                       {"Player", "Turn the web interface on in Preferences - it is what serves the stream."}};
        },
        10s));
    EXPECT_TRUE(ui::choose_file_menu_item(hash, "player", "play", 1, "Film.srt"));
    EXPECT_TRUE(wait_until([&] { return notifier->shown().size() == 2; }, 10s));
    EXPECT_EQ(notifier->shown().back(),
              (std::pair<std::string, std::string>{"Player", "Nothing here can play Film.srt"}));
    // No torrent shown, or an entry the plugin does not offer: nothing reaches it.
    EXPECT_FALSE(ui::choose_file_menu_item("", "player", "play", 0, "Film.mkv"));
    EXPECT_FALSE(ui::choose_file_menu_item(hash, "player", "delete", 0, "Film.mkv"));
    EXPECT_FALSE(ui::choose_file_menu_item(hash, "rss", "play", 0, "Film.mkv"));
    QTest::qWait(500);
    EXPECT_EQ(notifier->shown().size(), 2U);
}

// The lines a recording program wrote, one argument a line, once its file shows.
std::optional<std::vector<std::string>> recorded_arguments(const fs::path& file, std::chrono::seconds limit) {
    if (!wait_until([&] { return fs::exists(file); }, limit)) {
        return std::nullopt;
    }
    std::vector<std::string> args;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        args.push_back(line);
    }
    return args;
}

// The status line the server on 127.0.0.1:port answers a GET of target with, or
// empty when none comes within ten seconds.
std::string status_line_of(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        while (answer.find("\r\n") == std::string::npos) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(BuiltinWindows, ThePlayersFileEntryStartsTheConfiguredProgramOnAFileStillDownloading) {
    // The web interface, which serves the stream, runs for this service.
    namespace web = core::settings::webui;
    const std::uint16_t web_port = bittorrent::testing::free_tcp_port();
    web::enabled.set(*config, true);
    web::tls_mode.set(*config, "off");
    web::port.set(*config, web_port);
    web::username.set(*config, "admin");
    const auto hash_text = webui::auth::hash_password("s3cret-pass");
    ASSERT_TRUE(hash_text);
    web::password_hash.set(*config, *hash_text);
    auto started = webui::start(service, config, profile);
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(*started);
    struct Stop {
        webui::WebServerHandle handle;
        ~Stop() { handle.stop(); }
    } const web_server{**started};
    ASSERT_EQ(web_server.handle.port(), web_port);

    // The configured program: a script that writes its arguments, one a line, and ends.
    const fs::path record = quiet.store().folder() / "player-args";
    const fs::path recorder = quiet.store().folder() / "recorder.sh";
    std::ofstream(recorder, std::ios::binary)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".part' && mv '" << record.string()
        << ".part' '" << record.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    ASSERT_EQ(plugins::ui_hook_event(false, plugins::ui_event::Form{"player",
                                                                    "settings",
                                                                    {{"player", "Custom"},
                                                                     {"custom_program", recorder.string()},
                                                                     {"custom_args", "--fullscreen {url}"}}}),
              plugins::EventOutcome::queued);
    ASSERT_TRUE(wait_until(
        [] {
            const auto s = plugins::ui_state("player");
            return s && s->status == "Playing with Custom";
        },
        10s));

    // A torrent started with nobody to download from: its file has not a byte.
    open_controller(profile);
    const std::string film = torrent_named("Film.mkv");
    std::vector<std::byte> bytes(film.size());
    std::memcpy(bytes.data(), film.data(), film.size());
    ASSERT_TRUE(service->add_torrent(bittorrent::session::TorrentFile{std::move(bytes)},
                                     bittorrent::session::AddTorrentOptions{}));
    ASSERT_TRUE(wait_until([&] { return shows(main(), "Film.mkv"); }, 10s));
    const std::string hash = controller->model()->info_hash(0);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto row = service->torrent(hash);
            return row && row->state == bittorrent::session::TorrentStatus::Downloading;
        },
        30s));

    // Right-click on the file in the Files tab, then the plugin's entry.
    click(main(), "Film.mkv");
    QQuickItem* panel = ui::testing::find_named(main()->contentItem(), "details_panel");
    ASSERT_NE(panel, nullptr);
    QQuickItem* files_tab = ui::testing::find_named(panel, "details_tab_1");
    ASSERT_NE(files_tab, nullptr);
    QTest::mouseClick(main(), Qt::LeftButton, {}, ui::testing::centre_of(files_tab));
    QQuickItem* file_row = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            file_row = file_row_in(panel);
            return file_row != nullptr;
        },
        10s));
    QTest::mouseClick(main(), Qt::RightButton, {}, file_row->mapToScene(QPointF(60, 11)).toPoint());
    ASSERT_TRUE(wait_until([&] { return shows(main(), "Player: Play"); }, 5s));
    click(main(), "Player: Play");

    // The program ran with the arguments configured: the file's stream URL on the
    // running web interface, with a token of its own.
    const auto args = recorded_arguments(record, 30s);
    ASSERT_TRUE(args) << testing::PrintToString(notifier->shown());
    ASSERT_EQ(args->size(), 2U) << testing::PrintToString(*args);
    EXPECT_EQ((*args)[0], "--fullscreen");
    const std::string prefix =
        "http://127.0.0.1:" + std::to_string(web_port) + "/api/torrents/" + hash + "/files/0/stream?token=";
    ASSERT_TRUE((*args)[1].starts_with(prefix)) << (*args)[1];
    EXPECT_EQ((*args)[1].size() - prefix.size(), 64U) << (*args)[1];
    // The web interface takes that token for that file, and no other.
    const std::string target = (*args)[1].substr((*args)[1].find("/api/"));
    EXPECT_TRUE(status_line_of(web_port, target).starts_with("HTTP/1.1 20")) << status_line_of(web_port, target);
    const std::string other = target.substr(0, target.size() - 1) + (target.back() == '0' ? '1' : '0');
    EXPECT_FALSE(status_line_of(web_port, other).starts_with("HTTP/1.1 20")) << status_line_of(web_port, other);
    EXPECT_TRUE(notifier->shown().empty()) << testing::PrintToString(notifier->shown());
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    EXPECT_LT(row->progress, 1.0F) << "the file was still being downloaded";
}

}  // namespace
