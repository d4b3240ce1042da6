// Message stream encryption in the engine session's real connections: a folder
// torrent made by our creator is downloaded from and seeded to aria2c and
// transmission-daemon told to accept only encrypted peers, and two of our own
// sessions show which plain peers a responder refuses and which it serves.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "bittorrent/mse.hpp"
#include "bittorrent/torrent_create.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
namespace tc = bittorrent::torrent_create;
using bittorrent::testing::accepts_connections;
using bittorrent::testing::Child;
using bittorrent::testing::Engines;
using bittorrent::testing::finished;
using bittorrent::testing::free_tcp_port;
using bittorrent::testing::have_program;
using bittorrent::testing::loopback;
using bittorrent::testing::read_file;
using bittorrent::testing::read_text;
using bittorrent::testing::run_program;
using bittorrent::testing::TempDir;
using bittorrent::testing::wait_until;
using bittorrent::testing::write_random_file;
using swarmkeep::PeerSource;
using swarmkeep_dualstack_sockets::SocketAddr;
using tracker_test::OnePeerTracker;
using namespace std::chrono_literals;

// What a session does with encryption: outgoing connections encrypted or plain,
// incoming plain peers refused or served (encrypted ones are always served).
struct Encryption {
    bool outgoing = false;
    bool require_incoming = false;
};

ss::SessionOptions engine_options(Encryption e) {
    auto o = bittorrent::testing::loopback_session_options();
    if (e.outgoing) {
        o.outgoing_stream_transform = std::make_shared<bittorrent::mse::MseTransform>();
    }
    o.incoming_stream_transform = std::make_shared<bittorrent::mse::IncomingMseTransform>(e.require_incoming);
    return o;
}

const std::vector<std::pair<std::string, std::size_t>> k_files = {
    {"one.bin", 700000}, {"sub/two.bin", 1}, {"sub/deeper/three.bin", 1300000}, {"four.txt", 12345}};

class EngineMse : public testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"aria2c", "transmission-daemon", "transmission-remote"}) {
            if (!have_program(p)) {
                GTEST_SKIP() << p << " is not installed";
            }
        }
        std::uint64_t seed = 5;
        for (const auto& [name, size] : k_files) {
            write_random_file(dir.path() / "seed" / "payload" / name, size, seed++);
        }
        tc::TorrentCreateOptions create;
        create.source = dir.path() / "seed" / "payload";
        create.piece_size = 65536;
        create.created_by = "test";
        auto bytes = tc::create(create);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        torrent_bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(*bytes));
        torrent_file = dir.path() / "payload.torrent";
        ASSERT_TRUE(tc::write_torrent_file(torrent_file, *torrent_bytes));
    }
    std::shared_ptr<ss::Session> start(Encryption e) { return engines.start(engine_options(e)); }

    swarmkeep::TorrentHandle add(ss::Session& session, const fs::path& folder, bool have_data,
                                 std::vector<SocketAddr> peers = {}) {
        return engines.add(session, ss::AddTorrentFileBytes{torrent_bytes}, folder, have_data, std::move(peers));
    }

    swarmkeep::TorrentHandle seed(ss::Session& session) {
        auto t = add(session, dir.path() / "seed", true);
        EXPECT_TRUE(t && wait_until([&] { return finished(t); }, 30s));
        return t;
    }

    // Every file of the payload, byte for byte, under folder/payload.
    void expect_payload_in(const fs::path& folder) {
        for (const auto& [name, size] : k_files) {
            EXPECT_EQ(read_file(folder / "payload" / name), read_file(dir.path() / "seed" / "payload" / name)) << name;
        }
    }

    static std::vector<std::string> aria2(const fs::path& out, std::uint16_t listen_port) {
        auto argv = bittorrent::testing::aria2_args(out, listen_port);
        argv.insert(argv.end(), {"--bt-require-crypto=true", "--bt-min-crypto-level=arc4"});
        return argv;
    }

    // A transmission-daemon that accepts only encrypted peers, answering on its RPC port.
    struct Transmission {
        Child child;
        std::uint16_t peer_port = 0;
        std::string rpc;
        fs::path log;
    };
    bool start_transmission(Transmission& t, const fs::path& download_dir) {
        const fs::path config = dir.path() / "transmission";
        fs::create_directories(config);
        t.peer_port = free_tcp_port();
        const auto rpc_port = free_tcp_port();
        std::ofstream(config / "settings.json")
            << "{\n\"bind-address-ipv4\": \"127.0.0.1\",\n\"bind-address-ipv6\": \"::1\",\n\"dht-enabled\": false,\n"
               "\"lpd-enabled\": false,\n\"pex-enabled\": false,\n\"utp-enabled\": false,\n"
               "\"port-forwarding-enabled\": false,\n\"encryption\": 2,\n\"ratio-limit-enabled\": false,\n"
               "\"idle-seeding-limit-enabled\": false,\n\"download-dir\": \""
            << download_dir.string() << "\",\n\"incomplete-dir-enabled\": false,\n\"peer-port\": " << t.peer_port
            << ",\n\"peer-port-random-on-start\": false,\n\"rpc-bind-address\": \"127.0.0.1\",\n\"rpc-port\": "
            << rpc_port
            << ",\n\"rpc-authentication-required\": false,\n\"rpc-whitelist-enabled\": false,\n"
               "\"rpc-host-whitelist-enabled\": false\n}\n";
        t.log = dir.path() / "transmission.log";
        // -er: encrypted peers only, whatever the settings file says.
        if (!t.child.start({"transmission-daemon", "-f", "-er", "-g", config.string()}, t.log)) {
            return false;
        }
        t.rpc = "127.0.0.1:" + std::to_string(rpc_port);
        if (!wait_until([&] { return accepts_connections(rpc_port); }, 30s)) {
            return false;
        }
        return run_program({"transmission-remote", t.rpc, "-a", torrent_file.string(), "-w", download_dir.string()})
                   .exit_code == 0;
    }
    static std::string transmission_state(const Transmission& t) {
        const auto info = run_program({"transmission-remote", t.rpc, "-t", "all", "-i"}, 10s).output;
        const auto at = info.find("State: ");
        return at == std::string::npos ? "" : info.substr(at + 7, info.find('\n', at) - at - 7);
    }
    static bool transmission_has_all(const Transmission& t) {
        const auto info = run_program({"transmission-remote", t.rpc, "-t", "all", "-i"}, 10s).output;
        return info.find("Percent Done: 100%") != std::string::npos;
    }

    TempDir dir;
    Engines engines{dir.path() / "downloads"};
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> torrent_bytes;
    fs::path torrent_file;
};

TEST_F(EngineMse, DownloadsFromAnAria2SeederThatRequiresEncryption) {
    const auto port = free_tcp_port();
    Child seeder;
    const auto log = dir.path() / "aria2c.log";
    auto argv = aria2(dir.path() / "seed", port);
    argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", torrent_file.string()});
    ASSERT_TRUE(seeder.start(argv, log));
    ASSERT_TRUE(wait_until([&] { return accepts_connections(port); }, 60s)) << read_text(log);

    auto session = start({.outgoing = true, .require_incoming = true});
    ASSERT_TRUE(session);
    auto t = add(*session, dir.path() / "leech", false, {loopback(port)});
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 90s)) << read_text(log);
    expect_payload_in(dir.path() / "leech");
}

TEST_F(EngineMse, SeedsToAnAria2LeecherThatRequiresEncryption) {
    auto session = start({.outgoing = true, .require_incoming = true});
    ASSERT_TRUE(session);
    auto t = seed(*session);
    ASSERT_TRUE(t);
    OnePeerTracker tracker(session->listen_addr()->port());
    Child leecher;
    const auto log = dir.path() / "aria2c.log";
    auto argv = aria2(dir.path() / "leech", free_tcp_port());
    argv.insert(argv.end(), {"--bt-tracker=" + tracker.url(), "--seed-time=0", torrent_file.string()});
    ASSERT_TRUE(leecher.start(argv, log));
    // aria2c leaves once it has everything.
    ASSERT_TRUE(wait_until([&] { return !leecher.running(); }, 90s)) << read_text(log);
    expect_payload_in(dir.path() / "leech");
    EXPECT_GT(t.live()->uploaded_bytes, 0u);
}

TEST_F(EngineMse, DownloadsFromATransmissionSeederThatRequiresEncryption) {
    Transmission seeder;
    ASSERT_TRUE(start_transmission(seeder, dir.path() / "seed")) << read_text(seeder.log);
    ASSERT_TRUE(wait_until([&] { return transmission_has_all(seeder); }, 60s)) << read_text(seeder.log);

    auto session = start({.outgoing = true, .require_incoming = true});
    ASSERT_TRUE(session);
    auto t = add(*session, dir.path() / "leech", false, {loopback(seeder.peer_port)});
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 90s)) << read_text(seeder.log);
    expect_payload_in(dir.path() / "leech");
}

TEST_F(EngineMse, SeedsToATransmissionLeecherThatRequiresEncryption) {
    auto session = start({.outgoing = true, .require_incoming = true});
    ASSERT_TRUE(session);
    auto t = seed(*session);
    ASSERT_TRUE(t);
    Transmission leecher;
    ASSERT_TRUE(start_transmission(leecher, dir.path() / "leech")) << read_text(leecher.log);
    // It takes peers for the torrent only once it has checked what it has. Its
    // peer port is not probed: it drops a peer whose address still has a
    // handshake under way, and a probe from 127.0.0.1 would be one.
    const auto ready = [&] {
        const auto state = transmission_state(leecher);
        return state == "Idle" || state == "Downloading";
    };
    ASSERT_TRUE(wait_until(ready, 60s)) << transmission_state(leecher) << "\n" << read_text(leecher.log);
    // transmission-daemon never dials loopback peers it hears of, so we dial it.
    ASSERT_TRUE(t.add_peer(loopback(leecher.peer_port), PeerSource::Initial).value());
    ASSERT_TRUE(wait_until([&] { return transmission_has_all(leecher); }, 90s)) << read_text(leecher.log);
    expect_payload_in(dir.path() / "leech");
}

struct PlainCase {
    std::string name;
    bool seeder_requires = false;
    bool leecher_encrypts = false;
    bool served = false;
};

class EnginePeers : public EngineMse, public testing::WithParamInterface<PlainCase> {};

TEST_P(EnginePeers, ResponderRefusesPlainPeersOnlyWhenItRequiresEncryption) {
    const auto& c = GetParam();
    swarmkeep::log::Capture capture;
    auto seeder = start({.outgoing = false, .require_incoming = c.seeder_requires});
    ASSERT_TRUE(seeder);
    ASSERT_TRUE(seed(*seeder));
    auto leecher = start({.outgoing = c.leecher_encrypts, .require_incoming = false});
    ASSERT_TRUE(leecher);
    auto t = add(*leecher, dir.path() / "leech", false, {*seeder->listen_addr()});
    ASSERT_TRUE(t);
    if (c.served) {
        ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s));
        expect_payload_in(dir.path() / "leech");
        return;
    }
    ASSERT_TRUE(wait_until(
        [&] {
            return capture.contains(swarmkeep::log::Level::debug,
                                    "plaintext incoming peer rejected (encryption required)");
        },
        30s));
    const auto stats = t.stats();
    ASSERT_TRUE(stats.live);
    EXPECT_EQ(stats.live->downloaded_and_checked_bytes, 0u);
    const auto live = t.live();
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->finished);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnginePeers,
                         testing::Values(PlainCase{"plain_peer_to_a_responder_that_requires", true, false, false},
                                         PlainCase{"plain_peer_to_a_responder_that_prefers", false, false, true},
                                         PlainCase{"encrypted_peer_to_a_responder_that_requires", true, true, true},
                                         PlainCase{"encrypted_peer_to_a_responder_that_prefers", false, true, true}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
