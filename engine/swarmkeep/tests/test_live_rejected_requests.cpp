// A peer that turns requests down, by a reject (the fast extension's answer when
// its queue is full) or by a choke that discards them (a peer without it): the
// download still completes from that peer alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"

namespace {

namespace pp = swarmkeep_peer_protocol;
using live_test::MiniSession;
using namespace std::chrono_literals;

// A seeder on a plain blocking socket: it sends its pieces when asked, except for
// the first request of each piece it is told to turn down, which it rejects, and,
// when told to choke, the requests that come until it unchokes again.
class RejectingSeeder {
public:
    RejectingSeeder(std::uint16_t port, const live_test::GeneratedTorrent& torrent)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_torrent(torrent) {
        timeval limit{0, 100000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RejectingSeeder() { ::close(m_fd); }
    RejectingSeeder(const RejectingSeeder&) = delete;
    RejectingSeeder& operator=(const RejectingSeeder&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }

    // Opens the connection as a seed, with the fast extension or without it.
    bool open(bool fast = true) {
        const std::uint32_t pieces = m_torrent.metadata->lengths().total_pieces();
        Bytes bits((pieces + 7) / 8, std::byte{0});
        for (std::uint32_t i = 0; i < pieces; ++i) {
            bits[i / 8] |= std::byte(0x80U >> (i % 8));
        }
        return send(conn_test::handshake_bytes(fast ? pp::reserved_bits::fast_extension : 0, m_torrent.info_hash,
                                               conn_test::id_from_text("rejecting seeder"))) &&
               read_exact(pp::handshake_len).has_value() &&
               send(conn_test::message_bytes(pp::Message::Bitfield{pp::ByteView(bits)})) &&
               send(conn_test::message_bytes(pp::Message::Unchoke{}));
    }

    // Answers requests until `done` says to stop or the connection ends.
    template <class Done>
    void serve(const std::set<std::uint32_t>& reject_first_request_of_piece, const Done& done, bool choke = false) {
        std::set<std::uint32_t> rejected;
        std::optional<std::chrono::steady_clock::time_point> unchoke_at;
        while (!done()) {
            if (unchoke_at && std::chrono::steady_clock::now() >= *unchoke_at) {
                unchoke_at.reset();
                if (!send(conn_test::message_bytes(pp::Message::Unchoke{}))) {
                    return;
                }
            }
            const auto head = read_exact(4);
            if (!head) {
                if (m_closed) {
                    return;
                }
                continue;  // quiet for a moment; look at `done` again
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
                return;
            }
            if ((*body)[0] != std::byte{6} || len != 13) {
                continue;  // only requests matter here
            }
            const auto field = [&](std::size_t at) {
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < 4; ++i) {
                    v = (v << 8) | std::to_integer<std::uint32_t>((*body)[at + i]);
                }
                return v;
            };
            const pp::Request asked{field(1), field(5), field(9)};
            ++requests;
            if (choke && !choked_once) {
                // Choked: this request and the ones after it are dropped unanswered.
                choked_once = true;
                unchoke_at = std::chrono::steady_clock::now() + 300ms;
                if (!send(conn_test::message_bytes(pp::Message::Choke{}))) {
                    return;
                }
            }
            if (unchoke_at) {
                ++discarded;
                continue;
            }
            if (reject_first_request_of_piece.contains(asked.index) && rejected.insert(asked.index).second) {
                ++rejections;
                if (!send(conn_test::message_bytes(pp::Message::RejectRequest{asked}))) {
                    return;
                }
                continue;
            }
            const auto& data = m_torrent.files.front().second;
            const std::size_t at = std::size_t{asked.index} * m_torrent.piece_length + asked.begin;
            const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() + static_cast<std::ptrdiff_t>(at + asked.length));
            if (!send(
                    conn_test::message_bytes(pp::Message::Piece{{asked.index, asked.begin, pp::SplitBytes(block)}}))) {
                return;
            }
        }
    }

    int requests = 0;
    int rejections = 0;
    int discarded = 0;
    bool choked_once = false;

private:
    using Bytes = conn_test::Bytes;

    bool send(const Bytes& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // None after a tenth of a second without data (or at the end of the stream,
    // which sets m_closed).
    std::optional<Bytes> read_exact(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
            if (r == 0) {
                m_closed = true;
                return std::nullopt;
            }
            if (r < 0) {
                if (got == 0) {
                    return std::nullopt;
                }
                continue;  // part of a frame came; the rest follows
            }
            got += static_cast<std::size_t>(r);
        }
        return out;
    }

    int m_fd;
    const live_test::GeneratedTorrent& m_torrent;
    bool m_connected = false;
    bool m_closed = false;
};

struct RejectCase {
    const char* name;
    std::uint32_t piece_length;
    std::set<std::uint32_t> rejected_pieces;
};

class RejectedRequests : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectedRequests, AreAskedAgainAndTheDownloadCompletesFromTheSamePeer) {
    conn_test::TempDir dir;
    const auto& c = GetParam();
    // Four pieces; a piece of 32 KiB has two blocks, so the other block of a
    // rejected piece is in flight when the reject comes.
    const auto torrent =
        live_test::generate_torrent("rejected", {{"a.bin", 4 * std::size_t{c.piece_length}}}, c.piece_length, 11);
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, dir.path());
    ASSERT_TRUE(session->wait_live(*managed));

    RejectingSeeder seeder(port, torrent);
    ASSERT_TRUE(seeder.connected());
    ASSERT_TRUE(seeder.open());
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool finished = false;
    std::thread serving([&] {
        seeder.serve(c.rejected_pieces,
                     [&] { return std::chrono::steady_clock::now() > until || managed->progress().finished; });
    });
    finished = session->wait_finished(*managed, 60s);
    serving.join();
    EXPECT_TRUE(finished) << seeder.requests << " requests, " << seeder.rejections << " rejected";
    EXPECT_EQ(seeder.rejections, int(c.rejected_pieces.size()));
    EXPECT_EQ(torrent.compare(dir.path()), "");
}

INSTANTIATE_TEST_SUITE_P(FastExtension, RejectedRequests,
                         testing::Values(RejectCase{"OneBlockPieces", 16384, {1}},
                                         RejectCase{"TwoBlockPieces", 32768, {0, 2}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Without the fast extension a choke is the only word that requests were dropped.
TEST(ChokedRequests, AreAskedAgainAfterTheUnchokeAndTheDownloadCompletes) {
    conn_test::TempDir dir;
    const auto torrent = live_test::generate_torrent("choked", {{"a.bin", 6 * std::size_t{32768}}}, 32768, 12);
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, dir.path());
    ASSERT_TRUE(session->wait_live(*managed));

    RejectingSeeder seeder(port, torrent);
    ASSERT_TRUE(seeder.connected());
    ASSERT_TRUE(seeder.open(false));
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::thread serving([&] {
        seeder.serve(
            {}, [&] { return std::chrono::steady_clock::now() > until || managed->progress().finished; }, true);
    });
    const bool finished = session->wait_finished(*managed, 60s);
    serving.join();
    EXPECT_TRUE(seeder.choked_once);
    EXPECT_GE(seeder.discarded, 1);
    EXPECT_TRUE(finished) << seeder.requests << " requests, " << seeder.discarded << " dropped at the choke";
    EXPECT_EQ(torrent.compare(dir.path()), "");
}

}  // namespace
