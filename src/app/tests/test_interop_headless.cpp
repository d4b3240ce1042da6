// The headless client end to end: the real ferrowisp-gui on a temporary profile
// downloads a .torrent and a magnet link named on its command line from an
// aria2c seeder that it finds through opentracker, takes a torrent handed over
// by a second launch, prints the service's events, stops on SIGINT and keeps
// its list (and a magnet still waiting for metadata) across a restart; and the
// plugin steps of start-up and shut-down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "opentracker_process.hpp"
#include "program_runner.hpp"
#include "quiet_profile.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_random(const fs::path& path, std::size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(rng());
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

using Process = program_test::Background;

bool have(const std::string& program) { return tracker_test::detail::find_program(program).has_value(); }

using program_test::wait_for_texts;

std::uint16_t free_port() { return tracker_test::detail::free_port(); }

class HeadlessClient : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"aria2c", "mktorrent", "opentracker"}) {
            if (!have(p)) {
                GTEST_SKIP() << p << " is not installed";
            }
        }
        seed = root.path() / "seed";
        downloads = root.path() / "downloads";
        profile = root.path() / "lad" / "Ferrowisp";
        fs::create_directories(downloads);
        fs::create_directories(root.path() / "home");
        write_random(seed / "alpha.bin", 3'000'000, 1);
        write_random(seed / "bravo.bin", 1'500'000, 2);
        write_random(seed / "charlie.bin", 700'000, 3);
        // The info hash leaves the announce URL out, so the hashes for the
        // tracker's whitelist come from a first round of files.
        for (const char* name : {"alpha", "bravo", "charlie"}) {
            hashes.push_back(make_torrent(name, "http://127.0.0.1:1/announce"));
        }
        std::string why;
        tracker = tracker_test::Opentracker::start(hashes, why);
        ASSERT_TRUE(tracker) << why;
        const char* names[] = {"alpha", "bravo", "charlie"};
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(make_torrent(names[i], tracker->http_url()), hashes[i]);
        }
        alpha = hashes[0].to_hex();
        bravo = hashes[1].to_hex();
        charlie = hashes[2].to_hex();
        prepare_profile();
    }

    swarmkeep_bencode::Id20 make_torrent(const std::string& name, const std::string& announce) {
        const fs::path out = root.path() / (name + ".torrent");
        fs::remove(out);
        Process mk({"mktorrent", "-l", "16", "-a", announce, "-o", out.string(), (seed / (name + ".bin")).string()}, {},
                   root.path() / "mktorrent.log");
        EXPECT_EQ(mk.wait(60s), 0) << read_text(root.path() / "mktorrent.log");
        const std::string bytes = read_text(out);
        auto meta = swarmkeep_bencode::parse_torrent(
            swarmkeep_bencode::ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(meta);
        return meta ? meta->info_hash : swarmkeep_bencode::Id20{};
    }

    // Settings of a quiet loopback client: no DHT, no local discovery, no
    // geo-IP download or update check, and strict mode over an unused proxy so
    // that no UPnP search leaves the machine.
    void prepare_profile() { ASSERT_EQ(program_test::prepare_quiet_profile(profile, downloads, free_port()), ""); }

    std::vector<std::string> env() const { return program_test::program_env(root.path()); }

    std::unique_ptr<Process> start_seeder() {
        std::vector<std::string> argv{"aria2c",
                                      "--no-conf",
                                      "--enable-dht=false",
                                      "--enable-dht6=false",
                                      "--bt-enable-lpd=false",
                                      "--enable-peer-exchange=false",
                                      "--bt-external-ip=127.0.0.1",
                                      "--listen-port=" + std::to_string(free_port()),
                                      "--seed-ratio=0",
                                      "--check-integrity=true",
                                      "--summary-interval=0",
                                      "--stop-with-process=" + std::to_string(getpid()),
                                      "-d",
                                      seed.string()};
        for (const char* name : {"alpha", "bravo", "charlie"}) {
            argv.push_back((root.path() / (std::string(name) + ".torrent")).string());
        }
        return std::make_unique<Process>(argv, std::vector<std::string>{}, root.path() / "aria2c.log");
    }

    std::string persistent(const std::string& key) {
        auto opened = core::database::open(profile);
        if (!opened) {
            return "<no database>";
        }
        const core::DatabaseHandle handle(std::move(*opened));
        auto value = core::database::get_persistent_object(handle, key);
        return value && *value ? **value : "<none>";
    }

    std::size_t torrent_rows() {
        auto opened = core::database::open(profile);
        if (!opened) {
            return 0;
        }
        const core::DatabaseHandle handle(std::move(*opened));
        auto rows = core::database::list_info_hashes(handle);
        return rows ? rows->size() : 0;
    }

    fw_test::TempDir root;
    fs::path seed;
    fs::path downloads;
    fs::path profile;
    std::unique_ptr<tracker_test::Opentracker> tracker;
    std::vector<swarmkeep_bencode::Id20> hashes;  // alpha, bravo and charlie
    std::string alpha;
    std::string bravo;
    std::string charlie;
};

TEST_F(HeadlessClient, DownloadsHandsOverStopsAndComesBack) {
    auto seeder = start_seeder();
    ASSERT_TRUE(seeder->started());
    // A magnet's metadata search only knows the peers of its first announce (and
    // a torrent's next announce comes minutes later), so the tracker knows the
    // seeder of every torrent before the client starts.
    ASSERT_TRUE(wait_for_texts(root.path() / "aria2c.log",
                               {"Verification finished successfully. file=" + (seed / "alpha.bin").string(),
                                "Verification finished successfully. file=" + (seed / "bravo.bin").string(),
                                "Verification finished successfully. file=" + (seed / "charlie.bin").string()},
                               60s))
        << read_text(root.path() / "aria2c.log");
    for (const auto& hash : hashes) {
        ASSERT_TRUE(tracker->wait_for_seeder(hash, 60s)) << hash.to_hex() << read_text(root.path() / "aria2c.log");
    }
    // A magnet nobody seeds stays pending; it must survive the restart.
    const std::string waiting = std::string(40, 'e');
    const std::string magnet = "magnet:?xt=urn:btih:" + bravo + "&dn=bravo.bin&tr=" + tracker->http_url();
    const fs::path log1 = root.path() / "run1.log";
    Process run1({FW_GUI_BINARY, "--headless", (root.path() / "alpha.torrent").string(), magnet,
                  "magnet:?xt=urn:btih:" + waiting + "&dn=nobody"},
                 env(), log1);
    ASSERT_TRUE(run1.started());
    EXPECT_TRUE(wait_for_texts(log1, {"Ferrowisp is running without a window. Press Ctrl-C to stop."}, 30s))
        << read_text(log1);

    // A second launch hands its torrent to the running client and ends at once.
    const fs::path log2 = root.path() / "run2.log";
    Process second({FW_GUI_BINARY, (root.path() / "charlie.torrent").string()}, env(), log2);
    EXPECT_EQ(second.wait(30s), 0) << read_text(log2);

    EXPECT_TRUE(wait_for_texts(
        log1,
        {"Added: alpha.bin\n", "Added: bravo.bin\n", "Added: charlie.bin\n", "Download complete: alpha.bin\n",
         "Download complete: bravo.bin\n", "Download complete: charlie.bin\n"},
        100s))
        << read_text(log1) << read_text(root.path() / "aria2c.log");
    for (const char* name : {"alpha.bin", "bravo.bin", "charlie.bin"}) {
        EXPECT_TRUE(read_text(downloads / name) == read_text(seed / name)) << name << " differs from the seed";
    }

    run1.signal(SIGINT);
    EXPECT_EQ(run1.wait(30s), 0) << read_text(log1);
    EXPECT_NE(read_text(log1).find("Stopping...\n"), std::string::npos);
    const std::string running = persistent("session.running");
    for (const auto& hash : {alpha, bravo, charlie}) {
        EXPECT_NE(running.find(hash), std::string::npos) << running;
    }
    EXPECT_EQ(persistent("session.pending_magnets"), waiting + ":1");
    EXPECT_EQ(torrent_rows(), 4U);

    // Restarted without the seeder: every torrent is back and running, nothing is
    // downloaded again, and the pending magnet is still waiting.
    seeder.reset();
    const fs::path log3 = root.path() / "run3.log";
    Process run3({FW_GUI_BINARY, "--headless"}, env(), log3);
    ASSERT_TRUE(run3.started());
    EXPECT_TRUE(wait_for_texts(log3, {"Press Ctrl-C to stop."}, 30s)) << read_text(log3);
    std::this_thread::sleep_for(4s);
    run3.signal(SIGINT);
    EXPECT_EQ(run3.wait(30s), 0) << read_text(log3);
    const std::string out3 = read_text(log3);
    EXPECT_EQ(out3.find("Download complete:"), std::string::npos) << out3;
    EXPECT_EQ(out3.find("Added:"), std::string::npos) << out3;
    const std::string running3 = persistent("session.running");
    for (const auto& hash : {alpha, bravo, charlie}) {
        EXPECT_NE(running3.find(hash), std::string::npos) << running3;
    }
    EXPECT_EQ(persistent("session.pending_magnets"), waiting + ":1");
    EXPECT_EQ(torrent_rows(), 4U);
    for (const char* name : {"alpha.bin", "bravo.bin", "charlie.bin"}) {
        EXPECT_TRUE(read_text(downloads / name) == read_text(seed / name)) << name << " differs from the seed";
    }
}

// Start-up's plugin steps: the built-ins are seeded switched off (the example
// only into a new folder), an approval of a plugin that is gone is forgotten,
// and with plugins on the host runs the approved plugins and stops with the
// program.
TEST(HeadlessPlugins, StartUpSeedsForgetsAndRunsPlugins) {
    fw_test::TempDir root;
    const fs::path profile = root.path() / "lad" / "Ferrowisp";
    fs::create_directories(root.path() / "home");
    {
        auto opened = core::database::open(profile);
        ASSERT_TRUE(opened) << opened.error().chain();
        const core::DatabaseHandle handle(std::move(*opened));
        ASSERT_TRUE(core::database::migrate(handle));
        const core::Configuration config(handle);
        using namespace core::configuration;
        set_string(config, "default_save_path", (root.path() / "downloads").string());
        for (const char* key : {"libtorrent.enable_dht", "libtorrent.enable_lsd", "geoip.enabled",
                                "update_checks.enabled", "libtorrent.enable_utp"}) {
            set_bool(config, key, false);
        }
        // Strict mode over an unused proxy, so that no UPnP search leaves the machine.
        set_bool(config, "network.strict", true);
        set_i64(config, "libtorrent.proxy_type", 1);
        set_string(config, "libtorrent.proxy_host", "127.0.0.1");
        set_i64(config, "libtorrent.proxy_port", 9);
        set_bool(config, "plugins.enabled", true);
        set_string(config, "plugins.grants", R"({"gone":["read"],"hello":["read"]})");
        const auto rows = core::database::list_listen_interfaces(handle);
        const std::int32_t id = rows && !rows->empty() ? rows->front().id : 1;
        ASSERT_TRUE(core::database::upsert_listen_interface(handle, id, "0.0.0.0", free_port()));
    }
    fs::create_directories(profile / "plugins");
    std::ofstream(profile / "plugins" / "hello.rhai", std::ios::binary)
        << "//! permissions: read\nfn on_session_start() { log(`hello with ${torrents().len()} torrent(s)`); }\n"
           "fn on_session_stop() { log(\"goodbye\"); }\n";

    const fs::path out = root.path() / "run.log";
    Process run({FW_GUI_BINARY, "--headless"},
                {"HOME=" + (root.path() / "home").string(), "LOCALAPPDATA=" + (root.path() / "lad").string(),
                 "NO_COLOR=1", "PATH=" + std::string(std::getenv("PATH"))},
                out);
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(wait_for_texts(out, {"plugin host running with 1 plugin(s)", "hello with 0 torrent(s)"}, 60s))
        << read_text(out);
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(30s), 0) << read_text(out);
    EXPECT_NE(read_text(out).find("goodbye"), std::string::npos) << read_text(out);
    EXPECT_NE(read_text(out).find("plugin host stopped"), std::string::npos) << read_text(out);
    // The folder was there before any seeding, so the example is not written into it.
    for (const char* name : {"rss", "player"}) {
        EXPECT_TRUE(fs::exists(profile / "plugins" / (std::string(name) + ".rhai"))) << name;
        EXPECT_TRUE(fs::exists(profile / "plugins" / (std::string(name) + "_translations.json"))) << name;
    }
    EXPECT_FALSE(fs::exists(profile / "plugins" / "example.rhai"));
    auto opened = core::database::open(profile);
    ASSERT_TRUE(opened);
    const core::DatabaseHandle handle(std::move(*opened));
    const core::Configuration config(handle);
    EXPECT_EQ(core::configuration::get_string(config, "plugins.grants"), R"({"hello":["read"]})");
    EXPECT_EQ(core::configuration::get_string(config, "plugins.disabled"), "player\nrss");
}

}  // namespace
