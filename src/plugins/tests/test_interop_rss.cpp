// The built-in RSS plugin on the real host and service, reading RSS and Atom
// feeds from a loopback HTTP server: its rules add the matching torrents, which
// download from an aria2c seeder, each item is notified once, malformed, oversized
// and deep documents do no harm, a feed of thousands of items loads whole and is
// checked against the rules whole, and a sweep cut short by the operation limit
// repeats nothing on the next run.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "bittorrent/session.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "loopback_servers.hpp"
#include "one_peer_tracker.hpp"
#include "plugins/api.hpp"
#include "support/engine_peers.hpp"
#include "support/everyday_feed.hpp"
#include "support/host_fixture.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/base/quote.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using plugins::EventOutcome;
using plugins::PluginUiState;
using swarmkeep::log::Level;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using namespace std::chrono_literals;
namespace ev = plugins::ui_event;

// Feeds and torrents by path; a test may change them while the plugin runs.
class FeedServer {
public:
    FeedServer() : m_server([this](const HttpRequestRecord& r) { return answer(r); }) {}

    void put(const std::string& path, std::string body) {
        const std::lock_guard lock(m_lock);
        m_files[path] = std::move(body);
    }
    [[nodiscard]] std::string url(const std::string& path) const { return m_server.url(path); }
    // "127.0.0.1:PORT", the name the plugin shows for every feed of this server.
    [[nodiscard]] std::string name() const { return "127.0.0.1:" + std::to_string(m_server.port()); }
    [[nodiscard]] std::size_t requests_of(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : m_server.requests()) {
            n += r.target == path;
        }
        return n;
    }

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

std::string as_text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An item with a web page and the torrent as its enclosure; without an
// enclosure it has no link at all.
std::string rss_item(const std::string& title, const std::string& enclosure) {
    std::string out = "<item><title>" + title + "</title>";
    if (!enclosure.empty()) {
        out += "<link>http://example.org/page</link><enclosure url=\"" + enclosure +
               "\" type=\"application/x-bittorrent\" length=\"1\"/>";
    }
    return out + "<pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate></item>";
}

std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Shows</title>" + items +
           "</channel></rss>";
}

std::string atom_entry(const std::string& title, const std::string& href) {
    return "<entry><title>" + title + "</title><link rel=\"enclosure\" href=\"" + href +
           "\"/><updated>2024-01-02T00:00:00Z</updated></entry>";
}

std::string atom(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom shows</title>" + entries +
           "</feed>";
}

class Rss : public plugins_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        notifier = plugins_test::RecordingNotifier::install();
        // Plugins fetch through the service's proxy: one of the test's own.
        core::settings::libtorrent::proxy_port.set(config(), proxy.port());
        install_builtin("rss");
        switch_plugins(true);
        ASSERT_TRUE(wait_state("rss", [](const PluginUiState& s) { return s.title == "RSS feeds"; }));
    }

    void send(plugins::UiEvent event) {
        ASSERT_EQ(plugins::ui_hook_event(false, std::move(event)), EventOutcome::queued);
    }
    // Sends the event and waits for the status it should leave.
    void expect_status(plugins::UiEvent event, const std::string& status) {
        send(std::move(event));
        EXPECT_TRUE(wait_state(
            "rss", [&](const PluginUiState& s) { return s.status == status; }, 60s))
            << "status: " << plugins::ui_state("rss")->status;
    }
    void add_feed(const std::string& url, const std::string& status) {
        expect_status(ev::Button{"rss", "add", url}, status);
    }
    void save_rule(const std::string& name, const std::string& must, const std::string& episodes, bool smart) {
        expect_status(ev::Form{"rss",
                               "rule",
                               {{"name", name},
                                {"enabled", "1"},
                                {"must", must},
                                {"must_not", ""},
                                {"regex", ""},
                                {"episodes", episodes},
                                {"smart", smart ? "1" : ""},
                                {"ignore_days", "0"},
                                {"label", ""},
                                {"save_path", ""},
                                {"paused", ""},
                                {"feeds", ""}}},
                      "Rule '" + name + "' saved. It runs on the next check.");
    }
    void save_settings(const std::string& interval, const std::string& articles, const std::string& status) {
        expect_status(
            ev::Form{
                "rss", "settings", {{"interval", interval}, {"articles", articles}, {"auto", "1"}, {"repacks", ""}}},
            status);
    }
    // Whether the torrent finished downloading within the bound; else what the
    // service last showed of it and what the seeder logged.
    ::testing::AssertionResult complete(const std::string& hash) const {
        const auto row = bittorrent::testing::wait_for_row(
            *service, hash, [](const bs::TorrentSummary& r) { return r.progress >= 1.0F; }, 90s);
        if (row && row->progress >= 1.0F) {
            return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure();
        if (row) {
            failure << "progress " << row->progress << ", state " << static_cast<int>(row->state) << ", peers "
                    << row->peers << " of " << row->peers_total << ", seeds " << row->seeds << " of "
                    << row->seeds_total << ", error \"" << row->error << "\"";
        } else {
            failure << "not listed";
        }
        return failure << "\n" << bittorrent::testing::read_text(fixture.store.folder() / "aria2c.log");
    }
    static std::vector<std::string> titles_of(const PluginUiState& state) {
        std::vector<std::string> out;
        for (const auto& r : state.rows) {
            out.push_back(r.title);
        }
        return out;
    }
    [[nodiscard]] std::vector<std::string> row_titles() const { return titles_of(*plugins::ui_state("rss")); }
    // The plugin says what it found before it draws the rows, so a test waits for both.
    void expect_rows(const std::vector<std::string>& titles) {
        EXPECT_TRUE(wait_state(
            "rss", [&](const PluginUiState& s) { return titles_of(s) == titles; }, 10s));
        EXPECT_EQ(row_titles(), titles);
    }

    swarmkeep_http::testing::LoopbackSocksServer proxy;
    FeedServer server;
    std::shared_ptr<plugins_test::RecordingNotifier> notifier;
};

TEST_F(Rss, RulesAddMatchingTorrentsThatDownloadAndNotifyOnce) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    const fs::path seed = fixture.store.folder() / "seed";
    const std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker(seeder_port);
    std::vector<plugins_test::MadeTorrent> shows;
    for (int e = 1; e <= 3; ++e) {
        shows.push_back(plugins_test::make_torrent(seed, "Show.S01E0" + std::to_string(e) + ".mkv",
                                                   300'000 + static_cast<std::size_t>(e), tracker.url(),
                                                   static_cast<std::uint64_t>(e)));
        ASSERT_FALSE(shows.back().hash.empty());
        server.put("/t/e" + std::to_string(e) + ".torrent", as_text(shows.back().bytes));
    }
    bittorrent::testing::Child aria2;
    auto argv = bittorrent::testing::aria2_args(seed, seeder_port);
    argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true"});
    for (const auto& s : shows) {
        argv.push_back(s.torrent.string());
    }
    ASSERT_TRUE(aria2.start(argv, fixture.store.folder() / "aria2c.log"));

    server.put("/rss.xml", rss(rss_item("Show S01E01 720p", server.url("/t/e1.torrent")) +
                               rss_item("Other Thing S01E01", server.url("/t/other.torrent")) +
                               rss_item("Show S01E01 720p re-upload", server.url("/t/e1b.torrent")) +
                               rss_item("Show S01E09 without a link", "")));
    server.put("/atom.xml", atom(atom_entry("Show S01E02 720p", server.url("/t/e2.torrent")) +
                                 atom_entry("Show S01E05 720p", server.url("/t/broken.torrent"))));
    server.put("/t/broken.torrent", "this is no torrent");
    server.put("/bad.xml", "<rss><channel><item><title>broken</channel></rss>");
    server.put("/big.xml", rss(std::string(4'200'000, ' ')));

    // Reading the feeds by hand: RSS takes the enclosure, a linkless item is not
    // listed, Atom takes the link's href; the broken ones only say so.
    add_feed(server.url("/rss.xml"), "3 item(s) from " + server.name() + ". Click one to download it.");
    expect_rows({"Show S01E01 720p", "Other Thing S01E01", "Show S01E01 720p re-upload"});
    EXPECT_EQ(plugins::ui_state("rss")->rows[0].id, server.url("/t/e1.torrent"));
    add_feed(server.url("/atom.xml"), "2 item(s) from " + server.name() + ". Click one to download it.");
    expect_rows({"Show S01E02 720p", "Show S01E05 720p"});
    EXPECT_EQ(plugins::ui_state("rss")->rows.at(0).id, server.url("/t/e2.torrent"));
    add_feed(server.url("/bad.xml"), server.name() + " did not return XML.");
    add_feed(server.url("/big.xml"), "Could not read " + server.name() + ": response is larger than 4194304 bytes");
    EXPECT_EQ(plugins::ui_state("rss")->groups.size(), 5u);
    EXPECT_FALSE(proxy.targets().empty());
    for (const auto& target : proxy.targets()) {
        EXPECT_EQ(target, server.name());
    }

    save_rule("show", "show", "1x1-10", true);
    expect_status(ev::Button{"rss", "runrules", ""}, "Auto-download added 2 torrent(s).");
    for (int e = 0; e < 2; ++e) {
        EXPECT_TRUE(complete(shows[static_cast<std::size_t>(e)].hash));
        EXPECT_EQ(
            bittorrent::testing::read_file(fixture.downloads() / shows[static_cast<std::size_t>(e)].data.filename()),
            bittorrent::testing::read_file(shows[static_cast<std::size_t>(e)].data));
    }
    const std::vector<std::pair<std::string, std::string>> told = {{"RSS: show", "Show S01E01 720p"},
                                                                   {"RSS: show", "Show S01E02 720p"}};
    EXPECT_EQ(notifier->shown(), told);
    // The other title does not match, and the re-upload is an episode already taken.
    EXPECT_EQ(server.requests_of("/t/other.torrent"), 0u);
    EXPECT_EQ(server.requests_of("/t/e1b.torrent"), 0u);
    // A torrent the service would not add is not marked seen: it is tried again.
    EXPECT_TRUE(capture.contains(Level::info, "rss: could not add " + server.url("/t/broken.torrent")));
    EXPECT_TRUE(capture.contains(Level::info, "rss: " + server.url("/bad.xml") + " did not parse as XML"));
    EXPECT_TRUE(capture.contains(Level::info,
                                 "rss: " + server.url("/big.xml") + " failed: response is larger than 4194304 bytes"));

    // Run again: nothing new, nothing notified twice.
    expect_status(ev::Button{"rss", "runrules", ""}, "Auto-download added 0 torrent(s).");
    EXPECT_EQ(server.requests_of("/t/e1.torrent"), 1u);
    EXPECT_EQ(server.requests_of("/t/broken.torrent"), 2u);
    EXPECT_EQ(notifier->shown(), told);

    // On the timer: a new episode appears and is taken at the next check.
    save_settings("1", "50", "Settings saved. Checking every 1 minute(s).");
    server.put("/rss.xml", rss(rss_item("Show S01E03 720p", server.url("/t/e3.torrent")) +
                               rss_item("Show S01E01 720p", server.url("/t/e1.torrent"))));
    clock->advance(60s);
    ASSERT_TRUE(plugins_test::eventually([&] { return notifier->shown().size() == 3; }, 60s));
    EXPECT_EQ(notifier->shown().back(), (std::pair<std::string, std::string>{"RSS: show", "Show S01E03 720p"}));
    EXPECT_TRUE(complete(shows[2].hash));
    EXPECT_EQ(server.requests_of("/t/e1.torrent"), 1u);
}

// A sweep that the operation limit stops part-way has stored what it did, so the
// next one neither adds nor notifies that item again.
TEST_F(Rss, ASweepCutShortRepeatsNothing) {
    const std::string torrent = as_text(plugins_test::many_files_torrent("Show.S01E01", 1));
    server.put("/t/e1.torrent", torrent);
    server.put("/first.xml", rss(rss_item("Show S01E01", server.url("/t/e1.torrent"))));
    // Items that take many operations to read: forty categories before their title and link.
    std::string categories;
    for (int c = 0; c < 40; ++c) {
        categories += "<category>c" + std::to_string(c) + "</category>";
    }
    std::string heavy;
    for (int i = 0; i < 2000; ++i) {
        heavy += "<item>" + categories + "<title>Noise " + std::to_string(i) + "</title><link>http://example.org/" +
                 std::to_string(i) + "</link></item>";
    }
    server.put("/heavy.xml", rss(heavy));
    add_feed(server.url("/first.xml"), "1 item(s) from " + server.name() + ". Click one to download it.");
    save_settings("15", "0", "Settings saved. Checking every 15 minute(s).");
    save_rule("show", "show", "", false);
    // Added while the articles setting keeps everything: its own load runs out of operations.
    send(ev::Button{"rss", "add", server.url("/heavy.xml")});
    ASSERT_TRUE(wait_record(Level::error, "plugin rss: on_ui_button failed: ", 60s));

    const auto failures = [&] {
        std::size_t n = 0;
        for (const auto& r : capture.records()) {
            n += r.level == Level::error && r.message.starts_with("plugin rss: on_ui_button failed: ");
        }
        return n;
    };
    const std::size_t before = failures();
    send(ev::Button{"rss", "runrules", ""});
    ASSERT_TRUE(plugins_test::eventually([&] { return failures() == before + 1; }, 60s));
    EXPECT_EQ(notifier->shown(), (std::vector<std::pair<std::string, std::string>>{{"RSS: show", "Show S01E01"}}));
    send(ev::Button{"rss", "runrules", ""});
    ASSERT_TRUE(plugins_test::eventually([&] { return failures() == before + 2; }, 60s));
    EXPECT_EQ(notifier->shown().size(), 1u);
    EXPECT_EQ(server.requests_of("/t/e1.torrent"), 1u);
}

// A load that stops short (here the operation limit, on a feed of more items
// than a run can read when every article is kept) shows none of the rows of the
// feed selected before, and says that it failed.
TEST_F(Rss, ALoadCutShortLeavesNoRowsOfTheFeedBefore) {
    server.put("/first.xml", rss(rss_item("Show S01E01", "http://example.org/e1.torrent")));
    std::string heavy;
    for (int i = 0; i < 6000; ++i) {
        heavy += plugins_test::everyday_rss_item(i);
    }
    server.put("/heavy.xml", rss(heavy));
    add_feed(server.url("/first.xml"), "1 item(s) from " + server.name() + ". Click one to download it.");
    expect_rows({"Show S01E01"});
    save_settings("15", "0", "Settings saved. Checking every 15 minute(s).");
    send(ev::Button{"rss", "add", server.url("/heavy.xml")});
    ASSERT_TRUE(wait_record(Level::error, "plugin rss: on_ui_button failed: ", 60s));
    expect_rows({});
    // The status line says that the load failed, not that it is still checking
    // (on operations here; a loaded sanitizer build may reach the run's time first).
    EXPECT_TRUE(wait_state("rss", [](const PluginUiState& s) { return s.status.starts_with("on_ui_button failed: "); }))
        << "status: " << plugins::ui_state("rss")->status;
}

// A large feed loads whole when every article is kept: the walk over it stays
// within a run's operations for thousands of everyday items (2,500 is past
// what an item-by-item walk managed, and far enough below the run's time in a
// sanitizer build).
TEST_F(Rss, ThousandsOfItemsLoadWholeWhenEveryArticleIsKept) {
    struct FeedCase {
        const char* name;
        std::string (*item)(int);
        std::string (*feed)(const std::string&);
        std::string date;  // of every item
    };
    const std::vector<FeedCase> cases = {
        {"rss", plugins_test::everyday_rss_item, rss, "Mon, 01 Jan 2024 00:00:00 +0000"},
        {"atom", plugins_test::everyday_atom_entry, atom, "2024-01-02T00:00:00Z"}};
    save_settings("15", "0", "Settings saved. Checking every 15 minute(s).");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string items;
        for (int i = 0; i < 2500; ++i) {
            items += c.item(i);
        }
        const std::string path = std::string("/") + c.name + ".xml";
        server.put(path, c.feed(items));
        send(ev::Button{"rss", "add", server.url(path)});
        // Both feeds show the same status: the rows tell this one's apart.
        const std::string status = "2500 item(s) from " + server.name() + ". Click one to download it.";
        ASSERT_TRUE(wait_state(
            "rss",
            [&](const PluginUiState& s) {
                return s.status == status && s.rows.size() == 2500 && s.rows.back().subtitle == c.date;
            },
            60s))
            << "status: " << plugins::ui_state("rss")->status;
        const auto state = plugins::ui_state("rss");
        EXPECT_EQ(state->rows.front().title, "Show.Name.S01E0.1080p.WEB.h264-GROUP");
        EXPECT_EQ(state->rows.front().id, "https://example.org/get/0.torrent");
        EXPECT_EQ(state->rows.back().id, "https://example.org/get/2499.torrent");
    }
    EXPECT_FALSE(capture.contains(Level::error, "plugin rss: on_ui_button failed"));
}

// The auto-downloader goes through a feed of thousands of articles in one check
// with a full "seen" list and a few rules (2,000 articles was past what a check
// managed when every article scanned the seen list and re-read every rule, and
// is far enough below the run's time in a sanitizer build): it takes the
// episodes its first rule wants, except the one already seen, and nothing else.
TEST_F(Rss, OneCheckGoesThroughThousandsOfArticlesWithAFullSeenList) {
    // Episodes 1 to 9 link to this server, which has the torrents of 1 to 3.
    std::string items;
    for (int e = 1; e <= 9; ++e) {
        const std::string name = "Show.Name.S01E" + std::to_string(e);
        if (e <= 3) {
            server.put("/t/e" + std::to_string(e) + ".torrent",
                       as_text(plugins_test::many_files_torrent(name, static_cast<std::size_t>(e))));
        }
        items += rss_item(name + ".1080p.WEB.h264-GROUP", server.url("/t/e" + std::to_string(e) + ".torrent"));
    }
    for (int i = 10; i < 2001; ++i) {
        items += plugins_test::everyday_rss_item(i);
    }
    server.put("/shows.xml", rss(items));
    // The seen list is full: links of other feeds, and episode 3 of this one.
    std::string seen;
    for (int i = 0; i < 499; ++i) {
        seen += "https://example.net/download/" + std::to_string(100000 + i) + ".torrent\n";
    }
    seen += server.url("/t/e3.torrent");
    // Stored rule lines: enabled, name, must, must not, save path, regex,
    // episodes, smart, ignore days, label, paused, feeds, last match.
    const std::string rules =
        "1\tother\tother.show 1080p\tcam\t\t0\t\t1\t0\t\t0\t\t0\n"
        "1\tfirst episodes\tshow.name\t\t\t0\t1x1-3\t1\t0\t\t0\t\t0\n"
        "1\telsewhere\t(?i)^show\\.name\t\t\t1\t\t0\t0\t\t0\t" +
        server.url("/other.xml") + "\t0";
    const std::string store = "{\"feeds\":" + swarmkeep::base::json_quoted(server.url("/shows.xml")) +
                              ",\"rules\":" + swarmkeep::base::json_quoted(rules) +
                              ",\"seen\":" + swarmkeep::base::json_quoted(seen) + ",\"set.articles\":\"0\"}";
    ASSERT_TRUE(core::database::put_persistent_object(config().database(), "plugins.data.rss", store));

    // The third rule would take every article, but it is for another feed.
    expect_status(ev::Button{"rss", "runrules", ""}, "Auto-download added 2 torrent(s).");
    EXPECT_FALSE(capture.contains(Level::error, "plugin rss: on_ui_button failed"));
    EXPECT_EQ(notifier->shown(), (std::vector<std::pair<std::string, std::string>>{
                                     {"RSS: first episodes", "Show.Name.S01E1.1080p.WEB.h264-GROUP"},
                                     {"RSS: first episodes", "Show.Name.S01E2.1080p.WEB.h264-GROUP"}}));
    EXPECT_EQ(server.requests_of("/t/e3.torrent"), 0u);
    EXPECT_EQ(server.requests_of("/t/e4.torrent"), 0u);
    EXPECT_FALSE(capture.contains(Level::info, "rss: could not add"));
    // The seen list keeps its newest 500 links, the two added last.
    const auto stored = core::database::get_persistent_object(config().database(), "plugins.data.rss");
    ASSERT_TRUE(stored && *stored);
    const rhai::Value parsed = plugins::api::parse_json(**stored);
    ASSERT_TRUE(parsed.is_map());
    const rhai::Value* kept = parsed.as_map().get("seen");
    ASSERT_NE(kept, nullptr);
    std::vector<std::string> links;
    std::stringstream lines(std::string(kept->as_string()));
    for (std::string line; std::getline(lines, line);) {
        links.push_back(line);
    }
    ASSERT_EQ(links.size(), 500u);
    EXPECT_EQ(links.front(), "https://example.net/download/100002.torrent");
    EXPECT_EQ(links[497], server.url("/t/e3.torrent"));
    EXPECT_EQ(links[498], server.url("/t/e1.torrent"));
    EXPECT_EQ(links[499], server.url("/t/e2.torrent"));
}

// The plugin walks the document with a stack of its own: an item as deep as
// the XML reader allows is still found.
TEST_F(Rss, ItemsDeepInTheDocumentAreFound) {
    std::string open;
    std::string close;
    for (int i = 0; i < 58; ++i) {
        open += "<group>";
        close += "</group>";
    }
    server.put("/deep.xml", rss(open + rss_item("Deep S01E01", "http://example.org/deep.torrent") + close));
    add_feed(server.url("/deep.xml"), "1 item(s) from " + server.name() + ". Click one to download it.");
    expect_rows({"Deep S01E01"});
}

// The settings' number check: anything but an optional "-" and digits, a lone
// "-" and numbers past 64 bits all read as the default.
TEST_F(Rss, IntervalsThatAreNoNumberReadAsFifteen) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-", "15"}, {"99999999999999999999", "15"}, {"12x", "15"}, {"", "15"}, {" 7 ", "7"}, {"1", "1"}};
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        save_settings(stored, "50", "Settings saved. Checking every " + shown + " minute(s).");
        // Each save is followed by another, so that a stale status cannot pass.
        save_settings("2", "50", "Settings saved. Checking every 2 minute(s).");
    }
    EXPECT_FALSE(capture.contains(Level::error, "plugin rss: on_ui_form failed"));
}

}  // namespace
