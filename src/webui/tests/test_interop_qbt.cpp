// What a media manager does through the compatibility Web API, against a real
// download from an aria2c seeder on loopback: log in, read the versions and the
// preferences, make a category, add torrents (a link and an upload), poll the
// list until the download is complete, read its details, set its share
// limits, recheck it and delete it with its data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "core/settings.hpp"
#include "one_peer_tracker.hpp"
#include "support/qbt_client.hpp"
#include "webui/server/json_read.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = webui::json;
namespace settings = core::settings;

json::Value parse(const webui_test::Answer& a) {
    auto v = json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v.value_or(json::Value{});
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// aria2c seeding, stopped by its process id.
class Seeder {
public:
    Seeder(const std::vector<std::string>& args, const fs::path& log) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Seeder() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Seeder(const Seeder&) = delete;
    Seeder& operator=(const Seeder&) = delete;
    [[nodiscard]] bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

std::uint16_t free_port() { return webui_test::free_port(); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(QbtMediaManager, RunsTheWholeSequenceAgainstARealDownload) {
    if (::system("command -v aria2c >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    webui_test::QbtServer api(true, [](const core::Configuration& c) {
        // Peers on loopback are reached directly.
        settings::libtorrent::proxy_type.set(c, 0);
        settings::network::strict.set(c, false);
    });
    const fs::path root = api.service.folder();
    const fs::path seed = root / "seed";
    const fs::path save = root / "tv";
    fs::create_directories(save);
    const std::uint16_t seeder_port = free_port();
    tracker_test::OnePeerTracker tracker(seeder_port);
    const auto show = webui_test::make_torrent(
        seed, "Show.S01E01", {{"video.mkv", 3 * 1024 * 1024 + 17}, {"show.nfo", 900}}, 41, tracker.url());
    const fs::path torrent_file = root / "show.torrent";
    std::ofstream(torrent_file, std::ios::binary) << show.bytes;
    const fs::path log = root / "aria2c.log";
    Seeder seeder(
        {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1", "--listen-port=" + std::to_string(seeder_port),
         "--summary-interval=0", "--seed-ratio=0.0", "--check-integrity=true", "--bt-tracker=" + tracker.url(), "-d",
         seed.string(), torrent_file.string()},
        log);
    ASSERT_TRUE(seeder.started());

    // Log in; versions and preferences.
    ASSERT_FALSE(api.login().empty());
    EXPECT_EQ(api.get("/app/version").body, "v5.0.2");
    EXPECT_EQ(api.get("/app/webapiVersion").body, "2.11.2");
    const auto prefs = parse(api.get("/app/preferences"));
    ASSERT_TRUE(prefs.find("save_path"));
    ASSERT_TRUE(prefs.find("max_ratio_enabled"));

    // Categories.
    EXPECT_EQ(api.post("/torrents/createCategory", {{"category", "tv-sonarr"}, {"savePath", save.string()}}).status,
              200);
    const auto cats = parse(api.get("/torrents/categories"));
    ASSERT_TRUE(cats.find("tv-sonarr"));
    EXPECT_EQ(cats.find("tv-sonarr")->find("savePath")->text, save.string());

    // A link to a .torrent file is not fetched: only magnet links are taken.
    EXPECT_EQ(api.post("/torrents/add", {{"urls", tracker.url() + "/show.torrent"}, {"category", "tv-sonarr"}}).body,
              "Fails.");
    // The upload, stopped, into the category (whose folder it takes).
    const auto added = api.upload("/torrents/add", {{"category", "tv-sonarr"}, {"paused", "true"}, {"tags", "sonarr"}},
                                  {{"torrents", "show.torrent", show.bytes}});
    ASSERT_EQ(added.body, "Ok.");
    ASSERT_TRUE(wait_until([&] { return api.service.session()->contains(show.info_hash); }, 30s));
    const auto listed = [&](const std::string& category) {
        const auto rows = parse(api.get("/torrents/info", {{"category", category}, {"hashes", show.info_hash}}));
        return rows.items.empty() ? json::Value{} : rows.items.front();
    };
    ASSERT_TRUE(wait_until([&] { return listed("tv-sonarr").find("state") != nullptr; }, 30s));
    EXPECT_EQ(listed("tv-sonarr").find("state")->text, "stoppedDL");
    EXPECT_EQ(listed("tv-sonarr").find("save_path")->text, save.string());
    ASSERT_EQ(api.post("/torrents/start", {{"hashes", show.info_hash}}).status, 200);

    // Poll the list by category and hash until the download is complete.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto row = listed("tv-sonarr");
            return row.find("amount_left") != nullptr && row.find("amount_left")->u == 0 &&
                   row.find("state")->text.ends_with("UP") && !row.find("state")->text.starts_with("checking");
        },
        90s))
        << read_text(log);
    const auto done = listed("tv-sonarr");
    EXPECT_NE(done.find("completion_on")->i, -1);
    EXPECT_EQ(done.find("amount_left")->u, 0U);
    EXPECT_EQ(done.find("content_path")->text, (save / "Show.S01E01").string());
    EXPECT_TRUE(read_text(save / "Show.S01E01" / "show.nfo") == read_text(seed / "Show.S01E01" / "show.nfo"));
    ASSERT_TRUE(wait_until([&] { return listed("tv-sonarr").find("tags")->text == "sonarr"; }, 20s));

    // Details.
    const auto props = parse(api.get("/torrents/properties", {{"hash", show.info_hash}}));
    EXPECT_EQ(props.find("total_size")->u, 3U * 1024 * 1024 + 17 + 900);
    EXPECT_NE(props.find("completion_date")->i, -1);
    const auto trackers = parse(api.get("/torrents/trackers", {{"hash", show.info_hash}}));
    ASSERT_EQ(trackers.items.size(), 1U);
    EXPECT_EQ(trackers.items[0].find("url")->text, tracker.url());
    const auto files = parse(api.get("/torrents/files", {{"hash", show.info_hash}}));
    ASSERT_EQ(files.items.size(), 2U);
    EXPECT_EQ(files.items[0].find("name")->text, "Show.S01E01/video.mkv");
    EXPECT_TRUE(files.items[0].find("is_seed")->boolean);

    // Share limits, recheck, delete with data.
    ASSERT_EQ(api.post("/torrents/setShareLimits",
                       {{"hashes", show.info_hash}, {"ratioLimit", "2"}, {"seedingTimeLimit", "120"}})
                  .status,
              200);
    EXPECT_EQ(listed("tv-sonarr").find("max_ratio")->d, 2.0);
    ASSERT_EQ(api.post("/torrents/recheck", {{"hashes", show.info_hash}}).status, 200);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto row = listed("tv-sonarr");
            return row.find("state") != nullptr && row.find("amount_left")->u == 0 &&
                   row.find("state")->text.ends_with("UP") && !row.find("state")->text.starts_with("checking");
        },
        60s));
    // One delete, also while the recheck may still be adding the torrent back.
    EXPECT_EQ(api.post("/torrents/delete", {{"hashes", show.info_hash}, {"deleteFiles", "true"}}).status, 200);
    EXPECT_TRUE(wait_until([&] { return !api.service.session()->contains(show.info_hash); }, 30s));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(save / "Show.S01E01" / "video.mkv"); }, 30s));
    EXPECT_EQ(parse(api.get("/torrents/info", {{"category", "tv-sonarr"}})).items.size(), 0U);
}

}  // namespace
