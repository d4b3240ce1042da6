// Two engine sessions in two network namespaces joined by a veth pair, uTP only,
// with 1% of UDP packets dropped on the way into each namespace (nftables) and
// 20 ms added each way by a delaying relay in front of the seeder (this kernel
// has no netem): the leecher still completes the torrent byte for byte.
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
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/conn_support.hpp"
#include "support/utp_sessions.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using namespace utp_sessions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t relay_port = 7000;
constexpr auto one_way_delay = 20ms;

// Success is a zero result within the 20 s given; the program's output is collected only to be
// dropped.
bool run(const std::vector<std::string>& argv) {
    std::string out;
    return conn_test::run_program(argv, out, 20s) == 0;
}

// Owns one named namespace: the constructor adds it and the destructor deletes it, but only if the
// add worked, so a name that was already taken is left alone. Copying is disabled because two
// owners would each delete the same name.
class Netns {
public:
    explicit Netns(std::string name) : m_name(std::move(name)) { m_ok = run({"ip", "netns", "add", m_name}); }
    ~Netns() {
        if (m_ok) {
            run({"ip", "netns", "del", m_name});
        }
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] const std::string& name() const { return m_name; }
    // Runs the program in a child process placed in the namespace, so the caller stays where it
    // is: {"nft", "list"} becomes "ip netns exec NAME nft list".
    bool exec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_name});
        return run(argv);
    }
    // Moves the calling thread for good, and threads created later inherit the namespace. It
    // therefore has to run before a Runtime or the relay thread exists, which is why the forked
    // children call it first. The descriptor is needed only for the setns call itself.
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

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Holds every datagram for one_way_delay in both directions between the one
// peer in front (front_ip:relay_port) and the session behind it on loopback.
void run_relay(const std::string& front_ip, std::uint16_t server_port, const std::atomic<bool>& stop) {
    // Both sockets are non-blocking so that the receive loop below can drain them until nothing is
    // left, instead of hanging on one side while the other has traffic.
    const int front = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int back = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto fa = v4(front_ip, relay_port);
    // Port 0 lets the kernel choose. The session sees relayed datagrams coming from this loopback
    // port and answers to it, which is how replies reach the back socket.
    auto ba = v4("127.0.0.1", 0);
    ::bind(front, reinterpret_cast<sockaddr*>(&fa), sizeof fa);
    ::bind(back, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
    const auto server = v4("127.0.0.1", server_port);
    // Learned from the latest datagram on the front socket; replies from the session are addressed
    // to it.
    sockaddr_in client{};
    struct Held {
        int fd;
        sockaddr_in to;
        std::vector<char> bytes;
    };
    // Keyed by release time. A multimap is needed because datagrams drained in one round share the
    // same time, and equal keys keep their insertion order, so the relay does not reorder them.
    std::multimap<std::chrono::steady_clock::time_point, Held> held;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    std::vector<char> buf(65536);
    while (!stop.load()) {
        // The 1 ms timeout bounds both how late a held datagram leaves and how long a stop request
        // goes unnoticed. A datagram read at 100 ms is sent in the first round whose clock reads
        // 120 ms or later.
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        ::poll(fds, 2, 1);
        const auto now = std::chrono::steady_clock::now();
        for (int side = 0; side < 2; ++side) {
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fds[side].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Normally this means the socket is drained. An empty datagram gives 0, not a
                // negative value, and is relayed like the others.
                if (n < 0) {
                    break;
                }
                if (side == 0) {
                    client = from;
                    // The bytes are copied out, since the next receive overwrites buf.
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

// Inside the seeder's namespace: a session seeding the torrent behind the relay,
// until a byte arrives on stop_fd (at most 200 s).
int seeder_main(const live_test::GeneratedTorrent& torrent, const fs::path& dir, const std::string& front_ip,
                int ready_fd, int stop_fd) {
    swarmkeep::runtime::Runtime rt(2);
    auto session =
        swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir / "seed-downloads", utp_only_options()));
    // The relay forwards to the session's listening port, so there is nothing to start without
    // one. The numbers returned here become the child's exit code.
    if (!session || !(*session)->listen_addr()) {
        return 2;
    }
    ss::AddParams params;
    params.output_folder = (dir / "seed").string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;
    auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(torrent), params));
    // The files are already in the seed folder, so the session gets to finished without a peer.
    // Waiting for it here means the ready byte is not sent before there is data to serve.
    if (!added || !wait_for([&] { return finished(std::get<ss::AddedTorrent>(*added).handle.managed()); }, 30s)) {
        return 3;
    }
    std::atomic<bool> stop{false};
    // Started after the namespace was entered, so its sockets belong there. The flag goes by
    // reference and has to outlive the thread, hence the join before returning.
    std::thread relay(run_relay, front_ip, (*session)->listen_addr()->port(), std::cref(stop));
    // Gives the relay thread time to bind its sockets before the leecher is told to start.
    std::this_thread::sleep_for(100ms);
    (void)!::write(ready_fd, "r", 1);
    pollfd p{stop_fd, POLLIN, 0};
    (void)::poll(&p, 1, 200000);
    stop = true;
    relay.join();
    return 0;
}

// Inside the leecher's namespace: downloads through the relay; 0 when every byte
// arrived over uTP alone.
int leecher_main(const live_test::GeneratedTorrent& torrent, const fs::path& dir, const std::string& own_ip,
                 const std::string& relay_ip) {
    swarmkeep::runtime::Runtime rt(2);
    auto session = swarmkeep::runtime::block_on(
        rt, ss::SessionImpl::create(rt, dir / "leech-downloads", utp_only_options(own_ip)));
    if (!session) {
        return 2;
    }
    ss::AddParams params;
    params.output_folder = (dir / "leech").string();
    params.append_default_sub_folder = true;
    // The only peer given is the relay's address, not the session's own port, so that the traffic
    // takes the delayed path.
    params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{
        swarmkeep_dualstack_sockets::SocketAddr::parse(relay_ip + ":" + std::to_string(relay_port)).value()};
    auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(torrent), params));
    if (!added) {
        return 3;
    }
    // Shorter than the 110 s the parent waits, so a stalled download ends with its own code 4
    // rather than being killed.
    if (!wait_for([&] { return finished(std::get<ss::AddedTorrent>(*added).handle.managed()); }, 100s)) {
        return 4;
    }
    if (!torrent.compare(dir / "leech").empty()) {
        return 5;
    }
    return outgoing_v4(**session).tcp == 0 ? 0 : 6;
}

// Waits for the child at most limit, then kills it; its exit code, or -2 when killed.
int wait_child(pid_t pid, std::chrono::seconds limit) {
    // Also covers a leecher that was never forked. Passing -1 on would make waitpid reap any
    // child, the seeder included, and kill would signal every process it may.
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
}

TEST(NetnsUtpTransfer, ATorrentCompletesOverLossAndDelay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    if (!conn_test::have_program("ip") || !conn_test::have_program("nft")) {
        GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
    }
    const std::string tag = std::to_string(::getpid());
    Netns a("fwutps-a-" + tag);
    Netns b("fwutps-b-" + tag);
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string va = "fsa" + std::to_string(::getpid() % 100000);
    const std::string vb = "fsb" + std::to_string(::getpid() % 100000);
    const std::string net = "10.234." + std::to_string(::getpid() % 250) + ".";
    const std::string ip_a = net + "1";
    const std::string ip_b = net + "2";
    ASSERT_TRUE(
        run({"ip", "link", "add", va, "netns", a.name(), "type", "veth", "peer", "name", vb, "netns", b.name()}));
    ASSERT_TRUE(a.exec({"ip", "addr", "add", ip_a + "/24", "dev", va}));
    ASSERT_TRUE(b.exec({"ip", "addr", "add", ip_b + "/24", "dev", vb}));
    for (const Netns* ns : {&a, &b}) {
        const std::string& dev = ns == &a ? va : vb;
        // Loopback starts down in a new namespace, and the relay reaches the session through
        // 127.0.0.1.
        ASSERT_TRUE(ns->exec({"ip", "link", "set", "lo", "up"}));
        ASSERT_TRUE(ns->exec({"ip", "link", "set", dev, "up"}));
        ASSERT_TRUE(ns->exec({"nft", "add", "table", "inet", "fwutps"}));
        ASSERT_TRUE(ns->exec({"nft", "add", "chain", "inet", "fwutps", "input",
                              "{ type filter hook input priority 0; policy accept; }"}));
        // The random number runs from 0 to 99 and only 0 matches, hence 1%. Matching on the veth
        // device spares the loopback leg between relay and session. The counter stands after the
        // match, so it counts dropped packets only.
        ASSERT_TRUE(ns->exec({"nft", "add", "rule", "inet", "fwutps", "input", "iifname", dev, "meta", "l4proto", "udp",
                              "numgen", "random", "mod", "100", "<", "1", "counter", "drop"}));
    }

    conn_test::TempDir dir;
    // Pieces of 32 KiB over about 2 MiB in three files, the last piece shorter.
    const auto torrent = live_test::generate_torrent(
        "netns-set", {{"a.bin", 700000}, {"sub/b.bin", 1234567}, {"c.txt", 4321}}, 32768, 43);
    torrent.write_data(dir.path() / "seed");

    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::fflush(stdout);
    // The parent has started no Runtime at this point; each child builds its own. Children leave
    // through _exit, so the parent's namespaces and temporary folder are not cleaned up by them.
    // Code 9 means the namespace could not be entered.
    const pid_t seeder = ::fork();
    if (seeder == 0) {
        ::close(ready[0]);
        ::close(stop[1]);
        ::_exit(b.enter() ? seeder_main(torrent, dir.path(), ip_b, ready[1], stop[0]) : 9);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char c = 0;
    pollfd pfd{ready[0], POLLIN, 0};
    // The parent's copy of the write end is closed by now, so a seeder that dies early shows up as
    // end of file: poll returns, read gives 0, and the 60 s are not waited out.
    const bool seeder_ready = ::poll(&pfd, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    pid_t leecher = -1;
    if (seeder_ready) {
        leecher = ::fork();
        if (leecher == 0) {
            ::_exit(a.enter() ? leecher_main(torrent, dir.path(), ip_a, ip_b) : 9);
        }
    }
    const int leecher_rc = wait_child(leecher, 110s);
    (void)!::write(stop[1], "s", 1);
    ::close(stop[1]);
    const int seeder_rc = wait_child(seeder, 10s);
    // The data went through the lossy path: the drop rules fired.
    std::uint64_t dropped = 0;
    for (const Netns* ns : {&a, &b}) {
        std::string listing;
        conn_test::run_program({"ip", "netns", "exec", ns->name(), "nft", "list", "table", "inet", "fwutps"}, listing,
                               20s);
        const auto at = listing.find("counter packets ");
        if (at != std::string::npos) {
            // The text searched for is 16 characters long, so parsing starts at the number and
            // stops at the first non-digit: "counter packets 37 bytes" adds 37.
            dropped += std::stoull(listing.substr(at + 16));
        }
    }
    // Asserted only here, after both children have been waited for, because a failed assertion
    // leaves the test at once.
    ASSERT_TRUE(seeder_ready) << "the seeder did not start, exit code " << seeder_rc;
    // 4: not finished in time, 5: data differs, 6: TCP was used.
    EXPECT_EQ(leecher_rc, 0);
    EXPECT_EQ(seeder_rc, 0);
    EXPECT_GT(dropped, 0u);
}

}  // namespace
