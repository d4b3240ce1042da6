// Local service discovery between hosts that the test makes: network namespaces
// joined by a veth pair, so that no announce leaves the test.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/netns.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/lsd/lsd.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using swarmkeep::lsd::InfoHash20;
using swarmkeep::lsd::LocalServiceDiscovery;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::ItemStream;
using swarmkeep::runtime::Runtime;

InfoHash20 hash_of(unsigned char first) {
    InfoHash20 h{};
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<std::byte>(first + i);
    return h;
}

sds::SocketAddr sa(const char* text) { return sds::SocketAddr::parse(text).value(); }

// The next peer, or none when nothing came within the bound.
asio::awaitable<std::optional<sds::SocketAddr>> next_within(ItemStream<sds::SocketAddr>& stream,
                                                            std::chrono::milliseconds bound) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto got = co_await (stream.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 0) {
        co_return std::get<0>(got);
    }
    co_return std::nullopt;
}

int verdict() { return testing::Test::HasFailure() ? 1 : 0; }

// Starts body in a child inside the namespace without waiting for it. Forked while
// this process runs one thread only, so the child inherits no lock held elsewhere.
pid_t start_in(const test_netns::Namespace& ns, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ::_exit(3);
        }
        ::close(fd);
        const int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    return pid;
}

// "" when the child exited 0 within the bound; it is killed otherwise.
std::string finish(pid_t pid, std::chrono::seconds limit) {
    if (pid < 0)
        return "fork failed";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "the child did not finish in time";
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the child failed";
}

class LsdNetnsTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test_netns::unavailable_reason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (!a.ok() || !b.ok()) {
            GTEST_SKIP() << "ip netns add was refused";
        }
    }

    // A veth pair from namespace `one` (end va) to `two` (end vb) with the addresses given.
    [[nodiscard]] static bool link(const test_netns::Namespace& one, const test_netns::Namespace& two,
                                   const std::vector<std::string>& addrs_a, const std::vector<std::string>& addrs_b) {
        if (!one.ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", two.name()})) {
            return false;
        }
        const auto setup = [](const test_netns::Namespace& ns, const std::string& dev,
                              const std::vector<std::string>& addrs) {
            bool ok = ns.ip({"link", "set", "lo", "up"});
            for (const auto& addr : addrs) {
                ok = ok && (addr.find(':') != std::string::npos ? ns.ip({"addr", "add", addr, "dev", dev, "nodad"})
                                                                : ns.ip({"addr", "add", addr, "dev", dev}));
            }
            return ok && ns.ip({"link", "set", dev, "up"});
        };
        return setup(one, "va", addrs_a) && setup(two, "vb", addrs_b);
    }

    test_netns::Namespace a;
    test_netns::Namespace b;
};

// One host of the pair: announces its port for the shared hash until it has heard
// the other's port and the other has heard its own, never yielding itself.
int host(std::uint16_t own_port, std::uint16_t other_port, const std::filesystem::path& done_mark,
         const std::filesystem::path& other_mark) {
    Runtime rt(1, 1);
    swarmkeep::runtime::CancellationToken stop;
    auto lsd = LocalServiceDiscovery::create(rt.executor(), {.cancel = stop, .announce_interval = 1s});
    EXPECT_TRUE(lsd.has_value()) << lsd.error().chain();
    if (!lsd)
        return 1;
    auto stream = (*lsd)->stream(hash_of(1), own_port);
    // Another torrent's stream hears nothing of the shared hash.
    auto other_torrent = (*lsd)->stream(hash_of(50), std::nullopt);
    const std::string outcome = block_on(rt, [&]() -> asio::awaitable<std::string> {
        bool found = false;
        for (int round = 0; round < 300; ++round) {
            if (found && std::filesystem::exists(other_mark))
                break;
            auto peer = co_await next_within(stream, 100ms);
            if (!peer)
                continue;
            if (peer->port() == own_port)
                co_return "yielded itself: " + peer->to_string();
            if (peer->port() == other_port && !found) {
                found = true;
                std::ofstream(done_mark) << peer->to_string();
            }
        }
        if (!found)
            co_return "never heard the other host";
        if (!std::filesystem::exists(other_mark))
            co_return "the other host never heard us";
        auto stray = co_await next_within(other_torrent, 10ms);
        co_return stray ? "another torrent got " + stray->to_string() : "";
    }());
    EXPECT_EQ(outcome, "");
    stop.cancel();
    return verdict();
}

TEST_F(LsdNetnsTest, TwoHostsFindEachOtherForASharedInfoHash) {
    if (!link(a, b, {"10.88.0.1/24", "fd88::1/64"}, {"10.88.0.2/24", "fd88::2/64"})) {
        GTEST_SKIP() << "veth links are not available";
    }
    fw_test::TempDir marks;
    const auto mark_a = marks.path() / "a";
    const auto mark_b = marks.path() / "b";
    const pid_t second = start_in(b, [&] { return host(7002, 7001, mark_b, mark_a); });
    const std::string outcome_a = finish(start_in(a, [&] { return host(7001, 7002, mark_a, mark_b); }), 60s);
    const std::string outcome_b = finish(second, 60s);
    EXPECT_EQ(outcome_a, "");
    EXPECT_EQ(outcome_b, "");
    // Each found the other under an address of the other's end of the link.
    std::string heard_by_a;
    std::string heard_by_b;
    std::ifstream(mark_a) >> heard_by_a;
    std::ifstream(mark_b) >> heard_by_b;
    EXPECT_TRUE(heard_by_a == "10.88.0.2:7002" || heard_by_a.find(":7002") != std::string::npos) << heard_by_a;
    EXPECT_TRUE(heard_by_b == "10.88.0.1:7001" || heard_by_b.find(":7001") != std::string::npos) << heard_by_b;
}

// Writes the ports into the file, one a line. Another process reads the file
// while this one rewrites it, so the new content is written beside it and renamed
// over it: a reader sees the old set or the new one, never an emptied file.
void write_ports(const std::filesystem::path& file, const std::set<std::uint16_t>& ports) {
    std::filesystem::path next = file;
    next += ".next";
    {
        std::ofstream out(next);
        for (const auto p : ports) {
            out << p << "\n";
        }
    }
    std::filesystem::rename(next, file);
}

std::set<std::uint16_t> read_ports(const std::filesystem::path& file) {
    std::set<std::uint16_t> out;
    std::ifstream in(file);
    for (unsigned p = 0; in >> p;) {
        out.insert(static_cast<std::uint16_t>(p));
    }
    return out;
}

// A host with two networks (10.90.1.0/24 to one neighbour, 10.90.2.0/24 to
// another) whose discovery keeps to the address 10.90.1.1: it announces only to
// the first neighbour and hears only it, while an unrestricted discovery beside it
// on the same host hears both and is heard by both.
TEST_F(LsdNetnsTest, DiscoveryKeptToAnAddressUsesOnlyItsInterface) {
    test_netns::Namespace c;
    if (!c.ok()) {
        GTEST_SKIP() << "ip netns add was refused";
    }
    const auto pair = [](const test_netns::Namespace& one, const std::string& end_one, const test_netns::Namespace& two,
                         const std::string& end_two, const std::string& addr_one, const std::string& addr_two) {
        return one.ip({"link", "add", end_one, "type", "veth", "peer", "name", end_two, "netns", two.name()}) &&
               one.ip({"link", "set", "lo", "up"}) && two.ip({"link", "set", "lo", "up"}) &&
               one.ip({"addr", "add", addr_one, "dev", end_one}) && two.ip({"addr", "add", addr_two, "dev", end_two}) &&
               one.ip({"link", "set", end_one, "up"}) && two.ip({"link", "set", end_two, "up"});
    };
    if (!pair(a, "v1a", b, "v1b", "10.90.1.1/24", "10.90.1.2/24") ||
        !pair(a, "v2a", c, "v2c", "10.90.2.1/24", "10.90.2.2/24")) {
        GTEST_SKIP() << "veth links are not available";
    }
    fw_test::TempDir marks;
    const auto b_heard = marks.path() / "b";
    const auto c_heard = marks.path() / "c";
    const auto a_done = marks.path() / "a";
    // A neighbour: announces the hash with its port and records what it hears of it
    // (and of the second hash, the unrestricted one's) until the host is done.
    const auto neighbour = [&](std::uint16_t port, const std::filesystem::path& heard_file) {
        return [&, port, heard_file] {
            Runtime rt(1, 1);
            swarmkeep::runtime::CancellationToken stop;
            auto lsd = LocalServiceDiscovery::create(rt.executor(), {.cancel = stop, .announce_interval = 1s});
            if (!lsd)
                return 1;
            auto shared = (*lsd)->stream(hash_of(1), port);
            auto other = (*lsd)->stream(hash_of(60), std::nullopt);
            std::set<std::uint16_t> heard;
            const bool ended = block_on(rt, [&]() -> asio::awaitable<bool> {
                const auto deadline = std::chrono::steady_clock::now() + 50s;
                while (!std::filesystem::exists(a_done) && std::chrono::steady_clock::now() < deadline) {
                    if (auto peer = co_await next_within(shared, 50ms)) {
                        heard.insert(peer->port());
                    }
                    if (auto peer = co_await next_within(other, 50ms)) {
                        heard.insert(peer->port());
                    }
                    write_ports(heard_file, heard);
                }
                co_return std::filesystem::exists(a_done);
            }());
            stop.cancel();
            return ended ? 0 : 2;
        };
    };
    const pid_t in_b = start_in(b, neighbour(7002, b_heard));
    const pid_t in_c = start_in(c, neighbour(7003, c_heard));
    std::string kept_heard;
    std::string free_heard;
    const pid_t in_a = start_in(a, [&] {
        Runtime rt(1, 1);
        swarmkeep::runtime::CancellationToken stop;
        auto kept = LocalServiceDiscovery::create(
            rt.executor(),
            {.cancel = stop, .local_addr = sds::IpAddr::parse("10.90.1.1").value(), .announce_interval = 1s});
        auto free = LocalServiceDiscovery::create(rt.executor(), {.cancel = stop, .announce_interval = 1s});
        if (!kept || !free)
            return 1;
        auto kept_stream = (*kept)->stream(hash_of(1), 7001);
        auto free_stream = (*free)->stream(hash_of(1), std::nullopt);
        auto free_announce = (*free)->stream(hash_of(60), 7009);
        std::set<std::uint16_t> kept_ports;
        std::set<std::uint16_t> free_ports;
        // Until the unrestricted one has heard both neighbours and both have heard
        // it, three announces of each side have gone out on both links.
        const auto both_ways = [&] {
            const auto b_ports = read_ports(b_heard);
            const auto c_ports = read_ports(c_heard);
            return free_ports.contains(7002) && free_ports.contains(7003) && kept_ports.contains(7002) &&
                   b_ports.contains(7009) && c_ports.contains(7009) && b_ports.contains(7001);
        };
        const bool heard = block_on(rt, [&]() -> asio::awaitable<bool> {
            const auto deadline = std::chrono::steady_clock::now() + 40s;
            while (!both_ways() && std::chrono::steady_clock::now() < deadline) {
                if (auto peer = co_await next_within(kept_stream, 50ms)) {
                    kept_ports.insert(peer->port());
                }
                if (auto peer = co_await next_within(free_stream, 50ms)) {
                    free_ports.insert(peer->port());
                }
                // Polled, so that it announces; no other host announces its hash.
                (void)co_await next_within(free_announce, 1ms);
            }
            // Three more rounds of announces, for anything sent where it must not go.
            const auto settle = std::chrono::steady_clock::now() + 3500ms;
            while (std::chrono::steady_clock::now() < settle) {
                if (auto peer = co_await next_within(kept_stream, 50ms)) {
                    kept_ports.insert(peer->port());
                }
            }
            co_return both_ways();
        }());
        std::ofstream(a_done) << "done";
        EXPECT_TRUE(heard) << "the neighbours and the host never heard each other: kept "
                           << testing::PrintToString(kept_ports) << ", free " << testing::PrintToString(free_ports)
                           << ", b " << testing::PrintToString(read_ports(b_heard)) << ", c "
                           << testing::PrintToString(read_ports(c_heard));
        EXPECT_FALSE(kept_ports.contains(7003)) << "the kept discovery heard the other network";
        stop.cancel();
        return verdict();
    });
    EXPECT_EQ(finish(in_a, 60s), "");
    EXPECT_EQ(finish(in_b, 60s), "");
    EXPECT_EQ(finish(in_c, 60s), "");
    const auto c_ports = read_ports(c_heard);
    EXPECT_TRUE(c_ports.contains(7009)) << "the other network never heard the host";
    EXPECT_FALSE(c_ports.contains(7001)) << "the kept discovery announced to the other network";
    EXPECT_TRUE(read_ports(b_heard).contains(7001));
}

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

const std::string k_hex = "0102030405060708090a0b0c0d0e0f1011121314";  // hash_of(1)

std::string announce(std::uint16_t port, const std::string& cookie = "them") {
    return "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: " + std::to_string(port) +
           "\r\nInfohash: " + k_hex + "\r\ncookie: " + cookie + "\r\n\r\n\r\n";
}

// A hostile neighbour: malformed datagrams, an announce wearing our cookie, and a
// flood from one address. Only well-formed announces of other hosts come through,
// and the flood only up to that sender's allowance.
TEST_F(LsdNetnsTest, MalformedAnnouncesAndFloodsAreIgnored) {
    if (!link(a, b, {"10.89.0.1/24"}, {"10.89.0.2/24"})) {
        GTEST_SKIP() << "veth links are not available";
    }
    ASSERT_TRUE(a.ip({"addr", "add", "10.89.0.3/24", "dev", "va"}));
    const std::string outcome = a.run([] {
        Runtime rt(1, 1);
        swarmkeep::runtime::CancellationToken stop;
        auto lsd = LocalServiceDiscovery::create(rt.executor(), {.cancel = stop});
        EXPECT_TRUE(lsd.has_value()) << lsd.error().chain();
        if (!lsd)
            return 1;
        auto stream = (*lsd)->stream(hash_of(1), 5555);
        auto flooder = sds::UdpSocket::bind(rt.executor(), sa("10.89.0.1:0"), {});
        auto neighbour = sds::UdpSocket::bind(rt.executor(), sa("10.89.0.3:0"), {});
        EXPECT_TRUE(flooder && neighbour);
        if (!flooder || !neighbour)
            return 1;
        const auto to = sa("10.89.0.1:6771");
        std::set<std::uint16_t> ports;
        const std::string result = block_on(rt, [&]() -> asio::awaitable<std::string> {
            // Nothing is read before the stream is first polled.
            auto first = co_await next_within(stream, 50ms);
            if (first)
                co_return "unexpected peer " + first->to_string();
            const std::vector<std::string> junk{
                "",
                "GET / HTTP/1.1\r\n\r\n",
                announce(0),
                "BT-SEARCH * HTTP/1.1\r\nPort: 1234\r\nInfohash: nothex\r\n\r\n",
                announce(1111, (*lsd)->cookie()),
                announce(2222) + std::string(2000, 'x'),
            };
            for (const auto& d : junk) {
                co_await neighbour->send_to(bytes(d), to);
            }
            for (std::uint16_t p = 3000; p < 3200; ++p) {
                co_await flooder->send_to(bytes(announce(p)), to);
            }
            co_await neighbour->send_to(bytes(announce(9999)), to);
            for (int i = 0; i < 400; ++i) {
                auto peer = co_await next_within(stream, 20s);
                if (!peer)
                    co_return "the last announce never came";
                ports.insert(peer->port());
                if (peer->port() == 9999) {
                    if (peer->ip() != sds::IpAddr::parse("10.89.0.3").value())
                        co_return "from " + peer->to_string();
                    co_return "";
                }
            }
            co_return "too many peers";
        }());
        EXPECT_EQ(result, "");
        for (std::uint16_t p : {1111, 2222, 1234, 5555}) {
            EXPECT_FALSE(ports.contains(p)) << p;
        }
        const auto flood = std::count_if(ports.begin(), ports.end(), [](auto p) { return p >= 3000 && p < 3200; });
        EXPECT_GE(flood, 1);
        EXPECT_LT(flood, 100);
        stop.cancel();
        return verdict();
    });
    EXPECT_EQ(outcome, "");
}

}  // namespace

namespace {

// A host without a usable interface (a fresh namespace, loopback down): start-up is
// told why, under the text the session logs.
TEST_F(LsdNetnsTest, NoInterfaceFailsCreationWithTheBindContext) {
    const std::string outcome = a.run([] {
        Runtime rt(1, 1);
        auto lsd = LocalServiceDiscovery::create(rt.executor(), {});
        EXPECT_FALSE(lsd.has_value());
        if (!lsd) {
            EXPECT_EQ(lsd.error().chain().rfind("error binding LSD socket: ", 0), 0u) << lsd.error().chain();
        }
        return verdict();
    });
    EXPECT_EQ(outcome, "");
}

}  // namespace
