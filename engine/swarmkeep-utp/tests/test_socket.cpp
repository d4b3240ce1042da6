// uTP sockets of ours on loopback over real UDP: many concurrent streams both
// ways on one socket, a port shared with other protocols, connect failures,
// a peer that refuses the handshake, cancellation and closing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/utp_fixture.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/utp/packet.hpp"
#include "swarmkeep/utp/socket.hpp"

namespace swarmkeep_utp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using swarmkeep_dualstack_sockets::IpAddr;
using utp_test::exchange;
using utp_test::make_socket;
using utp_test::random_bytes;

const SocketAddr loopback{IpAddr::v4({127, 0, 0, 1}), 0};

std::vector<std::byte> tagged(std::uint8_t tag, std::size_t n) {
    auto d = random_bytes(n, 1000 + tag);
    d[0] = static_cast<std::byte>(tag);
    return d;
}

TEST(UtpSocket, ManyConcurrentStreamsBothWaysOnOneSocket) {
    Runtime rt(4);
    auto server = make_socket(rt, loopback);
    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(server && client);
    constexpr int streams = 16;
    constexpr std::size_t up = 1u << 20;
    constexpr std::size_t down = up + 4321;
    std::atomic<int> server_ok{0};

    // Server: every stream says which one it is in its first byte; the server
    // answers with that stream's data and checks what it got.
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < streams; ++i) {
                auto s = co_await server->accept();
                if (!s) {
                    ADD_FAILURE() << s.error().chain();
                    co_return;
                }
                asio::co_spawn(
                    rt.executor(),
                    [&, stream = std::move(*s)]() mutable -> asio::awaitable<void> {
                        std::array<std::byte, 1> tag{};
                        co_await asio::async_read(stream, asio::buffer(tag), asio::use_awaitable);
                        const auto t = std::to_integer<std::uint8_t>(tag[0]);
                        auto got =
                            co_await exchange(std::move(stream), tagged(static_cast<std::uint8_t>(t + 100), down));
                        got.insert(got.begin(), tag[0]);
                        if (got == tagged(t, up)) {
                            ++server_ok;
                        } else {
                            ADD_FAILURE() << "stream " << int(t) << ": server got " << got.size() << " bytes";
                        }
                    },
                    asio::detached);
            }
        },
        asio::detached);

    auto client_run = [&]() -> asio::awaitable<int> {
        int ok = 0;
        auto one = [&](std::uint8_t t) -> asio::awaitable<bool> {
            auto s = co_await client->connect(server->local_addr());
            if (!s) {
                ADD_FAILURE() << s.error().chain();
                co_return false;
            }
            const auto got = co_await exchange(std::move(*s), tagged(t, up));
            co_return got == tagged(static_cast<std::uint8_t>(t + 100), down);
        };
        std::vector<std::future<bool>> results;
        for (int i = 0; i < streams; ++i) {
            results.push_back(asio::co_spawn(rt.executor(), one(static_cast<std::uint8_t>(i)), asio::use_future));
        }
        for (auto& r : results) {
            // Waiting on a future here would block a worker: poll with a timer instead.
            while (r.wait_for(0s) != std::future_status::ready) {
                asio::steady_timer t(rt.executor(), 20ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            ok += r.get() ? 1 : 0;
        }
        co_return ok;
    };
    EXPECT_EQ(block_on(rt, client_run()), streams);
    for (int i = 0; i < 500 && server_ok.load() < streams; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server_ok.load(), streams);
    const auto stats = block_on(rt, client->stats());
    EXPECT_EQ(stats.send_errors, 0u);
}

TEST(UtpSocket, DualStackSocketReportsIpv4PeersPlainly) {
    Runtime rt(2);
    auto server =
        make_socket(rt, SocketAddr{IpAddr::unspecified(swarmkeep_dualstack_sockets::Family::v6), 0}, {}, true);
    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(server && client);
    const SocketAddr target{IpAddr::v4({127, 0, 0, 1}), server->local_addr().port()};
    auto run = [&]() -> asio::awaitable<std::string> {
        auto c = co_await client->connect(target);
        EXPECT_TRUE(c.has_value());
        co_await asio::async_write(*c, asio::buffer(std::string("hello")), asio::use_awaitable);
        auto s = co_await server->accept();
        EXPECT_TRUE(s.has_value());
        std::string got(5, '\0');
        co_await asio::async_read(*s, asio::buffer(got), asio::use_awaitable);
        EXPECT_EQ(s->remote_endpoint(), client->local_addr());
        co_return got;
    };
    EXPECT_EQ(block_on(rt, run()), "hello");
}

TEST(UtpSocket, SharedPortRoutesOtherDatagramsToTheirOwner) {
    Runtime rt(2);
    // The port's owner runs the receive loop and offers each datagram to uTP first.
    auto udp = swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), loopback, {});
    ASSERT_TRUE(udp.has_value());
    auto shared = std::make_shared<swarmkeep_dualstack_sockets::UdpSocket>(std::move(*udp));
    UtpSocketOptions opts;
    opts.run_receive_loop = false;
    auto server = UtpSocket::create(shared, std::move(opts));
    ASSERT_TRUE(server.has_value());
    std::atomic<int> foreign{0};
    swarmkeep::runtime::CancellationToken stop;
    asio::co_spawn(
        rt.executor(),
        [&, shared]() -> asio::awaitable<void> {
            std::vector<std::byte> buf(65536);
            while (!stop.is_cancelled()) {
                auto got = co_await (shared->recv_from(buf) || stop.cancelled());
                if (got.index() == 1 || !std::get<0>(got)) {
                    co_return;
                }
                const auto [n, from] = *std::get<0>(got);
                if (!(*server)->try_handle_datagram(std::span(buf.data(), n), from)) {
                    ++foreign;
                }
            }
        },
        asio::detached);

    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(client);
    auto run = [&]() -> asio::awaitable<std::vector<std::byte>> {
        const std::string dht = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
        auto raw = swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), loopback, {});
        co_await raw->send_to(std::as_bytes(std::span(dht)), shared->local_addr());
        auto c = co_await client->connect(shared->local_addr());
        EXPECT_TRUE(c.has_value());
        // An accepted connection is offered once the initiator's first packet
        // arrived, so the client talks first, as a BitTorrent initiator does.
        auto server_side = [&]() -> asio::awaitable<std::vector<std::byte>> {
            auto s = co_await (*server)->accept();
            EXPECT_TRUE(s.has_value());
            std::vector<std::byte> nothing;
            co_return co_await exchange(std::move(*s), nothing);
        };
        const auto data = random_bytes(300'000, 9);
        auto [got, unused] = co_await (server_side() && exchange(std::move(*c), data));
        EXPECT_TRUE(unused.empty());
        co_return got;
    };
    EXPECT_EQ(block_on(rt, run()), random_bytes(300'000, 9));
    EXPECT_EQ(foreign.load(), 1);
    stop.cancel();
}

TEST(UtpSocket, OwnReceiveLoopHandsOtherDatagramsToTheCallback) {
    Runtime rt(2);
    std::atomic<int> foreign{0};
    UtpSocketOptions opts;
    opts.foreign_datagram = [&](std::span<const std::byte> d, const SocketAddr&) {
        if (d.size() == 16) {
            ++foreign;
        }
    };
    auto server = make_socket(rt, loopback, std::move(opts));
    ASSERT_TRUE(server);
    auto run = [&]() -> asio::awaitable<void> {
        auto raw = swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), loopback, {});
        std::array<std::byte, 16> tracker_reply{};  // action 0 (connect): not uTP
        co_await raw->send_to(tracker_reply, server->local_addr());
    };
    block_on(rt, run());
    for (int i = 0; i < 500 && foreign.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(foreign.load(), 1);
}

// A datagram with a uTP header that the decoder refuses is still handed on, and
// is logged at debug: once per sender in a while, not once per datagram.
TEST(UtpSocket, RefusedDatagramsAreLoggedAtABoundedRate) {
    swarmkeep::log::Capture capture;
    Runtime rt(2);
    std::atomic<int> foreign{0};
    UtpSocketOptions opts;
    opts.foreign_datagram = [&](std::span<const std::byte>, const SocketAddr&) { ++foreign; };
    auto server = make_socket(rt, loopback, std::move(opts));
    ASSERT_TRUE(server);
    // An ST_STATE whose extension claims 8 bytes where the datagram has 2.
    std::array<std::byte, 24> broken{};
    broken[0] = std::byte{0x21};
    broken[1] = std::byte{1};
    broken[21] = std::byte{8};
    auto first = swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), loopback, {});
    auto second = swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), loopback, {});
    ASSERT_TRUE(first && second);
    auto run = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            co_await first->send_to(broken, server->local_addr());
        }
        co_await second->send_to(broken, server->local_addr());
    };
    block_on(rt, run());
    for (int i = 0; i < 500 && foreign.load() < 21; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(foreign.load(), 21);
    auto lines_for = [&](const swarmkeep_dualstack_sockets::UdpSocket& from) {
        const std::string text = "refused a uTP datagram from " + from.local_addr().to_string() + ": ";
        int n = 0;
        for (const auto& r : capture.records()) {
            if (r.level == swarmkeep::log::Level::debug && r.message.find(text) != std::string::npos) {
                EXPECT_NE(r.message.find("uTP extension runs past the datagram"), std::string::npos) << r.message;
                ++n;
            }
        }
        return n;
    };
    EXPECT_EQ(lines_for(*first), 1);
    EXPECT_EQ(lines_for(*second), 1);
}

TEST(UtpSocket, ConnectToASilentPortTimesOut) {
    Runtime rt(2);
    UtpSocketOptions opts;
    opts.endpoint.connection.connect_timeout = 1500ms;
    auto client = make_socket(rt, loopback, std::move(opts));
    auto silent = swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), loopback, {});
    ASSERT_TRUE(client && silent);
    const auto r = block_on(rt, client->connect(silent->local_addr()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "Connection timed out (os error 110)");
}

TEST(UtpSocket, ConnectToASocketThatAcceptsNothingIsRefused) {
    Runtime rt(2);
    UtpSocketOptions opts;
    opts.endpoint.accept_incoming = false;
    auto server = make_socket(rt, loopback, std::move(opts));
    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(server && client);
    const auto r = block_on(rt, client->connect(server->local_addr()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "Connection refused (os error 111)");
}

// A scripted peer on a plain UDP socket answers our SYN with a FIN, as
// libtorrent does with a connection it turns away, or with a reset: the connect
// is refused at once, the handshake waiting to be written never goes out, and
// after the SYN the peer hears at most one reset (no data, no FIN, nothing
// resent), for a second.
struct RefusingPeerCase {
    std::string name;
    PacketType answer;
    std::vector<PacketType> heard_after_syn;
};

void PrintTo(const RefusingPeerCase& c, std::ostream* os) { *os << c.name; }

class RefusingPeer : public testing::TestWithParam<RefusingPeerCase> {};

TEST_P(RefusingPeer, RefusesTheConnectAndSendsNothingMore) {
    Runtime rt(2);
    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(client);
    asio::ip::udp::socket peer(rt.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto peer_addr = SocketAddr{IpAddr::v4({127, 0, 0, 1}), peer.local_endpoint().port()};
    std::vector<PacketType> heard;
    auto script = [&]() -> asio::awaitable<void> {
        std::array<std::byte, 2048> buf{};
        asio::ip::udp::endpoint from;
        const std::size_t n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        const auto syn = decode_packet(std::span(buf).first(n));
        EXPECT_TRUE(syn && syn->header.type == PacketType::syn);
        if (!syn) {
            co_return;
        }
        Header h;
        h.type = GetParam().answer;
        h.connection_id = syn->header.connection_id;
        h.seq_nr = 1505;
        h.ack_nr = syn->header.seq_nr;
        h.wnd_size = 1u << 20;
        std::array<std::byte, header_len> out{};
        encode_header(h, {}, out);
        co_await peer.async_send_to(asio::buffer(out), from, asio::use_awaitable);
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) {
            asio::steady_timer t(rt.executor(), until);
            auto got = co_await (peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable) ||
                                 t.async_wait(asio::use_awaitable));
            if (got.index() == 1) {
                break;
            }
            if (const auto p = decode_packet(std::span(buf).first(std::get<0>(got)))) {
                heard.push_back(p->header.type);
            }
        }
    };
    auto listening = asio::co_spawn(rt.executor(), script(), asio::use_future);
    auto dial = [&]() -> asio::awaitable<std::pair<std::string, std::chrono::steady_clock::duration>> {
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await client->connect(peer_addr);
        const auto took = std::chrono::steady_clock::now() - start;
        if (r) {
            // What a peer connection would do next: send its handshake.
            co_await asio::async_write(*r, asio::buffer(std::string(68, 'h')), asio::use_awaitable);
            co_return std::pair{std::string("connected"), took};
        }
        co_return std::pair{r.error().chain(), took};
    };
    const auto [outcome, took] = block_on(rt, dial());
    EXPECT_EQ(outcome, "Connection refused (os error 111)");
    EXPECT_LT(took, 500ms);
    listening.get();
    EXPECT_EQ(heard, GetParam().heard_after_syn);
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusingPeer,
                         testing::Values(RefusingPeerCase{"fin", PacketType::fin, {PacketType::reset}},
                                         RefusingPeerCase{"reset", PacketType::reset, {}}),
                         [](const auto& c) { return c.param.name; });

TEST(UtpSocket, AnIpv6PeerOnAnIpv4SocketFailsAtOnce) {
    Runtime rt(1);
    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(client);
    const auto r = block_on(rt, client->connect(SocketAddr{*IpAddr::parse("::1"), 6881}));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain().find("Address family not supported"), std::string::npos) << r.error().chain();
}

TEST(UtpSocket, CancelledReadLeavesTheStreamUsable) {
    Runtime rt(2);
    auto server = make_socket(rt, loopback);
    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(server && client);
    auto run = [&]() -> asio::awaitable<std::string> {
        auto c = co_await client->connect(server->local_addr());
        co_await asio::async_write(*c, asio::buffer(std::string("x")), asio::use_awaitable);
        auto s = co_await server->accept();
        std::array<char, 1> first{};
        co_await asio::async_read(*s, asio::buffer(first), asio::use_awaitable);
        // Nothing more arrives: the timer wins and the read is cancelled.
        std::array<char, 16> buf{};
        asio::steady_timer t(rt.executor(), 100ms);
        auto raced = co_await (s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                               t.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(raced.index(), 1u);
        co_await asio::async_write(*c, asio::buffer(std::string("later")), asio::use_awaitable);
        std::string got(5, '\0');
        co_await asio::async_read(*s, asio::buffer(got), asio::use_awaitable);
        co_return got;
    };
    EXPECT_EQ(block_on(rt, run()), "later");
}

TEST(UtpSocket, ClosingFailsWaitingAcceptsAndLaterConnects) {
    Runtime rt(2);
    auto server = make_socket(rt, loopback);
    ASSERT_TRUE(server);
    auto run = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        asio::steady_timer t(rt.executor(), 50ms);
        auto waiting = asio::co_spawn(rt.executor(), server->accept(), asio::use_awaitable);
        co_await t.async_wait(asio::use_awaitable);
        server->close();
        auto accepted = co_await std::move(waiting);
        auto connected = co_await server->connect(SocketAddr{IpAddr::v4({127, 0, 0, 1}), 9});
        co_return std::pair{accepted ? std::string("accepted") : accepted.error().chain(),
                            connected ? std::string("connected") : connected.error().chain()};
    };
    const auto [accepted, connected] = block_on(rt, run());
    EXPECT_EQ(accepted, "uTP socket closed");
    EXPECT_EQ(connected, "uTP socket closed");
}

TEST(UtpSocket, DroppingTheStreamClosesInOrderAfterQueuedData) {
    Runtime rt(2);
    auto server = make_socket(rt, loopback);
    auto client = make_socket(rt, loopback);
    ASSERT_TRUE(server && client);
    const auto data = random_bytes(500'000, 21);
    auto run = [&]() -> asio::awaitable<std::vector<std::byte>> {
        {
            auto c = co_await client->connect(server->local_addr());
            co_await asio::async_write(*c, asio::buffer(data), asio::use_awaitable);
        }  // dropped with most of the data still queued
        auto s = co_await server->accept();
        std::vector<std::byte> nothing;
        co_return co_await exchange(std::move(*s), nothing);
    };
    EXPECT_EQ(block_on(rt, run()), data);
}

}  // namespace
}  // namespace swarmkeep_utp
