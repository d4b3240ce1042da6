// Bind devices and multicast inside network namespaces the tests create, so that
// interfaces can be made at will and no datagram leaves the test.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/netns.hpp"
#include "swarmkeep/dualstack_sockets/connect.hpp"
#include "swarmkeep/dualstack_sockets/multicast.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using namespace asio::experimental::awaitable_operators;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;

namespace {

sds::SocketAddr sa(const char* text) { return sds::SocketAddr::parse(text).value(); }
sds::IpAddr ip(const char* text) { return sds::IpAddr::parse(text).value(); }

// A view without a copy: the text must outlive the send that uses it, which holds for the literals
// and local strings passed here.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// No link-local group is set, so the sockets below deal only with the IPv4 group and the
// site-local one.
const sds::MulticastGroups k_groups{sa("239.192.152.143:6771"), sa("[ff15::efc0:988f]:6771"), std::nullopt};

// Races the operation against a timer so that a lost datagram fails the test instead of hanging
// it. The result has two layers: an empty optional means the time ran out, and a filled one holds
// whatever the operation returned, which may itself be an error. Callers have to test the outer
// layer before the inner.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(5)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator cancels the side that loses. as_tuple makes the timer hand back its error code
    // as a value, so cancelling it does not throw.
    auto result = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the left operand, the operation; index 1 means the timer finished first.
    if (result.index() == 0) {
        co_return std::move(std::get<0>(result));
    }
    co_return std::nullopt;
}

// The child's exit code from its gtest expectations.
int verdict() { return testing::Test::HasFailure() ? 1 : 0; }

// Gives each test its own namespace, created as a member before SetUp() runs. Interfaces are added
// from the parent through ns.ip(), and the socket code then runs inside through ns.run().
class NetnsTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp() also keeps the test body from running, so a machine that cannot make
        // namespaces reports a skip and not a failure.
        if (const std::string why = test_netns::unavailable_reason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (!ns.ok()) {
            GTEST_SKIP() << "ip netns add was refused";
        }
    }

    // A bridge without ports stands in for an Ethernet interface (veth and dummy links
    // are not always built into the kernel). False when no bridge can be made here.
    [[nodiscard]] bool add_bridge(const std::string& name, std::initializer_list<std::string> addrs) {
        // Only this step decides the return value. A later failure to add an address or bring the
        // link up is recorded as a test failure and still returns true, which is why callers check
        // HasFailure() afterwards.
        if (!ns.ip({"link", "add", name, "type", "bridge"})) {
            return false;
        }
        for (const auto& a : addrs) {
            if (a.find(':') != std::string::npos) {
                // Without nodad the kernel holds a new IPv6 address as tentative while it looks
                // for duplicates, and binding to it in that time fails.
                EXPECT_TRUE(ns.ip({"addr", "add", a, "dev", name, "nodad"})) << a;
            } else {
                EXPECT_TRUE(ns.ip({"addr", "add", a, "dev", name})) << a;
            }
        }
        EXPECT_TRUE(ns.ip({"link", "set", name, "up"})) << name;
        return true;
    }

    test_netns::Namespace ns;
};

TEST_F(NetnsTest, ABindDevicePinsSocketsToItsAddresses) {
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    if (!add_bridge("fwbr0", {"10.77.0.1/24", "fd77::1/64"})) {
        GTEST_SKIP() << "bridge interfaces are not available";
    }
    // Stops before the child starts if an address or link step failed, since the checks inside
    // would then fail for reasons that have nothing to do with sockets.
    ASSERT_FALSE(HasFailure());
    if (!add_bridge("fwbr1", {"10.78.0.1/24"})) {
        GTEST_SKIP() << "bridge interfaces are not available";
    }
    ASSERT_FALSE(HasFailure());
    // The body returns an exit code, so it cannot use ASSERT macros, which return nothing. It uses
    // EXPECT and then an explicit test with return 1 wherever going on would read a missing value.
    // An empty outcome is success.
    const std::string outcome = ns.run([] {
        Runtime rt(1, 1);
        // The interface was created as fwbr0. The lookup ignores case, while name() keeps the
        // spelling given here.
        auto both = sds::BindDevice::create("FWBR0");
        auto v4_only = sds::BindDevice::create("fwbr1");
        EXPECT_TRUE(both.has_value());
        EXPECT_TRUE(v4_only.has_value());
        if (!both || !v4_only)
            return 1;
        EXPECT_EQ(both->index(), ::if_nametoindex("fwbr0"));
        EXPECT_EQ(both->name(), "FWBR0");
        EXPECT_EQ(both->ipv4(), ip("10.77.0.1"));
        EXPECT_EQ(both->ipv6(), ip("fd77::1"));
        EXPECT_FALSE(v4_only->ipv6().has_value());

        // A device with both families: [::] binds its IPv6 address, still dual-stack.
        auto listener = sds::TcpListener::bind(rt.executor(), sa("[::]:0"),
                                               sds::BindOpts{.device = &*both, .request_dualstack = true});
        // GoogleTest evaluates the streamed part only when the check fails, so error() is not read
        // on success.
        EXPECT_TRUE(listener.has_value()) << listener.error().message();
        if (!listener)
            return 1;
        EXPECT_EQ(listener->local_addr().ip(), ip("fd77::1"));
        EXPECT_TRUE(listener->dualstack());
        int bound_index = 0;
        socklen_t len = sizeof bound_index;
        // Asks the kernel which interface the socket is tied to. The address check above would
        // pass for a plain bind to fd77::1, whereas this shows that the device itself was applied.
        EXPECT_EQ(::getsockopt(listener->acceptor().native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound_index, &len),
                  0);
        EXPECT_EQ(static_cast<unsigned>(bound_index), both->index());

        // A device without IPv6: [::] becomes its IPv4 address and the socket is not dual-stack.
        auto udp = sds::UdpSocket::bind(rt.executor(), sa("[::]:0"),
                                        sds::BindOpts{.device = &*v4_only, .request_dualstack = true});
        EXPECT_TRUE(udp.has_value()) << udp.error().message();
        if (udp) {
            EXPECT_EQ(udp->local_addr().ip(), ip("10.78.0.1"));
            EXPECT_FALSE(udp->is_v6());
            EXPECT_FALSE(udp->dualstack());
        }
        // Unlike [::], a specific IPv6 address cannot be swapped for the device's IPv4 address, so
        // the bind is refused.
        auto no_v6 = sds::UdpSocket::bind(rt.executor(), sa("[2001:db8::1]:0"), sds::BindOpts{.device = &*v4_only});
        EXPECT_FALSE(no_v6.has_value());
        if (!no_v6) {
            EXPECT_EQ(no_v6.error().message(), "binding to device is not supported on your OS");
        }

        // The coroutine reaches its captures through the lambda object, which lives until the end
        // of this full expression. block_on() finishes within it, so the references stay valid;
        // storing the awaitable for later use would leave them dangling.
        auto result = block_on(rt, [&]() -> asio::awaitable<std::string> {
            // The device has no IPv6 address, so the failure must come from choosing a source
            // address; nothing needs to listen on port 1.
            auto refused = co_await within(sds::tcp_connect(sa("[fd77::1]:1"), &*v4_only, std::nullopt));
            if (!refused)
                co_return "connect without v6 timed out";
            if (*refused || refused->error().kind() != sds::Error::Kind::BindDeviceNotSupported) {
                co_return "expected BindDeviceNotSupported";
            }
            // Connecting before accepting works in one coroutine because the kernel completes the
            // handshake for a listening socket and queues the connection until accept() takes it.
            auto connected = co_await within(sds::tcp_connect(listener->local_addr(), &*both, std::nullopt));
            if (!connected || !*connected)
                co_return "connect through the device failed";
            auto accepted = co_await within(listener->accept());
            if (!accepted || !*accepted)
                co_return "accept failed";
            // The client's source address has to be the device's own, which shows that the device
            // also governs outgoing connections.
            if ((*accepted)->second.ip() != ip("fd77::1"))
                co_return "peer " + (*accepted)->second.to_string();
            co_return "";
        }());
        EXPECT_EQ(result, "");
        return verdict();
    });
    EXPECT_EQ(outcome, "");
}

// Receives until one datagram with payload from each wanted family has arrived.
asio::awaitable<std::string> receive_both_families(sds::MulticastUdpSocket& socket, std::string_view payload,
                                                   std::set<std::string>& sources) {
    bool v4 = false;
    bool v6 = false;
    std::array<std::byte, 1500> buf{};
    // Bounded by count as well as by the time limit in each receive, so a steady stream of other
    // datagrams cannot keep the loop going.
    for (int i = 0; i < 32 && !(v4 && v6); ++i) {
        auto got = co_await within(socket.recv_from(buf));
        if (!got)
            co_return "nothing received";
        if (!*got)
            co_return "recv: " + got->error().message();
        // The first dereference opens the timeout layer and the second the receive result, both
        // tested just above.
        const auto [n, from] = **got;
        // Ignores datagrams with other contents, which must not count towards either family.
        if (std::string_view(reinterpret_cast<const char*>(buf.data()), n) != payload)
            continue;
        sources.insert(from.to_string());
        (from.is_v4() ? v4 : v6) = true;
    }
    co_return v4&& v6 ? "" : "missing a family";
}

TEST_F(NetnsTest, AMulticastSocketJoinsItsGroupsAndHearsEveryInterface) {
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    // Linux does not set the multicast flag on loopback by default, and the test wants lo to take
    // part like any other interface.
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "multicast", "on"}));
    if (!add_bridge("fwbr0", {"10.77.0.1/24", "fd77::1/64"})) {
        GTEST_SKIP() << "bridge interfaces are not available";
    }
    ASSERT_FALSE(HasFailure());
    const std::string outcome = ns.run([] {
        Runtime rt(2, 1);
        // Two members on the same port, as two clients on one host would be.
        auto a = sds::MulticastUdpSocket::create(rt.executor(), sa("[::]:6771"), k_groups, nullptr);
        // Binding the same port a second time has to succeed while the first socket is still open.
        auto b = sds::MulticastUdpSocket::create(rt.executor(), sa("[::]:6771"), k_groups, nullptr);
        EXPECT_TRUE(a.has_value()) << a.error().message();
        EXPECT_TRUE(b.has_value()) << b.error().message();
        if (!a || !b)
            return 1;
        EXPECT_TRUE(a->socket().dualstack());

        const std::string announce = "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n\r\n";
        std::set<std::string> sources;
        auto result = block_on(rt, [&]() -> asio::awaitable<std::string> {
            // b joined its groups before this send, so its copies wait in its receive buffer until
            // the loop below reads them.
            co_await a->send_to_all_interfaces(bytes(announce));
            co_return co_await receive_both_families(*b, announce, sources);
        }());
        EXPECT_EQ(result, "");
        // IPv4 senders arrive in plain form, never as ::ffff:a.b.c.d.
        for (const auto& s : sources) {
            EXPECT_EQ(s.find("::ffff:"), std::string::npos) << s;
        }
        // Either source will do, because the announcement leaves through both the bridge and
        // loopback and the loop may stop before it has read both.
        EXPECT_TRUE(sources.contains("10.77.0.1:6771") || sources.contains("127.0.0.1:6771"));

        // The answer to the bridge's IPv4 address goes out of the bridge.
        const auto reply_opts = b->find_reply_opts(sa("10.77.0.1:6771"));
        EXPECT_TRUE(reply_opts.has_value());
        if (!reply_opts)
            return 1;
        EXPECT_EQ(reply_opts->interface_id, ::if_nametoindex("fwbr0"));
        EXPECT_EQ(reply_opts->mcast_addr, k_groups.ipv4);
        // No host has fd77::2. The lookup needs only an address inside the bridge's fd77::1/64.
        const auto v6_opts = b->find_reply_opts(sa("[fd77::2]:6771"));
        EXPECT_TRUE(v6_opts.has_value());
        if (v6_opts) {
            EXPECT_EQ(v6_opts->mcast_addr, k_groups.ipv6_site_local);
        }

        auto mismatch =
            block_on(rt, b->send_multicast_msg(bytes("x"), sds::MulticastOpts{reply_opts->interface_id, ip("10.77.0.1"),
                                                                              k_groups.ipv6_site_local}));
        EXPECT_FALSE(mismatch.has_value());
        if (!mismatch) {
            EXPECT_EQ(mismatch.error().kind(), sds::Error::Kind::SendMulticastMsgProtocolMismatch);
        }

        const std::string reply = "BT-SEARCH reply";
        auto replied = block_on(rt, [&]() -> asio::awaitable<std::string> {
            auto sent = co_await b->send_multicast_msg(bytes(reply), *reply_opts);
            if (!sent)
                co_return "send: " + sent.error().message();
            if (*sent != reply.size())
                co_return "short send";
            std::array<std::byte, 1500> buf{};
            // The first socket has read nothing so far, so copies of its own announcement may be
            // queued ahead of the reply. The loop passes over them until the payload matches.
            for (int i = 0; i < 32; ++i) {
                auto got = co_await within(a->recv_from(buf));
                if (!got || !*got)
                    co_return "reply not received";
                const auto [n, from] = **got;
                if (std::string_view(reinterpret_cast<const char*>(buf.data()), n) == reply)
                    co_return "";
            }
            co_return "reply not among the datagrams";
        }());
        EXPECT_EQ(replied, "");
        return verdict();
    });
    EXPECT_EQ(outcome, "");
}

// A plain IPv4 member of the group on one interface only, to see where datagrams arrive.
int member_on(const char* interface_addr, std::uint16_t port) {
    // Returns a raw descriptor that the caller must close. Setup problems in bind and join show up
    // as test failures through EXPECT, but the descriptor is returned all the same.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Deliver only what arrives on the interfaces this socket joined on.
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    // Binds the wildcard address, so the membership below, together with the option above, decides
    // which datagrams arrive.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ip_mreq req{};
    ::inet_pton(AF_INET, "239.192.152.143", &req.imr_multiaddr);
    ::inet_pton(AF_INET, interface_addr, &req.imr_interface);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req), 0) << std::strerror(errno);
    // After two seconds without data, recv() fails instead of blocking the test for good.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string receive_text(int fd) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A timeout or error becomes an empty string, which differs from the expected payload and so
    // fails the comparison in the caller.
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(NetnsTest, ADualStackSendLeavesThroughTheChosenInterface) {
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "multicast", "on"}));
    if (!add_bridge("fwbr0", {"10.77.0.1/24"})) {
        GTEST_SKIP() << "bridge interfaces are not available";
    }
    ASSERT_FALSE(HasFailure());
    const std::string outcome = ns.run([] {
        Runtime rt(1, 1);
        // Uses port 6772 so that it stays apart from the plain members on 6771, to which the group
        // address below sends.
        auto socket = sds::MulticastUdpSocket::create(rt.executor(), sa("[::]:6772"), k_groups, nullptr);
        EXPECT_TRUE(socket.has_value()) << socket.error().message();
        if (!socket)
            return 1;
        // Both members join before anything is sent, because a datagram sent to the group earlier
        // would not be kept for them.
        const int on_bridge = member_on("10.77.0.1", 6771);
        const int on_lo = member_on("127.0.0.1", 6771);
        const sds::SocketAddr group = sa("239.192.152.143:6771");
        // The two options differ in index and address but share the group, so only the choice of
        // interface can decide who hears which message.
        const sds::MulticastOpts via_bridge{::if_nametoindex("fwbr0"), ip("10.77.0.1"), group};
        const sds::MulticastOpts via_lo{::if_nametoindex("lo"), ip("127.0.0.1"), group};
        block_on(rt, [&]() -> asio::awaitable<void> {
            auto first = co_await socket->send_multicast_msg(bytes("to bridge"), via_bridge);
            EXPECT_TRUE(first.has_value()) << first.error().message();
            auto second = co_await socket->send_multicast_msg(bytes("to lo"), via_lo);
            EXPECT_TRUE(second.has_value()) << second.error().message();
        }());
        // Reads the first datagram on each socket. Had both messages left through the bridge, the
        // lo member would time out with an empty string; had they been swapped, the texts would
        // differ.
        EXPECT_EQ(receive_text(on_bridge), "to bridge");
        EXPECT_EQ(receive_text(on_lo), "to lo");
        ::close(on_bridge);
        ::close(on_lo);
        return verdict();
    });
    EXPECT_EQ(outcome, "");
}

TEST_F(NetnsTest, NoJoinableGroupFailsCreation) {
    // A fresh namespace: loopback down and without addresses, no multicast route.
    const std::string outcome = ns.run([] {
        Runtime rt(1, 1);
        // Covers both kinds of socket. No lo or bridge is set up beforehand as in the other tests,
        // and doing so here would give the sockets an interface to join on.
        for (const char* bind : {"0.0.0.0:6771", "[::]:6771"}) {
            auto socket = sds::MulticastUdpSocket::create(rt.executor(), sa(bind), k_groups, nullptr);
            EXPECT_FALSE(socket.has_value()) << bind;
            if (!socket) {
                // Creation has to fail with this error and not return a socket that belongs to no
                // group and would hear nothing.
                EXPECT_EQ(socket.error().kind(), sds::Error::Kind::MulticastJoinFail) << socket.error().message();
                EXPECT_EQ(socket.error().message(), "did not join any multicast groups");
            }
        }
        return verdict();
    });
    EXPECT_EQ(outcome, "");
}

}  // namespace
