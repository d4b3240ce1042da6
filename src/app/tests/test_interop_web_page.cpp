// The web remote's page in headless Chromium against the real ferrowisp-gui run
// headless on a quiet loopback profile: an aria2c seeder found through
// opentracker serves one torrent whose file name is markup (added by upload)
// and one added by magnet link; the browser script (web/page_test.js) walks
// through the page, changes the web password through the program's command
// line while three pages are open, and saves a screenshot of each view in the
// build folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "opentracker_process.hpp"
#include "program_runner.hpp"
#include "quiet_profile.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "temp_dir.hpp"
#include "webui/server/auth.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_test::Background;
using program_test::read_file;
using program_test::wait_for_texts;

// A file name that would be markup if the page ever inserted it as HTML.
const std::string k_marked = "<b>wisp<b> & <img src=x>.mkv";
const std::string k_plain = "magnet-wisp.bin";

bool have(const std::string& program) { return tracker_test::detail::find_program(program).has_value(); }

void write_random(const fs::path& path, std::size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(rng());
    }
    program_test::write_file(path, bytes);
}

class WebPage : public testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"chromium", "node", "aria2c", "mktorrent", "opentracker"}) {
            if (!have(p)) {
                GTEST_SKIP() << p << " is not installed (scripts/deps installs it)";
            }
        }
        for (const char* package : {"playwright-core", "axe-core"}) {
            if (!fs::exists(fs::path(FW_WEB_TEST_DIR) / "node_modules" / package)) {
                GTEST_SKIP() << package << " is not installed in the page test's folder (scripts/deps installs it)";
            }
        }
        fs::create_directories(downloads / "Films" / "Old");
        fs::create_directories(downloads / "Music");
        fs::create_directories(root.path() / "home");
        // Large enough, with the seeder's upload capped, that the download takes
        // a few snapshots.
        write_random(seed / k_marked, 6'000'000, 1);
        write_random(seed / k_plain, 1'000'000, 2);
        // The info hash leaves the announce URL out, so the tracker's whitelist
        // comes from a first round of files.
        hashes = {make_torrent(k_marked, "marked", "http://127.0.0.1:1/announce"),
                  make_torrent(k_plain, "plain", "http://127.0.0.1:1/announce")};
        std::string why;
        tracker = tracker_test::Opentracker::start(hashes, why);
        ASSERT_TRUE(tracker) << why;
        ASSERT_EQ(make_torrent(k_marked, "marked", tracker->http_url()), hashes[0]);
        ASSERT_EQ(make_torrent(k_plain, "plain", tracker->http_url()), hashes[1]);
        plain_hash = hashes[1].to_hex();

        ASSERT_EQ(program_test::prepare_quiet_profile(profile, downloads, tracker_test::detail::free_port()), "");
        auto opened = core::database::open(profile);
        ASSERT_TRUE(opened) << opened.error().chain();
        const core::DatabaseHandle handle(std::move(*opened));
        const core::Configuration config(handle);
        core::settings::webui::enabled.set(config, true);
        core::settings::webui::port.set(config, web_port);
        core::settings::webui::tls_mode.set(config, "off");
        core::settings::webui::username.set(config, "admin");
        core::settings::webui::password_hash.set(config, *webui::auth::hash_password("long enough"));
        // The failed-login limit stays at its default: the page test changes the
        // password while three pages are open, and their refusals of the old
        // one must not lock out the new one.
    }

    swarmkeep_bencode::Id20 make_torrent(const std::string& file, const std::string& out_name,
                                         const std::string& announce) {
        const fs::path out = root.path() / (out_name + ".torrent");
        fs::remove(out);
        Background mk({"mktorrent", "-l", "16", "-a", announce, "-o", out.string(), (seed / file).string()}, {},
                      root.path() / "mktorrent.log");
        EXPECT_EQ(mk.wait(60s), 0) << read_file(root.path() / "mktorrent.log");
        const std::string bytes = read_file(out);
        auto meta = swarmkeep_bencode::parse_torrent(
            swarmkeep_bencode::ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(meta);
        return meta ? meta->info_hash : swarmkeep_bencode::Id20{};
    }

    std::vector<std::string> env() const { return program_test::program_env(root.path()); }

    fw_test::TempDir root;
    fs::path seed = root.path() / "seed";
    fs::path downloads = root.path() / "downloads";
    fs::path profile = root.path() / "lad" / "Ferrowisp";
    std::uint16_t web_port = tracker_test::detail::free_port();
    std::unique_ptr<tracker_test::Opentracker> tracker;
    std::vector<swarmkeep_bencode::Id20> hashes;  // marked, plain
    std::string plain_hash;
};

TEST_F(WebPage, APersonManagesTorrentsFromTheBrowser) {
    Background seeder({"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                       "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1",
                       "--listen-port=" + std::to_string(tracker_test::detail::free_port()), "--seed-ratio=0",
                       "--check-integrity=true", "--summary-interval=0", "--max-overall-upload-limit=512K",
                       "--stop-with-process=" + std::to_string(getpid()), "-d", seed.string(),
                       (root.path() / "marked.torrent").string(), (root.path() / "plain.torrent").string()},
                      {}, root.path() / "aria2c.log");
    ASSERT_TRUE(seeder.started());
    ASSERT_TRUE(wait_for_texts(root.path() / "aria2c.log",
                               {"Verification finished successfully. file=" + (seed / k_marked).string(),
                                "Verification finished successfully. file=" + (seed / k_plain).string()},
                               60s))
        << read_file(root.path() / "aria2c.log");
    // A magnet's metadata search knows only the peers of its first announce (and
    // a torrent's next announce comes minutes later), so the tracker knows the
    // seeder of both before the client starts.
    for (const auto& hash : hashes) {
        ASSERT_TRUE(tracker->wait_for_seeder(hash, 60s)) << hash.to_hex() << read_file(root.path() / "aria2c.log");
    }

    const fs::path run_log = root.path() / "run.log";
    Background run({FW_GUI_BINARY, "--headless"}, env(), run_log);
    ASSERT_TRUE(run.started());
    const std::string address = "http://127.0.0.1:" + std::to_string(web_port);
    ASSERT_TRUE(wait_for_texts(run_log, {"web interface listening on " + address}, 60s)) << read_file(run_log);

    const fs::path shots = fs::path(FW_SHOTS_DIR);
    fs::remove_all(shots);
    const fs::path page_log = root.path() / "page.log";
    std::vector<std::string> page_env = env();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"FW_URL", address},
             {"FW_USER", "admin"},
             {"FW_PASS", "long enough"},
             {"FW_TORRENT", (root.path() / "marked.torrent").string()},
             {"FW_TORRENT_NAME", k_marked},
             {"FW_MAGNET", "magnet:?xt=urn:btih:" + plain_hash + "&dn=" + k_plain + "&tr=" + tracker->http_url()},
             {"FW_MAGNET_NAME", k_plain},
             {"FW_BROWSE", downloads.string()},
             {"FW_SUBFOLDER", "Films"},
             {"FW_SHOTS", shots.string()},
             {"FW_CHROMIUM", *tracker_test::detail::find_program("chromium")},
             {"FW_GUI", FW_GUI_BINARY},
             {"NODE_PATH", (fs::path(FW_WEB_TEST_DIR) / "node_modules").string()}}) {
        page_env.push_back(name + "=" + value);
    }
    Background browser({"node", (fs::path(FW_WEB_TEST_DIR) / "page_test.js").string()}, page_env, page_log);
    ASSERT_TRUE(browser.started());
    const int code = browser.wait(200s);
    EXPECT_EQ(code, 0) << read_file(page_log) << "\n--- client ---\n" << read_file(run_log);
    std::cout << read_file(page_log);
}

}  // namespace
