// Our live torrent against real clients on loopback: it downloads generated
// multi-file data from an aria2c and from a transmission-daemon seeder, and seeds
// it to an aria2c leecher, each byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "one_peer_tracker.hpp"
#include "support/conn_support.hpp"
#include "support/live_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using live_test::MiniSession;
using swarmkeep::torrent_state::live::PeerSource;

// Each test generates the same sample, writes it to a seed folder, lets one side download it over
// loopback and compares the result with the original. In the two download tests an external seeder
// is started first and must be listening before a shared helper connects our session to it by
// address. In the seeding test our session listens, and aria2c finds it through a small tracker
// that names one peer. Client logs are read back only to explain a failure.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pieces of 64 KiB over about 3 MiB in four files; the last piece is shorter.
live_test::GeneratedTorrent sample() {
    // 3112348 bytes in 48 pieces, the last of 32156. The three-byte file starts at offset 1000000,
    // inside piece 15, so that piece holds the end of one.bin, all of the tiny file and the start
    // of three.bin: a single piece has to be split over three files.
    return live_test::generate_torrent(
        "mixed", {{"one.bin", 1000000}, {"two/empty-ish.bin", 3}, {"two/three.bin", 2100000}, {"four.txt", 12345}},
        65536, 77);
}

// The folders are members so that they outlive the clients and sessions the test bodies create in
// them.
class LiveInterop : public testing::Test {
protected:
    // One missing program skips all three tests, even those that need only aria2c.
    void SetUp() override {
        for (const char* program : {"aria2c", "transmission-daemon", "transmission-remote"}) {
            if (!conn_test::have_program(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
    }

    // Downloads the sample from a seeder at port into a fresh folder.
    void download_from(std::uint16_t port, const live_test::GeneratedTorrent& torrent, const std::string& log) {
        // An ASSERT that fails in this helper returns from the helper only, not from the test, so
        // callers keep it as their last step.
        auto session = MiniSession::create();
        auto managed = session->add(torrent, leech_dir.path());
        auto live = session->wait_live(*managed);
        ASSERT_TRUE(live);
        // True means the address was new to the torrent. False would mean it was already known,
        // and the transfer would not be down to this call.
        ASSERT_TRUE(live->add_peer_if_not_seen(live_test::loopback(port), PeerSource::Initial).value());
        ASSERT_TRUE(session->wait_finished(*managed, 90s)) << read_text(log);
        EXPECT_EQ(torrent.compare(leech_dir.path()), "");
        // The comparison covers the files on disk; this covers the session's own account, which
        // must come to the full 3112348 bytes.
        EXPECT_EQ(live->verified_bytes.load(), torrent.metadata->lengths().total_length());
    }

    conn_test::TempDir seed_dir;
    conn_test::TempDir leech_dir;
};

TEST_F(LiveInterop, DownloadsFromAria2Seeder) {
    const auto torrent = sample();
    torrent.write_data(seed_dir.path());
    const auto file = torrent.write_torrent(seed_dir.path() / "mixed.torrent");
    // Chosen up front because aria2c has to be told the port and our side has to connect to it.
    const auto port = conn_test::free_tcp_port();
    conn_test::Child aria2;
    // The files are already in place, and the integrity check makes aria2c hash them and go on to
    // seeding instead of fetching them. A seed ratio of 0 means no limit, so it does not stop
    // while we are still downloading.
    ASSERT_TRUE(aria2.start(
        {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1", "--listen-port=" + std::to_string(port),
         "--seed-ratio=0", "--check-integrity=true", "--summary-interval=0", "--console-log-level=warn",
         "--stop-with-process=" + std::to_string(::getpid()), "-d", seed_dir.path().string(), file.string()},
        seed_dir.path() / "aria2c.log"));
    // aria2c needs time to start; connecting before it listens would be refused.
    ASSERT_TRUE(conn_test::wait_for_listener(port, 60s)) << read_text(seed_dir.path() / "aria2c.log");
    download_from(port, torrent, seed_dir.path() / "aria2c.log");
}

TEST_F(LiveInterop, DownloadsFromTransmissionSeeder) {
    const auto torrent = sample();
    torrent.write_data(seed_dir.path());
    const auto file = torrent.write_torrent(seed_dir.path() / "mixed.torrent");
    const fs::path config = seed_dir.path() / "transmission";
    fs::create_directories(config);
    const auto peer_port = conn_test::free_tcp_port();
    const auto rpc_port = conn_test::free_tcp_port();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon starts and reads it. Random peer ports are off because the test connects
    // to the port written here, and the ratio and idle limits are off so that seeding does not end
    // early.
    std::ofstream(config / "settings.json")
        << "{\n\"bind-address-ipv4\": \"127.0.0.1\",\n\"bind-address-ipv6\": \"::1\",\n\"dht-enabled\": false,\n"
           "\"lpd-enabled\": false,\n\"pex-enabled\": false,\n\"utp-enabled\": false,\n"
           "\"port-forwarding-enabled\": false,\n\"encryption\": 0,\n\"ratio-limit-enabled\": false,\n"
           "\"idle-seeding-limit-enabled\": false,\n\"download-dir\": \""
        << seed_dir.path().string() << "\",\n\"incomplete-dir-enabled\": false,\n\"peer-port\": " << peer_port
        << ",\n\"peer-port-random-on-start\": false,\n\"rpc-bind-address\": \"127.0.0.1\",\n\"rpc-port\": " << rpc_port
        << ",\n\"rpc-authentication-required\": false,\n\"rpc-whitelist-enabled\": false,\n"
           "\"rpc-host-whitelist-enabled\": false\n}\n";
    conn_test::Child transmission;
    const auto log = seed_dir.path() / "transmission.log";
    // Running in the foreground keeps the daemon the direct child, so that the handle controls the
    // real process and its output reaches the log.
    ASSERT_TRUE(transmission.start({"transmission-daemon", "-f", "-g", config.string()}, log));
    // transmission-remote talks to the daemon over RPC and would fail if it ran before this port
    // is open.
    ASSERT_TRUE(conn_test::wait_for_listener(rpc_port, 30s)) << read_text(log);
    const std::string rpc = "127.0.0.1:" + std::to_string(rpc_port);
    std::string out;
    // The download folder given with -w is the one already holding the data, so the daemon finds
    // the files there and has nothing to fetch.
    ASSERT_EQ(
        conn_test::run_program({"transmission-remote", rpc, "-a", file.string(), "-w", seed_dir.path().string()}, out),
        0)
        << out;
    ASSERT_TRUE(conn_test::wait_until(
        [&] {
            std::string info;
            // The exit code is not looked at: a failed call leaves no matching text, and the next
            // round tries again.
            conn_test::run_program({"transmission-remote", rpc, "-t", "all", "-i"}, info, 10s);
            // Idle alone is not enough, since a torrent with data missing can be idle too; it
            // counts only together with 100% done.
            return info.find("State: Seeding") != std::string::npos ||
                   (info.find("State: Idle") != std::string::npos &&
                    info.find("Percent Done: 100%") != std::string::npos);
        },
        60s))
        << read_text(log);
    ASSERT_TRUE(conn_test::wait_for_listener(peer_port, 10s));
    download_from(peer_port, torrent, log);
}

TEST_F(LiveInterop, SeedsToAria2Leecher) {
    const auto torrent = sample();
    torrent.write_data(seed_dir.path());
    const auto file = torrent.write_torrent(seed_dir.path() / "mixed.torrent");
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, seed_dir.path());
    auto live = session->wait_live(*managed);
    ASSERT_TRUE(live);
    // The data on disk must have passed our check first. An unfinished torrent could not serve
    // every piece, and the leecher would wait in vain.
    ASSERT_TRUE(live->is_finished());
    tracker_test::OnePeerTracker tracker(port);
    conn_test::Child aria2;
    const auto log = leech_dir.path() / "aria2c.log";
    // With the other ways of finding peers turned off, aria2c learns of our session from the
    // tracker. It is told not to seed, so it exits once the download is complete.
    ASSERT_TRUE(aria2.start(
        {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1",
         "--listen-port=" + std::to_string(conn_test::free_tcp_port()), "--bt-tracker=" + tracker.url(),
         "--seed-time=0", "--summary-interval=0", "--console-log-level=warn",
         "--stop-with-process=" + std::to_string(::getpid()), "-d", leech_dir.path().string(), file.string()},
        log));
    // aria2c leaves once it has everything.
    ASSERT_TRUE(conn_test::wait_until([&] { return !aria2.running(); }, 90s)) << read_text(log);
    EXPECT_EQ(torrent.compare(leech_dir.path()), "") << read_text(log);
    // Equality means each byte was sent once: more would be data sent again, less would be data
    // that did not come from us.
    EXPECT_EQ(live->uploaded_bytes.load(), torrent.metadata->lengths().total_length());
}

}  // namespace
