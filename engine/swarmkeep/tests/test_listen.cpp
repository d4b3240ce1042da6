// The session's listeners: TCP and uTP on one port, the announce port, and peers
// reaching them through the stream connector over either transport.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "listen/accept_source.hpp"
#include "stream_connect/stream_connector.hpp"
#include "stream_connect/utp_halves.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/utp/packet.hpp"

namespace {

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using namespace asio::experimental::awaitable_operators;
using swarmkeep::ConnectionKind;
using swarmkeep::listen::ListenerMode;
using swarmkeep::listen::ListenerOptions;
using swarmkeep::listen::ListenResult;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;

sds::SocketAddr sa(const char* text) { return sds::SocketAddr::parse(text).value(); }

class ListenTest : public testing::Test {
protected:
    swarmkeep::base::Result<ListenResult> start(const ListenerOptions& options) {
        return block_on(rt, options.start(token, nullptr));
    }
    void TearDown() override { token.cancel(); }

    Runtime rt{1, 1};
    CancellationToken token;
};

TEST_F(ListenTest, TcpAndUtpShareOnePortWhichIsAnnounced) {
    auto result = start({.mode = ListenerMode::TcpAndUtp});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    ASSERT_TRUE(result->tcp_listener && result->utp_socket);
    const std::uint16_t port = result->tcp_listener->local_addr().port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(result->utp_socket->local_addr().port(), port);
    EXPECT_EQ(result->addr, result->utp_socket->local_addr());
    EXPECT_TRUE(result->addr.is_v6());
    EXPECT_EQ(result->announce_port, port);
    EXPECT_EQ(result->max_pending_incoming, 256u);
}

TEST_F(ListenTest, Ipv4OnlyTurnsTheIpv6WildcardIntoTheIpv4One) {
    auto result = start({.ipv4_only = true, .mode = ListenerMode::TcpAndUtp});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(result->addr.ip(), sds::IpAddr::unspecified(sds::Family::v4));
    EXPECT_EQ(result->tcp_listener->local_addr().ip(), sds::IpAddr::unspecified(sds::Family::v4));
}

struct PortCase {
    const char* name;
    const char* listen;
    std::optional<std::uint16_t> configured;
    bool announced_bound;  // the bound port is announced
    std::optional<std::uint16_t> announced;
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }
};

class AnnouncePort : public ListenTest, public testing::WithParamInterface<PortCase> {};

TEST_P(AnnouncePort, FollowsTheBoundAddressAndTheOption) {
    const PortCase& c = GetParam();
    auto result = start({.listen_addr = sa(c.listen),
                         .announce_port = c.configured,
                         .enable_upnp_port_forwarding = true,
                         .mode = ListenerMode::UtpOnly});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_FALSE(result->tcp_listener.has_value());
    EXPECT_TRUE(result->enable_upnp_port_forwarding);
    if (c.announced_bound) {
        EXPECT_EQ(result->announce_port, result->addr.port());
        EXPECT_NE(result->addr.port(), 0);
    } else {
        EXPECT_EQ(result->announce_port, c.announced);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnnouncePort,
                         testing::Values(PortCase{"ipv4_loopback", "127.0.0.1:0", std::nullopt, false, std::nullopt},
                                         PortCase{"ipv6_loopback", "[::1]:0", std::nullopt, false, std::nullopt},
                                         PortCase{"configured_on_loopback", "127.0.0.1:0", 51413, false, 51413},
                                         PortCase{"wildcard", "0.0.0.0:0", std::nullopt, true, std::nullopt},
                                         PortCase{"configured_on_wildcard", "[::]:0", 6881, false, 6881}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ListenTest, AUdpPortInUseCostsOnlyUtpWhenTcpIsBound) {
    // The UDP number comes from the kernel; another test may hold the same
    // number over TCP, so a taken TCP side means another number.
    std::optional<sds::UdpSocket> taken;
    std::optional<swarmkeep::log::Capture> capture;
    std::optional<swarmkeep::base::Result<ListenResult>> started;
    for (int attempt = 0; attempt < 20; ++attempt) {
        started.reset();
        auto bound = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), {});
        ASSERT_TRUE(bound.has_value());
        taken.emplace(std::move(*bound));
        capture.emplace();
        started = start({.listen_addr = taken->local_addr(), .mode = ListenerMode::TcpAndUtp});
        if (started->has_value() || started->error().chain().rfind("error starting TCP listener: ", 0) != 0) {
            break;
        }
    }
    const auto addr = taken->local_addr();
    auto& both = *started;
    ASSERT_TRUE(both.has_value()) << both.error().chain();
    EXPECT_TRUE(both->tcp_listener.has_value());
    EXPECT_EQ(both->utp_socket, nullptr);
    EXPECT_EQ(both->addr, addr);
    EXPECT_TRUE(capture->contains(swarmkeep::log::Level::error, "Error listening on UDP 127.0.0.1:"));

    auto utp_only = start({.listen_addr = addr, .mode = ListenerMode::UtpOnly});
    EXPECT_FALSE(utp_only.has_value());
}

// A peer that dials uTP first learns at once that we take TCP only: its SYN is
// answered with a reset naming its connection, instead of going unanswered until
// it gives up.
TEST_F(ListenTest, WithUtpOffASynOnTheTcpPortIsAnsweredWithAReset) {
    auto result = start({.listen_addr = sa("127.0.0.1:0"), .mode = ListenerMode::TcpOnly});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    ASSERT_TRUE(result->tcp_listener.has_value());
    EXPECT_EQ(result->utp_socket, nullptr);
    ASSERT_NE(result->utp_refuser, nullptr);
    const auto addr = result->tcp_listener->local_addr();
    EXPECT_EQ(result->utp_refuser->local_addr(), addr);

    auto peer = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), {});
    ASSERT_TRUE(peer.has_value());
    swarmkeep_utp::Header syn;
    syn.type = swarmkeep_utp::PacketType::syn;
    syn.connection_id = 4242;
    syn.seq_nr = 7;
    syn.wnd_size = 65536;
    std::array<std::byte, swarmkeep_utp::header_len> out{};
    swarmkeep_utp::encode_header(syn, {}, out);
    std::array<std::byte, 1500> in{};
    const auto reply = block_on(rt, [&]() -> asio::awaitable<std::optional<swarmkeep_utp::Header>> {
        auto timer = asio::steady_timer(co_await asio::this_coro::executor);
        for (int attempt = 0; attempt < 5; ++attempt) {
            (void)co_await peer->send_to(out, addr);
            timer.expires_after(std::chrono::milliseconds(500));
            auto got = co_await (peer->recv_from(in) || timer.async_wait(asio::use_awaitable));
            if (got.index() == 0 && std::get<0>(got)) {
                const auto decoded = swarmkeep_utp::decode_packet(std::span(in).first(std::get<0>(got)->first));
                if (decoded) {
                    co_return decoded->header;
                }
            }
        }
        co_return std::nullopt;
    }());
    ASSERT_TRUE(reply.has_value()) << "no answer to a SYN";
    EXPECT_EQ(reply->type, swarmkeep_utp::PacketType::reset);
    EXPECT_EQ(reply->connection_id, 4242);
}

TEST_F(ListenTest, WithUtpOnNoRefusingSocketIsMade) {
    auto result = start({.listen_addr = sa("127.0.0.1:0"), .mode = ListenerMode::TcpAndUtp});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_NE(result->utp_socket, nullptr);
    EXPECT_EQ(result->utp_refuser, nullptr);
}

TEST_F(ListenTest, ATcpPortInUseFailsStart) {
    auto first = start({.listen_addr = sa("127.0.0.1:0")});
    ASSERT_TRUE(first.has_value());
    auto second = start({.listen_addr = first->addr});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().chain().rfind("error starting TCP listener: ", 0), 0u) << second.error().chain();
}

// A peer dials the listeners through the connector; what the accept side yields must
// be the connector's stream, under the peer's plain IPv4 address.
struct DialCase {
    const char* name;
    ListenerMode mode;
    bool enable_tcp;
    ConnectionKind kind;
    friend void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }
};

class Dial : public ListenTest, public testing::WithParamInterface<DialCase> {};

TEST_P(Dial, ReachesTheListenerOverTheExpectedTransport) {
    const DialCase& c = GetParam();
    auto server = start({.mode = c.mode});
    ASSERT_TRUE(server.has_value()) << server.error().chain();

    // The dialling side has a uTP socket of its own, as another session would.
    auto client_udp = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), {});
    ASSERT_TRUE(client_udp.has_value());
    const auto client_addr = client_udp->local_addr();
    auto client_utp = swarmkeep_utp::UtpSocket::create(std::make_shared<sds::UdpSocket>(std::move(*client_udp)),
                                                       swarmkeep_utp::UtpSocketOptions{.cancel = token});
    ASSERT_TRUE(client_utp.has_value());
    auto connector = swarmkeep::stream_connect::StreamConnector::create(
        {.utp_socket = swarmkeep::stream_connect::utp_dialer(*client_utp), .enable_tcp = c.enable_tcp});
    ASSERT_TRUE(connector.has_value());

    std::unique_ptr<swarmkeep::listen::AcceptSource> source =
        c.kind == ConnectionKind::Tcp ? swarmkeep::listen::tcp_accept_source(std::move(*server->tcp_listener))
                                      : swarmkeep::listen::utp_accept_source(server->utp_socket);
    const sds::SocketAddr target(sds::IpAddr::parse("127.0.0.1").value(), server->addr.port());

    const std::string hello = "hello over the wire";
    std::optional<swarmkeep::Result<swarmkeep::stream_connect::ConnectedStream>> dialled;
    // The initiator talks first (a uTP connection is offered to accept once its first
    // data arrived), as a BitTorrent initiator does with its handshake.
    auto dial = [&]() -> asio::awaitable<std::string> {
        dialled = co_await (*connector)->connect(target, {});
        if (!*dialled)
            co_return "connect: " + dialled->error().message();
        auto wrote = co_await (**dialled).writer->write_some(std::as_bytes(std::span(hello)));
        co_return wrote&&* wrote == hello.size() ? "" : "write failed";
    };
    const std::string outcome = block_on(rt, [&]() -> asio::awaitable<std::string> {
        auto [dial_error, accepted] = co_await (dial() && source->accept());
        if (!dial_error.empty())
            co_return dial_error;
        if (!accepted)
            co_return "accept: " + accepted.error().chain();
        if ((**dialled).kind != c.kind)
            co_return "wrong kind";
        if (source->kind() != c.kind)
            co_return "wrong source kind";
        if (accepted->addr.ip() != target.ip())
            co_return "peer seen as " + accepted->addr.to_string();
        if (c.kind == ConnectionKind::Utp && accepted->addr != client_addr)
            co_return "uTP peer " + accepted->addr.to_string();
        std::string got;
        std::array<std::byte, 64> buf{};
        while (got.size() < hello.size()) {
            auto n = co_await accepted->halves.reader->read_some(buf);
            if (!n || *n == 0)
                co_return "read failed";
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return got == hello ? "" : "got " + got;
    }());
    EXPECT_EQ(outcome, "");
    const auto& stats = (*connector)->stats();
    if (c.kind == ConnectionKind::Utp) {
        EXPECT_EQ(stats.utp.v4.successes.load(), 1u);
    } else {
        EXPECT_EQ(stats.utp.v4.attempts.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dial,
    testing::Values(DialCase{"tcp_wins_its_head_start", ListenerMode::TcpAndUtp, true, ConnectionKind::Tcp},
                    DialCase{"utp_when_tcp_is_off", ListenerMode::TcpAndUtp, false, ConnectionKind::Utp},
                    DialCase{"utp_after_tcp_is_refused", ListenerMode::UtpOnly, true, ConnectionKind::Utp}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

TEST_F(ListenTest, AcceptErrorsNameTheirTransport) {
    auto result = start({.listen_addr = sa("127.0.0.1:0"), .mode = ListenerMode::UtpOnly});
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    auto source = swarmkeep::listen::utp_accept_source(result->utp_socket);
    EXPECT_EQ(source->kind(), ConnectionKind::Utp);
    result->utp_socket->close();
    auto accepted = block_on(rt, source->accept());
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().chain(), "error accepting uTP: uTP socket closed");
}

}  // namespace
