// Fair peer slots against a real aria2c leecher: connections from one address
// that only handshake and send keep-alives take no more than their share, and
// with every slot taken the peer useless for longest makes room, so the leecher
// still gets the data. The crowd of one address comes from a network namespace
// behind a veth pair (a loopback address would be exempt from the share).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "one_peer_tracker.hpp"
#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "torrent_state/live/admission.hpp"
#include "torrent_state/live/peer_states.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using live_test::MiniSession;
namespace live = swarmkeep::torrent_state::live;

// The tests here put idle connections and a real aria2c leecher against one seeding session, and
// check the admission rules on their own as well. Two end-to-end tests share a fixture that writes
// the seed data and judges the leecher's copy: each first fills slots with peers that never ask
// for anything, waits until the seeder has settled, and only then starts the leecher. The idle
// peers live on their own thread and report through atomics, which the tests poll. The remaining
// tests need no client: one races admissions from many threads, two run tables of cases through
// the functions that choose a useless peer and exempt loopback.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool run(const std::vector<std::string>& argv) {
    std::string out;
    return conn_test::run_program(argv, out, 20s) == 0;
}

live_test::GeneratedTorrent sample() {
    // The two files make 2,200,000 bytes, so with pieces of 65536 there are 34, the last of 37312
    // bytes. Piece 22 starts at 1441792 and crosses from a.bin into b.bin at 1500000.
    return live_test::generate_torrent("slots", {{"a.bin", 1500000}, {"b.bin", 700000}}, 65536, 91);
}

// Peers that connect, handshake for the torrent and then only send keep-alives,
// from a thread that may first enter a network namespace.
class IdlePeers {
public:
    // The thread gets its own copies of the names, the port and the hash, because it goes on using
    // them after the constructor has returned and the arguments may be gone.
    IdlePeers(std::string netns, std::string ip, std::uint16_t port, const std::array<std::byte, 20>& info_hash,
              int count)
        : m_thread([this, netns = std::move(netns), ip = std::move(ip), port, info_hash, count] {
              run(netns, ip, port, info_hash, count);
          }) {}
    ~IdlePeers() {
        // The flag must be set before the join, or the serving loop would never end. That loop
        // looks at it after each poll, which waits 200 ms at most.
        m_stop = true;
        m_thread.join();
    }
    IdlePeers(const IdlePeers&) = delete;
    IdlePeers& operator=(const IdlePeers&) = delete;

    // How many have sent their handshake; -1 when the namespace could not be entered.
    [[nodiscard]] int handshaken() const { return m_handshaken.load(); }
    // How many the seeder has closed.
    [[nodiscard]] int closed() const { return m_closed.load(); }

private:
    void run(const std::string& netns, const std::string& ip, std::uint16_t port,
             const std::array<std::byte, 20>& info_hash, int count) {
        // An empty name means staying in the namespace of the test.
        if (!netns.empty()) {
            const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            // setns moves only the calling thread, so the test and the session keep their own
            // network while each socket made below belongs to the crowd's side. The descriptor is
            // needed for the call alone and can be closed whatever the result.
            const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
            if (ns >= 0) {
                ::close(ns);
            }
            if (!entered) {
                m_handshaken = -1;
                return;
            }
        }
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, the B of BitTorrent would be read as part of \x13. The byte is 19, the length
        // of the protocol name.
        std::string handshake =
            "\x13"
            "BitTorrent protocol";
        // Eight zero reserved bytes offer no protocol extensions. With the 20 bytes of the hash
        // the shared part is 1 + 19 + 8 + 20 = 48 bytes long.
        handshake.append(8, '\0');
        for (const auto b : info_hash) {
            handshake += static_cast<char>(b);
        }
        std::vector<int> fds;
        for (int i = 0; i < count && !m_stop; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                // A failed connection is skipped and not retried, so the handshake count then
                // stays below the number asked for and a test waiting for the full number times
                // out.
                continue;
            }
            std::string mine = handshake;
            // Eight characters of prefix and a twelve-digit number give the 20 bytes of a peer id
            // and complete the 68-byte handshake. Adding i keeps the ids distinct, so the
            // connections cannot be taken for one peer connecting twice.
            mine += "-ID0001-" + std::to_string(100000000000 + i);
            (void)::send(fd, mine.data(), mine.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
            ++m_handshaken;
        }
        // Closes are looked for only from here on, after all connections have been tried, so the
        // closed count stays 0 while the crowd is still connecting.
        std::vector<bool> open(fds.size(), true);
        auto last_keepalive = std::chrono::steady_clock::now();
        while (!m_stop) {
            // Rebuilt on each pass from all sockets, dead ones included, so that index i means the
            // same peer in fds, open and p.
            std::vector<pollfd> p;
            for (const int fd : fds) {
                p.push_back(pollfd{fd, POLLIN, 0});
            }
            (void)::poll(p.data(), p.size(), 200);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                // Checking open[i] first counts each peer once, though a closed socket keeps
                // reporting events on later passes.
                if (open[i] && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    char buffer[4096];
                    // What the seeder sends is read and dropped; only the result matters. 0 is an
                    // orderly close and -1 a reset. Data beyond 4096 bytes stays in the socket and
                    // makes the next poll return again.
                    if (::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                        open[i] = false;
                        ++m_closed;
                    }
                }
            }
            // Checked after each poll, so a keep-alive goes out a little over 5 s after the last
            // one.
            if (std::chrono::steady_clock::now() - last_keepalive > 5s) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if (open[i]) {
                        // Four zero bytes are a message of length 0, which the peer protocol
                        // defines as a keep-alive. MSG_NOSIGNAL matters for the send: the seeder
                        // may just have closed the socket, and SIGPIPE would end the whole test
                        // process.
                        static constexpr char keepalive[4] = {};
                        (void)::send(fds[i], keepalive, sizeof keepalive, MSG_NOSIGNAL);
                    }
                }
                last_keepalive = std::chrono::steady_clock::now();
            }
        }
        for (const int fd : fds) {
            ::close(fd);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshaken{0};
    std::atomic<int> m_closed{0};
    // Declared last on purpose: members are initialised in order of declaration, and the thread
    // uses the three atomics as soon as it starts.
    std::thread m_thread;
};

// Each test gets a fresh torrent and two empty folders: the session seeds from one, aria2c
// downloads into the other.
class SeedToAria2 : public testing::Test {
protected:
    // Skipping in SetUp also keeps the test body from running, so the tests can rely on the data
    // and the torrent file being there.
    void SetUp() override {
        if (!conn_test::have_program("aria2c")) {
            GTEST_SKIP() << "aria2c is not installed";
        }
        torrent.write_data(seed_dir.path());
        file = torrent.write_torrent(seed_dir.path() / "slots.torrent");
    }

    // The aria2c leecher, told of the seeder by a tracker, has everything within the bound.
    ::testing::AssertionResult leecher_completes(std::uint16_t port) {
        // Declared before the child so that it is destroyed after it: the tracker answers for as
        // long as aria2c may ask.
        tracker_test::OnePeerTracker tracker(port);
        conn_test::Child aria2;
        const auto log = leech_dir.path() / "aria2c.log";
        // DHT, local discovery and peer exchange are off, which leaves the tracker as the way to
        // the seeder. A seed time of 0 makes aria2c exit when the download is complete, and that
        // exit is the signal waited for below. It also stops by itself if the test process goes
        // away.
        if (!aria2.start(
                {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                 "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1",
                 "--listen-port=" + std::to_string(conn_test::free_tcp_port()), "--bt-tracker=" + tracker.url(),
                 "--seed-time=0", "--summary-interval=0", "--console-log-level=warn",
                 "--stop-with-process=" + std::to_string(::getpid()), "-d", leech_dir.path().string(), file.string()},
                log)) {
            return ::testing::AssertionFailure() << "aria2c did not start";
        }
        // An exit says only that aria2c is gone, perhaps with an error; the comparison of the
        // files decides whether it got everything.
        if (!conn_test::wait_until([&] { return !aria2.running(); }, 90s)) {
            return ::testing::AssertionFailure() << "aria2c did not finish: " << read_text(log);
        }
        if (const auto diff = torrent.compare(leech_dir.path()); !diff.empty()) {
            return ::testing::AssertionFailure() << diff << "\n" << read_text(log);
        }
        return ::testing::AssertionSuccess();
    }

    const live_test::GeneratedTorrent torrent = sample();
    conn_test::TempDir seed_dir;
    conn_test::TempDir leech_dir;
    fs::path file;
};

// A namespace with one end of a veth pair; the other end stays in ours.
class Crowd {
public:
    // Names and addresses are derived from the process id, so that test processes running side by
    // side do not collide. The device names have at most 11 characters, within the 15 Linux
    // allows.
    Crowd() {
        const auto pid = static_cast<unsigned>(::getpid());
        m_ns = "fwadm-" + std::to_string(pid);
        m_host_dev = "fwah" + std::to_string(pid % 10000000);
        m_ns_dev = "fwan" + std::to_string(pid % 10000000);
        const std::string net = "10.235." + std::to_string(pid % 250) + "." + std::to_string(4 * ((pid / 250) % 60));
        const auto base = net.substr(0, net.rfind('.') + 1);
        const auto last = std::stoi(net.substr(net.rfind('.') + 1));
        host_ip = base + std::to_string(last + 1);
        crowd_ip = base + std::to_string(last + 2);
        // Each step builds on the ones before, and the chain stops at the first that fails. The
        // peer end is created directly inside the namespace, so it has to be configured there
        // through ip netns exec.
        m_ok = run({"ip", "netns", "add", m_ns}) &&
               run({"ip", "link", "add", m_host_dev, "type", "veth", "peer", "name", m_ns_dev, "netns", m_ns}) &&
               run({"ip", "addr", "add", host_ip + "/30", "dev", m_host_dev}) &&
               run({"ip", "link", "set", m_host_dev, "up"}) &&
               run({"ip", "netns", "exec", m_ns, "ip", "addr", "add", crowd_ip + "/30", "dev", m_ns_dev}) &&
               run({"ip", "netns", "exec", m_ns, "ip", "link", "set", m_ns_dev, "up"}) &&
               run({"ip", "netns", "exec", m_ns, "ip", "link", "set", "lo", "up"});
    }
    // Runs after a partly failed setup too, so the results are ignored: a device or namespace that
    // was never made simply fails to delete. Deleting one end of a veth pair removes the other.
    ~Crowd() {
        run({"ip", "link", "del", m_host_dev});
        run({"ip", "netns", "del", m_ns});
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] const std::string& netns() const { return m_ns; }

    std::string host_ip;
    std::string crowd_ip;

private:
    std::string m_ns;
    std::string m_host_dev;
    std::string m_ns_dev;
    bool m_ok = false;
};

// Counts connections in the live state only, whatever their port. The address is compared as text,
// so ip must be spelled the way to_string prints it.
std::size_t live_peers_at(const live::LiveState& state, const std::string& ip) {
    std::size_t n = 0;
    state.peers().for_each_const([&](const live::Peer& peer) {
        if (std::holds_alternative<live::LivePeerState>(peer.state) && peer.addr.ip().to_string() == ip) {
            ++n;
        }
    });
    return n;
}

TEST_F(SeedToAria2, OneAddressTakesNoMoreThanItsShareOfTheSlots) {
    if (::geteuid() != 0 || !conn_test::have_program("ip")) {
        GTEST_SKIP() << "network namespaces need root and ip (iproute2)";
    }
    // Declared before the idle peers, so their thread has been joined before the namespace and its
    // devices are removed.
    const Crowd crowd;
    ASSERT_TRUE(crowd.ok());
    auto session = MiniSession::create();
    // Listens on all addresses because the crowd arrives at the host end of the veth pair, which a
    // loopback listener would not accept.
    const auto port = session->listen(live_test::any_address(0));
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, seed_dir.path());
    auto state = session->wait_live(*managed);
    ASSERT_TRUE(state);

    // 130 connections from one address, more than the torrent's 128 slots.
    const IdlePeers idle(crowd.netns(), crowd.host_ip, port, torrent.info_hash, 130);
    ASSERT_TRUE(conn_test::wait_until([&] { return idle.handshaken() == 130; }, 30s)) << idle.handshaken();
    // The crowd has settled once all but its share have been closed. Counting live peers earlier
    // could catch connections still being admitted or turned away.
    ASSERT_TRUE(conn_test::wait_until(
        [&] { return idle.closed() >= 130 - static_cast<int>(live::k_max_peers_per_address); }, 30s))
        << idle.closed();
    EXPECT_EQ(live_peers_at(*state, crowd.crowd_ip), live::k_max_peers_per_address);

    // The leecher comes over loopback, so the crowd's share does not bind it and it is not counted
    // under the crowd's address.
    EXPECT_TRUE(leecher_completes(port));
    // The crowd's share was never taken away from it.
    EXPECT_EQ(live_peers_at(*state, crowd.crowd_ip), live::k_max_peers_per_address);
}

TEST_F(SeedToAria2, WithEverySlotTakenTheUselessPeerMakesRoom) {
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    swarmkeep::TorrentOptions options;
    // Small limits make the case quick to reach: four idle peers fill the torrent, and one second
    // without use is enough to lose a slot.
    options.peer_limit = 4;
    options.useless_peer_after = 1s;
    auto managed = session->add(torrent, seed_dir.path(), options);
    auto state = session->wait_live(*managed);
    ASSERT_TRUE(state);

    // Loopback is exempt from the per-address share: these four take every slot.
    const IdlePeers idle("", "127.0.0.1", port, torrent.info_hash, 4);
    // All four must be live before the leecher starts; otherwise it could take a free slot and
    // nothing would have to make room.
    ASSERT_TRUE(conn_test::wait_until([&] { return live_peers_at(*state, "127.0.0.1") == 4; }, 30s));
    // Twice the one-second limit, so each of the four already counts as useless when the leecher
    // connects.
    std::this_thread::sleep_for(2s);

    EXPECT_TRUE(leecher_completes(port));
    // At least one, since the leecher needs one slot; more may go if further connections come in.
    EXPECT_GE(idle.closed(), 1);
    // Exactly the torrent's 2,200,000 bytes: no data was uploaded twice, and none went to the idle
    // peers.
    EXPECT_EQ(state->uploaded_bytes.load(), torrent.metadata->lengths().total_length());
}

// Incoming admissions run on several threads at once; the table counts an
// address's entries and adds the new one under one lock, so that all of them
// together still stop at the address's share.
TEST(IncomingEntries, AdmissionsFromOneAddressAtOnceStopAtItsShare) {
    boost::asio::io_context io;
    live::PeerStates peers(std::make_shared<live::PeerCounters>());
    const auto ip = swarmkeep_dualstack_sockets::IpAddr::parse("10.235.0.2");
    ASSERT_TRUE(ip);
    constexpr int k_threads = 16;
    constexpr int k_each = 8;
    std::atomic<int> admitted{0};
    // Holds each thread until all 16 have started, so that the admissions really overlap.
    std::latch start(k_threads);
    {
        // The inner scope ends with the jthreads joining, so the totals are read only after the
        // last admission.
        std::vector<std::jthread> threads;
        for (int t = 0; t < k_threads; ++t) {
            // t is captured by value because the loop changes it while earlier threads are still
            // running.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < k_each; ++i) {
                    auto [tx, rx] = swarmkeep::peer_connection::make_writer_queue(io.get_executor());
                    std::shared_ptr<live::PeerCountersAtomic> counters;
                    // Ports run from 1000 to 1127 without a repeat, so the 128 attempts share an
                    // address but no two are the same peer. A refusal then comes from the share
                    // and not from a duplicate entry.
                    const swarmkeep_dualstack_sockets::SocketAddr addr(
                        *ip, static_cast<std::uint16_t>(1000 + t * k_each + i));
                    if (peers.incoming_to_live(addr, {}, std::move(tx), swarmkeep::ConnectionKind::Tcp,
                                               live::k_max_peers_per_address,
                                               counters) == live::PeerStates::IncomingEntry::Live) {
                        ++admitted;
                    }
                }
            });
        }
    }
    // The callers' tally and the table's own counter must agree: an entry added without being
    // reported as live, or reported without being counted, would show here.
    EXPECT_EQ(admitted.load(), static_cast<int>(live::k_max_peers_per_address));
    EXPECT_EQ(peers.counters().live.load(), live::k_max_peers_per_address);
}

// An empty picked means that no peer may be closed.
struct UselessCase {
    std::string name;
    std::vector<std::pair<int, bool>> peers;  // seconds since active, interesting
    std::optional<std::size_t> picked;        // index into peers
};

class PickUselessPeer : public testing::TestWithParam<UselessCase> {};

TEST_P(PickUselessPeer, OldestIdleAndUninterestingGoesFirst) {
    // One reading serves both the ages and the call, so they are exact. With two readings the case
    // of exactly 120 s could no longer be told from a slightly longer one.
    const auto now = std::chrono::steady_clock::now();
    std::vector<live::PeerActivity> peers;
    for (std::size_t i = 0; i < GetParam().peers.size(); ++i) {
        const auto& [idle_for, interesting] = GetParam().peers[i];
        // The port carries the row index, 1000 for the first peer, so the address returned
        // identifies which row was picked.
        peers.push_back({live_test::loopback(static_cast<std::uint16_t>(1000 + i)),
                         now - std::chrono::seconds(idle_for), interesting});
    }
    const auto picked = live::pick_useless_peer(peers, now, std::chrono::seconds(120));
    if (!GetParam().picked) {
        EXPECT_FALSE(picked);
    } else {
        ASSERT_TRUE(picked);
        EXPECT_EQ(*picked, peers[*GetParam().picked].addr);
    }
}

// The limit is inclusive: 119 s keeps a peer and 120 s gives it up. Interest outweighs age, so
// with 900 s interesting and 300 s not, the second is picked. The names become part of the test
// names and must be unique, with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickUselessPeer,
    testing::Values(UselessCase{"none_idle_long_enough", {{10, false}, {119, false}}, std::nullopt},
                    UselessCase{"idle_for_exactly_the_limit", {{120, false}}, 0},
                    UselessCase{"oldest_of_the_idle", {{300, false}, {900, false}, {200, false}}, 1},
                    UselessCase{"interesting_ones_stay", {{900, true}, {300, false}}, 1},
                    UselessCase{"all_interesting", {{900, true}, {300, true}}, std::nullopt},
                    UselessCase{"no_peers", {}, std::nullopt}),
    [](const auto& tc) { return tc.param.name; });

struct AddressCase {
    std::string name;
    std::string ip;
    bool limited;
};

class LimitedPerAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(LimitedPerAddress, LoopbackIsExempt) {
    const auto ip = swarmkeep_dualstack_sockets::IpAddr::parse(GetParam().ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(live::limited_per_address(*ip), GetParam().limited);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitedPerAddress,
    testing::Values(AddressCase{"v4_loopback", "127.0.0.1", false},
                    AddressCase{"v4_loopback_range", "127.1.2.3", false}, AddressCase{"v6_loopback", "::1", false},
                    AddressCase{"mapped_loopback", "::ffff:127.0.0.1", false},
                    AddressCase{"private_v4", "10.235.1.2", true}, AddressCase{"public_v4", "192.0.2.7", true},
                    AddressCase{"v6", "2001:db8::7", true}, AddressCase{"mapped_public", "::ffff:192.0.2.7", true}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace
