// The stream connector on loopback: its checks, the TCP/uTP race (with a uTP arm
// of the test's own), the outgoing transform, and SOCKS5 through fake proxies.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_connection/with_timeout.hpp"
#include "stream_connect/socks5.hpp"
#include "stream_connect/stream_connector.hpp"
#include "stream_connect/tcp_halves.hpp"
#include "support/conn_support.hpp"

namespace {

// Test listings show a case by its name.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
namespace sc = swarmkeep::stream_connect;
using asio::experimental::awaitable_operators::operator&&;
using conn_test::Bytes;
using conn_test::tcp;
using swarmkeep::ConnectionKind;
using swarmkeep::Error;
using namespace std::chrono_literals;

const swarmkeep::InfoHash20 k_hash = conn_test::id_from_text("info-hash-0123456789");

sds::SocketAddr loopback(std::uint16_t port) { return sds::SocketAddr(sds::IpAddr::v4({127, 0, 0, 1}), port); }

// A port on which nothing listens.
std::uint16_t closed_port() { return conn_test::free_tcp_port(); }

// The uTP arm of these tests: a "uTP stream" is a TCP stream to `target`, or a
// failure; the first `refusals` handshakes are refused as a uTP peer refuses them.
class FakeUtp final : public sc::UtpSocket {
public:
    explicit FakeUtp(std::optional<std::uint16_t> target, int refusals = 0) : m_target(target), m_refusals(refusals) {}

    asio::awaitable<swarmkeep::base::Result<swarmkeep::vectored_traits::VectoredHalves>> connect(
        sds::SocketAddr) override {
        ++calls;
        if (calls <= m_refusals) {
            co_return std::unexpected(swarmkeep::base::Error::system(ECONNREFUSED));
        }
        if (!m_target) {
            co_return swarmkeep::base::fail("uTP peer did not answer");
        }
        tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), *m_target),
                                             asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return swarmkeep::base::fail(ec.message());
        }
        co_return sc::split_tcp(std::move(s));
    }

    int calls = 0;

private:
    std::optional<std::uint16_t> m_target;
    int m_refusals;
};

using conn_test::FullBacklog;

struct Connected {
    bool ok = false;
    std::string error;
    std::string error_name;
    ConnectionKind kind = ConnectionKind::Tcp;
};

class StreamConnectTest : public ::testing::Test {
protected:
    std::shared_ptr<sc::StreamConnector> make(sc::StreamConnectorConfig config) {
        auto c = sc::StreamConnector::create(std::move(config));
        EXPECT_TRUE(c) << c.error().chain();
        return c ? *c : nullptr;
    }

    // Connects within the limit (Timeout "connecting" after it).
    Connected connect(const sc::StreamConnector& connector, sds::SocketAddr addr,
                      swarmkeep::peer_connection::Duration limit = 5s) {
        auto task = [&]() -> asio::awaitable<Connected> {
            auto r =
                co_await swarmkeep::peer_connection::with_timeout("connecting", limit, connector.connect(addr, k_hash));
            if (!r) {
                co_return Connected{false, r.error().message(), std::string(r.error().name())};
            }
            co_return Connected{true, {}, {}, r->kind};
        };
        auto r = conn_test::run_to_end(io, task(), 20s);
        EXPECT_TRUE(r.ended) << "work left behind";
        return r.value.value_or(Connected{});
    }

    static std::array<std::uint64_t, 3> counts(const sc::ConnectionCounters& c) {
        return {c.attempts.load(), c.successes.load(), c.errors.load()};
    }

    asio::io_context io;
};

TEST_F(StreamConnectTest, NeedsAtLeastOneWayToConnect) {
    sc::StreamConnectorConfig config;
    config.enable_tcp = false;
    auto c = sc::StreamConnector::create(std::move(config));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "no way to connect to peers, enable TCP, uTP or socks proxy");
}

struct RefusedAddrCase {
    const char* name;
    const char* addr;
    bool with_proxy;
    const char* text;
};

class RefusedAddress : public StreamConnectTest, public ::testing::WithParamInterface<RefusedAddrCase> {};

TEST_P(RefusedAddress, FailsBeforeAnyCounterMoves) {
    sc::StreamConnectorConfig config;
    config.ipv4_only = true;
    if (GetParam().with_proxy) {
        config.proxy = sc::SocksProxyConfig{"127.0.0.1", closed_port(), std::nullopt};
    }
    auto connector = make(std::move(config));
    auto got = connect(*connector, *sds::SocketAddr::parse(GetParam().addr));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, GetParam().text);
    for (auto v : connector->stats().snapshot()) {
        EXPECT_EQ(v, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAddress,
    ::testing::Values(
        RefusedAddrCase{"port_zero", "127.0.0.1:0", false, "invalid peer address (port 0): 127.0.0.1:0"},
        RefusedAddrCase{"port_zero_proxied", "127.0.0.1:0", true, "invalid peer address (port 0): 127.0.0.1:0"},
        RefusedAddrCase{"ipv6", "[::1]:6881", false, "ipv6 disabled, skipping connection to [::1]:6881"},
        RefusedAddrCase{"ipv6_proxied", "[::1]:6881", true, "ipv6 disabled, skipping connection to [::1]:6881"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StreamConnectTest, AnIpv4MappedAddressIsTheIpv4PeerItNames) {
    conn_test::Listener peer(io);
    sc::StreamConnectorConfig config;
    config.ipv4_only = true;
    auto connector = make(std::move(config));
    auto got = connect(*connector, *sds::SocketAddr::parse("[::ffff:127.0.0.1]:" + std::to_string(peer.port())));
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(counts(connector->stats().tcp.v4), (std::array<std::uint64_t, 3>{1, 1, 0}));
    EXPECT_EQ(counts(connector->stats().tcp.v6), (std::array<std::uint64_t, 3>{0, 0, 0}));
}

TEST_F(StreamConnectTest, ATcpFailureWithoutUtpIsTcpConnect) {
    auto connector = make({});
    auto got = connect(*connector, loopback(closed_port()));
    EXPECT_EQ(got.error_name, "TcpConnect");
    EXPECT_EQ(got.error, "error connecting over TCP: error connecting: Connection refused (os error 111)");
    EXPECT_EQ(counts(connector->stats().tcp.v4), (std::array<std::uint64_t, 3>{1, 0, 1}));
}

TEST_F(StreamConnectTest, AnAcceptingTcpPeerNeverSeesUtp) {
    conn_test::Listener peer(io);
    auto utp = std::make_shared<FakeUtp>(peer.port());
    sc::StreamConnectorConfig config;
    config.utp_socket = utp;
    auto connector = make(std::move(config));
    auto got = connect(*connector, loopback(peer.port()));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.kind, ConnectionKind::Tcp);
    EXPECT_EQ(utp->calls, 0);
    EXPECT_EQ(counts(connector->stats().utp.v4), (std::array<std::uint64_t, 3>{0, 0, 0}));
}

TEST_F(StreamConnectTest, ARefusedTcpPeerIsTriedOverUtpAtOnce) {
    conn_test::Listener utp_peer(io);
    auto utp = std::make_shared<FakeUtp>(utp_peer.port());
    sc::StreamConnectorConfig config;
    config.utp_socket = utp;
    auto connector = make(std::move(config));
    // Well inside uTP's one-second head start for TCP.
    auto got = connect(*connector, loopback(closed_port()), 500ms);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.kind, ConnectionKind::Utp);
    EXPECT_EQ(counts(connector->stats().tcp.v4), (std::array<std::uint64_t, 3>{1, 0, 1}));
    EXPECT_EQ(counts(connector->stats().utp.v4), (std::array<std::uint64_t, 3>{1, 1, 0}));
}

TEST_F(StreamConnectTest, AHangingTcpConnectLosesToUtpAfterTheHeadStart) {
    FullBacklog hanging;
    conn_test::Listener utp_peer(io);
    sc::StreamConnectorConfig config;
    config.utp_socket = std::make_shared<FakeUtp>(utp_peer.port());
    auto connector = make(std::move(config));
    auto got = connect(*connector, loopback(hanging.port()));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.kind, ConnectionKind::Utp);
    // The dropped TCP attempt counts as an attempt only.
    EXPECT_EQ(counts(connector->stats().tcp.v4), (std::array<std::uint64_t, 3>{1, 0, 0}));
}

TEST_F(StreamConnectTest, BothFailingIsConnectWithBothCauses) {
    sc::StreamConnectorConfig config;
    config.utp_socket = std::make_shared<FakeUtp>(std::nullopt);
    auto connector = make(std::move(config));
    auto got = connect(*connector, loopback(closed_port()));
    EXPECT_EQ(got.error_name, "Connect");
    EXPECT_EQ(got.error,
              "error connecting: TCP=error connecting: Connection refused (os error 111) uTP=uTP peer did not answer");
}

TEST_F(StreamConnectTest, WithoutTcpUtpStartsAtOnceAndItsFailureIsUtpConnect) {
    conn_test::Listener utp_peer(io);
    sc::StreamConnectorConfig config;
    config.enable_tcp = false;
    config.utp_socket = std::make_shared<FakeUtp>(utp_peer.port());
    auto connector = make(std::move(config));
    auto got = connect(*connector, loopback(closed_port()), 500ms);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.kind, ConnectionKind::Utp);

    sc::StreamConnectorConfig failing;
    failing.enable_tcp = false;
    failing.utp_socket = std::make_shared<FakeUtp>(std::nullopt);
    auto got2 = connect(*make(std::move(failing)), loopback(closed_port()), 500ms);
    EXPECT_EQ(got2.error_name, "UtpConnect");
    EXPECT_EQ(got2.error, "error connecting over uTP: uTP peer did not answer");
}

// A uTP peer that refuses handshakes for a moment (libtorrent does so after its
// torrent starts) is reached by a later handshake of the same connect; one that
// keeps refusing fails with the refusal once five handshakes were refused. Each
// connect counts as one attempt.
struct RefusingUtpCase {
    std::string name;
    int refusals;
    bool connects;
    int handshakes;
};

class RefusingUtpPeer : public StreamConnectTest, public ::testing::WithParamInterface<RefusingUtpCase> {};

TEST_P(RefusingUtpPeer, IsTriedAgainWithinTheConnect) {
    conn_test::Listener utp_peer(io);
    sc::StreamConnectorConfig config;
    config.enable_tcp = false;
    auto utp = std::make_shared<FakeUtp>(utp_peer.port(), GetParam().refusals);
    config.utp_socket = utp;
    auto connector = make(std::move(config));
    auto got = connect(*connector, loopback(closed_port()));
    EXPECT_EQ(utp->calls, GetParam().handshakes);
    if (GetParam().connects) {
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.kind, ConnectionKind::Utp);
        EXPECT_EQ(counts(connector->stats().utp.v4), (std::array<std::uint64_t, 3>{1, 1, 0}));
    } else {
        EXPECT_EQ(got.error_name, "UtpConnect");
        EXPECT_EQ(got.error, "error connecting over uTP: Connection refused (os error 111)");
        EXPECT_EQ(counts(connector->stats().utp.v4), (std::array<std::uint64_t, 3>{1, 0, 1}));
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusingUtpPeer,
                         ::testing::Values(RefusingUtpCase{"once", 1, true, 2},
                                           RefusingUtpCase{"four_times", 4, true, 5},
                                           RefusingUtpCase{"always", 1000, false, 5}),
                         [](const auto& c) { return c.param.name; });

// Writes a marker before every write of the stream, and remembers what it was given.
class MarkingTransform final : public swarmkeep::StreamTransform {
public:
    explicit MarkingTransform(bool fail) : m_fail(fail) {}
    std::string debug_text() const override { return "marking"; }

    asio::awaitable<swarmkeep::base::Result<swarmkeep::StreamHalves>> transform(
        sds::SocketAddr peer, swarmkeep::InfoHash20 info_hash, swarmkeep::StreamHalves stream) const override {
        seen_peer = peer;
        seen_hash = info_hash;
        if (m_fail) {
            co_return swarmkeep::base::fail("handshake of the wrapper failed");
        }
        auto w = std::move(stream.writer);
        const Bytes marker = conn_test::bytes_of("MSE!");
        auto n = co_await w->write_some(marker);
        if (!n || *n != marker.size()) {
            co_return swarmkeep::base::fail("short marker write");
        }
        co_return swarmkeep::StreamHalves{std::move(stream.reader), std::move(w)};
    }

    mutable std::optional<sds::SocketAddr> seen_peer;
    mutable std::optional<swarmkeep::InfoHash20> seen_hash;

private:
    bool m_fail;
};

TEST_F(StreamConnectTest, TheTransformWrapsTheStreamBeforeAnythingElse) {
    conn_test::Listener peer(io);
    auto transform = std::make_shared<MarkingTransform>(false);
    sc::StreamConnectorConfig config;
    config.outgoing_transform = transform;
    auto connector = make(std::move(config));
    std::optional<Bytes> first;
    auto task = [&]() -> asio::awaitable<bool> {
        auto fake = [&]() -> asio::awaitable<void> {
            auto s = co_await peer.accept();
            first = co_await conn_test::read_exact(s, 4, 5000ms);
        };
        auto use = [&]() -> asio::awaitable<bool> {
            auto c = co_await connector->connect(loopback(peer.port()), k_hash);
            co_return c.has_value() && c->kind == ConnectionKind::Tcp;
        };
        co_return co_await (use() && fake());
    };
    auto r = conn_test::run_to_end(io, task(), 20s);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.value.value_or(false));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, conn_test::bytes_of("MSE!"));
    EXPECT_EQ(transform->seen_hash, k_hash);
    EXPECT_EQ(transform->seen_peer, loopback(peer.port()));
}

TEST_F(StreamConnectTest, ATransformFailureIsTheTransformsError) {
    conn_test::Listener peer(io);
    sc::StreamConnectorConfig config;
    config.outgoing_transform = std::make_shared<MarkingTransform>(true);
    auto connector = make(std::move(config));
    auto got = connect(*connector, loopback(peer.port()));
    EXPECT_EQ(got.error_name, "General");
    EXPECT_EQ(got.error, "handshake of the wrapper failed");
}

// A transform that waits for the peer's answer, as the encryption handshake does:
// it writes "MSE!" and needs "OK!!" back.
class AnsweredTransform final : public swarmkeep::StreamTransform {
public:
    std::string debug_text() const override { return "answered"; }

    asio::awaitable<swarmkeep::base::Result<swarmkeep::StreamHalves>> transform(
        sds::SocketAddr, swarmkeep::InfoHash20, swarmkeep::StreamHalves stream) const override {
        const Bytes marker = conn_test::bytes_of("MSE!");
        auto n = co_await stream.writer->write_some(marker);
        if (!n || *n != marker.size()) {
            co_return swarmkeep::base::fail("short marker write");
        }
        Bytes answer(4);
        std::size_t got = 0;
        while (got < answer.size()) {
            auto r = co_await stream.reader->read_some(std::span(answer).subspan(got));
            if (!r || *r == 0) {
                co_return swarmkeep::base::fail("the peer closed during the handshake");
            }
            got += *r;
        }
        if (answer != conn_test::bytes_of("OK!!")) {
            co_return swarmkeep::base::fail("wrong answer");
        }
        co_return std::move(stream);
    }
};

// A peer that takes uTP only but accepts TCP and closes it at once: the TCP
// stream ends before the transform's answer, so the connect goes on over uTP
// alone, and the peer is remembered: the next connect races with uTP ahead and
// never reaches TCP.
TEST_F(StreamConnectTest, APeerThatClosesTcpBeforeAnsweringIsTriedOverUtpAndRemembered) {
    conn_test::Listener tcp_peer(io);
    conn_test::Listener utp_peer(io);
    auto close_at_once = [&]() -> asio::awaitable<void> {
        auto s = co_await tcp_peer.accept();
        boost::system::error_code ignored;
        s.close(ignored);
    };
    auto answer = [&]() -> asio::awaitable<bool> {
        auto s = co_await utp_peer.accept();
        auto hello = co_await conn_test::read_exact(s, 4, 5000ms);
        co_return hello == conn_test::bytes_of("MSE!") && co_await conn_test::send_all(s, conn_test::bytes_of("OK!!"));
    };
    sc::StreamConnectorConfig config;
    config.utp_socket = std::make_shared<FakeUtp>(utp_peer.port());
    config.outgoing_transform = std::make_shared<AnsweredTransform>();
    auto connector = make(std::move(config));
    const auto peer = loopback(tcp_peer.port());
    // Within limit, the kind of stream made, or none.
    auto use = [&](swarmkeep::peer_connection::Duration limit) -> asio::awaitable<std::optional<ConnectionKind>> {
        auto c =
            co_await swarmkeep::peer_connection::with_timeout("connecting", limit, connector->connect(peer, k_hash));
        EXPECT_TRUE(c.has_value()) << c.error().message();
        co_return c ? std::optional(c->kind) : std::nullopt;
    };

    auto first_connect = [&]() -> asio::awaitable<std::optional<ConnectionKind>> {
        auto [kind, answered] = co_await (use(5s) && close_at_once() && answer());
        EXPECT_TRUE(answered);
        co_return kind;
    };
    auto first = conn_test::run_to_end(io, first_connect());
    ASSERT_TRUE(first.ended);
    EXPECT_EQ(first.value, std::optional(std::optional(ConnectionKind::Utp)));
    EXPECT_TRUE(connector->leads_with_utp(peer));
    EXPECT_EQ(counts(connector->stats().tcp.v4), (std::array<std::uint64_t, 3>{1, 1, 0}));

    // Well inside TCP's one-second wait behind uTP; a TCP stream would get no answer.
    auto second_connect = [&]() -> asio::awaitable<std::optional<ConnectionKind>> {
        auto [kind, answered] = co_await (use(500ms) && answer());
        EXPECT_TRUE(answered);
        co_return kind;
    };
    auto second = conn_test::run_to_end(io, second_connect());
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.value, std::optional(std::optional(ConnectionKind::Utp)));
    EXPECT_EQ(counts(connector->stats().tcp.v4), (std::array<std::uint64_t, 3>{1, 1, 0}));
    EXPECT_EQ(counts(connector->stats().utp.v4), (std::array<std::uint64_t, 3>{2, 2, 0}));
}

TEST_F(StreamConnectTest, ARefusedProxyIsSocksConnectAndOnlySocksCounts) {
    sc::StreamConnectorConfig config;
    const std::uint16_t port = closed_port();
    config.proxy = sc::SocksProxyConfig{"127.0.0.1", port, std::nullopt};
    config.enable_tcp = false;
    auto connector = make(std::move(config));
    auto got = connect(*connector, loopback(6881));
    EXPECT_EQ(got.error_name, "SocksConnect");
    EXPECT_EQ(got.error, "error connecting through proxy: error connecting to proxy 127.0.0.1:" + std::to_string(port) +
                             ": error connecting: Connection refused (os error 111)");
    EXPECT_EQ(counts(connector->stats().socks.v4), (std::array<std::uint64_t, 3>{1, 0, 1}));
    EXPECT_EQ(counts(connector->stats().tcp.v4), (std::array<std::uint64_t, 3>{0, 0, 0}));
}

// A fake SOCKS5 proxy: checks what the client sends and answers with a script.
struct ProxyCase {
    const char* name;
    bool credentials;
    Bytes method_reply;               // answer to the greeting
    std::optional<Bytes> auth_reply;  // answer to the credentials, when asked for
    std::optional<Bytes> connect_reply;
    const char* error;  // empty: success
};

Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) {
        out.push_back(static_cast<std::byte>(x));
    }
    return out;
}

class FakeProxy : public StreamConnectTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(FakeProxy, Negotiates) {
    const ProxyCase& c = GetParam();
    conn_test::Listener proxy(io);
    sc::StreamConnectorConfig config;
    config.proxy = sc::SocksProxyConfig{"127.0.0.1", proxy.port(), std::nullopt};
    if (c.credentials) {
        config.proxy->credentials = sc::SocksProxyCredentials{"alice", "secret"};
    }
    auto connector = make(std::move(config));
    Bytes greeting, auth, request;
    auto task = [&]() -> asio::awaitable<Connected> {
        auto fake = [&]() -> asio::awaitable<void> {
            auto s = co_await proxy.accept();
            const std::size_t greeting_len = c.credentials ? 4 : 3;
            greeting = (co_await conn_test::read_exact(s, greeting_len, 5000ms)).value_or(Bytes{});
            co_await conn_test::send_all(s, c.method_reply);
            if (c.auth_reply) {
                auth = (co_await conn_test::read_exact(s, 3 + 5 + 6, 5000ms)).value_or(Bytes{});
                co_await conn_test::send_all(s, *c.auth_reply);
            }
            if (c.connect_reply) {
                request = (co_await conn_test::read_exact(s, 10, 5000ms)).value_or(Bytes{});
                co_await conn_test::send_all(s, *c.connect_reply);
            }
            (void)co_await conn_test::wait_for_eof(s, 5000ms);
        };
        auto dial = [&]() -> asio::awaitable<Connected> {
            auto r = co_await connector->connect(loopback(6881), k_hash);
            if (!r) {
                co_return Connected{false, r.error().message(), std::string(r.error().name())};
            }
            co_return Connected{true, {}, {}, r->kind};
        };
        co_return co_await (dial() && fake());
    };
    auto r = conn_test::run_to_end(io, task(), 20s);
    EXPECT_TRUE(r.ended);
    ASSERT_TRUE(r.value);
    EXPECT_EQ(greeting, c.credentials ? b({5, 2, 0, 2}) : b({5, 1, 0}));
    if (c.auth_reply) {
        EXPECT_EQ(auth,
                  conn_test::concat({b({1, 5}), conn_test::bytes_of("alice"), b({6}), conn_test::bytes_of("secret")}));
    }
    if (c.connect_reply) {
        EXPECT_EQ(request, b({5, 1, 0, 1, 127, 0, 0, 1, 0x1a, 0xe1}));
    }
    if (std::string_view(c.error).empty()) {
        EXPECT_TRUE(r.value->ok) << r.value->error;
        EXPECT_EQ(r.value->kind, ConnectionKind::Socks);
        EXPECT_EQ(counts(connector->stats().socks.v4), (std::array<std::uint64_t, 3>{1, 1, 0}));
    } else {
        EXPECT_EQ(r.value->error_name, "SocksConnect");
        EXPECT_EQ(r.value->error, std::string("error connecting through proxy: ") + c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeProxy,
    ::testing::Values(ProxyCase{"no_auth", false, b({5, 0}), std::nullopt, b({5, 0, 0, 1, 10, 0, 0, 1, 0x30, 0x39}),
                                ""},
                      ProxyCase{"password", true, b({5, 2}), b({1, 0}), b({5, 0, 0, 1, 10, 0, 0, 1, 0x30, 0x39}), ""},
                      ProxyCase{"bound_to_a_name", false, b({5, 0}), std::nullopt,
                                conn_test::concat({b({5, 0, 0, 3, 4}), conn_test::bytes_of("host"), b({0, 80})}), ""},
                      ProxyCase{"wrong_password", true, b({5, 2}), b({1, 1}), std::nullopt,
                                "the SOCKS5 proxy refused our user name and password"},
                      ProxyCase{"no_acceptable_method", false, b({5, 0xff}), std::nullopt, std::nullopt,
                                "the SOCKS5 proxy accepts none of our authentication methods"},
                      ProxyCase{"not_socks5", false, b({4, 0}), std::nullopt, std::nullopt,
                                "not a SOCKS5 proxy (version 4 in its answer)"},
                      ProxyCase{"peer_refused", false, b({5, 0}), std::nullopt, b({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
                                "the SOCKS5 proxy could not connect: connection refused"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StreamConnectTest, CredentialsOutsideOneTo255BytesFailEveryConnect) {
    sc::StreamConnectorConfig config;
    config.proxy = sc::SocksProxyConfig{"127.0.0.1", closed_port(), sc::SocksProxyCredentials{"", "x"}};
    auto got = connect(*make(std::move(config)), loopback(6881));
    EXPECT_EQ(got.error, "error connecting through proxy: SOCKS5 user name must be 1 to 255 bytes long");
}

}  // namespace

namespace {

// The TCP halves under back-pressure: with small socket buffers a long stream keeps
// meeting a full socket on one side and an empty one on the other, and a read
// started before anything is sent must wait, not fail or end the stream.
TEST(TcpHalves, ReadsWaitForLateDataAndFullBuffersLoseNoByteOrOrder) {
    asio::io_context io;
    conn_test::Listener listener(io);
    constexpr std::size_t total = std::size_t{4} << 20;
    const auto byte_at = [](std::size_t i) { return std::byte((i * 131 + i / 4096) & 0xff); };
    auto task = [&]() -> asio::awaitable<std::size_t> {
        tcp::socket client(io);
        auto [ec] = co_await client.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener.port()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return 0;
        }
        auto server = co_await listener.accept();
        // Small buffers make the writer meet a full socket again and again.
        client.set_option(asio::socket_base::send_buffer_size(65536));
        server.set_option(asio::socket_base::receive_buffer_size(65536));
        auto sending = sc::split_tcp(std::move(client));
        auto receiving = sc::split_tcp(std::move(server));

        auto send = [&]() -> asio::awaitable<bool> {
            co_await conn_test::sleep_for(50ms);  // the reader is waiting by now
            std::vector<std::byte> chunk(65536);
            for (std::size_t sent = 0; sent < total;) {
                const std::size_t n = std::min(chunk.size(), total - sent);
                for (std::size_t i = 0; i < n; ++i) {
                    chunk[i] = byte_at(sent + i);
                }
                for (std::size_t done = 0; done < n;) {
                    auto wrote = co_await sending.writer->write_some(std::span(chunk.data() + done, n - done));
                    if (!wrote || *wrote == 0) {
                        co_return false;
                    }
                    done += *wrote;
                }
                sent += n;
            }
            sending.writer.reset();  // the end of the stream
            co_return true;
        };
        auto receive = [&]() -> asio::awaitable<std::size_t> {
            // Two uneven parts, as a ring's free regions are.
            std::vector<std::byte> ring(3000);
            std::size_t got = 0;
            for (;;) {
                const std::array<std::span<std::byte>, 2> parts{std::span(ring).first(1000),
                                                                std::span(ring).subspan(1000)};
                auto n = co_await receiving.reader->read_vectored(parts);
                if (!n || *n == 0) {
                    co_return got;
                }
                for (std::size_t i = 0; i < *n; ++i) {
                    if (ring[i] != byte_at(got + i)) {
                        co_return std::size_t{0};
                    }
                }
                got += *n;
            }
        };
        auto [sent, received] = co_await (send() && receive());
        co_return sent ? received : 0;
    };
    auto r = conn_test::run_to_end(io, task(), 60s);
    ASSERT_TRUE(r.ended) << "work left behind";
    EXPECT_EQ(r.value.value_or(0), total);
}

}  // namespace
