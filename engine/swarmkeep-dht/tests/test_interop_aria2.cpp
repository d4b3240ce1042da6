// aria2c finds, through its own DHT, a peer that announced itself through ours:
// our nodes announce a plain TCP listener of this test for a torrent made by
// mktorrent, aria2c enters the DHT at our node and connects to that listener with
// a handshake for the torrent. (Downloading from such a peer is the engine
// session's part.)
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "free_port.hpp"
#include "support/child_process.hpp"
#include "support/dht_test.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace swarmkeep_dht {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 with a port from the kernel.
class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
            throw std::runtime_error("test listener");
        }
        m_port = ntohs(sin.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }

    // The first bytes a connecting peer sends within the bound (empty: nobody came).
    [[nodiscard]] std::string accept_and_read(std::size_t want, std::chrono::milliseconds bound) const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) {
            return {};
        }
        const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            return {};
        }
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd q{conn, POLLIN, 0};
            if (::poll(&q, 1, 1000) <= 0) {
                continue;
            }
            char buf[256];
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(conn);
        return got;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST(Aria2, FindsThePeerWeAnnounced) {
    dht_test::TempDir dir;
    // A small torrent of random bytes, made by mktorrent (no tracker, not private).
    {
        std::ofstream data(dir.path() / "payload.bin", std::ios::binary);
        std::mt19937 random(std::random_device{}());
        for (int i = 0; i < 64 * 1024; ++i) {
            data.put(static_cast<char>(random()));
        }
    }
    const auto torrent = dir.path() / "payload.torrent";
    {
        dht_test::ChildProcess mk({"mktorrent", "-o", torrent.string(), (dir.path() / "payload.bin").string()});
        ASSERT_TRUE(mk.started());
        ASSERT_TRUE(dht_test::wait_until([&] { return mk.exited(); }, 30s));
    }
    std::ifstream in(torrent, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto meta = swarmkeep_bencode::parse_torrent(swarmkeep_bencode::as_bytes(bytes));
    ASSERT_TRUE(meta) << meta.error().chain();
    const NodeId info_hash = meta->info_hash;

    // Two of our nodes, so that the announce is stored at a node other than the announcer.
    swarmkeep::runtime::Runtime rt(2);
    auto entry = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {}));
    ASSERT_TRUE(entry);
    auto store =
        Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {(*entry)->listen_addr().to_string()}));
    ASSERT_TRUE(store);
    ASSERT_TRUE(dht_test::wait_until([&] { return (*entry)->stats().routing_table_size >= 1; }, 30s));

    Listener listener;
    PeerStream announcing = (*entry)->get_peers(info_hash, listener.port());
    ASSERT_TRUE(dht_test::wait_until([&] { return (*store)->stats().stored_peers >= 1; }, 30s));

    const std::uint16_t aria_dht = fw_test::free_port();
    dht_test::ChildProcess aria(
        {"aria2c", "--enable-dht=true", "--enable-dht6=false", "--dht-listen-port=" + std::to_string(aria_dht),
         "--dht-entry-point=" + (*entry)->listen_addr().to_string(), "--bt-external-ip=127.0.0.1",
         "--dht-file-path=" + (dir.path() / "aria2-dht.dat").string(), "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--listen-port=" + std::to_string(fw_test::free_port()),
         "--dir=" + (dir.path() / "download").string(), "--seed-time=0", "--check-integrity=false",
         "--console-log-level=warn", "--summary-interval=0", torrent.string()},
        (dir.path() / "aria2.log").string());
    ASSERT_TRUE(aria.started());

    // aria2c connects to the announced listener. It opens with an encrypted
    // handshake first; closed on that, it comes back with the plain BitTorrent
    // handshake for this torrent: 19, "BitTorrent protocol", 8 reserved bytes, the info hash.
    const std::string plain = std::string("\x13") + "BitTorrent protocol";
    std::string hello;
    int connections = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
        hello = listener.accept_and_read(48, 30s);
        if (hello.empty()) {
            continue;
        }
        ++connections;
        if (hello.size() >= 48 && hello.substr(0, 20) == plain) {
            break;
        }
    }
    ASSERT_GT(connections, 0) << "aria2c did not connect to the announced peer";
    ASSERT_GE(hello.size(), 48u);
    EXPECT_EQ(hello.substr(0, 20), plain);
    EXPECT_EQ(hello.substr(28, 20), std::string(swarmkeep_bencode::as_text(info_hash.bytes())));
}

}  // namespace
}  // namespace swarmkeep_dht
