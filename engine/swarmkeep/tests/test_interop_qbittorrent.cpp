// Our engine session against qbittorrent-nox (libtorrent 2.0) on loopback: 256 MiB
// downloaded from and seeded to a uTP-only qBittorrent by a uTP-only session; a
// session with TCP on too still reaching a uTP-only qBittorrent, which accepts
// TCP and closes it at once; and one torrent downloaded from qBittorrent and
// transmission-daemon seeding it at once, each supplying part of it, every copy
// compared byte for byte (our side dials in these: transmission-daemon never
// dials loopback peers it hears of); and a qBittorrent that dials uTP first
// reaching a session whose uTP is off over TCP without waiting for its SYN to
// time out.
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "qbittorrent_peer.hpp"
#include "support/conn_support.hpp"
#include "support/session_support.hpp"
#include "support/utp_sessions.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/torrent_handle.hpp"

namespace {

using namespace utp_sessions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fw_test::QbittorrentOptions;
using fw_test::QbittorrentPeer;
using fw_test::QbittorrentTorrent;
using swarmkeep_dualstack_sockets::SocketAddr;

constexpr std::uint64_t k_mib = 1u << 20;

// 256 MiB in two files, pieces of 1 MiB, the last one shorter.
live_test::DiskTorrent quarter_gibibyte(const fs::path& folder) {
    return live_test::write_generated_torrent(
        "qbt-256", {{"whole.bin", 253 * k_mib}, {"tail/rest.bin", 3 * k_mib - 12345}}, 1u << 20, 51, folder);
}

// The uTP transfers of 256 MiB move at the pace of the slower side; generous
// for a loaded machine running the sanitizer build. A transfer that moves no
// byte for a minute has stopped for good.
constexpr auto transfer_bound = std::chrono::seconds(400);
constexpr auto stall_bound = std::chrono::seconds(60);

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SocketAddr loopback(std::uint16_t port) { return SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value(); }

// No DHT, local discovery, trackers or peer exchange; listening on 127.0.0.1
// with a port from the kernel over the transports of mode, and dialling over TCP
// unless mode is uTP-only.
ss::SessionOptions loopback_options(swarmkeep::listen::ListenerMode mode) {
    auto o = utp_only_options();
    o.listen->mode = mode;
    o.connect->enable_tcp = mode != swarmkeep::listen::ListenerMode::UtpOnly;
    return o;
}

class QbittorrentInterop : public testing::Test {
protected:
    void SetUp() override {
        if (!QbittorrentPeer::installed()) {
            GTEST_SKIP() << "qbittorrent-nox is not installed";
        }
        session_test::log_from_environment();
    }
    void TearDown() override {
        if (session) {
            swarmkeep::runtime::block_on(rt, session->stop());
        }
        qbt.reset();
    }

    void start_qbittorrent(QbittorrentOptions options) {
        std::string why;
        qbt = QbittorrentPeer::start(options, why);
        ASSERT_TRUE(qbt) << why;
    }
    void start_session(ss::SessionOptions options) {
        options.disable_pex = true;
        auto s = swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, ours.path() / "session", options));
        ASSERT_TRUE(s) << s.error().chain();
        session = *s;
    }
    // Adds the torrent with its data folder below folder, dialling the peers.
    swarmkeep::TorrentHandle add(const live_test::DiskTorrent& torrent, const fs::path& folder, bool have_data,
                                 std::vector<SocketAddr> peers,
                                 std::optional<swarmkeep::peer_connection::PeerConnectionOptions> peer_opts = {}) {
        ss::AddParams params;
        params.output_folder = folder.string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = have_data;
        params.initial_peers = std::move(peers);
        params.peer_opts = peer_opts;
        auto added = swarmkeep::runtime::block_on(
            rt,
            session->add_torrent(
                ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes)},
                params));
        EXPECT_TRUE(added) << added.error().chain();
        if (!added || !std::holds_alternative<ss::AddedTorrent>(*added)) {
            return {};
        }
        return std::get<ss::AddedTorrent>(*added).handle;
    }

    // qBittorrent seeds the torrent whose data it has below qbt_data.
    std::string seed_from_qbittorrent(const live_test::DiskTorrent& torrent) {
        const auto file = torrent.write_torrent(ours.path() / "qbt.torrent");
        auto hash = qbt->add_torrent(file, qbt_data);
        EXPECT_TRUE(hash) << hash.error();
        if (!hash) {
            return {};
        }
        EXPECT_TRUE(qbt->wait_for(
            *hash, [](const QbittorrentTorrent& t) { return t.complete(); }, 120s))
            << qbt->diagnostics(*hash);
        return *hash;
    }

    void download_from_qbittorrent(const live_test::DiskTorrent& torrent, std::chrono::seconds bound) {
        const auto hash = seed_from_qbittorrent(torrent);
        ASSERT_FALSE(hash.empty());
        const auto t = add(torrent, ours.path() / "leech", false, {loopback(qbt->peer_port())});
        ASSERT_TRUE(t);
        const auto received = [&] {
            const auto live = t.live();
            return live ? live->have_bytes : 0;
        };
        ASSERT_TRUE(
            fw_test::wait_while_progressing([&] { return finished(t.managed()); }, received, stall_bound, bound))
            << "received " << received() << " bytes; " << dial_counts() << "\n"
            << qbt->diagnostics(hash);
        EXPECT_EQ(fw_test::compare_trees(qbt_data / torrent.name, ours.path() / "leech" / torrent.name), "");
    }

    void seed_to_qbittorrent(const live_test::DiskTorrent& torrent, std::chrono::seconds bound) {
        const auto file = torrent.write_torrent(ours.path() / "qbt.torrent");
        auto hash = qbt->add_torrent(file, qbt_data);
        ASSERT_TRUE(hash) << hash.error();
        ASSERT_TRUE(qbt->wait_for(
            *hash, [](const QbittorrentTorrent& q) { return q.downloading(); }, 60s))
            << qbt->diagnostics(*hash);
        const auto t = add(torrent, ours.path() / "seed", true, {loopback(qbt->peer_port())});
        ASSERT_TRUE(t);
        const auto row = [&] { return qbt->torrent(*hash).value_or(QbittorrentTorrent{}); };
        ASSERT_TRUE(fw_test::wait_while_progressing([&] { return row().complete(); }, [&] { return row().completed; },
                                                    stall_bound, bound))
            << "sent " << (t.live() ? t.live()->uploaded_bytes : 0) << " bytes; " << dial_counts() << "\n"
            << qbt->diagnostics(*hash);
        EXPECT_EQ(fw_test::compare_trees(ours.path() / "seed" / torrent.name, qbt_data / torrent.name), "");
    }

    [[nodiscard]] std::string dial_counts() const {
        const auto d = outgoing_v4(*session);
        return "dialled over TCP " + std::to_string(d.tcp) + " times, over uTP " + std::to_string(d.utp) + " (" +
               std::to_string(d.utp_successes) + " connected)";
    }
    void expect_dialled_over_utp_only() {
        const auto dialled = outgoing_v4(*session);
        EXPECT_EQ(dialled.tcp, 0u);
        EXPECT_GE(dialled.utp_successes, 1u);
    }

    conn_test::TempDir ours;
    conn_test::TempDir theirs;
    fs::path qbt_data = theirs.path() / "qbt";
    std::unique_ptr<QbittorrentPeer> qbt;
    swarmkeep::runtime::Runtime rt{4};
    std::shared_ptr<ss::SessionImpl> session;
};

TEST_F(QbittorrentInterop, DownloadsAQuarterGibibyteFromAUtpOnlyPeerOverUtp) {
    start_qbittorrent({.protocol = QbittorrentOptions::Protocol::utp});
    const auto torrent = quarter_gibibyte(qbt_data);
    start_session(utp_only_options());
    download_from_qbittorrent(torrent, transfer_bound);
    expect_dialled_over_utp_only();
}

TEST_F(QbittorrentInterop, SeedsAQuarterGibibyteToAUtpOnlyPeerOverUtp) {
    start_qbittorrent({.protocol = QbittorrentOptions::Protocol::utp});
    const auto torrent = quarter_gibibyte(ours.path() / "seed");
    start_session(utp_only_options());
    seed_to_qbittorrent(torrent, transfer_bound);
    expect_dialled_over_utp_only();
}

// A uTP-only qBittorrent takes the TCP connection and closes it before its
// handshake: the next try goes over uTP.
TEST_F(QbittorrentInterop, ReachesAUtpOnlyPeerOverUtpWhenTcpIsOnToo) {
    start_qbittorrent({.protocol = QbittorrentOptions::Protocol::utp});
    const auto torrent =
        live_test::write_generated_torrent("qbt-small", {{"small.bin", 6 * k_mib + 4321}}, 1u << 18, 52, qbt_data);
    start_session(loopback_options(swarmkeep::listen::ListenerMode::TcpAndUtp));
    download_from_qbittorrent(torrent, 120s);
    EXPECT_GE(outgoing_v4(*session).utp_successes, 1u);
}

// qBittorrent with its defaults dials uTP first. With our uTP off its SYN is
// answered with a reset, and it tries TCP at its next connection round, a
// second later at most; a SYN left unanswered cost it about 5 s here, against
// 0.4-1.0 s when it dials TCP only. Measured on our side, from the moment
// qBittorrent is told our address to our first block sent.
TEST_F(QbittorrentInterop, APeerDiallingUtpFirstFallsBackToTcpAtOnceWhenOurUtpIsOff) {
    start_qbittorrent({.protocol = QbittorrentOptions::Protocol::both});
    const auto torrent = live_test::write_generated_torrent("qbt-fallback", {{"fallback.bin", 2 * k_mib + 99}},
                                                            1u << 18, 54, ours.path() / "seed");
    const auto file = torrent.write_torrent(ours.path() / "qbt.torrent");
    auto hash = qbt->add_torrent(file, qbt_data);
    ASSERT_TRUE(hash) << hash.error();
    ASSERT_TRUE(qbt->wait_for(
        *hash, [](const QbittorrentTorrent& q) { return q.downloading(); }, 60s))
        << qbt->diagnostics(*hash);
    start_session(loopback_options(swarmkeep::listen::ListenerMode::TcpOnly));
    const auto t = add(torrent, ours.path() / "seed", true, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_for([&] { return finished(t.managed()); }, 60s));

    const auto told = std::chrono::steady_clock::now();
    const auto added = qbt->add_peers(*hash, {"127.0.0.1:" + std::to_string(session->listen_addr()->port())});
    ASSERT_TRUE(added) << added.error();
    const auto sent = [&] { return t.live() && t.live()->uploaded_bytes > 0; };
    while (!sent() && std::chrono::steady_clock::now() - told < 20s) {
        std::this_thread::sleep_for(5ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told);
    ASSERT_TRUE(sent()) << qbt->diagnostics(*hash);
    // libtorrent dials uTP at its next once-a-second connection round, and after
    // our reset (a few ms later) dials TCP only at the round after that: 1.0-2.0 s
    // from its learning our address, of which the accept to the first block takes
    // well under 0.1 s here. Room for a loaded machine; an unanswered SYN takes it
    // past 4.5 s.
    EXPECT_LT(took, 3000ms) << "first block sent " << took.count() << " ms after qBittorrent learnt our address";
}

// A transmission-daemon seeding over TCP, on ports free a moment ago.
class TransmissionSeeder {
public:
    // False (with the reason in why) when it does not come up with the torrent checked.
    bool start(const fs::path& folder, const fs::path& torrent_file, const fs::path& data_dir, std::string& why) {
        const fs::path config = folder / "config";
        fs::create_directories(config);
        m_log = folder / "transmission.log";
        peer_port = conn_test::free_tcp_port();
        const auto rpc_port = conn_test::free_tcp_port();
        m_rpc = "127.0.0.1:" + std::to_string(rpc_port);
        std::ofstream(config / "settings.json")
            << "{\n\"bind-address-ipv4\": \"127.0.0.1\",\n\"bind-address-ipv6\": \"::1\",\n\"dht-enabled\": false,\n"
               "\"lpd-enabled\": false,\n\"pex-enabled\": false,\n\"utp-enabled\": false,\n"
               "\"port-forwarding-enabled\": false,\n\"encryption\": 0,\n\"ratio-limit-enabled\": false,\n"
               "\"idle-seeding-limit-enabled\": false,\n\"download-dir\": \""
            << data_dir.string() << "\",\n\"incomplete-dir-enabled\": false,\n\"peer-port\": " << peer_port
            << ",\n\"peer-port-random-on-start\": false,\n\"rpc-bind-address\": \"127.0.0.1\",\n\"rpc-port\": "
            << rpc_port
            << ",\n\"rpc-authentication-required\": false,\n\"rpc-whitelist-enabled\": false,\n"
               "\"rpc-host-whitelist-enabled\": false\n}\n";
        if (!m_child.start({"transmission-daemon", "-f", "-et", "-g", config.string()}, m_log) ||
            !conn_test::wait_for_listener(rpc_port, 30s)) {
            why = "transmission-daemon did not start: " + read_text(m_log);
            return false;
        }
        std::string out;
        if (conn_test::run_program({"transmission-remote", m_rpc, "-a", torrent_file.string(), "-w", data_dir.string()},
                                   out) != 0) {
            why = "transmission-remote -a: " + out;
            return false;
        }
        if (!conn_test::wait_until(
                [&] {
                    const auto i = info();
                    return i.find("Percent Done: 100%") != std::string::npos &&
                           (i.find("State: Seeding") != std::string::npos ||
                            i.find("State: Idle") != std::string::npos);
                },
                120s)) {
            why = "transmission-daemon did not check its data: " + info() + read_text(m_log);
            return false;
        }
        return true;
    }
    // The daemon's whole upload, in KiB/s.
    bool limit_upload(int kib_per_s, std::string& why) const {
        if (conn_test::run_program({"transmission-remote", m_rpc, "-u", std::to_string(kib_per_s)}, why, 10s) != 0) {
            why = "transmission-remote -u: " + why;
            return false;
        }
        return true;
    }
    [[nodiscard]] std::string info() const {
        std::string out;
        conn_test::run_program({"transmission-remote", m_rpc, "-t", "all", "-i"}, out, 10s);
        return out;
    }
    [[nodiscard]] std::string log() const { return read_text(m_log); }

    std::uint16_t peer_port = 0;

private:
    conn_test::Child m_child;
    std::string m_rpc;
    fs::path m_log;
};

// Both uploads are held to 2 MiB/s, so that the download takes about 16 s:
// transmission-daemon unchokes a new peer only at its next 10-second rechoke,
// and an unlimited qBittorrent would have sent it all by then; and qBittorrent
// sometimes closes the first connection before its handshake, so that ours comes
// back after its 10-second back-off, by when an unlimited daemon has sent it all.
TEST_F(QbittorrentInterop, DownloadsOneTorrentFromQbittorrentAndTransmissionAtOnce) {
    for (const char* program : {"transmission-daemon", "transmission-remote"}) {
        if (!conn_test::have_program(program)) {
            GTEST_SKIP() << program << " is not installed";
        }
    }
    start_qbittorrent({.protocol = QbittorrentOptions::Protocol::tcp});
    const auto torrent = live_test::write_generated_torrent(
        "qbt-mixed", {{"first.bin", 40 * k_mib}, {"second/part.bin", 24 * k_mib - 777}}, 1u << 18, 53, qbt_data);
    const fs::path transmission_data = theirs.path() / "transmission-data";
    fs::create_directories(transmission_data);
    fs::copy(qbt_data / torrent.name, transmission_data / torrent.name, fs::copy_options::recursive);
    const auto file = torrent.write_torrent(ours.path() / "mixed.torrent");

    TransmissionSeeder transmission;
    std::string why;
    ASSERT_TRUE(transmission.start(theirs.path() / "transmission", file, transmission_data, why)) << why;
    ASSERT_TRUE(transmission.limit_upload(2048, why)) << why;
    auto hash = qbt->add_torrent(file, qbt_data);
    ASSERT_TRUE(hash) << hash.error();
    const auto limited = qbt->set_upload_limit(*hash, 2 * k_mib);
    ASSERT_TRUE(limited) << limited.error();
    ASSERT_TRUE(qbt->wait_for(
        *hash, [](const QbittorrentTorrent& t) { return t.complete(); }, 120s))
        << qbt->diagnostics(*hash);

    start_session(loopback_options(swarmkeep::listen::ListenerMode::TcpOnly));
    // The daemon's first unchoke waits for its rechoke, past the default 10-second read limit.
    swarmkeep::peer_connection::PeerConnectionOptions patient;
    patient.read_write_timeout = 30s;
    const auto t = add(torrent, ours.path() / "leech", false,
                       {loopback(qbt->peer_port()), loopback(transmission.peer_port)}, patient);
    ASSERT_TRUE(t);
    // A peer's row may go once its connection ends: the most each one was seen to supply.
    std::map<std::uint16_t, std::uint64_t> supplied;
    const auto note_peers = [&] {
        for (const auto& p : t.peers()) {
            auto& most = supplied[p.addr.port()];
            most = std::max(most, p.fetched_bytes);
        }
    };
    const auto received = [&] {
        const auto live = t.live();
        return live ? live->have_bytes : 0;
    };
    ASSERT_TRUE(fw_test::wait_while_progressing(
        [&] {
            note_peers();
            return finished(t.managed());
        },
        received, stall_bound, 180s))
        << "received " << received() << " bytes\n"
        << qbt->diagnostics(*hash) << transmission.info() << transmission.log();
    note_peers();
    EXPECT_EQ(fw_test::compare_trees(qbt_data / torrent.name, ours.path() / "leech" / torrent.name), "");
    EXPECT_GT(supplied[qbt->peer_port()], 0u) << "qBittorrent supplied nothing";
    EXPECT_GT(supplied[transmission.peer_port], 0u) << "transmission-daemon supplied nothing";
}

}  // namespace
