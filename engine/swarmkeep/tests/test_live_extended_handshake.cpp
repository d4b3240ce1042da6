// What a live torrent offers a peer in its extended handshake: peer exchange only
// when it runs for the torrent, and the most requests it queues for a peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "swarmkeep/peer_protocol/extended.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "torrent_state/live/peer_handler.hpp"

namespace {

namespace pp = swarmkeep_peer_protocol;
using live_test::MiniSession;

// A plain blocking peer on 127.0.0.1.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawPeer() { ::close(m_fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }
    bool send(const conn_test::Bytes& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    std::optional<conn_test::Bytes> read_exact(std::size_t n) {
        conn_test::Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
            if (r <= 0) {
                return std::nullopt;
            }
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    // The body of the first extended handshake (id 20, extended id 0) it is sent.
    std::optional<conn_test::Bytes> extended_handshake() {
        for (int frames = 0; frames < 16; ++frames) {
            const auto head = read_exact(4);
            if (!head) {
                return std::nullopt;
            }
            std::uint32_t len = 0;
            for (const auto b : *head) {
                len = (len << 8) | std::to_integer<std::uint32_t>(b);
            }
            if (len == 0) {
                continue;
            }
            const auto body = read_exact(len);
            if (!body) {
                return std::nullopt;
            }
            if (len >= 2 && (*body)[0] == std::byte{20} && (*body)[1] == std::byte{0}) {
                return conn_test::Bytes(body->begin() + 2, body->end());
            }
        }
        return std::nullopt;
    }

private:
    int m_fd;
    bool m_connected = false;
};

struct PexCase {
    const char* name;
    bool disable_pex;
    bool offers_pex;
};

class ExtendedHandshakeOffer : public testing::TestWithParam<PexCase> {};

TEST_P(ExtendedHandshakeOffer, NamesUtPexOnlyWhenPeerExchangeRuns) {
    conn_test::TempDir dir;
    const auto torrent = live_test::generate_torrent("offer", {{"a.bin", 70000}}, 16384, 3);
    torrent.write_data(dir.path());
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    swarmkeep::TorrentOptions options;
    options.disable_pex = GetParam().disable_pex;
    auto managed = session->add(torrent, dir.path(), options);
    ASSERT_TRUE(session->wait_live(*managed));

    RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(conn_test::handshake_bytes(pp::reserved_bits::extension_protocol, torrent.info_hash,
                                                     conn_test::id_from_text("raw"))));
    ASSERT_TRUE(peer.read_exact(pp::handshake_len));
    const auto body = peer.extended_handshake();
    ASSERT_TRUE(body);
    const auto ours = pp::ExtendedHandshake::deserialize(*body);
    ASSERT_TRUE(ours) << ours.error().chain();
    EXPECT_EQ(ours->m.ut_metadata, pp::extended_ids::ut_metadata);
    EXPECT_EQ(ours->m.ut_pex.has_value(), GetParam().offers_pex);
    // Peers that pipeline by their own estimate of our rate keep within this.
    EXPECT_EQ(ours->reqq, swarmkeep::torrent_state::live::max_queued_uploads_per_peer);
}

INSTANTIATE_TEST_SUITE_P(PeerExchange, ExtendedHandshakeOffer,
                         testing::Values(PexCase{"On", false, true}, PexCase{"Off", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
