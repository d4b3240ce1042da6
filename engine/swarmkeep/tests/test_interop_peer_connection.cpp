// Our connections against real peers on loopback: aria2c and transmission-daemon
// seeders (handshakes, interest, requests and verified pieces through this layer
// alone), ut_metadata from them, SOCKS5 through microsocks, and an aria2c leecher
// dialling our listener (found through a tiny tracker of this test) that passes
// the incoming check and downloads the torrent from us.
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "one_peer_tracker.hpp"
#include "peer_connection/peer_connection.hpp"
#include "peer_connection/with_timeout.hpp"
#include "peer_info_reader/peer_info_reader.hpp"
#include "session/incoming_check.hpp"
#include "stream_connect/socks5.hpp"
#include "stream_connect/stream_connector.hpp"
#include "stream_connect/tcp_halves.hpp"
#include "support/conn_support.hpp"
#include "support/incoming_fakes.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

// Test listings show a case by its name.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pp = swarmkeep_peer_protocol;
namespace sds = swarmkeep_dualstack_sockets;
namespace pc = swarmkeep::peer_connection;
namespace sc = swarmkeep::stream_connect;
using conn_test::Bytes;
using swarmkeep::Error;
using namespace std::chrono_literals;

const conn_test::Id20 k_ours = conn_test::id_from_text("-FW0001-interop12345");
constexpr std::uint32_t k_block = 16384;

sds::SocketAddr loopback(std::uint16_t port) { return sds::SocketAddr(sds::IpAddr::v4({127, 0, 0, 1}), port); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Seeders of one random torrent, shared by the whole suite.
struct Swarm {
    conn_test::TempDir dir;
    std::optional<conn_test::TestTorrent> torrent;
    conn_test::Child aria2;
    std::uint16_t aria2_port = 0;
    conn_test::Child transmission;
    std::uint16_t transmission_port = 0;
    std::uint16_t transmission_rpc = 0;
    std::string error;

    bool start_aria2() {
        aria2_port = conn_test::free_tcp_port();
        const bool started = aria2.start(
            {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1",
             "--listen-port=" + std::to_string(aria2_port), "--seed-ratio=0", "--check-integrity=true",
             "--summary-interval=0", "--console-log-level=warn", "--stop-with-process=" + std::to_string(::getpid()),
             "-d", dir.path().string(), torrent->torrent_file.string()},
            dir.path() / "aria2c-seeder.log");
        if (!started || !conn_test::wait_for_listener(aria2_port, 60s)) {
            error = "aria2c seeder did not start: " + read_text(dir.path() / "aria2c-seeder.log");
            return false;
        }
        return true;
    }

    bool start_transmission() {
        const fs::path config = dir.path() / "transmission";
        fs::create_directories(config);
        transmission_port = conn_test::free_tcp_port();
        transmission_rpc = conn_test::free_tcp_port();
        std::ofstream(config / "settings.json") << "{\n"
                                                   "\"bind-address-ipv4\": \"127.0.0.1\",\n"
                                                   "\"bind-address-ipv6\": \"::1\",\n"
                                                   "\"dht-enabled\": false,\n"
                                                   "\"lpd-enabled\": false,\n"
                                                   "\"pex-enabled\": false,\n"
                                                   "\"utp-enabled\": false,\n"
                                                   "\"port-forwarding-enabled\": false,\n"
                                                   "\"encryption\": 0,\n"
                                                   "\"ratio-limit-enabled\": false,\n"
                                                   "\"idle-seeding-limit-enabled\": false,\n"
                                                   "\"download-dir\": \""
                                                << dir.path().string()
                                                << "\",\n"
                                                   "\"incomplete-dir-enabled\": false,\n"
                                                   "\"peer-port\": "
                                                << transmission_port
                                                << ",\n"
                                                   "\"peer-port-random-on-start\": false,\n"
                                                   "\"rpc-bind-address\": \"127.0.0.1\",\n"
                                                   "\"rpc-port\": "
                                                << transmission_rpc
                                                << ",\n"
                                                   "\"rpc-authentication-required\": false,\n"
                                                   "\"rpc-whitelist-enabled\": false,\n"
                                                   "\"rpc-host-whitelist-enabled\": false\n"
                                                   "}\n";
        if (!transmission.start({"transmission-daemon", "-f", "-g", config.string()},
                                dir.path() / "transmission.log")) {
            error = "transmission-daemon did not start";
            return false;
        }
        const std::string rpc = "127.0.0.1:" + std::to_string(transmission_rpc);
        if (!conn_test::wait_for_listener(transmission_rpc, 30s)) {
            error = "transmission-daemon RPC did not come up: " + read_text(dir.path() / "transmission.log");
            return false;
        }
        std::string out;
        if (conn_test::run_program(
                {"transmission-remote", rpc, "-a", torrent->torrent_file.string(), "-w", dir.path().string()}, out) !=
            0) {
            error = "transmission-remote -a failed: " + out;
            return false;
        }
        const bool seeding = conn_test::wait_until(
            [&] {
                std::string info;
                conn_test::run_program({"transmission-remote", rpc, "-t", "all", "-i"}, info, 10s);
                return info.find("State: Seeding") != std::string::npos ||
                       (info.find("State: Idle") != std::string::npos &&
                        info.find("Percent Done: 100%") != std::string::npos);
            },
            60s);
        if (!seeding || !conn_test::wait_for_listener(transmission_port, 10s)) {
            error = "transmission-daemon is not seeding: " + read_text(dir.path() / "transmission.log");
            return false;
        }
        return true;
    }

    void setup() {
        for (const char* program : {"aria2c", "transmission-daemon", "transmission-remote", "mktorrent"}) {
            if (!conn_test::have_program(program)) {
                error = std::string(program) + " is not installed (scripts/deps installs it)";
                return;
            }
        }
        // 16 pieces of 256 KiB, the last one short.
        torrent = conn_test::make_torrent(dir.path(), 16 * 262144 - 1000, 18, error);
        if (!torrent) {
            return;
        }
        if (start_aria2()) {
            start_transmission();
        }
    }
};

Swarm* g_swarm = nullptr;

class SwarmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_swarm = new Swarm();
        g_swarm->setup();
    }
    void TearDown() override {
        delete g_swarm;
        g_swarm = nullptr;
    }
};

const auto* const k_env = ::testing::AddGlobalTestEnvironment(new SwarmEnvironment);

// Downloads the first `want` pieces: interest, then every block once unchoked;
// each piece is checked against its SHA-1 as it completes, then the writer is told
// to disconnect.
class DownloadHandler final : public pc::PeerConnectionHandler {
public:
    DownloadHandler(const conn_test::TestTorrent& t, std::uint32_t want, pc::WriterQueueSender writer)
        : m_torrent(t), m_want(want), m_writer(std::move(writer)), m_pieces(want) {
        for (std::uint32_t i = 0; i < want; ++i) {
            m_pieces[i].resize(piece_len(i));
        }
        m_writer.send(pp::Message(pp::Message::Interested{}));
    }

    void on_connected(std::chrono::nanoseconds) override {}
    bool wants_v2_bit() override { return false; }
    swarmkeep::base::Status on_handshake(const pp::Handshake& hs, swarmkeep::ConnectionKind kind) override {
        std::lock_guard lock(mutex);
        kind_seen = kind;
        peer_id = hs.peer_id;
        return {};
    }
    std::optional<std::string> client_version() override { return std::string("Ferrowisp test"); }
    swarmkeep::base::Status update_my_extended_handshake(pp::ExtendedHandshake&) override { return {}; }
    bool should_send_bitfield() override { return false; }
    swarmkeep::base::Result<std::size_t> serialize_bitfield_message_to_buf(std::span<std::byte>) override {
        return swarmkeep::base::fail("no bitfield");
    }
    bool should_transmit_have(std::uint32_t) override { return false; }
    swarmkeep::base::Status read_chunk(const swarmkeep::ChunkInfo&, std::span<std::byte>) override {
        return swarmkeep::base::fail("we upload nothing here");
    }
    void on_uploaded_block(const swarmkeep::ChunkInfo&) override {}
    swarmkeep::base::Status on_extended_handshake(const pp::ExtendedHandshake& hs) override {
        std::lock_guard lock(mutex);
        got_extended_handshake = true;
        if (hs.v) {
            client = swarmkeep_bencode::to_string(*hs.v);
        }
        return {};
    }
    asio::awaitable<swarmkeep::base::Status> on_received_message(const pp::Message& m) override {
        std::lock_guard lock(mutex);
        if (m.is<pp::Message::Unchoke>() && !m_requested) {
            m_requested = true;
            for (std::uint32_t p = 0; p < m_want; ++p) {
                for (std::uint32_t begin = 0; begin < piece_len(p); begin += k_block) {
                    const std::uint32_t len = std::min(k_block, piece_len(p) - begin);
                    m_writer.send(pp::Message(pp::Message::Request{{p, begin, len}}));
                }
            }
        } else if (const auto* piece = m.get_if<pp::Message::Piece>()) {
            if (piece->index >= m_want || piece->begin + piece->block.size() > m_pieces[piece->index].size()) {
                co_return swarmkeep::base::fail("a block we did not ask for");
            }
            piece->block.copy_to(std::span(m_pieces[piece->index]).subspan(piece->begin, piece->block.size()));
            m_received[piece->index] += piece->block.size();
            if (m_received[piece->index] == m_pieces[piece->index].size()) {
                if (swarmkeep_bencode::sha1(m_pieces[piece->index]).array() != m_torrent.piece_hashes[piece->index]) {
                    co_return swarmkeep::base::fail("piece failed its hash check");
                }
                ++verified;
                if (verified == m_want) {
                    m_writer.send(pc::WriterRequest::Disconnect{});
                }
            }
        }
        co_return swarmkeep::base::Status{};
    }

    [[nodiscard]] bool data_matches() const {
        for (std::uint32_t p = 0; p < m_want; ++p) {
            const auto at = static_cast<std::ptrdiff_t>(std::size_t{p} * m_torrent.piece_length);
            if (!std::equal(m_pieces[p].begin(), m_pieces[p].end(), m_torrent.data.begin() + at)) {
                return false;
            }
        }
        return true;
    }

    std::mutex mutex;
    std::uint32_t verified = 0;
    bool got_extended_handshake = false;
    std::string client;
    std::optional<swarmkeep::ConnectionKind> kind_seen;
    conn_test::Id20 peer_id{};

private:
    std::uint32_t piece_len(std::uint32_t p) const {
        const std::uint64_t start = std::uint64_t{p} * m_torrent.piece_length;
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(m_torrent.piece_length, m_torrent.data.size() - start));
    }

    const conn_test::TestTorrent& m_torrent;
    std::uint32_t m_want;
    pc::WriterQueueSender m_writer;
    std::vector<Bytes> m_pieces;
    std::map<std::uint32_t, std::size_t> m_received;
    bool m_requested = false;
};

class InteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_swarm == nullptr || !g_swarm->error.empty()) {
            GTEST_SKIP() << (g_swarm != nullptr ? g_swarm->error : "no swarm");
        }
    }

    // Connects to the peer and downloads pieces; the connection's result.
    struct Download {
        std::shared_ptr<DownloadHandler> handler;
        std::optional<swarmkeep::Result<void>> result;
    };

    Download download(std::uint16_t port, std::shared_ptr<const sc::StreamConnector> connector, std::uint32_t want) {
        const auto& t = *g_swarm->torrent;
        auto [tx, rx] = pc::make_writer_queue(rt.executor());
        auto handler = std::make_shared<DownloadHandler>(t, want, std::move(tx));
        pc::HaveBroadcastSender have(16);
        auto have_rx = have.subscribe(rt.executor());
        pc::PeerConnection conn(loopback(port), t.info_hash, k_ours, handler, {},
                                swarmkeep::spawn_utils::BlockingRunner::for_runtime(rt, 2), std::move(connector),
                                t.piece_count);
        auto result = swarmkeep::runtime::block_on(
            rt, pc::race_deadline(60s, conn.manage_peer_outgoing(std::move(rx), std::move(have_rx))));
        return Download{handler, std::move(result)};
    }

    static std::shared_ptr<const sc::StreamConnector> direct() { return *sc::StreamConnector::create({}); }

    swarmkeep::runtime::Runtime rt{2, 2};
};

struct SeederCase {
    const char* name;
    bool transmission;
};

class FromSeeder : public InteropTest, public ::testing::WithParamInterface<SeederCase> {
protected:
    std::uint16_t port() const { return GetParam().transmission ? g_swarm->transmission_port : g_swarm->aria2_port; }
};

// transmission-daemon refuses a second connection from an address it still
// counts as connected (the previous test's, for a moment after it closed): it
// closes the socket, or resets it, before sending its handshake.
bool refused_as_duplicate(const Error& e) {
    if (e.is<Error::PeerDisconnectedReadingHandshake>()) {
        return true;
    }
    const auto* read = e.get_if<Error::ReadHandshake>();
    return read != nullptr && read->source == std::errc::connection_reset;
}

TEST_P(FromSeeder, DownloadsAndVerifiesPieces) {
    auto got = download(port(), direct(), 3);
    for (int i = 0; i < 20 && got.result && !*got.result && refused_as_duplicate(got.result->error()); ++i) {
        std::this_thread::sleep_for(500ms);
        got = download(port(), direct(), 3);
    }
    ASSERT_TRUE(got.result) << "no result within the limit";
    ASSERT_FALSE(*got.result);
    EXPECT_TRUE(got.result->error().is<Error::Disconnect>()) << got.result->error().chain();
    std::lock_guard lock(got.handler->mutex);
    EXPECT_EQ(got.handler->verified, 3u);
    EXPECT_TRUE(got.handler->data_matches());
    EXPECT_TRUE(got.handler->got_extended_handshake);
    EXPECT_EQ(got.handler->kind_seen, swarmkeep::ConnectionKind::Tcp);
}

TEST_P(FromSeeder, GivesTheInfoDictionaryOverUtMetadata) {
    const auto& t = *g_swarm->torrent;
    pc::PeerConnectionOptions options;
    auto fetch = [&] {
        return swarmkeep::runtime::block_on(
            rt, pc::race_deadline(60s, swarmkeep::peer_info_reader::read_metainfo_from_peer(
                                           loopback(port()), k_ours, t.info_hash, options, direct(),
                                           std::string("Ferrowisp test"), nullptr)));
    };
    auto fetched = fetch();
    for (int i = 0; i < 20 && fetched && !*fetched && refused_as_duplicate(fetched->error()); ++i) {
        std::this_thread::sleep_for(500ms);
        fetched = fetch();
    }
    ASSERT_TRUE(fetched) << "no result within the limit";
    ASSERT_TRUE(*fetched) << fetched->error().chain();
    EXPECT_EQ(swarmkeep_bencode::sha1(*(*fetched)->info_bytes).array(), t.info_hash);
    EXPECT_EQ(*(*fetched)->info_bytes, t.info_bytes);
    EXPECT_EQ((*fetched)->info.piece_count(), t.piece_count);
}

INSTANTIATE_TEST_SUITE_P(Seeders, FromSeeder,
                         ::testing::Values(SeederCase{"aria2", false}, SeederCase{"transmission", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- SOCKS5 through microsocks ---

class ThroughProxy : public InteropTest {
protected:
    void SetUp() override {
        InteropTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!conn_test::have_program("microsocks")) {
            GTEST_SKIP() << "microsocks is not installed (scripts/deps installs it)";
        }
    }

    // Starts microsocks on a free port, with credentials when given.
    std::uint16_t start_proxy(std::optional<std::pair<std::string, std::string>> credentials) {
        const std::uint16_t port = conn_test::free_tcp_port();
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (credentials) {
            argv.insert(argv.end(), {"-u", credentials->first, "-P", credentials->second});
        }
        EXPECT_TRUE(proxy.start(argv, log.path() / "microsocks.log"));
        EXPECT_TRUE(conn_test::wait_for_listener(port, 10s));
        return port;
    }

    static std::shared_ptr<const sc::StreamConnector> via(std::uint16_t port,
                                                          std::optional<sc::SocksProxyCredentials> credentials) {
        sc::StreamConnectorConfig config;
        config.proxy = sc::SocksProxyConfig{"127.0.0.1", port, std::move(credentials)};
        config.enable_tcp = false;
        return *sc::StreamConnector::create(std::move(config));
    }

    conn_test::TempDir log;
    conn_test::Child proxy;
};

TEST_F(ThroughProxy, ReachesTheSeederWithoutCredentials) {
    const std::uint16_t port = start_proxy(std::nullopt);
    auto connector = via(port, std::nullopt);
    auto got = download(g_swarm->aria2_port, connector, 2);
    ASSERT_TRUE(got.result);
    EXPECT_TRUE(got.result->error().is<Error::Disconnect>()) << got.result->error().chain();
    std::lock_guard lock(got.handler->mutex);
    EXPECT_EQ(got.handler->verified, 2u);
    EXPECT_EQ(got.handler->kind_seen, swarmkeep::ConnectionKind::Socks);
    EXPECT_EQ(connector->stats().socks.v4.successes.load(), 1u);
}

TEST_F(ThroughProxy, ReachesTheSeederWithCredentials) {
    const std::uint16_t port = start_proxy(std::pair<std::string, std::string>("alice", "s3cret"));
    auto got = download(g_swarm->aria2_port, via(port, sc::SocksProxyCredentials{"alice", "s3cret"}), 2);
    ASSERT_TRUE(got.result);
    EXPECT_TRUE(got.result->error().is<Error::Disconnect>()) << got.result->error().chain();
    std::lock_guard lock(got.handler->mutex);
    EXPECT_EQ(got.handler->verified, 2u);
}

TEST_F(ThroughProxy, PassesHostNamesToTheProxy) {
    const std::uint16_t port = start_proxy(std::nullopt);
    auto connected = swarmkeep::runtime::block_on(
        rt,
        pc::race_deadline(20s, sc::socks5_connect("127.0.0.1", port,
                                                  sc::Socks5HostName{"localhost", g_swarm->aria2_port}, std::nullopt)));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(*connected) << connected->error().chain();
}

struct RefusedProxyCase {
    const char* name;
    bool running;
    std::optional<sc::SocksProxyCredentials> credentials;
    const char* text_start;
};

class RefusedProxy : public ThroughProxy, public ::testing::WithParamInterface<RefusedProxyCase> {};

TEST_P(RefusedProxy, IsSocksConnect) {
    std::uint16_t port = conn_test::free_tcp_port();
    if (GetParam().running) {
        port = start_proxy(std::pair<std::string, std::string>("alice", "s3cret"));
    }
    auto got = download(g_swarm->aria2_port, via(port, GetParam().credentials), 1);
    ASSERT_TRUE(got.result);
    ASSERT_FALSE(*got.result);
    EXPECT_TRUE(got.result->error().is<Error::SocksConnect>()) << got.result->error().chain();
    EXPECT_TRUE(got.result->error().message().starts_with(GetParam().text_start)) << got.result->error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedProxy,
    ::testing::Values(
        RefusedProxyCase{"not_running", false, std::nullopt,
                         "error connecting through proxy: error connecting to proxy 127.0.0.1:"},
        RefusedProxyCase{"wrong_password", true, sc::SocksProxyCredentials{"alice", "wrong"},
                         "error connecting through proxy: the SOCKS5 proxy refused our user name and password"},
        RefusedProxyCase{
            "no_credentials", true, std::nullopt,
            "error connecting through proxy: the SOCKS5 proxy accepts none of our authentication methods"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- an aria2c leecher dialling our listener ---

// Serves every block the peer asks for from the torrent's data.
class SeedHandler final : public pc::PeerConnectionHandler {
public:
    SeedHandler(const conn_test::TestTorrent& t, pc::WriterQueueSender writer)
        : m_torrent(t), m_writer(std::move(writer)) {}

    void on_connected(std::chrono::nanoseconds) override {}
    bool wants_v2_bit() override { return false; }
    swarmkeep::base::Status on_handshake(const pp::Handshake&, swarmkeep::ConnectionKind) override { return {}; }
    std::optional<std::string> client_version() override { return std::string("Ferrowisp test"); }
    swarmkeep::base::Status update_my_extended_handshake(pp::ExtendedHandshake&) override { return {}; }
    bool should_send_bitfield() override { return true; }
    swarmkeep::base::Result<std::size_t> serialize_bitfield_message_to_buf(std::span<std::byte> buffer) override {
        Bytes bits((m_torrent.piece_count + 7) / 8, std::byte{0xff});
        if (const std::uint32_t spare = bits.size() * 8 - m_torrent.piece_count; spare != 0) {
            bits.back() = static_cast<std::byte>(0xff << spare);
        }
        auto n = pp::Message(pp::Message::Bitfield{bits}).serialize(buffer);
        if (!n) {
            return swarmkeep::base::fail(n.error().to_string());
        }
        return *n;
    }
    bool should_transmit_have(std::uint32_t) override { return false; }
    swarmkeep::base::Status read_chunk(const swarmkeep::ChunkInfo& chunk, std::span<std::byte> out) override {
        const std::size_t at = std::size_t{chunk.piece_index} * m_torrent.piece_length + chunk.offset;
        if (at + out.size() > m_torrent.data.size()) {
            return swarmkeep::base::fail("block beyond the data");
        }
        std::memcpy(out.data(), m_torrent.data.data() + at, out.size());
        return {};
    }
    void on_uploaded_block(const swarmkeep::ChunkInfo& chunk) override { uploaded += chunk.size; }
    swarmkeep::base::Status on_extended_handshake(const pp::ExtendedHandshake&) override { return {}; }
    asio::awaitable<swarmkeep::base::Status> on_received_message(const pp::Message& m) override {
        if (const auto* r = m.get_if<pp::Message::Request>()) {
            const std::uint32_t chunk_index = r->begin / k_block;
            m_writer.send(pc::WriterRequest::ReadChunkRequest{
                swarmkeep::ChunkInfo{r->index, chunk_index, 0, r->length, r->begin}});
        }
        co_return swarmkeep::base::Status{};
    }

    std::atomic<std::uint64_t> uploaded{0};

private:
    const conn_test::TestTorrent& m_torrent;
    pc::WriterQueueSender m_writer;
};

struct LeecherCase {
    const char* name;
    enum class Setup { Known, Unknown, OwnId, Blocked } setup;
    const char* error;  // empty: passes the check and downloads the torrent from us
};

class Leecher : public InteropTest, public ::testing::WithParamInterface<LeecherCase> {
protected:
    using Accepted = std::optional<std::pair<asio::ip::tcp::socket, sds::SocketAddr>>;

    static asio::awaitable<Accepted> accept_one(sds::TcpListener& listener) {
        auto one = co_await listener.accept();
        if (!one) {
            co_return std::nullopt;
        }
        co_return std::move(*one);
    }
};

TEST_P(Leecher, DialsOurListener) {
    using Setup = LeecherCase::Setup;
    const auto& t = *g_swarm->torrent;
    auto listener = sds::TcpListener::bind(rt.executor(), loopback(0), {});
    ASSERT_TRUE(listener) << listener.error().message();
    tracker_test::OnePeerTracker tracker(listener->local_addr().port());

    // aria2c takes a full 20-byte prefix as its whole peer id.
    const std::string aria_id_text = "-AR0001-leecher12345";
    const conn_test::Id20 aria_id = conn_test::id_from_text(aria_id_text);
    auto session = std::make_shared<conn_test::FakeSession>();
    session->timeout = 10s;
    auto known = std::make_shared<conn_test::FakeTorrent>(1, t.info_hash, std::nullopt, conn_test::Init::Ready, true);
    switch (GetParam().setup) {
    case Setup::Known:
        session->torrents.push_back(known);
        break;
    case Setup::Unknown:
        session->torrents.push_back(std::make_shared<conn_test::FakeTorrent>(
            1, conn_test::id_from_text("some-other-torrent!!"), std::nullopt, conn_test::Init::Ready, true));
        break;
    case Setup::OwnId:
        session->torrents.push_back(known);
        session->our_id = aria_id;
        break;
    case Setup::Blocked:
        session->torrents.push_back(known);
        session->blocked = swarmkeep::ip_ranges::IpRanges(
            {swarmkeep::ip_ranges::IpRange{*sds::IpAddr::parse("127.0.0.0"), *sds::IpAddr::parse("127.255.255.255")}});
        break;
    }

    conn_test::TempDir leech_dir;
    conn_test::Child aria2;
    ASSERT_TRUE(aria2.start(
        {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1",
         "--listen-port=" + std::to_string(conn_test::free_tcp_port()), "--bt-tracker=" + tracker.url(),
         "--peer-id-prefix=" + aria_id_text, "--seed-time=0", "--summary-interval=0", "--console-log-level=warn",
         "--stop-with-process=" + std::to_string(::getpid()), "-d", leech_dir.path().string(), t.torrent_file.string()},
        leech_dir.path() / "aria2c.log"));

    std::string check_error;
    std::optional<conn_test::Id20> seen_peer_id;
    std::string ended;
    auto handler = std::shared_ptr<SeedHandler>();
    int encrypted_attempts = 0;
    swarmkeep::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::optional<swarmkeep::base::Result<swarmkeep::session::CheckedIncoming>> checked;
        while (std::chrono::steady_clock::now() < deadline) {
            auto one = co_await pc::race_deadline(deadline - std::chrono::steady_clock::now(), accept_one(*listener));
            if (!one || !*one) {
                break;
            }
            auto [socket, addr] = std::move(**one);
            auto halves = sc::split_tcp(std::move(socket));
            checked = co_await swarmkeep::session::check_incoming_connection(
                session, addr, std::move(halves.reader), std::move(halves.writer), swarmkeep::ConnectionKind::Tcp);
            // aria2c first tries an encrypted handshake, which we cannot read without a
            // transform, then dials again in plain text.
            if (!*checked && checked->error().chain().starts_with("error reading handshake: error deserializing")) {
                ++encrypted_attempts;
                checked.reset();
                continue;
            }
            break;
        }
        if (!checked) {
            check_error = "<nothing dialled us>";
            co_return;
        }
        if (!*checked) {
            check_error = checked->error().chain();
            co_return;
        }
        auto& c = (*checked)->connection;
        seen_peer_id = c.handshake.peer_id;
        // The checked connection becomes a peer of the torrent: it downloads everything from us.
        auto [tx, rx] = pc::make_writer_queue(ex);
        handler = std::make_shared<SeedHandler>(t, std::move(tx));
        pc::HaveBroadcastSender have(1);
        auto have_rx = have.subscribe(ex);
        pc::PeerConnection conn(c.addr, t.info_hash, session->our_id, handler, {},
                                swarmkeep::spawn_utils::BlockingRunner::for_runtime(rt, 2), nullptr, t.piece_count);
        auto result = co_await pc::race_deadline(
            120s, conn.manage_peer_incoming(std::move(c.reader), std::move(c.writer), std::move(c.read_buf),
                                            c.handshake, c.kind, std::move(rx), std::move(have_rx)));
        ended = !result   ? std::string("<still running>")
                : *result ? std::string("<no error>")
                          : result->error().chain();
    }());

    std::string expected = GetParam().error;
    if (GetParam().setup == Setup::Unknown) {
        expected += swarmkeep_bencode::to_hex(swarmkeep_bencode::ByteView(t.info_hash));
    }
    EXPECT_EQ(check_error, expected) << read_text(leech_dir.path() / "aria2c.log");
    if (std::string_view(GetParam().error).empty()) {
        ASSERT_TRUE(seen_peer_id);
        EXPECT_EQ(*seen_peer_id, aria_id);
        // aria2c leaves once it has everything.
        EXPECT_EQ(ended, "peer disconnected");
        EXPECT_TRUE(conn_test::wait_until([&] { return !aria2.running(); }, 30s));
        const std::string copy = read_text(leech_dir.path() / "data.bin");
        EXPECT_TRUE(copy.size() == t.data.size() && std::memcmp(copy.data(), t.data.data(), copy.size()) == 0)
            << "the leecher's copy differs";
        EXPECT_EQ(handler->uploaded.load(), t.data.size());
    }
    if (GetParam().setup == Setup::Blocked) {
        EXPECT_EQ(session->blocked_count, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Leecher,
                         ::testing::Values(LeecherCase{"reaches_its_torrent", LeecherCase::Setup::Known, ""},
                                           LeecherCase{"unknown_info_hash", LeecherCase::Setup::Unknown,
                                                       "didn't find a matching torrent "},
                                           LeecherCase{"our_own_peer_id", LeecherCase::Setup::OwnId,
                                                       "seems like we are connecting to ourselves, ignoring"},
                                           LeecherCase{"blocked_address", LeecherCase::Setup::Blocked,
                                                       "Incoming ip 127.0.0.1 is in blocklist"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
