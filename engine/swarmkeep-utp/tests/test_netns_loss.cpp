// Two network namespaces joined by a veth pair, 1% of UDP packets dropped in each
// direction (nftables) and 20 ms added each way by a delaying relay (this kernel
// has no netem): uTP streams still deliver every byte both ways. Over IPv6 with
// the minimum MTU, no datagram of ours needs fragmenting.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/process.hpp"
#include "support/utp_fixture.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/utp/socket.hpp"

namespace swarmkeep_utp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using swarmkeep_dualstack_sockets::IpAddr;

constexpr int streams = 4;
constexpr std::size_t bytes_each_way = 1u << 20;
constexpr std::uint16_t relay_port = 7000;
constexpr auto one_way_delay = 20ms;

class Netns {
public:
    explicit Netns(std::string name) : m_name(std::move(name)) {
        m_ok = utp_test::run_program({utp_test::find_program("ip"), "netns", "add", m_name}).exit_code == 0;
    }
    ~Netns() {
        if (m_ok) {
            utp_test::run_program({utp_test::find_program("ip"), "netns", "del", m_name});
        }
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] const std::string& name() const { return m_name; }
    bool exec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {utp_test::find_program("ip"), "netns", "exec", m_name});
        return utp_test::run_program(argv).exit_code == 0;
    }
    bool enter() const {
        const int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return ok;
    }

private:
    std::string m_name;
    bool m_ok = false;
};

sockaddr_in v4(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Holds every datagram for one_way_delay in both directions between the client
// side (front) and the server (back). Runs until stop is set.
void run_relay(const char* front_ip, std::uint16_t server_port, const std::atomic<bool>& stop) {
    const int front = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int back = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    auto fa = v4(front_ip, relay_port);
    auto ba = v4("127.0.0.1", 0);
    ::bind(front, reinterpret_cast<sockaddr*>(&fa), sizeof fa);
    ::bind(back, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
    const auto server = v4("127.0.0.1", server_port);
    sockaddr_in client{};
    struct Held {
        int fd;
        sockaddr_in to;
        std::vector<char> bytes;
    };
    std::multimap<std::chrono::steady_clock::time_point, Held> held;
    std::vector<char> buf(65536);
    while (!stop.load()) {
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        ::poll(fds, 2, 1);
        const auto now = std::chrono::steady_clock::now();
        for (int side = 0; side < 2; ++side) {
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fds[side].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) {
                    break;
                }
                if (side == 0) {
                    client = from;
                    held.emplace(now + one_way_delay, Held{back, server, {buf.begin(), buf.begin() + n}});
                } else {
                    held.emplace(now + one_way_delay, Held{front, client, {buf.begin(), buf.begin() + n}});
                }
            }
        }
        while (!held.empty() && held.begin()->first <= now) {
            const Held& h = held.begin()->second;
            ::sendto(h.fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
            held.erase(held.begin());
        }
    }
    ::close(front);
    ::close(back);
}

// Each stream's data, its first byte naming the stream.
std::vector<std::byte> payload(int stream, bool up) {
    auto d = utp_test::random_bytes(bytes_each_way + 17 * static_cast<std::size_t>(stream),
                                    static_cast<std::uint64_t>(500 + stream * 2 + (up ? 1 : 0)));
    d[0] = static_cast<std::byte>(stream);
    return d;
}

// A user-space transport lives in its process: before exiting, wait (bounded)
// until every connection has closed in order, so our last data, acks and FINs
// are through.
void drain(swarmkeep::runtime::Runtime& rt, const std::shared_ptr<UtpSocket>& s) {
    for (int i = 0; i < 300; ++i) {
        if (swarmkeep::runtime::block_on(rt, s->stats()).connections == 0) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// Accepts the streams on server and checks each; how many were right.
int serve_streams(swarmkeep::runtime::Runtime& rt, const std::shared_ptr<UtpSocket>& server) {
    auto serve = [&]() -> asio::awaitable<int> {
        int good = 0;
        std::vector<std::future<bool>> done;
        for (int i = 0; i < streams; ++i) {
            auto s = co_await server->accept();
            if (!s) {
                co_return good;
            }
            done.push_back(asio::co_spawn(
                rt.executor(),
                [stream = std::move(*s)]() mutable -> asio::awaitable<bool> {
                    std::array<std::byte, 1> tag{};
                    co_await asio::async_read(stream, asio::buffer(tag), asio::use_awaitable);
                    const int t = std::to_integer<int>(tag[0]);
                    auto mine = payload(t, false);
                    auto got = co_await utp_test::exchange(std::move(stream), mine);
                    got.insert(got.begin(), tag[0]);
                    co_return got == payload(t, true);
                },
                asio::use_future));
        }
        for (auto& d : done) {
            while (d.wait_for(0s) != std::future_status::ready) {
                asio::steady_timer t(rt.executor(), 20ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            good += d.get() ? 1 : 0;
        }
        co_return good;
    };
    int good = 0;
    try {
        good = swarmkeep::runtime::block_on(rt, serve());
    } catch (const std::exception&) {
    }
    drain(rt, server);
    return good;
}

// Opens the streams from client to target and checks each; how many were right.
int dial_streams(swarmkeep::runtime::Runtime& rt, const std::shared_ptr<UtpSocket>& client, const SocketAddr& target) {
    auto one = [&](int t) -> asio::awaitable<bool> {
        auto s = co_await client->connect(target);
        if (!s) {
            co_return false;
        }
        auto mine = payload(t, true);
        const auto got = co_await utp_test::exchange(std::move(*s), mine);
        co_return got == payload(t, false);
    };
    std::vector<std::future<bool>> done;
    for (int i = 0; i < streams; ++i) {
        done.push_back(asio::co_spawn(rt.executor(), one(i), asio::use_future));
    }
    int good = 0;
    for (auto& d : done) {
        try {
            good += d.get() ? 1 : 0;
        } catch (const std::exception&) {
        }
    }
    drain(rt, client);
    return good;
}

// The server side, inside its namespace: relay plus uTP socket; checks every
// stream. Exit code 0 when all streams were right.
int server_main(const char* front_ip, int ready_fd) {
    swarmkeep::runtime::Runtime rt(2);
    auto server = utp_test::make_socket(rt, SocketAddr{IpAddr::v4({127, 0, 0, 1}), 0});
    if (!server) {
        return 2;
    }
    std::atomic<bool> stop{false};
    std::thread relay(run_relay, front_ip, server->local_addr().port(), std::cref(stop));
    std::this_thread::sleep_for(100ms);
    (void)!::write(ready_fd, "r", 1);
    const int good = serve_streams(rt, server);
    stop = true;
    relay.join();
    return good == streams ? 0 : 1;
}

int client_main(const char* client_ip, const char* relay_ip) {
    swarmkeep::runtime::Runtime rt(2);
    auto client = utp_test::make_socket(rt, *SocketAddr::parse(std::string(client_ip) + ":0"));
    if (!client) {
        return 2;
    }
    const SocketAddr relay = *SocketAddr::parse(std::string(relay_ip) + ":" + std::to_string(relay_port));
    return dial_streams(rt, client, relay) == streams ? 0 : 1;
}

struct PairExit {
    bool server_ready = false;
    int client = -1;
    int server = -1;
};

// Runs server in namespace b (it writes a byte to its ready_fd once it listens),
// then client in namespace a, each in a child process; their exit codes, -2 for
// one killed at its time limit.
PairExit run_pair(const Netns& a, const Netns& b, const std::function<int(int)>& server_body,
                  const std::function<int()>& client_body) {
    PairExit out;
    int ready[2];
    if (::pipe(ready) != 0) {
        return out;
    }
    std::fflush(stdout);
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        ::_exit(b.enter() ? server_body(ready[1]) : 3);
    }
    ::close(ready[1]);
    char c = 0;
    pollfd pfd{ready[0], POLLIN, 0};
    out.server_ready = ::poll(&pfd, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    pid_t client = -1;
    if (out.server_ready) {
        client = ::fork();
        if (client == 0) {
            ::_exit(a.enter() ? client_body() : 3);
        }
    }
    // Bounded wait for both; whatever is left is killed.
    auto wait_for = [](pid_t pid, std::chrono::seconds limit) {
        if (pid <= 0) {
            return -1;
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -2;
            }
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    };
    out.client = wait_for(client, 150s);
    out.server = wait_for(server, out.client == -2 ? 1s : 30s);
    return out;
}

// Joins a and b by a veth pair named va and vb, with the addresses given (with
// their prefix length) and an MTU (0: the default), and drops 1% of the UDP
// packets each side receives. "" when done, else the step that failed.
std::string join(const Netns& a, const Netns& b, const std::string& va, const std::string& vb,
                 const std::array<std::string, 2>& addrs, int mtu, const std::vector<std::string>& addr_flags = {}) {
    const std::string ip = utp_test::find_program("ip");
    if (utp_test::run_program(
            {ip, "link", "add", va, "netns", a.name(), "type", "veth", "peer", "name", vb, "netns", b.name()})
            .exit_code != 0) {
        return "veth pair";
    }
    for (const Netns* ns : {&a, &b}) {
        const std::string& dev = ns == &a ? va : vb;
        std::vector<std::string> add{ip, "addr", "add", ns == &a ? addrs[0] : addrs[1], "dev", dev};
        add.insert(add.end(), addr_flags.begin(), addr_flags.end());
        if (!ns->exec(add)) {
            return "address of " + dev;
        }
        if (mtu != 0 && !ns->exec({ip, "link", "set", dev, "mtu", std::to_string(mtu)})) {
            return "mtu of " + dev;
        }
        if (!ns->exec({ip, "link", "set", "lo", "up"}) || !ns->exec({ip, "link", "set", dev, "up"})) {
            return "links up";
        }
        const std::string nft = utp_test::find_program("nft");
        if (!ns->exec({nft, "add", "table", "inet", "fwutp"}) ||
            !ns->exec({nft, "add", "chain", "inet", "fwutp", "input",
                       "{ type filter hook input priority 0; policy accept; }"}) ||
            !ns->exec({nft, "add", "rule", "inet", "fwutp", "input", "iifname", dev, "meta", "l4proto", "udp", "numgen",
                       "random", "mod", "100", "<", "1", "drop"})) {
            return "loss rule";
        }
    }
    return "";
}

TEST(NetnsLoss, StreamsSurviveLossAndDelay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    if (utp_test::find_program("ip").empty() || utp_test::find_program("nft").empty()) {
        GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
    }
    const std::string tag = std::to_string(::getpid());
    Netns a("fwutp-a-" + tag);
    Netns b("fwutp-b-" + tag);
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string va = "fua" + std::to_string(::getpid() % 100000);
    const std::string vb = "fub" + std::to_string(::getpid() % 100000);
    const std::string net = "10.233." + std::to_string(::getpid() % 250) + ".";
    const std::string ip_a = net + "1";
    const std::string ip_b = net + "2";
    ASSERT_EQ(join(a, b, va, vb, {ip_a + "/24", ip_b + "/24"}, 0), "");

    const auto rc = run_pair(
        a, b, [&](int ready_fd) { return server_main(ip_b.c_str(), ready_fd); },
        [&] { return client_main(ip_a.c_str(), ip_b.c_str()); });
    ASSERT_TRUE(rc.server_ready) << "the server side did not start";
    EXPECT_EQ(rc.client, 0) << "client streams incomplete or wrong";
    EXPECT_EQ(rc.server, 0) << "server streams incomplete or wrong";
}

// IPv6 fragments this network namespace has made (Ip6FragCreates), or -1.
long ipv6_fragments_made() {
    std::ifstream in("/proc/net/snmp6");
    std::string name;
    long value = 0;
    while (in >> name >> value) {
        if (name == "Ip6FragCreates") {
            return value;
        }
    }
    return -1;
}

// Streams both ways over an IPv6 link of the minimum MTU, 1280, with 1% loss so
// that data packets carry selective acks: every byte arrives, and neither side's
// stack ever fragments a datagram of ours.
TEST(NetnsLoss, AnIpv6PathOfTheMinimumMtuCarriesEveryDatagramWhole) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    if (utp_test::find_program("ip").empty() || utp_test::find_program("nft").empty()) {
        GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
    }
    const std::string tag = std::to_string(::getpid());
    Netns a("fwutp6-a-" + tag);
    Netns b("fwutp6-b-" + tag);
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string va = "fu6a" + std::to_string(::getpid() % 100000);
    const std::string vb = "fu6b" + std::to_string(::getpid() % 100000);
    const std::string net = "fd00:f1:" + std::to_string(::getpid() % 9000) + "::";
    const std::string ip_a = net + "1";
    const std::string ip_b = net + "2";
    ASSERT_EQ(join(a, b, va, vb, {ip_a + "/64", ip_b + "/64"}, 1280, {"nodad"}), "");
    constexpr std::uint16_t port = 7001;
    // Exit codes: 0 all right, 1 streams wrong, 4 fragments made.
    const auto rc = run_pair(
        a, b,
        [&](int ready_fd) {
            swarmkeep::runtime::Runtime rt(2);
            auto server = utp_test::make_socket(rt, *SocketAddr::parse("[" + ip_b + "]:" + std::to_string(port)));
            if (!server) {
                return 2;
            }
            (void)!::write(ready_fd, "r", 1);
            const bool good = serve_streams(rt, server) == streams;
            return !good ? 1 : ipv6_fragments_made() != 0 ? 4 : 0;
        },
        [&] {
            swarmkeep::runtime::Runtime rt(2);
            auto client = utp_test::make_socket(rt, *SocketAddr::parse("[" + ip_a + "]:0"));
            if (!client) {
                return 2;
            }
            const bool good =
                dial_streams(rt, client, *SocketAddr::parse("[" + ip_b + "]:" + std::to_string(port))) == streams;
            return !good ? 1 : ipv6_fragments_made() != 0 ? 4 : 0;
        });
    ASSERT_TRUE(rc.server_ready) << "the server side did not start";
    EXPECT_EQ(rc.client, 0) << "client: 1 streams incomplete or wrong, 4 datagrams fragmented";
    EXPECT_EQ(rc.server, 0) << "server: 1 streams incomplete or wrong, 4 datagrams fragmented";
}

}  // namespace
}  // namespace swarmkeep_utp
