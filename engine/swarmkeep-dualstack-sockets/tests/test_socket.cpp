// Dual-stack listeners, UDP sockets and outgoing connects on the loopback addresses.
#include "swarmkeep/dualstack_sockets/connect.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using namespace asio::experimental::awaitable_operators;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;

namespace {

// The parsed result is unwrapped with no check of its own, so the text has to be a valid literal
// with a port; port 0 asks the system for a free one, which local_addr() then reports.
sds::SocketAddr sa(const char* text) { return sds::SocketAddr::parse(text).value(); }

// Reads one integer option straight from the kernel, so the tests check what was really set and
// not what the wrapper reports. EXPECT_EQ is used because ASSERT macros can't return from a
// function with a result; on failure the caller gets the -1 set below and the test is already
// marked as failed.
int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << std::strerror(errno);
    return value;
}

// Every network wait of these tests is bounded.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The timer runs on the executor of the calling coroutine, so the limit counts from the moment
    // this coroutine starts, not from the call that created it.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator waits for whichever side finishes first and cancels the other. as_tuple turns
    // the timer's error code into a plain value, so cancelling the timer raises no exception.
    auto result = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 of the variant is the operation, index 1 the timer. The outer optional therefore
    // means "finished in time", while T can still carry the operation's own error; callers test
    // both layers, as in !connected and then !*connected.
    if (result.index() == 0) {
        co_return std::move(std::get<0>(result));
    }
    co_return std::nullopt;
}

// The span is a view and owns nothing, so the characters must outlive its use. The string literals
// passed here last for the whole program.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class SocketTest : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so no runtime is shared between tests. The sockets
    // are locals of the test bodies and are destroyed before the runtime whose executor they were
    // bound with.
    Runtime rt{1, 1};
};

// One client family for the dual-stack listener test. PrintTo makes gtest print the case name in
// its output in place of a dump of the object's bytes.
struct ConnectCase {
    const char* name;
    const char* target_host;  // the listener's port is appended
    const char* peer_host;    // the canonical address the listener sees
    friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }
};

class DualStackListenerTest : public testing::TestWithParam<ConnectCase> {
protected:
    Runtime rt{1, 1};
};

// Binds one listener to [::], connects to it over the family of the case and compares the peer
// that accept() reports with the client's own end of the connection.
TEST_P(DualStackListenerTest, AcceptsBothFamiliesWithCanonicalPeers) {
    const auto& c = GetParam();
    auto listener = sds::TcpListener::bind(rt.executor(), sa("[::]:0"), sds::BindOpts{.request_dualstack = true});
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE(listener->dualstack());
    ASSERT_TRUE(listener->local_addr().is_v6());
    const std::uint16_t port = listener->local_addr().port();
    ASSERT_NE(port, 0);

    const auto target = sa((std::string(c.target_host) + ":" + std::to_string(port)).c_str());
    // The coroutine reports through a string, empty for success, because gtest's ASSERT macros
    // contain a plain return, which a coroutine can't have. The closure with the captured
    // references is a temporary that lives until the end of this full expression, so block_on has
    // to finish the coroutine within it.
    auto outcome = block_on(rt, [&]() -> asio::awaitable<std::string> {
        auto connected = co_await within(sds::tcp_connect(target, nullptr, std::nullopt));
        if (!connected)
            co_return "connect timed out";
        if (!*connected)
            co_return "connect: " + connected->error().message();
        auto accepted = co_await within(listener->accept());
        if (!accepted)
            co_return "accept timed out";
        if (!*accepted)
            co_return "accept: " + accepted->error().message();
        boost::system::error_code ec;
        // If this call fails it leaves a default endpoint with port 0, which then shows up as a
        // port mismatch below.
        const auto client_local = connected->value().local_endpoint(ec);
        const auto peer = (*accepted)->second;
        if (peer.ip().to_string() != c.peer_host)
            co_return "peer " + peer.to_string();
        // Equal ports show that the accepted connection is the one opened above and that turning
        // the address into its canonical form kept the port.
        if (peer.port() != client_local.port())
            co_return "peer port " + std::to_string(peer.port());
        co_return "";
    }());
    EXPECT_EQ(outcome, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DualStackListenerTest,
                         testing::Values(ConnectCase{"ipv4_client", "127.0.0.1", "127.0.0.1"},
                                         ConnectCase{"ipv6_client", "[::1]", "::1"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Checks both the wrapper's own dualstack() flag and the kernel option, for a request that is
// true, one that is false and one left at its default.
TEST_F(SocketTest, OnlyV6FollowsTheDualStackRequestOnTheUnspecifiedAddress) {
    auto dual = sds::UdpSocket::bind(rt.executor(), sa("[::]:0"), sds::BindOpts{.request_dualstack = true});
    ASSERT_TRUE(dual.has_value()) << dual.error().message();
    EXPECT_TRUE(dual->is_v6());
    EXPECT_TRUE(dual->dualstack());
    EXPECT_EQ(int_option(dual->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);

    auto single = sds::UdpSocket::bind(rt.executor(), sa("[::]:0"), sds::BindOpts{.request_dualstack = false});
    ASSERT_TRUE(single.has_value()) << single.error().message();
    EXPECT_FALSE(single->dualstack());
    // Linux normally creates IPv6 sockets with this option at 0, so a 1 on a socket bound to [::]
    // shows that the bind sets it explicitly when dual-stack is not requested.
    EXPECT_EQ(int_option(single->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);

    auto listener = sds::TcpListener::bind(rt.executor(), sa("[::]:0"), sds::BindOpts{});
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_FALSE(listener->dualstack());
    EXPECT_EQ(int_option(listener->acceptor().native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
}

TEST_F(SocketTest, ADualStackRequestOnAnotherAddressIsIgnoredAndLogged) {
    // The capture has to exist before the first bind, since the records checked below are written
    // while binding.
    swarmkeep::log::Capture capture;
    auto v6 = sds::UdpSocket::bind(rt.executor(), sa("[::1]:0"), sds::BindOpts{.request_dualstack = true});
    ASSERT_TRUE(v6.has_value()) << v6.error().message();
    EXPECT_FALSE(v6->dualstack());
    auto v4 = sds::TcpListener::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{.request_dualstack = true});
    ASSERT_TRUE(v4.has_value()) << v4.error().message();
    EXPECT_FALSE(v4->dualstack());
    // An IPv4 address with a dual-stack request must stay an IPv4 listener; the request neither
    // fails the bind nor changes the family.
    EXPECT_FALSE(v4->local_addr().is_v6());

    std::size_t ignored = 0;
    for (const auto& r : capture.records()) {
        // Level, target and the start of the message must all match, so other records written
        // during the two binds are not counted.
        if (r.level == swarmkeep::log::Level::debug && r.target == "swarmkeep_dualstack_sockets::socket" &&
            r.message.starts_with("ignored dualstack request as it only applies to [::] address")) {
            ++ignored;
        }
    }
    // One record for the UDP bind to ::1 and one for the TCP bind to 127.0.0.1.
    EXPECT_EQ(ignored, 2u);
    // IPV6_V6ONLY is left alone (Linux itself makes a socket bound to ::1 IPv6-only).
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::trace, "setting only_v6"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "listening on UDP addr=[::1]:"));
}

// The TCP listener is bound with reuse_address false on purpose: the option must be on regardless,
// while for UDP it follows the request.
TEST_F(SocketTest, AddressReuseIsAlwaysOnForTcpAndOnRequestForUdp) {
    auto plain = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{.reuse_address = false});
    auto reuse = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{.reuse_address = true});
    auto tcp = sds::TcpListener::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{.reuse_address = false});
    ASSERT_TRUE(plain && reuse && tcp);
    EXPECT_EQ(int_option(plain->native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
    // Compared with 0 rather than 1, because for an on/off option any value other than 0 means on.
    EXPECT_NE(int_option(reuse->native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(int_option(tcp->acceptor().native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST_F(SocketTest, SocketsAreNonBlockingAndCloseOnExec) {
    auto udp = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
    ASSERT_TRUE(udp.has_value());
    const int fd = udp->native_handle();
    // O_NONBLOCK is a status flag of the open file, read with F_GETFL, while FD_CLOEXEC belongs to
    // the descriptor and needs F_GETFD. The two calls can't be merged.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SocketTest, ABusyPortFailsTheBindWithTheSystemError) {
    auto first = sds::TcpListener::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
    ASSERT_TRUE(first.has_value());
    // local_addr() holds the port the system picked, so this asks for exactly the address in use.
    // Address reuse on TCP does not help here: Linux still refuses a second bind while another
    // socket is listening, so first has to stay open.
    auto second = sds::TcpListener::bind(rt.executor(), first->local_addr(), sds::BindOpts{});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), sds::Error::Kind::Bind);
    EXPECT_EQ(second.error().os_error().value(), EADDRINUSE);
    // The text and the number 98 are those of Linux for EADDRINUSE.
    EXPECT_EQ(second.error().message(), "error binding: Address already in use (os error 98)");
}

// First checks how a target address is rewritten for each kind of socket, then sends one datagram
// in each direction between the dual-stack and the IPv4 socket.
TEST_F(SocketTest, DualStackUdpReachesIpv4PeersAndSeesThemAsIpv4) {
    auto dual = sds::UdpSocket::bind(rt.executor(), sa("[::]:0"), sds::BindOpts{.request_dualstack = true});
    auto v4 = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
    ASSERT_TRUE(dual && v4);
    EXPECT_EQ(dual->send_target(sa("192.0.2.7:6771")).to_string(), "[::ffff:192.0.2.7]:6771");
    EXPECT_EQ(v4->send_target(sa("192.0.2.7:6771")).to_string(), "192.0.2.7:6771");

    const auto v4_target = sds::SocketAddr(sds::IpAddr::parse("127.0.0.1").value(), v4->local_addr().port());
    // The dual socket is bound to [::], which is no address to send to, so the target combines the
    // IPv4 loopback address with its port.
    const auto dual_target = sds::SocketAddr(sds::IpAddr::parse("127.0.0.1").value(), dual->local_addr().port());
    auto outcome = block_on(rt, [&]() -> asio::awaitable<std::string> {
        // The parts have 5, 0 and 1 bytes and must leave as one datagram of 6 bytes, "d1:ade". The
        // empty part in the middle checks that a zero-length piece neither ends the datagram nor
        // splits it.
        const std::array<std::span<const std::byte>, 3> parts{bytes("d1:ad"), bytes(""), bytes("e")};
        auto sent = co_await within(dual->send_to_vectored(parts, v4_target));
        if (!sent || !*sent)
            co_return "send failed";
        if (**sent != 6)
            co_return "sent " + std::to_string(**sent);
        std::array<std::byte, 64> buf{};
        auto got = co_await within(v4->recv_from(buf));
        if (!got || !*got)
            co_return "recv failed";
        // The first star opens the timeout layer and the second the receive result, leaving the
        // byte count and the sender.
        const auto [n, from] = **got;
        if (std::string(reinterpret_cast<const char*>(buf.data()), n) != "d1:ade")
            co_return "payload";
        if (from.to_string() != "127.0.0.1:" + std::to_string(dual->local_addr().port())) {
            co_return "from " + from.to_string();
        }
        // And back: the dual-stack socket receives from an IPv4 peer with its plain address.
        auto back = co_await within(v4->send_to(bytes("pong"), dual_target));
        if (!back || !*back)
            co_return "send back failed";
        auto reply = co_await within(dual->recv_from(buf));
        if (!reply || !*reply)
            co_return "recv back failed";
        // The kernel reports this sender in mapped form too; comparing the text with v4_target
        // shows that recv_from gives back the plain IPv4 address.
        if ((**reply).second.to_string() != v4_target.to_string())
            co_return "reply from " + (**reply).second.to_string();
        co_return "";
    }());
    EXPECT_EQ(outcome, "");
}

// A batch mixes runs of equally long datagrams to one target (sent segmented
// where the kernel can) with others; every datagram arrives whole, in order,
// from the sender's canonical address, and one receive call takes several. With
// coalescing on, a run may come in one slot and is cut back into its datagrams.
class BatchTest : public SocketTest, public testing::WithParamInterface<bool> {};

TEST_P(BatchTest, BatchedDatagramsArriveWholeAndInOrder) {
    const bool coalesce = GetParam();
    auto dual = sds::UdpSocket::bind(rt.executor(), sa("[::]:0"), sds::BindOpts{.request_dualstack = true});
    auto a = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
    auto b = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
    ASSERT_TRUE(dual && a && b);
    // Coalescing depends on the kernel, so a refusal is not a failure; it changes what is expected
    // of saw_run at the end. Without the parameter neither socket is asked.
    const bool coalescing = coalesce && a->enable_receive_coalescing() && b->enable_receive_coalescing();
    // A coalesced run arrives in a single slot and can come close to 64 KiB, so a slot must hold
    // that much. Without coalescing a slot receives one datagram, here of at most 1200 bytes, and
    // 2048 is enough.
    const std::size_t slot_size = coalesce ? 65536 : 2048;
    bool saw_run = false;
    const auto to_a = sa(("127.0.0.1:" + std::to_string(a->local_addr().port())).c_str());
    const auto to_b = sa(("127.0.0.1:" + std::to_string(b->local_addr().port())).c_str());
    // To a: five of 1200 bytes, one of 300, two of 1200; to b: three of 1200.
    const std::vector<std::pair<sds::SocketAddr, std::size_t>> plan{
        {to_a, 1200}, {to_a, 1200}, {to_a, 1200}, {to_a, 1200}, {to_a, 1200}, {to_a, 300},
        {to_a, 1200}, {to_a, 1200}, {to_b, 1200}, {to_b, 1200}, {to_b, 1200}};
    std::vector<std::vector<std::byte>> payloads;
    std::vector<sds::UdpSocket::OutDatagram> batch;
    // Datagram i is filled with the byte i + 1, so a lost, swapped or wrongly cut datagram differs
    // in content as well as in count: the first is 1200 bytes of 1, the sixth 300 bytes of 6.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        payloads.emplace_back(plan[i].second, static_cast<std::byte>(i + 1));
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        batch.push_back({plan[i].first, payloads[i]});
    }
    std::size_t sent = 0;
    // A call may take just the first part of the batch and returns how many datagrams it took, so
    // the next call starts behind them. The check for more than 0 keeps a call without progress
    // from looping forever.
    while (sent < batch.size()) {
        auto n = dual->try_send_batch(std::span(batch).subspan(sent));
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_GT(*n, 0u);
        sent += *n;
    }
    // The sender is bound to [::], yet the IPv4 receivers see it at the loopback address with its
    // port.
    const std::string from = "127.0.0.1:" + std::to_string(dual->local_addr().port());
    // Polls the socket until want datagrams are in or five seconds have passed, and returns what
    // it has. The sizes are checked by the caller, because a lambda returning a vector can't use
    // ASSERT macros.
    auto receive = [&](sds::UdpSocket& socket, std::size_t want) {
        std::vector<std::vector<std::byte>> got;
        std::vector<std::byte> storage(8 * slot_size);
        std::vector<sds::UdpSocket::InDatagram> slots(8);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Each slot gets its own part of the shared storage, with no overlap. The next receive
            // call overwrites these parts, which is why the datagrams are copied into got.
            slots[i].buffer = std::span(storage).subspan(i * slot_size, slot_size);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            auto n = socket.try_recv_batch(slots);
            if (!n) {
                // An empty queue is the one error expected here; any other is recorded as a
                // failure, and the loop goes on until the deadline.
                EXPECT_EQ(n.error(), std::errc::operation_would_block);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            for (std::size_t i = 0; i < *n; ++i) {
                EXPECT_EQ(slots[i].from.to_string(), from);
                const auto bytes = slots[i].buffer.first(slots[i].size);
                // A segment of 0 marks a slot with a single datagram, which is then taken whole.
                // An empty slot gives a step of 0 as well, but the loop below does not run then,
                // as at already equals the size.
                const std::size_t segment = slots[i].segment == 0 ? bytes.size() : slots[i].segment;
                saw_run = saw_run || slots[i].segment != 0;
                for (std::size_t at = 0; at < bytes.size(); at += segment) {
                    // The last piece may be shorter than the rest: a slot of 6300 bytes with
                    // segment 1200 gives five pieces of 1200 and one of min(1200, 300) = 300.
                    const auto one = bytes.subspan(at, std::min(segment, bytes.size() - at));
                    got.emplace_back(one.begin(), one.end());
                }
            }
        }
        return got;
    };
    const auto at_a = receive(*a, 8);
    const auto at_b = receive(*b, 3);
    ASSERT_EQ(at_a.size(), 8u);
    ASSERT_EQ(at_b.size(), 3u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(at_a[i], payloads[i]) << "datagram " << i << " to a";
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // The plan lists the eight datagrams for a first, so those for b start at index 8.
        EXPECT_EQ(at_b[i], payloads[8 + i]) << "datagram " << i << " to b";
    }
    // Loopback hands a segmented send to a coalescing socket as one run.
    EXPECT_EQ(saw_run, coalescing);
}

INSTANTIATE_TEST_SUITE_P(Receive, BatchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Coalesced" : "OneByOne"; });

// What arrives at a coalescing socket within five seconds, cut into datagrams,
// until want of them are in; and whether any came as a run of a segmented send.
struct Arrived {
    std::vector<std::vector<std::byte>> datagrams;
    bool saw_run = false;
};

// Polls without a runtime wait and hands back whatever arrived by the deadline, so callers must
// compare the count or the contents themselves.
Arrived receive_coalesced(sds::UdpSocket& socket, std::size_t want) {
    // More than the largest payload a UDP datagram can carry, so a full run fits into one slot.
    constexpr std::size_t slot_size = 65536;
    Arrived got;
    std::vector<std::byte> storage(8 * slot_size);
    std::vector<sds::UdpSocket::InDatagram> slots(8);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].buffer = std::span(storage).subspan(i * slot_size, slot_size);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.datagrams.size() < want && std::chrono::steady_clock::now() < end) {
        auto n = socket.try_recv_batch(slots);
        // Each error is treated as "nothing there yet" and tried again; one that persists shows up
        // as missing datagrams after five seconds.
        if (!n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            const auto all = slots[i].buffer.first(slots[i].size);
            const std::size_t segment = slots[i].segment == 0 ? all.size() : slots[i].segment;
            got.saw_run = got.saw_run || slots[i].segment != 0;
            // Cuts a run at each multiple of the segment size: 7524 bytes with segment 1254 become
            // six datagrams. The pieces are copied because the slots are reused by the next call.
            for (std::size_t at = 0; at < all.size(); at += segment) {
                const auto one = all.subspan(at, std::min(segment, all.size() - at));
                got.datagrams.emplace_back(one.begin(), one.end());
            }
        }
    }
    return got;
}

// A kernel that refuses one segmented send: the sender's own MTU of 1280 makes it
// refuse 1254-byte segments (EMSGSIZE) as a path of that MTU does, and a socket
// that sends without UDP checksums has every segmented send refused (EINVAL).
struct GsoRefusalCase {
    const char* name;
    const char* bind;  // all three sockets' address
    // Level and option are passed to setsockopt on the sending socket; the receivers keep their
    // defaults.
    int level;
    int option;
    int refusing;  // the option's value while the kernel refuses
    int normal;
    friend void PrintTo(const GsoRefusalCase& c, std::ostream* os) { *os << c.name; }
};

class GsoRefusalTest : public SocketTest, public testing::WithParamInterface<GsoRefusalCase> {};

// The refused batch still arrives, every datagram whole and in order, and one
// refusal does not switch segmenting off: once the kernel takes segmented sends
// again, a run to another target goes out as one.
TEST_P(GsoRefusalTest, ARefusedSegmentedSendArrivesAndSegmentingGoesOn) {
    const GsoRefusalCase& c = GetParam();
    auto sender = sds::UdpSocket::bind(rt.executor(), sa(c.bind), sds::BindOpts{});
    auto a = sds::UdpSocket::bind(rt.executor(), sa(c.bind), sds::BindOpts{});
    auto b = sds::UdpSocket::bind(rt.executor(), sa(c.bind), sds::BindOpts{});
    ASSERT_TRUE(sender && a && b);
    // Whether a send went out segmented is visible only as a run at the receiver, so without
    // coalescing the last check would have nothing to go by.
    if (!a->enable_receive_coalescing() || !b->enable_receive_coalescing()) {
        GTEST_SKIP() << "this kernel does not coalesce UDP";
    }
    auto set = [&](int value) {
        return ::setsockopt(sender->native_handle(), c.level, c.option, &value, sizeof value) == 0;
    };
    // The option is set before the first send, so that the sender meets the refusal on its very
    // first run.
    ASSERT_TRUE(set(c.refusing)) << std::strerror(errno);
    std::vector<std::vector<std::byte>> payloads;
    for (int i = 0; i < 6; ++i) {
        // Six datagrams of equal length to one target qualify for a segmented send. With 8 bytes
        // of UDP and 40 bytes of IPv6 header each segment takes 1254 + 48 = 1302 bytes, above the
        // MTU of 1280. Fill and first byte depend on i, so a wrong order is noticed.
        payloads.emplace_back(1254, static_cast<std::byte>(0x40 + i));
        payloads.back()[0] = static_cast<std::byte>(i);
    }
    // Sends the six payloads to one address and returns the error text, or an empty string once
    // the whole batch is taken. A refusal of the segmented send must not surface here: the socket
    // has to deal with it inside try_send_batch.
    auto send_all = [&](const sds::SocketAddr& to) {
        std::vector<sds::UdpSocket::OutDatagram> batch;
        for (const auto& p : payloads) {
            batch.push_back({to, p});
        }
        std::size_t sent = 0;
        while (sent < batch.size()) {
            auto n = sender->try_send_batch(std::span(batch).subspan(sent));
            if (!n) {
                return n.error().message();
            }
            sent += *n;
        }
        return std::string{};
    };
    ASSERT_EQ(send_all(a->local_addr()), "");
    // Compared as a whole below, which covers number, length, content and order. Whether a run was
    // seen is left unchecked for this target.
    const auto at_a = receive_coalesced(*a, payloads.size());
    EXPECT_EQ(at_a.datagrams, payloads) << "the refused batch, sent again unsegmented";

    // The refusal has to end before the send to b; otherwise that batch would go out unsegmented
    // too and saw_run would prove nothing.
    ASSERT_TRUE(set(c.normal)) << std::strerror(errno);
    ASSERT_EQ(send_all(b->local_addr()), "");
    const auto at_b = receive_coalesced(*b, payloads.size());
    EXPECT_EQ(at_b.datagrams, payloads);
    EXPECT_TRUE(at_b.saw_run) << "segmenting was switched off for the whole socket";
}

// The checksum case uses IPv4, where UDP checksums are optional; over IPv6 they are normally
// required. The value 0 lifts the restriction in both cases.
INSTANTIATE_TEST_SUITE_P(Kernel, GsoRefusalTest,
                         testing::Values(GsoRefusalCase{"SegmentAboveThePathMtu", "[::1]:0", IPPROTO_IPV6, IPV6_MTU,
                                                        1280, 0},
                                         GsoRefusalCase{"NoChecksums", "127.0.0.1:0", SOL_SOCKET, SO_NO_CHECK, 1, 0}),
                         [](const testing::TestParamInfo<GsoRefusalCase>& p) { return p.param.name; });

// A socket whose every segmented send is refused still delivers everything,
// batch after batch and target after target, once segmenting is given up.
TEST_F(SocketTest, SegmentedSendsRefusedEverywhereStillDeliver) {
    auto sender = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
    ASSERT_TRUE(sender);
    const int on = 1;
    // The option stays on for the rest of the test, so the kernel keeps refusing segmented sends
    // from this socket.
    ASSERT_EQ(::setsockopt(sender->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    std::vector<std::byte> payload(1000, std::byte{0x5a});
    // The sender is shared by all twelve rounds while each round binds a new receiver, so whatever
    // the sender remembers about refusals is carried from target to target.
    for (int target = 0; target < 12; ++target) {
        auto rx = sds::UdpSocket::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
        ASSERT_TRUE(rx);
        (void)rx->enable_receive_coalescing();
        // Five equal datagrams to one target are the shape that would be sent as a segmented run
        // if the kernel allowed it.
        std::vector<sds::UdpSocket::OutDatagram> batch(5, {rx->local_addr(), payload});
        std::size_t sent = 0;
        while (sent < batch.size()) {
            auto n = sender->try_send_batch(std::span(batch).subspan(sent));
            ASSERT_TRUE(n) << n.error().message();
            sent += *n;
        }
        const auto got = receive_coalesced(*rx, batch.size());
        ASSERT_EQ(got.datagrams.size(), batch.size()) << "target " << target;
        // Holds whether or not the receiver could switch coalescing on, since the datagrams must
        // have been sent one by one.
        EXPECT_FALSE(got.saw_run);
    }
}

TEST_F(SocketTest, ARefusedConnectionIsAConnectError) {
    // A port that was just free: bind, read it, close.
    std::uint16_t port = 0;
    {
        // The inner scope closes the listener before the connect, so that nothing listens on its
        // port any more.
        auto probe = sds::TcpListener::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
        ASSERT_TRUE(probe.has_value());
        port = probe->local_addr().port();
    }
    auto result = block_on(rt, within(sds::tcp_connect(sds::SocketAddr(sds::IpAddr::parse("127.0.0.1").value(), port),
                                                       nullptr, std::nullopt)));
    ASSERT_TRUE(result.has_value()) << "timed out";
    // The outer layer says the attempt ended in time, the inner one that it ended with an error.
    // The refusal has to arrive as a result, not as a timeout.
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind(), sds::Error::Kind::Connect);
    // 111 is the Linux number of ECONNREFUSED.
    EXPECT_EQ(result->error().message(), "error connecting: Connection refused (os error 111)");
}

TEST_F(SocketTest, AFixedLocalPortIsBoundBeforeConnecting) {
    // Opened before the probe and kept open, so the probe can't be given the listener's port and
    // the connection does not start from the port it goes to.
    auto listener = sds::TcpListener::bind(rt.executor(), sa("[::1]:0"), sds::BindOpts{});
    std::uint16_t local_port = 0;
    {
        auto probe = sds::TcpListener::bind(rt.executor(), sa("[::]:0"), sds::BindOpts{});
        ASSERT_TRUE(probe.has_value());
        // The probe is closed at the end of this scope; tcp_connect could not bind the port while
        // another socket is listening on it.
        local_port = probe->local_addr().port();
    }
    ASSERT_TRUE(listener.has_value());
    auto outcome = block_on(rt, [&]() -> asio::awaitable<std::string> {
        auto connected = co_await within(sds::tcp_connect(listener->local_addr(), nullptr, local_port));
        if (!connected || !*connected)
            co_return "connect failed";
        auto accepted = co_await within(listener->accept());
        if (!accepted || !*accepted)
            co_return "accept failed";
        // The listener's view of the peer port is the proof that the requested port was bound and
        // that the system did not pick another.
        if ((*accepted)->second.port() != local_port)
            co_return "port " + std::to_string((*accepted)->second.port());
        // Without SO_REUSEADDR, connecting again from the same fixed port could fail while an
        // earlier connection from it is still in TIME_WAIT. int_option can be called in a
        // coroutine because its EXPECT does not return.
        const int reuse = int_option(connected->value().native_handle(), SOL_SOCKET, SO_REUSEADDR);
        if (reuse == 0)
            co_return "no SO_REUSEADDR";
        co_return "";
    }());
    EXPECT_EQ(outcome, "");
}

// With a local address a connection leaves from it: the listener sees it, not the
// address the system would pick; a target of the other family is refused at once.
TEST_F(SocketTest, ALocalAddressIsWhereTheConnectionLeavesFrom) {
    auto listener = sds::TcpListener::bind(rt.executor(), sa("127.0.0.1:0"), sds::BindOpts{});
    ASSERT_TRUE(listener.has_value());
    const sds::IpAddr local = sds::IpAddr::parse("127.0.0.5").value();
    auto outcome = block_on(rt, [&]() -> asio::awaitable<std::string> {
        auto connected = co_await within(sds::tcp_connect(listener->local_addr(), nullptr, std::nullopt, local));
        if (!connected || !*connected)
            co_return "connect failed";
        auto accepted = co_await within(listener->accept());
        if (!accepted || !*accepted)
            co_return "accept failed";
        co_return (*accepted)->second.ip().to_string();
    }());
    EXPECT_EQ(outcome, "127.0.0.5");
    // The target is IPv6 and the local address IPv4, so the attempt must end before any connection
    // is tried; it does not matter whether something listens on port 1.
    auto other = block_on(rt, within(sds::tcp_connect(sa("[::1]:1"), nullptr, std::nullopt, local)));
    ASSERT_TRUE(other.has_value()) << "timed out";
    ASSERT_FALSE(other->has_value());
    // The kind is Bind and not Connect, because the step that fails is the choice of the local
    // address.
    EXPECT_EQ(other->error().kind(), sds::Error::Kind::Bind);
    EXPECT_EQ(other->error().os_error(), std::errc::address_family_not_supported);
}

}  // namespace
