// The web remote's trackers and peers, location and rename, tags, settings,
// plugin and folder routes over real HTTP, against a running service that has
// downloaded a real torrent from an aria2c seeder on loopback. Each route group
// is a table of requests and the answers they must get, sent in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bittorrent/session.hpp"
#include "core/database.hpp"
#include "core/settings.hpp"
#include "one_peer_tracker.hpp"
#include "platform/folders.hpp"
#include "plugins/host.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "support/server_harness.hpp"
#include "support/web_service.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace bt = bittorrent::testing;
using namespace std::chrono_literals;

// Forty hex digits, so it has the form of an info hash, but no test adds a torrent under it.
// Routes therefore get as far as the lookup and answer that the torrent is unknown, unless an
// earlier check refuses the request first.
constexpr std::string_view k_unknown = "0123456789abcdef0123456789abcdef01234567";
// A magnet that no peer will ever resolve: it stays waiting for its metadata.
constexpr std::string_view k_waiting = "fedcba9876543210fedcba9876543210fedcba98";

// How the body of an answer is compared. Prefix suits messages whose tail is not pinned here, such
// as parser errors, and contains suits one row inside a longer list. A contains match with an
// empty expected text holds for any body, so such a step checks the status alone.
enum class Match : std::uint8_t { exact, prefix, contains };

// One row of a request table. The tables fill it by position, so the order of the fields is part
// of their meaning, and a new field belongs at the end with a default, as match has, or the
// existing rows would shift.
struct Step {
    std::string method;
    std::string target;
    std::string body;  // sent as application/json when not empty
    int status;
    std::string expect;
    Match match = Match::exact;
};

std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The running service with one complete download, its seeder, and the web
// server in front of it; made once for the whole program, since the download
// is the slow part.
struct World {
    // The order of the members matters. The port has to exist before the tracker that is built
    // from it, and destruction runs backwards: the web server goes first, then this reference to
    // the session, the seeder process, the tracker, the directory the seeder reads from, and the
    // service last.
    webui_test::WebService service;
    bt::TempDir dir;
    std::uint16_t seeder_port = bt::free_tcp_port();
    tracker_test::OnePeerTracker tracker{seeder_port};
    bt::Child seeder;
    std::shared_ptr<bs::Session> session;
    std::unique_ptr<webui_test::TestServer> server;
    // Taken from the session's own row once the torrent is added, not worked out from the file.
    // The routes under test are addressed with it.
    std::string hash;
    // The peers answer is saved during the download because the seeder need not be connected any
    // more by the time a test runs. It stays empty if no peer was seen in time, and then the peers
    // test is the one that fails.
    std::string peers_while_downloading;
    // Empty means the world can be used. The constructor stores the reason here and returns early,
    // which may leave the server and session null, so nothing may call send() before SetUp() has
    // checked this.
    std::string failure;

    // Runs in a fixed order: make the files and the torrent, start the seeder, take the session,
    // put the web server in front, add the two torrents, record the peers answer, then wait for
    // completion. Steps that fail leave a text in failure instead of throwing, so the program's
    // output lands in the test report.
    World() {
        const fs::path seed = dir.path() / "seed";
        // Two files, one in a subfolder, give the torrent a folder of its own with some depth,
        // which the rename tests need. Together they hold 700,000 bytes; at the seeder's limit of
        // 150K, that is 153,600 bytes a second, the transfer takes about four and a half seconds.
        bt::write_random_file(seed / "pack" / "a.bin", 400'000, 7);
        bt::write_random_file(seed / "pack" / "sub" / "b.bin", 300'000, 8);
        const fs::path torrent = dir.path() / "pack.torrent";
        // The -l value is an exponent: 16 means pieces of 65,536 bytes, so 700,000 bytes make 11
        // pieces. The one announce URL becomes the torrent's single tracker, the list that the
        // tracker edit test starts from and goes back to.
        const auto made = bt::run_program(
            {"mktorrent", "-l", "16", "-a", tracker.url(), "-o", torrent.string(), (seed / "pack").string()});
        if (made.exit_code != 0) {
            failure = "mktorrent: " + made.output;
            return;
        }
        // The data is already complete under the seed folder, so aria2c has to check it by hash
        // and then upload. A seed ratio of 0 means no ratio limit, so it does not stop seeding
        // after sending a certain amount.
        auto argv = bt::aria2_args(seed, seeder_port);
        // Slow enough that the download is seen under way.
        argv.insert(argv.end(),
                    {"--seed-ratio=0", "--check-integrity=true", "--max-upload-limit=150K", torrent.string()});
        // A started process is not yet a listening one. Waiting for the port to accept connections
        // means the torrent is not added before there is a peer to reach, and if either part fails
        // the log of aria2c becomes the failure text.
        if (!seeder.start(argv, dir.path() / "aria2c.log") ||
            !bt::wait_until([&] { return bt::accepts_connections(seeder_port); }, 60s)) {
            failure = "aria2c did not start: " + bt::read_text(dir.path() / "aria2c.log");
            return;
        }
        session = service.session();
        if (!session) {
            failure = "the service did not start";
            return;
        }
        // The server gets the same session, configuration and profile objects as the service. That
        // is why a test can set a value through service.config and see it in the next answer, or
        // post it to a route and read it back from the configuration.
        webui::ServeInputs inputs = webui_test::plain_inputs();
        inputs.session = session;
        inputs.config = service.config;
        inputs.profile = service.profile;
        server = std::make_unique<webui_test::TestServer>(std::move(inputs));

        // Both torrents are added through the session, not through a route, so the set-up does not
        // depend on the code under test. The magnet has no metadata, which gives the tests a
        // torrent that exists but has no files, trackers or peers to show.
        session->add_torrent(bs::TorrentFile{bt::read_file(torrent)}, bs::AddTorrentOptions{});
        session->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + std::string(k_waiting) + "&dn=waiting"},
                             bs::AddTorrentOptions{});
        // Two rows can appear, in no order that is relied on, so the real torrent is found as the
        // one whose hash is not the magnet's. The result of the wait is not needed, since an empty
        // hash afterwards says the same.
        bt::wait_until(
            [&] {
                for (const auto& row : session->torrents({})) {
                    if (row.info_hash != k_waiting) {
                        hash = row.info_hash;
                    }
                }
                return !hash.empty();
            },
            30s);
        if (hash.empty()) {
            failure = "the torrent was not added";
            return;
        }
        // The seeder as our peer, seen through the route while data flows.
        bt::wait_until(
            [&] {
                // An empty array is a valid answer before the seeder connects, so both the status
                // and a body other than [] are needed before the text is kept.
                auto a = get("/api/torrents/" + hash + "/peers");
                if (a.status == 200 && a.body != "[]") {
                    peers_while_downloading = a.body;
                    return true;
                }
                return false;
            },
            60s);
        // Uploading is the state that stands for a finished download here. The check after the
        // wait covers both ways to miss it: no row at all, or a row still in some other state
        // after two minutes.
        const auto done = bt::wait_for_row(
            *session, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 120s);
        if (!done || done->state != bs::TorrentStatus::Uploading) {
            failure = "the download did not complete";
        }
    }

    // Writes the request as raw HTTP on a connection of its own, so no client library changes the
    // target or the headers. The target goes out exactly as given, which lets a test send %00 or a
    // broken escape, but also means the caller must do any percent-encoding. With authorised false
    // the login header is left out and the rest stays the same.
    webui_test::Answer send(const std::string& method, const std::string& target, const std::string& body = "",
                            bool authorised = true) const {
        webui_test::Client client(server->port());
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (authorised) {
            request += "Authorization: " + webui_test::basic("admin", "s3cret-pass") + "\r\n";
        }
        if (!body.empty()) {
            request += "Content-Type: application/json\r\n";
        }
        // A request that may carry a body states its length even when that is 0, as in the apply
        // call, so the server knows that nothing more follows. The length counts bytes, not
        // characters.
        if (method != "GET") {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        client.send(request + "\r\n" + body);
        // When no answer comes within a minute the caller gets a default Answer, so a test fails
        // on its status comparison and the remaining steps still run.
        auto answer = client.answer(60s);
        return answer ? *answer : webui_test::Answer{};
    }
    webui_test::Answer get(const std::string& target) const { return send("GET", target); }

    fs::path downloads() const { return service.folder() / "downloads"; }
};

// Null means that one of the two programs was not found, and the tests are then skipped. It is
// created and deleted once for the suite, and the tests in between share it and its state.
World* g_world = nullptr;

// The tests share one torrent, one database and one configuration, and run by default in the order
// they are written. Some lean on that: the first tag test expects no tag to exist yet, and the
// next one expects the torrent to have none on. A test that changes a setting, the tracker list or
// the language therefore has to put back what later ones read.
class RemoteRoutes : public testing::Test {
public:
    static void SetUpTestSuite() {
        if (bt::have_program("aria2c") && bt::have_program("mktorrent")) {
            g_world = new World();
        }
    }
    static void TearDownTestSuite() {
        delete g_world;
        g_world = nullptr;
    }

protected:
    void SetUp() override {
        if (g_world == nullptr) {
            GTEST_SKIP() << "aria2c or mktorrent is not installed";
        }
        // A fatal failure in SetUp() keeps the test body from running, so tests never reach the
        // server or session pointers that an early return of the constructor left null.
        ASSERT_TRUE(g_world->failure.empty()) << g_world->failure;
    }

    World& w() { return *g_world; }
    const std::string& hash() { return g_world->hash; }
    std::string torrent(std::string_view rest) { return "/api/torrents/" + hash() + std::string(rest); }

    // Steps run strictly in order and many depend on the ones before, for example a GET that shows
    // what the last POST stored. Mismatches do not stop the table, so one wrong answer can bring
    // others after it: read the first failure first. The trace adds method, target and body to
    // each report.
    void run(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
            const auto a = w().send(s.method, s.target, s.body);
            EXPECT_EQ(a.status, s.status) << a.body;
            switch (s.match) {
            case Match::exact:
                EXPECT_EQ(a.body, s.expect);
                break;
            case Match::prefix:
                EXPECT_TRUE(a.body.starts_with(s.expect)) << a.body;
                break;
            case Match::contains:
                EXPECT_NE(a.body.find(s.expect), std::string::npos) << a.body;
                break;
            }
        }
    }

    // Makes the database refuse every change of the table (or only the rows of
    // one setting key), as a full or failing disk would.
    void refuse_writes(std::string_view table, std::string_view when = "1") {
        // Two triggers are needed because a store may update a row or insert it. The condition is
        // pasted into both and may use NEW, which exists for updates and inserts alike; the
        // default of 1 is true for every row. RAISE(ABORT) undoes the statement and hands its text
        // to the caller, where the routes' error messages pick it up.
        const std::string sql = "CREATE TRIGGER refuse_" + std::string(table) + " BEFORE UPDATE ON " +
                                std::string(table) + " WHEN " + std::string(when) +
                                " BEGIN SELECT RAISE(ABORT, 'disk refused the write'); END; CREATE TRIGGER refuse_" +
                                std::string(table) + "_insert BEFORE INSERT ON " + std::string(table) + " WHEN " +
                                std::string(when) + " BEGIN SELECT RAISE(ABORT, 'disk refused the write'); END;";
        ASSERT_TRUE(core::database::access(w().service.config->database(),
                                           [&](core::sqlite::Connection& c) { return c.exec(sql); }));
    }
    // Has to follow refuse_writes() with the same table before the test ends. The triggers live in
    // the shared database, so left in place they would make later tests fail on their writes, and
    // a second refusal of the same table would fail because the names are taken. Dropping triggers
    // that were not made is an error too.
    void allow_writes(std::string_view table) {
        const std::string sql =
            "DROP TRIGGER refuse_" + std::string(table) + "; DROP TRIGGER refuse_" + std::string(table) + "_insert;";
        ASSERT_TRUE(core::database::access(w().service.config->database(),
                                           [&](core::sqlite::Connection& c) { return c.exec(sql); }));
    }
};

// --- Peers and trackers

TEST_F(RemoteRoutes, PeersListTheSeederWhileDataFlows) {
    // Only the start of the peer object is compared, address and state, since what follows it
    // changes while data moves.
    const std::string seeder = "{\"addr\":\"127.0.0.1:" + std::to_string(w().seeder_port) + "\",\"state\":\"live\"";
    EXPECT_NE(w().peers_while_downloading.find(seeder), std::string::npos) << w().peers_while_downloading;
    // The two hashes keep two cases apart: a torrent that is not there is a 404, while one that is
    // there and has no peers is a 200 with an empty list.
    run({
        {"GET", "/api/torrents/" + std::string(k_unknown) + "/peers", "", 404, "no torrent with that info hash"},
        {"GET", "/api/torrents/" + std::string(k_waiting) + "/peers", "", 200, "[]"},
    });
}

TEST_F(RemoteRoutes, TrackerRowsFollowTheSettingsThePauseAndTheLanguage) {
    // The heading row of the first tier, counted from 0. Its status is empty and its counts are
    // null whatever the torrent does, so the same text is expected while it runs and again when it
    // is paused and the language is German.
    const std::string tier =
        R"({"kind":"tier","label":"Tier #0","status":"","seeders":null,"leechers":null,"fails":0})";
    run({
        {"GET", torrent("/trackers"), "", 200, R"([{"kind":"source","label":"DHT","status":"Disabled",)",
         Match::prefix},
        {"GET", torrent("/trackers"), "", 200, R"({"kind":"source","label":"LSD","status":"Disabled",)",
         Match::contains},
        {"GET", torrent("/trackers"), "", 200, tier + R"(,{"kind":"tracker","label":)" + json_text(w().tracker.url()),
         Match::contains},
        {"GET", "/api/torrents/" + std::string(k_waiting) + "/trackers", "", 200, "[]"},
        {"GET", "/api/torrents/" + std::string(k_unknown) + "/trackers", "", 404, "no torrent with that info hash"},
    });
    // Pausing wins over the reason shown before: the DHT row said Disabled and now says Paused,
    // and so does the tracker, whose counts become null. The peers list must be empty at once,
    // with no wait in between.
    w().session->pause(hash());
    run({
        {"GET", torrent("/trackers"), "", 200, R"([{"kind":"source","label":"DHT","status":"Paused",)", Match::prefix},
        {"GET", torrent("/trackers"), "", 200,
         R"({"kind":"tracker","label":)" + json_text(w().tracker.url()) +
             R"(,"status":"Paused","seeders":null,"leechers":null,)",
         Match::contains},
        {"GET", torrent("/peers"), "", 200, "[]"},
    });
    // The status words are translated on the server for each request, so a changed language shows
    // in the next answer without an apply call. The tier heading holds no translated status and
    // has to stay the same.
    core::settings::locale_name.set(*w().service.config, "de-DE");
    run({
        {"GET", torrent("/trackers"), "", 200, R"([{"kind":"source","label":"DHT","status":"Pausiert",)",
         Match::prefix},
        {"GET", torrent("/trackers"), "", 200, tier, Match::contains},
    });
    // Both changes are undone here because the torrent and the configuration are shared. Messages
    // in later tests are compared in English.
    core::settings::locale_name.set(*w().service.config, "en-US");
    w().session->resume(hash());
}

TEST_F(RemoteRoutes, TrackerEditsAnswerAsTheyChangeTheStoredList) {
    // Follow the list, with T for the torrent's own tracker. Adding the udp URL, trimmed, at tier
    // 0 gives [T, udp]. The URL on port 7 asks for tier 5, but there is one tier, so it opens the
    // next: [T, udp], [7/a]. The edit swaps it in place for 8/b. Adding udp again at tier 1 moves
    // it: [T], [8/b, udp].
    const std::string unknown = "/api/torrents/" + std::string(k_unknown);
    const std::string unusable = "not a usable tracker URL for that torrent";
    const std::string from_required = "`from` is required when editing a tracker";
    // The order of the checks shows in the answers. An edit without from, or with null, is refused
    // before the torrent is looked up, so even an unknown hash gets that message. An add to an
    // unknown torrent gives the same 400 as a bad URL, while a removal gives 404. Removing a URL
    // that is not listed succeeds and changes nothing.
    run({
        {"POST", torrent("/trackers"), R"({"url":"  udp://127.0.0.1:6969/announce  ","tier":0})", 204, ""},
        {"POST", torrent("/trackers"), R"({"url":"http://127.0.0.1:7/a","tier":5})", 204, ""},
        {"POST", torrent("/trackers"), R"({"url":"ftp://127.0.0.1/a"})", 400, unusable},
        {"POST", torrent("/trackers"), R"({"url":"no scheme at all"})", 400, unusable},
        {"POST", torrent("/trackers"), R"({"url":"http://"})", 400, unusable},
        {"POST", unknown + "/trackers", R"({"url":"http://127.0.0.1:9/a"})", 400, unusable},
        {"POST", torrent("/trackers"), R"({"tier":0})", 400, "Json deserialize error: missing field `url`",
         Match::prefix},
        {"POST", torrent("/trackers/edit"), R"({"url":"http://127.0.0.1:8/b"})", 400, from_required},
        {"POST", torrent("/trackers/edit"), R"({"url":"http://127.0.0.1:8/b","from":null})", 400, from_required},
        {"POST", unknown + "/trackers/edit", R"({"url":"http://127.0.0.1:8/b"})", 400, from_required},
        {"POST", torrent("/trackers/edit"), R"({"url":"http://127.0.0.1:8/b","from":"http://127.0.0.1:1/x"})", 400,
         unusable},
        {"POST", torrent("/trackers/edit"), R"({"url":"http://127.0.0.1:8/b","from":"http://127.0.0.1:7/a"})", 204, ""},
        // Adding a URL the torrent has moves it.
        {"POST", torrent("/trackers"), R"(["udp://127.0.0.1:6969/announce",1])", 204, ""},
        {"POST", torrent("/trackers/remove"), R"({"url":"http://127.0.0.1:1/never-listed"})", 204, ""},
        {"POST", unknown + "/trackers/remove", R"({"url":"http://127.0.0.1:8/b"})", 404,
         "no torrent with that info hash"},
    });
    // Read from the session instead of the route, so this compares the stored tiers themselves,
    // including the order of URLs within a tier.
    const bs::TrackerList expected{{w().tracker.url()}, {"http://127.0.0.1:8/b", "udp://127.0.0.1:6969/announce"}};
    EXPECT_EQ(w().session->trackers(hash()), expected);
    // Removing both URLs empties the second tier, and an empty tier must disappear: the list ends
    // as the single tier it began with, which is also what the shared torrent needs.
    run({
        {"POST", torrent("/trackers/remove"), R"({"url":"http://127.0.0.1:8/b"})", 204, ""},
        {"POST", torrent("/trackers/remove"), R"({"url":"udp://127.0.0.1:6969/announce"})", 204, ""},
    });
    EXPECT_EQ(w().session->trackers(hash()), (bs::TrackerList{{w().tracker.url()}}));
}

// --- Location and rename

TEST_F(RemoteRoutes, LocationRefusesRelativePathsBeforeTheLookup) {
    // Pairing the unknown hash with a bad and a good path shows which check comes first: a
    // relative path gives 400 even though the torrent does not exist, and the 404 appears only
    // once the path is absolute. An empty path counts as relative.
    const std::string unknown = "/api/torrents/" + std::string(k_unknown);
    run({
        {"POST", torrent("/location"), R"({"path":""})", 400, "path must be absolute"},
        {"POST", unknown + "/location", R"({"path":"relative/folder"})", 400, "path must be absolute"},
        // The file system would take the folder as ending at the NUL.
        {"POST", torrent("/location"), R"({"path":"/tmp\u0000/elsewhere"})", 400,
         "path must not contain a NUL character"},
        {"POST", unknown + "/location", R"({"path":"/"})", 404, "no torrent with that info hash"},
        {"POST", torrent("/location"), R"({"path":5})", 400, "Json deserialize error: ", Match::prefix},
        // The data is not there: still 204, the service reports it as an event.
        {"POST", "/api/torrents/" + std::string(k_waiting) + "/location", R"({"path":"/"})", 204, ""},
        {"POST", torrent("/location"), "{\"path\":" + json_text(w().downloads().string()) + "}", 204, ""},
    });
    // The change re-adds the torrent in the background: the next test starts
    // once it is back (a folder rename to its own name is refused until then).
    EXPECT_TRUE(bt::wait_until(
        [&] {
            const auto folder = w().session->own_folder(hash());
            return folder && w().session->rename_folder(hash(), folder->filename().string()).has_value();
        },
        30s));
}

TEST_F(RemoteRoutes, RenameStoresTheNameAndRenamesTheOwnFolderOnRequest) {
    const std::string waiting = "/api/torrents/" + std::string(k_waiting);
    // Reads the stored name afresh at each call. It dereferences the result directly, so the
    // torrent has to be in the session, which the wait at the end of the location test makes sure
    // of.
    const auto name = [&] { return w().session->torrent(hash())->name; };
    // A slash or a blank name is refused when the folder is to be renamed as well, because the
    // name then becomes one path component. Without the folder flag, which may be left out and
    // then counts as false, a/b is just a label and is stored as it is.
    run({
        {"GET", torrent("/rename"), "", 200, R"({"folder":true})"},
        {"GET", waiting + "/rename", "", 200, R"({"folder":false})"},
        {"GET", "/api/torrents/" + std::string(k_unknown) + "/rename", "", 404, "no torrent with that info hash"},
        {"POST", torrent("/rename"), R"({"name":"a/b","folder":true})", 400, "a folder name cannot contain a path"},
        {"POST", torrent("/rename"), R"({"name":"   ","folder":true})", 400, "a folder name cannot contain a path"},
        {"POST", torrent("/rename"), R"({"name":"x","folder":"yes"})", 400, "Json deserialize error: ", Match::prefix},
        {"POST", torrent("/rename"), R"({"folder":false})", 400, "Json deserialize error: missing field `name`",
         Match::prefix},
        {"POST", torrent("/rename"), R"({"name":"a/b"})", 200, R"({"folder_error":null})"},
    });
    EXPECT_EQ(name(), "a/b");
    // The name is trimmed before use, so the label and the folder on disk both become Films. The
    // checks below look for a nested file under the new name and for the old folder being gone, so
    // a copy or a half-done move would not pass.
    run({{"POST", torrent("/rename"), R"({"name":"  Films  ","folder":true})", 200, R"({"folder_error":null})"}});
    EXPECT_EQ(name(), "Films");
    EXPECT_TRUE(fs::is_regular_file(w().downloads() / "Films" / "sub" / "b.bin"));
    EXPECT_FALSE(fs::exists(w().downloads() / "pack"));
    run({
        // A folder rename that cannot be done says why; the name is stored all the same.
        {"POST", waiting + "/rename", R"({"name":"kept","folder":true})", 200,
         R"({"folder_error":"this torrent has no folder of its own to rename"})"},
    });
    EXPECT_EQ(w().session->torrent(std::string(k_waiting))->name, "kept");
    run({
        {"POST", waiting + "/rename", R"({"name":"kept"})", 200, R"({"folder_error":null})"},
        {"POST", torrent("/rename"), R"({"name":"   "})", 200, R"({"folder_error":null})"},
    });
    EXPECT_EQ(w().session->torrent(std::string(k_waiting))->name, "kept");
    // A name the store refuses is an error, and the torrent keeps the one stored.
    refuse_writes("torrent");
    // Here a failed store is a 500, unlike a failed folder rename, which is a 200 with the reason
    // in the body. The name must still be the earlier one afterwards, so the new name may not
    // linger in the session when the database refused it.
    run({{"POST", waiting + "/rename", R"({"name":"refused"})", 500, "the name could not be stored"}});
    allow_writes("torrent");
    EXPECT_EQ(w().session->torrent(std::string(k_waiting))->name, "kept");
}

// A folder name another folder already has: the folders stay as they were, the
// torrent takes the name and the reply says why; sending the old name back
// without the folder (the page's "go back") restores it.
TEST_F(RemoteRoutes, RenameToATakenFolderNameStoresTheNameAndSaysWhy) {
    // The expected values are read at the start instead of being written out, so this test does
    // not depend on what name the rename test left behind.
    const auto name = [&] { return w().session->torrent(hash())->name; };
    const auto before = name();
    const auto own_folder = w().session->own_folder(hash());
    ASSERT_TRUE(own_folder);
    const fs::path own = *own_folder;
    const fs::path taken = w().downloads() / "Taken";
    fs::create_directories(taken);
    run({{"POST", torrent("/rename"), R"({"name":"Taken","folder":true})", 200,
          "{\"folder_error\":" + json_text(taken.string() + " already exists") + "}"}});
    EXPECT_EQ(name(), "Taken");
    EXPECT_TRUE(fs::is_directory(own));
    // Nothing may be moved or merged into the folder that was already there. It also has to be
    // empty for the plain remove at the end, which does not delete a folder with content.
    EXPECT_TRUE(fs::is_empty(taken));
    EXPECT_EQ(w().session->own_folder(hash()), own_folder);
    run({{"POST", torrent("/rename"), "{\"name\":" + json_text(before) + ",\"folder\":false}", 200,
          R"({"folder_error":null})"}});
    EXPECT_EQ(name(), before);
    EXPECT_TRUE(fs::is_directory(own));
    fs::remove(taken);
}

// --- Tags

TEST_F(RemoteRoutes, TagsAreReplacedByTheTrimmedSetAndStayKnown) {
    // In the answers, on holds the tags of this torrent and all holds the names known so far. A
    // post replaces on and adds to all, so a tag that was taken off stays known.
    const std::string unknown = "/api/torrents/" + std::string(k_unknown);
    // The first post shows the clean-up: of "  Music  ", "Music", "Films" and "" two remain,
    // because names are trimmed, repeats are merged and empty ones dropped. Both lists come back
    // sorted by bytes, which puts capitals first: Films, Music, music. A list of nothing but
    // blanks is valid and takes every tag off.
    run({
        {"GET", torrent("/tags"), "", 200, R"({"all":[],"on":[],"ratio_limit":null,"seed_time_limit":null})"},
        {"POST", torrent("/tags"), R"({"tags":["  Music  ","Music","Films",""]})", 204, ""},
        {"GET", torrent("/tags"), "", 200,
         R"({"all":["Films","Music"],"on":["Films","Music"],"ratio_limit":null,"seed_time_limit":null})"},
        // Names compare byte for byte: music is a tag of its own.
        {"POST", torrent("/tags"), R"({"tags":["music"]})", 204, ""},
        {"GET", torrent("/tags"), "", 200, R"({"all":["Films","Music","music"],"on":["music"],)", Match::prefix},
        {"POST", torrent("/tags"), R"({"tags":[" ","\t"]})", 204, ""},
        {"GET", torrent("/tags"), "", 200, R"({"all":["Films","Music","music"],"on":[],)", Match::prefix},
        {"POST", torrent("/tags"), R"({"tags":["ok",1]})", 400, "Json deserialize error: ", Match::prefix},
        {"POST", torrent("/tags"), R"({})", 400, "Json deserialize error: missing field `tags`", Match::prefix},
        {"POST", unknown + "/tags", R"({"tags":["x"]})", 404, "no torrent with that info hash"},
        {"GET", unknown + "/tags", "", 404, "no torrent with that info hash"},
    });
    // Zero is a limit of its own and must not be shown as null, which stands for no limit. The
    // ratio keeps its decimal point, 0.0, while the time is a whole number. Both are cleared again
    // below.
    w().session->set_ratio_limit(hash(), 0.0);
    w().session->set_seed_time_limit(hash(), 0);
    run({{"GET", torrent("/tags"), "", 200, R"("ratio_limit":0.0,"seed_time_limit":0})", Match::contains}});
    w().session->set_ratio_limit(hash(), std::nullopt);
    w().session->set_seed_time_limit(hash(), std::nullopt);
}

// The last tag test left the torrent with no tags on, so an empty on list afterwards proves that
// nothing of the refused set was kept.
TEST_F(RemoteRoutes, ATagWriteTheDatabaseRefusesIsAnError) {
    refuse_writes("torrent_tag");
    run({{"POST", torrent("/tags"), R"({"tags":["Kept out"]})", 500, "could not store the tags: disk refused the write",
          Match::prefix}});
    allow_writes("torrent_tag");
    run({{"GET", torrent("/tags"), "", 200, R"("on":[])", Match::contains}});
}

// --- Settings

TEST_F(RemoteRoutes, SettingsListTheTableInItsSectionsWithoutSecrets) {
    // Both secrets are set first, since a search for something that was never stored would prove
    // nothing. The hash is searched for by its scheme name, so even a shortened form of it in the
    // answer would be found.
    core::settings::libtorrent::proxy_password.set(*w().service.config, "hunter2-secret");
    core::settings::webui::password_hash.set(*w().service.config, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA");
    const auto a = w().get("/api/settings");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    // Neither secret leaves the server.
    EXPECT_EQ(a.body.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(a.body.find("argon2"), std::string::npos);
    EXPECT_NE(a.body.find(R"("kind":"choice","options":["af-ZA","am-ET",)"), std::string::npos);
    EXPECT_NE(a.body.find(R"("labels":["Afrikaans",)"), std::string::npos);
    EXPECT_NE(a.body.find(R"("zh-TW"],"labels":)"), std::string::npos);
    // A stored password is shown as a fixed marker instead of its value. The raw string needs its
    // own delimiter j here because the text contains a closing bracket followed by a quote, which
    // would end a plain one.
    EXPECT_NE(a.body.find(R"j({"name":"proxy-password","value":"(set)","kind":"text","description":)j"),
              std::string::npos);
    // Numbers travel as text in value, while the limits min and max are real JSON numbers.
    EXPECT_NE(a.body.find(R"({"name":"web-port","value":"8443","kind":"int","min":1,"max":65535,"description":)"),
              std::string::npos);
    EXPECT_NE(a.body.find(R"({"name":"save-path","value":)" + json_text(w().downloads().string()) +
                          R"(,"kind":"dir","description":"where new torrents are saved"})"),
              std::string::npos);
    // Eight sections in table order, each with its count of rows.
    const std::vector<std::pair<std::string, int>> sections{
        {"General", 15}, {"Downloads", 14},  {"Share limits", 4}, {"Watched folder", 3},
        {"Speed", 7},    {"Connection", 12}, {"Proxy", 10},       {"Web interface", 11}};
    // Where the search for the next heading begins. Moving it forward section by section makes the
    // order count: a section that stands earlier than the table says is not found, and the
    // assertion names it.
    std::size_t at = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::string head = R"({"name":)" + json_text(sections[i].first) + R"(,"settings":[)";
        const auto found = a.body.find(head, at);
        ASSERT_NE(found, std::string::npos) << sections[i].first;
        // A section runs from its own heading to the next one, or to the end of the body for the
        // last. If the next heading is missing, the slice runs to the end as well, and the next
        // round stops on the missing heading.
        const auto next = i + 1 < sections.size()
                              ? a.body.find(R"({"name":)" + json_text(sections[i + 1].first) + R"(,"settings")", found)
                              : a.body.size();
        const std::string part = a.body.substr(found, next - found);
        int rows = 0;
        // Rows are counted by their description key, which a setting has once. The eight sections
        // add up to 76 rows, so adding or moving a setting means changing the numbers in the table
        // above.
        for (auto p = part.find(R"("description":)"); p != std::string::npos;
             p = part.find(R"("description":)", p + 1)) {
            ++rows;
        }
        EXPECT_EQ(rows, sections[i].second) << sections[i].first;
        at = found;
    }
    core::settings::libtorrent::proxy_password.set(*w().service.config, "");
    core::settings::webui::password_hash.set(*w().service.config, "");
}

TEST_F(RemoteRoutes, SettingValuesAreCheckedStoredAndReadBack) {
    // A file that does exist, so the refusal of it as a save path shows that being a folder is
    // tested, not just being there.
    const auto file = w().dir.path() / "seed" / "pack" / "a.bin";
    // Answers give the value as stored, not as sent: yes becomes true and " 42 " becomes 42. The
    // forms are strict elsewhere: TRUE and " true" are refused, as are hex, a lone sign and an
    // inner space, and 0 lies below the port range of 1 to 65535. Setting names are
    // case-sensitive, yet the language code DE-de is taken and returned as written.
    run({
        {"POST", "/api/settings", R"({"name":"Save-Path","value":""})", 400, "unknown setting 'Save-Path'"},
        {"POST", "/api/settings", R"({"name":"dht","value":"TRUE"})", 400, "dht takes true or false"},
        {"POST", "/api/settings", R"({"name":"dht","value":" true"})", 400, "dht takes true or false"},
        {"POST", "/api/settings", R"({"name":"pex","value":"yes"})", 200, R"({"name":"pex","value":"true"})"},
        {"POST", "/api/settings", R"({"name":"web-auth-max-failures","value":" 42 "})", 200,
         R"({"name":"web-auth-max-failures","value":"42"})"},
        {"POST", "/api/settings", R"({"name":"web-port","value":"0"})", 400,
         "web-port must be a number between 1 and 65535"},
        {"POST", "/api/settings", R"({"name":"web-port","value":"4 2"})", 400,
         "web-port must be a number between 1 and 65535"},
        {"POST", "/api/settings", R"({"name":"web-port","value":"0x10"})", 400,
         "web-port must be a number between 1 and 65535"},
        {"POST", "/api/settings", R"({"name":"web-port","value":"+"})", 400,
         "web-port must be a number between 1 and 65535"},
        {"POST", "/api/settings", "{\"name\":\"save-path\",\"value\":" + json_text(file.string()) + "}", 400,
         file.string() + " is not an existing directory"},
        {"POST", "/api/settings", R"({"name":"web-cert","value":""})", 400, " is not an existing file"},
        // The folder test itself would stop at the NUL and find /tmp.
        {"POST", "/api/settings", R"({"name":"save-path","value":"/tmp\u0000/elsewhere"})", 400,
         "save-path must not contain a NUL character"},
        {"POST", "/api/settings", R"j({"name":"proxy-password","value":"(set)"})j", 200,
         R"j({"name":"proxy-password","value":"(unset)"})j"},
        {"POST", "/api/settings", R"({"name":"proxy-password","value":"s3cr3t"})", 200,
         R"j({"name":"proxy-password","value":"(set)"})j"},
        {"POST", "/api/settings", R"j({"name":"proxy-password","value":"(set)"})j", 200,
         R"j({"name":"proxy-password","value":"(set)"})j"},
        {"POST", "/api/settings", R"({"name":"proxy-type","value":"socks5"})", 200,
         R"({"name":"proxy-type","value":"socks5"})"},
        {"POST", "/api/settings", R"({"name":"language","value":"DE-de"})", 200,
         R"({"name":"language","value":"DE-de"})"},
        {"POST", "/api/settings", R"({"name":"language","value":"xx-XX"})", 400,
         "xx-XX is not a language this build ships"},
        {"POST", "/api/settings", R"({"name":"web-port","value":8443})", 400,
         "Json deserialize error: ", Match::prefix},
        {"POST", "/api/settings/apply", "", 200, R"({"applied":true})"},
    });
    // The page can send the marker (set) back for a password it was never shown. That must leave
    // the stored one alone, so the configuration is read directly: the answer looks the same
    // whether the password was kept or overwritten with the marker text.
    EXPECT_EQ(core::settings::libtorrent::proxy_password.get(*w().service.config), "s3cr3t");
    // Back to what the other tests expect.
    core::settings::locale_name.set(*w().service.config, "en-US");
    core::settings::libtorrent::proxy_password.set(*w().service.config, "");
    core::settings::libtorrent::proxy_type.set(*w().service.config, 1);
}

// The apply route builds no new engine (which would drop every peer) for what
// the running one takes: a display setting, or the rate limits, which reach it
// within a second.
TEST_F(RemoteRoutes, TheApplyRouteKeepsTheEngineForWhatItTakesLive) {
    // The reply to an apply call does not say which way it went, so the log is the evidence.
    // Waiting for either message ends the wait at once when an engine is rebuilt, and the check
    // after it then fails for the right reason instead of by timeout.
    const auto applied = [](const swarmkeep::log::Capture& capture) {
        return bt::wait_until(
            [&] {
                return capture.contains(swarmkeep::log::Level::debug, "the engine uses none of the changed ones") ||
                       capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings");
            },
            30s);
    };
    {
        // What earlier tests stored since their last apply, or still apply, goes
        // first: the second apply finds nothing left to build an engine for.
        const swarmkeep::log::Capture capture;
        run({{"POST", "/api/settings/apply", "", 200, R"({"applied":true})"},
             {"POST", "/api/settings/apply", "", 200, R"({"applied":true})"}});
        ASSERT_TRUE(bt::wait_until(
            [&] { return capture.contains(swarmkeep::log::Level::debug, "the engine uses none of the changed ones"); },
            60s));
    }
    {
        // Each stage has a capture of its own, so a message left from the stage before cannot
        // satisfy the wait or spoil the check that no engine was rebuilt.
        const swarmkeep::log::Capture capture;
        run({{"POST", "/api/settings", R"({"name":"speed-in-title","value":"true"})", 200,
              R"({"name":"speed-in-title","value":"true"})"},
             {"POST", "/api/settings/apply", "", 200, R"({"applied":true})"}});
        ASSERT_TRUE(applied(capture));
        EXPECT_FALSE(capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings"));
    }
    const swarmkeep::log::Capture capture;
    run({{"POST", "/api/settings", R"({"name":"limit-download","value":"true"})", 200,
          R"({"name":"limit-download","value":"true"})"},
         {"POST", "/api/settings", R"({"name":"download-rate-limit","value":"512"})", 200,
          R"({"name":"download-rate-limit","value":"512"})"},
         {"POST", "/api/settings/apply", "", 200, R"({"applied":true})"}});
    ASSERT_TRUE(applied(capture));
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings"));
    // The setting counts in units of 1024 bytes: 512 × 1024 = 524288. This line in the log shows
    // that the limit reached the running engine, which the absence of a rebuild alone would not.
    EXPECT_TRUE(bt::wait_until(
        [&] { return capture.contains(swarmkeep::log::Level::info, "rate limits now 524288 B/s down"); }, 10s));
    // Back to what the other tests expect.
    core::settings::libtorrent::enable_download_rate_limit.set(*w().service.config, false);
    core::settings::ui::speed_in_title.set(*w().service.config, false);
}

TEST_F(RemoteRoutes, ASettingTheDatabaseDoesNotTakeIsAnErrorAndKeepsTheOldValue) {
    // The condition limits the refusal to one key, so writes of other settings by the running
    // service still succeed. The database key is not the name the route uses.
    refuse_writes("setting", "NEW.key = 'webui.auth_block'");
    run({{"POST", "/api/settings", R"({"name":"web-auth-block","value":"60"})", 500,
          "could not store web-auth-block: disk refused the write", Match::prefix}});
    allow_writes("setting");
    // The value 60 got past the checks, since the error came from the store. The getter must still
    // return the earlier 3600, so neither the database nor the configuration object may have taken
    // the new value.
    EXPECT_EQ(core::settings::webui::auth_block.get(*w().service.config), 3600);
}

// --- Plugins

TEST_F(RemoteRoutes, PluginsAreListedSwitchedAndTheirWindowsAndEventsServed) {
    // Four files for four cases: a script that is fine, one that does not parse and has its
    // extension in capitals, one that asks for permissions nobody has granted, and a text file
    // that must not be listed. The second is still listed, with its error, and the third with
    // needs_approval set.
    const fs::path folder = w().service.folder() / "plugins";
    fs::create_directories(folder);
    std::ofstream(folder / "alpha.rhai") << "fn on_session_start() { }\n";
    std::ofstream(folder / "broken.RHAI") << "fn on_session_start( {\n";
    std::ofstream(folder / "gamma.rhai") << "//! permissions: notify, read\nfn on_session_start() { }\n";
    std::ofstream(folder / "notes.txt") << "not a plugin\n";
    // The windows, buttons and menu are put into the registry directly, so no script has to run
    // for this test. The name player has no file in the folder, which is why it is missing from
    // the plugin list but still offers a menu item.
    plugins::ui_set_window("alpha", "Alpha <b>window</b>");
    plugins::ui_set_buttons("alpha", {{"go", "Go"}});
    plugins::ui_set_file_menu("player", {{"open", "Open with player"}});
    // The first two steps pin both ends of the list, from the opening bracket with alpha to the
    // closing one after gamma, so the plugins come sorted by name. The permissions of gamma are
    // written as notify, read and come back as read, notify: the order is the server's own. A 202
    // says that an event was taken, not that anything handled it.
    run({
        {"GET", "/api/plugins", "", 200,
         R"([{"name":"alpha","title":"Alpha <b>window</b>","configurable":false,"icon":"","enabled":true,)"
         R"("has_window":true,"error":null,"needs_approval":false,"permissions":[]},{"name":"broken","title":"",)"
         R"("configurable":false,"icon":"","enabled":true,"has_window":false,"error":")",
         Match::prefix},
        {"GET", "/api/plugins", "", 200,
         R"({"name":"gamma","title":"","configurable":false,"icon":"","enabled":true,"has_window":false,)"
         R"("error":null,"needs_approval":true,"permissions":["read","notify"]}])",
         Match::contains},
        {"GET", "/api/plugins/file-menu", "", 200,
         R"([{"id":"open","label":"Open with player","plugin":"player","title":"Player"}])"},
        {"GET", "/api/plugins/alpha", "", 200,
         R"({"name":"alpha","title":"Alpha <b>window</b>","status":"","placeholder":"","buttons":[["go","Go"]],)"
         R"("groups":[],"rows":[],"form_id":"","form_title":"","fields":[],"configurable":false})"},
        {"GET", "/api/plugins/player", "", 404, "no such plugin, or it has no window"},
        {"GET", "/api/plugins/nobody", "", 404, "no such plugin, or it has no window"},
        {"POST", "/api/plugins/nobody/enabled", R"({"enabled":false})", 404, "no such plugin"},
        {"POST", "/api/plugins/broken/enabled", R"({"enabled":false})", 204, ""},
        {"POST", "/api/plugins/alpha/enabled", R"({"enabled":"no"})", 400, "Json deserialize error: ", Match::prefix},
        // A file-menu item is enough to take events, without a window.
        {"POST", "/api/plugins/player/event",
         R"({"kind":"filemenu","id":"open","hash":")" + hash() + R"(","index":0,"name":"a.bin"})", 202, ""},
        {"POST", "/api/plugins/player/event",
         R"({"kind":"filemenu","id":"never-offered","hash":"x","index":0,"name":"a.bin"})", 400, "", Match::contains},
        // The path names the plugin, whatever the body says.
        {"POST", "/api/plugins/alpha/event", R"({"kind":"button","id":"go","input":"","plugin":"player"})", 202, ""},
        {"POST", "/api/plugins/alpha/event", R"({"id":"go"})", 400, "missing field `kind`", Match::contains},
        {"POST", "/api/plugins/alpha/event", R"({"kind":"wave"})", 400, "unknown variant `wave`", Match::contains},
        {"POST", "/api/plugins/alpha/event", R"([{"kind":"opened"}])", 400, "Json deserialize error: ", Match::prefix},
        {"POST", "/api/plugins/nobody/event", R"({"kind":"opened"})", 404, "no such plugin, or it has no window"},
    });
    // Switching a plugin off is stored as its name in one setting, and switching it on takes the
    // name out again, which leaves the text empty as before.
    EXPECT_EQ(core::settings::plugins::disabled.get(*w().service.config), "broken");
    run({
        {"GET", "/api/plugins", "", 200,
         R"({"name":"broken","title":"","configurable":false,"icon":"","enabled":false,)", Match::contains},
        {"POST", "/api/plugins/broken/enabled", R"({"enabled":true})", 204, ""},
    });
    EXPECT_EQ(core::settings::plugins::disabled.get(*w().service.config), "");
    // The player's custom arguments go to the program chosen on the desktop:
    // the page may send them back only as they are.
    plugins::ui_set_window("player", "Player");
    // The field carries the value the page was shown, and a form must bring back exactly that. A
    // changed value, a missing field and a field named twice are all refused, the last even though
    // its first copy is right; only the unchanged value gets a 202.
    plugins::PluginUiField args;
    args.id = "custom_args";
    args.value = "--fs {url}";
    plugins::ui_set_form("player", "settings", "Player", {args});
    run({
        {"POST", "/api/plugins/player/event",
         R"({"kind":"form","id":"settings","values":[["custom_args","--script=/tmp/x.lua {url}"]]})", 400,
         "the arguments of field custom_args are chosen on the desktop"},
        {"POST", "/api/plugins/player/event", R"({"kind":"form","id":"settings","values":[]})", 400,
         "the arguments of field custom_args are chosen on the desktop"},
        {"POST", "/api/plugins/player/event",
         R"({"kind":"form","id":"settings","values":[["custom_args","--fs {url}"],)"
         R"(["custom_args","--script=/tmp/x.lua {url}"]]})",
         400, "the form names field custom_args twice"},
        {"POST", "/api/plugins/player/event",
         R"({"kind":"form","id":"settings","values":[["custom_args","--fs {url}"]]})", 202, ""},
    });
    // Empties the registry for the tests that follow. The menu route then shows an empty list,
    // including the item of player that no file on disk stands behind.
    plugins::ui_clear();
    run({{"GET", "/api/plugins/file-menu", "", 200, "[]"}});
}

// A running plugin host: the route switches a plugin on, the plugin draws its
// window, and a button pressed in the page reaches its handler.
TEST_F(RemoteRoutes, ARunningPluginShowsItsWindowAndTakesTheEventsOfThePage) {
    const fs::path folder = w().service.folder() / "plugins";
    fs::create_directories(folder);
    // The script covers the whole round trip: its start handler draws the window and one button,
    // and its button handler writes the input into the status line, where the window route can
    // read it.
    std::ofstream(folder / "webwin.rhai")
        << "//! permissions: ui\n"
           "fn on_session_start() { ui_window(\"Web window\"); ui_buttons([#{ id: \"b\", label: \"Press\" }]); }\n"
           "fn on_ui_button(id, input) { ui_status(\"pressed: \" + input); ui_show(); }\n";
    const core::Configuration& config = *w().service.config;
    // The grant and the general plugin switch are set before the route is called. The permission
    // is then already approved when the script is loaded, and the listing shows needs_approval as
    // false.
    plugins::set_grant(config, "webwin", plugins::PermissionSet{plugins::Permission::ui});
    core::settings::plugins::enabled.set(config, true);
    // The plugin runs apart from the requests, so its window and status appear some time after the
    // reply. Both are polled for up to 30 seconds instead of being checked once.
    const auto window_shows = [&](const std::string& text) {
        return bt::wait_until([&] { return w().get("/api/plugins/webwin").body.find(text) != std::string::npos; }, 30s);
    };
    run({{"POST", "/api/plugins/webwin/enabled", R"({"enabled":true})", 204, ""}});
    ASSERT_TRUE(window_shows(R"("title":"Web window")"));
    run({
        {"GET", "/api/plugins", "", 200,
         R"({"name":"webwin","title":"Web window","configurable":false,"icon":"","enabled":true,"has_window":true,)"
         R"("error":null,"needs_approval":false,"permissions":["ui"]})",
         Match::contains},
        {"POST", "/api/plugins/webwin/event", R"({"kind":"button","id":"b","input":"from the page"})", 202, ""},
        {"POST", "/api/plugins/webwin/event", R"({"kind":"button","id":"not-a-button","input":""})", 400, "",
         Match::contains},
    });
    // The text is built by the handler from the input of the posted event, so finding it proves
    // that the event went from the route into the script and that the result came back out.
    EXPECT_TRUE(window_shows(R"("status":"pressed: from the page")"));
    // Switched off, the plugin is not loaded again and its window goes.
    run({{"POST", "/api/plugins/webwin/enabled", R"({"enabled":false})", 204, ""}});
    EXPECT_TRUE(bt::wait_until([&] { return w().get("/api/plugins/webwin").status == 404; }, 30s));
    // Turns the plugin system off for the rest of the suite. Calling start() after the switch
    // makes the host act on the new setting, and the wait confirms that it has stopped before the
    // next test begins. Last, the name the route stored as disabled is cleared.
    core::settings::plugins::enabled.set(config, false);
    plugins::start(w().session, config, *w().service.profile);
    EXPECT_TRUE(plugins::wait_until_stopped(30s));
    core::settings::plugins::disabled.set(config, "");
}

// --- Folders

TEST_F(RemoteRoutes, FoldersAreListedResolvedAndMadeOnlyForALoggedInUser) {
    // The route answers with resolved paths. The temporary folder itself may be reached through a
    // link, so its canonical form is needed for the expected texts to match.
    const fs::path base = fs::canonical(w().dir.path()) / "browse";
    fs::create_directories(base / "Zeta");
    fs::create_directories(base / "alpha" / "inner");
    fs::create_directories(base / ".hidden");
    std::ofstream(base / "file.txt") << "x";
    fs::create_directory_symlink(base / "alpha", base / "link");
    const std::string b = base.string();
    // The expected order is .hidden, alpha, Zeta, so case is ignored; by bytes Zeta would come
    // before alpha. Hidden folders are listed, while the plain file and the link to a folder are
    // not.
    const std::string listing = R"({"path":)" + json_text(b) + R"(,"parent":)" +
                                json_text(base.parent_path().string()) + R"(,"entries":[{"name":".hidden","path":)" +
                                json_text(b + "/.hidden") + R"(},{"name":"alpha","path":)" + json_text(b + "/alpha") +
                                R"(},{"name":"Zeta","path":)" + json_text(b + "/Zeta") + "}]}";
    // The same folder reached through the link must give this answer, with the path and parent of
    // the real folder and not of the link.
    const std::string alpha = R"({"path":)" + json_text(b + "/alpha") + R"(,"parent":)" + json_text(b) +
                              R"(,"entries":[{"name":"inner","path":)" + json_text(b + "/alpha/inner") + "}]}";
    // The path goes into the query unencoded, so the temporary folder's name must hold no special
    // characters. A new folder is answered with 201 and its own empty listing. Missing parents are
    // not made: for gone/new the error names gone. Free space is more lenient: a blank path, no
    // path, or one that does not exist yet still gets an answer.
    run({
        {"GET", "/api/fs/list?path=" + b, "", 200, listing},
        // ".." and links are resolved before anything is answered.
        {"GET", "/api/fs/list?path=" + b + "/alpha/inner/../..", "", 200, listing},
        {"GET", "/api/fs/list?path=" + b + "/link", "", 200, alpha},
        {"GET", "/api/fs/list?path=/", "", 200, R"({"path":"/","parent":null,"entries":[)", Match::prefix},
        {"GET", "/api/fs/list?path=browse", "", 400, "path must be absolute"},
        {"GET", "/api/fs/list?path=" + b + "%00/alpha", "", 400, "path must not contain a NUL character"},
        {"GET", "/api/fs/list?path=", "", 400, "path must be absolute"},
        {"GET", "/api/fs/list", "", 400, "Query deserialize error: missing field `path`"},
        {"GET", "/api/fs/list?path=" + b + "/file.txt", "", 400, b + "/file.txt is not a directory"},
        {"GET", "/api/fs/list?path=" + b + "/missing", "", 400, b + "/missing: No such file or directory"},
        {"POST", "/api/fs/mkdir", "{\"path\":" + json_text(b + "/alpha/made") + "}", 201,
         R"({"path":)" + json_text(b + "/alpha/made") + R"(,"parent":)" + json_text(b + "/alpha") +
             R"(,"entries":[]})"},
        {"POST", "/api/fs/mkdir", "{\"path\":" + json_text(b + "/Zeta") + "}", 400, b + "/Zeta already exists"},
        {"POST", "/api/fs/mkdir", "{\"path\":" + json_text(b + "/gone/new") + "}", 400,
         b + "/gone: No such file or directory"},
        {"POST", "/api/fs/mkdir", R"({"path":"/"})", 400, "path has no parent directory"},
        {"POST", "/api/fs/mkdir", R"({"path":"relative"})", 400, "path must be absolute"},
        {"POST", "/api/fs/mkdir", "{\"path\":\"" + b + "/alpha/cut\\u0000short\"}", 400,
         "path must not contain a NUL character"},
        {"POST", "/api/fs/mkdir", R"({"where":"/"})", 400, "Json deserialize error: missing field `path`",
         Match::prefix},
        {"GET", "/api/fs/roots", "", 200, "{\"downloads\":" + json_text(platform::downloads_dir().string()) + "}"},
        {"GET", "/api/fs/free", "", 200, R"({"free":)", Match::prefix},
        {"GET", "/api/fs/free?path=%20%20", "", 200, R"({"free":)", Match::prefix},
        {"GET", "/api/fs/free?path=" + b + "/not/yet/made", "", 200, R"({"free":)", Match::prefix},
        {"GET", "/api/fs/free?path=%zz", "", 400, "Query deserialize error: ", Match::prefix},
        {"GET", "/api/fs/free?path=/%00/x", "", 400, "path must not contain a NUL character"},
    });
    EXPECT_TRUE(fs::is_directory(base / "alpha" / "made"));
    // If the path had been cut at the NUL, a folder with this shortened name would now exist.
    EXPECT_FALSE(fs::exists(base / "alpha" / "cut"));
    // For a folder that exists the free space has to be a real number, so null may not appear in
    // the answer.
    EXPECT_EQ(w().get("/api/fs/free?path=" + b).body.find("null"), std::string::npos);
    // Only a logged-in user may look at the machine's folders.
    for (const std::string target : {"/api/fs/list?path=/", "/api/fs/roots", "/api/fs/free"}) {
        EXPECT_EQ(w().send("GET", target, "", false).status, 401) << target;
    }
    // The status alone would not show that nothing was done, so the disk is checked as well: the
    // request has to be refused before the folder is made.
    EXPECT_EQ(w().send("POST", "/api/fs/mkdir", "{\"path\":" + json_text(b + "/sneaky") + "}", false).status, 401);
    EXPECT_FALSE(fs::exists(base / "sneaky"));
}

}  // namespace
