// Our engine session with TCP off against a real transmission-daemon over uTP:
// it downloads multi-file data from the daemon, and seeds it to a daemon that has
// only the .torrent, each checked byte for byte. transmission-daemon ignores
// loopback peers that trackers hand it, so our side always dials it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "free_port.hpp"
#include "support/conn_support.hpp"
#include "support/utp_sessions.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using namespace utp_sessions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pieces of 64 KiB over about 3 MiB in four files; the last piece is shorter.
live_test::GeneratedTorrent sample() {
    return live_test::generate_torrent(
        "utp-mixed", {{"one.bin", 1000000}, {"two/tiny.bin", 3}, {"two/three.bin", 2100000}, {"four.txt", 12345}},
        65536, 91);
}

// 48 MiB in two files, pieces of 1 MiB: about 40,000 packets each way.
live_test::GeneratedTorrent large() {
    return live_test::generate_torrent("utp-large", {{"big.bin", 40u << 20}, {"more/rest.bin", (8u << 20) + 4321}},
                                       1u << 20, 92);
}

// A GiB in two files, pieces of 1 MiB, the last one shorter: about 900,000
// packets. Written straight to disk below folder and checked by piece hashes.
live_test::DiskTorrent gibibyte(const fs::path& folder) {
    return live_test::write_generated_torrent(
        "utp-gib", {{"whole.bin", (1ull << 30) - (3ull << 20)}, {"tail/rest.bin", (3ull << 20) - 12345}}, 1u << 20, 93,
        folder);
}

// A GiB over uTP from or to the daemon, which sends and requests at its own
// pace: a generous bound for a loaded machine.
constexpr auto gib_bound = std::chrono::seconds(800);

// The daemon sends its first interested (and unchoke) only at its next 10-second
// rechoke, which races the default 10-second read limit; a finished torrent
// does not dial again after losing the peer.
swarmkeep::peer_connection::PeerConnectionOptions patient_peer() {
    swarmkeep::peer_connection::PeerConnectionOptions o;
    o.read_write_timeout = std::chrono::seconds(30);
    return o;
}

class UtpTransmission : public testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"transmission-daemon", "transmission-remote"}) {
            if (!conn_test::have_program(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        peer_port = fw_test::free_port();
        rpc_port = fw_test::free_port();
        ASSERT_NE(peer_port, 0);
        ASSERT_NE(rpc_port, 0);
    }
    void TearDown() override {
        if (session) {
            swarmkeep::runtime::block_on(rt, session->stop());
        }
        daemon.stop();
    }

    // Starts the daemon with uTP on, its data in `downloads`, and adds the torrent.
    void start_daemon(const fs::path& torrent_file) {
        const fs::path config = daemon_dir.path() / "config";
        fs::create_directories(config);
        fs::create_directories(downloads);
        std::ofstream(config / "settings.json")
            << "{\n\"bind-address-ipv4\": \"127.0.0.1\",\n\"bind-address-ipv6\": \"::1\",\n\"dht-enabled\": false,\n"
               "\"lpd-enabled\": false,\n\"pex-enabled\": false,\n\"utp-enabled\": true,\n"
               "\"port-forwarding-enabled\": false,\n\"encryption\": 0,\n\"ratio-limit-enabled\": false,\n"
               "\"idle-seeding-limit-enabled\": false,\n\"download-dir\": \""
            << downloads.string() << "\",\n\"incomplete-dir-enabled\": false,\n\"peer-port\": " << peer_port
            << ",\n\"peer-port-random-on-start\": false,\n\"rpc-bind-address\": \"127.0.0.1\",\n\"rpc-port\": "
            << rpc_port
            << ",\n\"rpc-authentication-required\": false,\n\"rpc-whitelist-enabled\": false,\n"
               "\"rpc-host-whitelist-enabled\": false,\n\"start-added-torrents\": true\n}\n";
        ASSERT_TRUE(daemon.start({"transmission-daemon", "-f", "-et", "-g", config.string()}, log));
        ASSERT_TRUE(conn_test::wait_for_listener(rpc_port, 30s)) << read_text(log);
        std::string out;
        ASSERT_EQ(conn_test::run_program(
                      {"transmission-remote", rpc(), "-a", torrent_file.string(), "-w", downloads.string()}, out),
                  0)
            << out;
        // No probe of the peer port: the daemon keeps a probing connection as a
        // pending handshake and turns away every other peer from that address
        // until it times out.
    }
    static ss::AddSource source_of(const live_test::GeneratedTorrent& t) { return bytes_source(t); }
    static ss::AddSource source_of(const live_test::DiskTorrent& t) {
        return ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(t.torrent_bytes)};
    }
    [[nodiscard]] std::string rpc() const { return "127.0.0.1:" + std::to_string(rpc_port); }
    [[nodiscard]] std::string daemon_info() const {
        std::string info;
        conn_test::run_program({"transmission-remote", rpc(), "-t", "all", "-i"}, info, 10s);
        return info;
    }
    [[nodiscard]] swarmkeep_dualstack_sockets::SocketAddr daemon_addr() const {
        return swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:" + std::to_string(peer_port)).value();
    }
    void start_session() {
        auto s = swarmkeep::runtime::block_on(
            rt, ss::SessionImpl::create(rt, ours.path() / "downloads", utp_only_options()));
        ASSERT_TRUE(s) << s.error().chain();
        session = *s;
    }

    void download_from_daemon(const live_test::GeneratedTorrent& torrent) {
        torrent.write_data(downloads);
        download_from_daemon(torrent, 90s);
    }
    // The daemon's data is in downloads already.
    template <class Torrent>
    void download_from_daemon(const Torrent& torrent, std::chrono::seconds bound) {
        const auto file = torrent.write_torrent(daemon_dir.path() / "mixed.torrent");
        start_daemon(file);
        ASSERT_TRUE(conn_test::wait_until(
            [&] {
                const auto info = daemon_info();
                return info.find("Percent Done: 100%") != std::string::npos &&
                       (info.find("State: Seeding") != std::string::npos ||
                        info.find("State: Idle") != std::string::npos);
            },
            bound))
            << read_text(log);

        start_session();
        ss::AddParams params;
        params.output_folder = (ours.path() / "leech").string();
        params.append_default_sub_folder = true;
        params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{daemon_addr()};
        params.peer_opts = patient_peer();
        auto added = swarmkeep::runtime::block_on(rt, session->add_torrent(source_of(torrent), params));
        ASSERT_TRUE(added) << added.error().chain();
        const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
        ASSERT_TRUE(wait_for([&] { return finished(handle); }, bound)) << read_text(log);
        EXPECT_EQ(torrent.compare(ours.path() / "leech"), "");
        const auto dialled = outgoing_v4(*session);
        EXPECT_EQ(dialled.tcp, 0u);
        EXPECT_GE(dialled.utp_successes, 1u);
    }

    void seed_to_daemon(const live_test::GeneratedTorrent& torrent) {
        torrent.write_data(ours.path() / "seed");
        seed_to_daemon(torrent, 90s);
    }
    // Our data is in ours/seed already.
    template <class Torrent>
    void seed_to_daemon(const Torrent& torrent, std::chrono::seconds bound) {
        const auto file = torrent.write_torrent(daemon_dir.path() / "mixed.torrent");
        start_daemon(file);
        // The daemon has checked its (missing) data and waits for peers.
        ASSERT_TRUE(conn_test::wait_until(
            [&] {
                const auto info = daemon_info();
                return info.find("State: Downloading") != std::string::npos ||
                       info.find("State: Idle") != std::string::npos;
            },
            60s))
            << daemon_info() << read_text(log);

        start_session();
        ss::AddParams params;
        params.output_folder = (ours.path() / "seed").string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = true;
        params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{daemon_addr()};
        params.peer_opts = patient_peer();
        auto added = swarmkeep::runtime::block_on(rt, session->add_torrent(source_of(torrent), params));
        ASSERT_TRUE(added) << added.error().chain();
        ASSERT_TRUE(
            conn_test::wait_until([&] { return daemon_info().find("Percent Done: 100%") != std::string::npos; }, bound))
            << daemon_info() << read_text(log);
        EXPECT_EQ(torrent.compare(downloads), "");
        const auto dialled = outgoing_v4(*session);
        EXPECT_EQ(dialled.tcp, 0u);
        EXPECT_GE(dialled.utp_successes, 1u);
    }

    conn_test::TempDir daemon_dir;
    conn_test::TempDir ours;
    fs::path downloads = daemon_dir.path() / "downloads";
    fs::path log = daemon_dir.path() / "transmission.log";
    std::uint16_t peer_port = 0;
    std::uint16_t rpc_port = 0;
    conn_test::Child daemon;
    swarmkeep::runtime::Runtime rt{4};
    std::shared_ptr<ss::SessionImpl> session;
};

TEST_F(UtpTransmission, DownloadsFromTheDaemonOverUtp) { download_from_daemon(sample()); }

TEST_F(UtpTransmission, SeedsToTheDaemonOverUtp) { seed_to_daemon(sample()); }

// Enough data for windows to fill, packets to be lost in the kernel's queues and
// the daemon to answer with selective acks, where a stall would show.
TEST_F(UtpTransmission, DownloadsManyWindowsFromTheDaemonOverUtp) { download_from_daemon(large()); }

TEST_F(UtpTransmission, SeedsManyWindowsToTheDaemonOverUtp) { seed_to_daemon(large()); }

// A GiB each way: the sequence numbers wrap about fourteen times. A test holds
// two copies on disk (the sender's and the receiver's) until its folders go.
TEST_F(UtpTransmission, DownloadsAGibibyteFromTheDaemonOverUtp) {
    const auto torrent = gibibyte(downloads);
    download_from_daemon(torrent, gib_bound);
}

TEST_F(UtpTransmission, SeedsAGibibyteToTheDaemonOverUtp) {
    const auto torrent = gibibyte(ours.path() / "seed");
    seed_to_daemon(torrent, gib_bound);
}

}  // namespace
