// A peer that turns requests down, by a reject (the fast extension's answer when
// its queue is full), by a choke that discards them (a peer without it), or by
// leaving one unanswered without a word: the download still completes from that
// peer alone.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/raw_peer.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"

namespace {

namespace pp = swarmkeep_peer_protocol;
using conn_test::Bytes;
using live_test::MiniSession;
using namespace std::chrono_literals;

// How the seeder turns requests down.
struct Refusals {
    bool fast = true;                         // its handshake offers the fast extension
    std::set<std::uint32_t> reject_first_of;  // the first request of these pieces is rejected
    bool choke = false;                       // the first request brings a choke that drops it and the next ones
    std::set<std::uint32_t> drop_first_of;    // the first request of these pieces is never answered
};

// A seeder that sends its pieces when asked, but for the refusals it is given.
class RefusingSeeder {
public:
    RefusingSeeder(std::uint16_t port, const live_test::GeneratedTorrent& torrent, Refusals refusals)
        : m_peer(port, 100ms), m_torrent(torrent), m_refusals(std::move(refusals)) {}

    [[nodiscard]] bool connected() const { return m_peer.connected(); }

    bool open() {
        const Bytes bits = conn_test::complete_bitfield(m_torrent.metadata->lengths().total_pieces());
        return m_peer.send(conn_test::handshake_bytes(m_refusals.fast ? pp::reserved_bits::fast_extension : 0,
                                                      m_torrent.info_hash,
                                                      conn_test::id_from_text("refusing seeder"))) &&
               m_peer.read_exact(pp::handshake_len).has_value() &&
               m_peer.send(conn_test::message_bytes(pp::Message::Bitfield{pp::ByteView(bits)})) &&
               m_peer.send(conn_test::message_bytes(pp::Message::Unchoke{}));
    }

    // Answers requests until `done` says to stop or the connection ends.
    template <class Done>
    void serve(const Done& done) {
        std::set<std::uint32_t> rejected;
        std::optional<std::chrono::steady_clock::time_point> unchoke_at;
        while (!done() && !m_peer.closed()) {
            if (unchoke_at && std::chrono::steady_clock::now() >= *unchoke_at) {
                unchoke_at.reset();
                if (!m_peer.send(conn_test::message_bytes(pp::Message::Unchoke{}))) {
                    return;
                }
            }
            const auto body = m_peer.read_frame();
            if (!body || body->size() != 13 || (*body)[0] != std::byte{6}) {
                continue;  // quiet for a moment, or not a request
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
            if (m_refusals.choke && !choked_once) {
                choked_once = true;
                unchoke_at = std::chrono::steady_clock::now() + 300ms;
                if (!m_peer.send(conn_test::message_bytes(pp::Message::Choke{}))) {
                    return;
                }
            }
            if (unchoke_at) {
                ++discarded;  // choked: dropped unanswered
                continue;
            }
            if (m_refusals.drop_first_of.contains(asked.index) && dropped_for.insert(asked.index).second) {
                ++dropped;  // until it times out and is asked again
                continue;
            }
            if (m_refusals.reject_first_of.contains(asked.index) && rejected.insert(asked.index).second) {
                ++rejections;
                if (!m_peer.send(conn_test::message_bytes(pp::Message::RejectRequest{asked}))) {
                    return;
                }
                continue;
            }
            const auto& data = m_torrent.files.front().second;
            const std::size_t at = std::size_t{asked.index} * m_torrent.piece_length + asked.begin;
            const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() + static_cast<std::ptrdiff_t>(at + asked.length));
            if (!m_peer.send(
                    conn_test::message_bytes(pp::Message::Piece{{asked.index, asked.begin, pp::SplitBytes(block)}}))) {
                return;
            }
        }
    }

    int requests = 0;
    int rejections = 0;
    int discarded = 0;
    int dropped = 0;
    bool choked_once = false;

private:
    std::set<std::uint32_t> dropped_for;
    conn_test::RawPeer m_peer;
    const live_test::GeneratedTorrent& m_torrent;
    Refusals m_refusals;
};

struct RefusalCase {
    const char* name;
    std::uint32_t piece_length;
    std::uint32_t pieces;
    Refusals refusals;
};

class RefusedRequests : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedRequests, AreAskedAgainAndTheDownloadCompletesFromTheSamePeer) {
    conn_test::TempDir dir;
    const auto& c = GetParam();
    const auto torrent =
        live_test::generate_torrent("refused", {{"a.bin", std::size_t{c.pieces} * c.piece_length}}, c.piece_length, 11);
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, dir.path());
    ASSERT_TRUE(session->wait_live(*managed));

    RefusingSeeder seeder(port, torrent, c.refusals);
    ASSERT_TRUE(seeder.connected());
    ASSERT_TRUE(seeder.open());
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::thread serving([&] {
        seeder.serve([&] { return std::chrono::steady_clock::now() > until || managed->progress().finished; });
    });
    const bool finished = session->wait_finished(*managed, 60s);
    serving.join();
    EXPECT_TRUE(finished) << seeder.requests << " requests, " << seeder.rejections << " rejected, " << seeder.discarded
                          << " dropped at a choke, " << seeder.dropped << " left unanswered";
    EXPECT_EQ(seeder.rejections, int(c.refusals.reject_first_of.size()));
    EXPECT_EQ(seeder.dropped, int(c.refusals.drop_first_of.size()));
    EXPECT_EQ(seeder.choked_once, c.refusals.choke);
    EXPECT_EQ(seeder.discarded >= 1, c.refusals.choke);
    EXPECT_EQ(torrent.compare(dir.path()), "");
}

// A piece of 32 KiB has two blocks, so the other block of a refused piece is in
// flight when the refusal comes.
INSTANTIATE_TEST_SUITE_P(
    Peers, RefusedRequests,
    testing::Values(RefusalCase{"RejectsInOneBlockPieces", 16384, 4, {.reject_first_of = {1}}},
                    RefusalCase{"RejectsInTwoBlockPieces", 32768, 4, {.reject_first_of = {0, 2}}},
                    // Without the fast extension a choke is the only word that requests were dropped.
                    RefusalCase{"ChokesWithoutTheFastExtension", 32768, 6, {.fast = false, .choke = true}},
                    // Its request times out and the piece is asked again, from the same peer as no other has it.
                    RefusalCase{"LeavesARequestUnanswered", 32768, 6, {.drop_first_of = {2}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
