// A seeder that answers each run of requests in an order of its own: the blocks of
// several pieces arrive interleaved, or every piece's blocks backwards. Every piece is
// still written where it belongs and verified (from its digest when its blocks came
// in order, from the disk when not), and the download completes from that peer. So
// it does when a seeder without the fast extension chokes in the middle of a run and
// sends the run's rest later, each block right behind the answer to its request made
// again: those blocks are dropped and the ones behind them kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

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

// How a run of requests is answered. Interleaved runs keep each piece's blocks in
// order, so the pieces are verified from their digests; reversed ones are not, so
// the pieces are read back.
struct Order {
    // Blocks of one piece sent before the next piece's turn; 0 sends the run
    // backwards instead.
    std::uint32_t blocks_per_turn = 1;
    // The first run is cut in half by a choke and an unchoke; its second half goes
    // out with the answers to the next run, each block once more behind its answer.
    bool choke_mid_run = false;
};

class ReorderingSeeder {
public:
    ReorderingSeeder(std::uint16_t port, const live_test::GeneratedTorrent& torrent)
        : m_peer(port, 20ms), m_torrent(torrent) {}

    [[nodiscard]] bool connected() const { return m_peer.connected(); }

    // Without the fast extension a choke drops every request in flight.
    bool open(bool fast) {
        const Bytes bits = conn_test::complete_bitfield(m_torrent.metadata->lengths().total_pieces());
        if (!m_peer.send(conn_test::handshake_bytes(fast ? pp::reserved_bits::fast_extension : 0, m_torrent.info_hash,
                                                    conn_test::id_from_text("reordering seed")))) {
            return false;
        }
        // The read limit is short, for telling runs of requests apart; the answer to
        // the handshake may take longer on a busy machine.
        std::optional<Bytes> answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answer && !m_peer.closed() && std::chrono::steady_clock::now() < until) {
            answer = m_peer.read_exact(pp::handshake_len);
        }
        return answer && m_peer.send(conn_test::message_bytes(pp::Message::Bitfield{pp::ByteView(bits)})) &&
               m_peer.send(conn_test::message_bytes(pp::Message::Unchoke{}));
    }

    // Gathers the requests that come together (until the peer is quiet for a
    // moment) and answers them in the given order, until `done` or the end.
    template <class Done>
    void serve(Order order, const Done& done) {
        std::vector<pp::Request> run;
        while (!done() && !m_peer.closed()) {
            const auto body = m_peer.read_frame();
            if (body && body->size() == 13 && (*body)[0] == std::byte{6}) {
                const auto field = [&](std::size_t at) {
                    std::uint32_t v = 0;
                    for (std::size_t i = 0; i < 4; ++i) {
                        v = (v << 8) | std::to_integer<std::uint32_t>((*body)[at + i]);
                    }
                    return v;
                };
                run.push_back({field(1), field(5), field(9)});
                continue;
            }
            if (body || run.empty()) {
                continue;  // another message, or nothing asked yet
            }
            if (order.blocks_per_turn == 0) {
                std::reverse(run.begin(), run.end());
            } else {
                const std::uint32_t turn = order.blocks_per_turn * 16384;
                std::stable_sort(run.begin(), run.end(), [turn](const pp::Request& a, const pp::Request& b) {
                    if (a.begin / turn != b.begin / turn) {
                        return a.begin / turn < b.begin / turn;
                    }
                    return a.index != b.index ? a.index < b.index : a.begin < b.begin;
                });
            }
            pieces_in_a_run = std::max(pieces_in_a_run, distinct_pieces(run));
            // Each late block right behind the answer to its request made again; the
            // rest of them at the end.
            std::vector<pp::Request> now;
            for (const pp::Request& asked : run) {
                now.push_back(asked);
                const auto same = std::ranges::find_if(m_late, [&](const pp::Request& r) {
                    return r.index == asked.index && r.begin == asked.begin && r.length == asked.length;
                });
                if (same != m_late.end()) {
                    now.push_back(asked);
                    m_late.erase(same);
                }
            }
            now.insert(now.end(), m_late.begin(), m_late.end());
            m_late.clear();
            if (order.choke_mid_run && !choked_once && run.size() >= 4) {
                choked_once = true;
                const auto half = static_cast<std::ptrdiff_t>(run.size() / 2);
                m_late.assign(run.begin() + half, run.end());
                now.assign(run.begin(), run.begin() + half);
            }
            // One send for the whole run, so that the downloader takes in many blocks
            // at once and writes them in batches of several runs.
            Bytes answers;
            for (const pp::Request& asked : now) {
                const auto& data = m_torrent.files.front().second;
                const std::size_t at = std::size_t{asked.index} * m_torrent.piece_length + asked.begin;
                const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + asked.length));
                const Bytes message =
                    conn_test::message_bytes(pp::Message::Piece{{asked.index, asked.begin, pp::SplitBytes(block)}});
                answers.insert(answers.end(), message.begin(), message.end());
            }
            if (!m_peer.send(answers)) {
                return;
            }
            if (!m_late.empty() && (!m_peer.send(conn_test::message_bytes(pp::Message::Choke{})) ||
                                    !m_peer.send(conn_test::message_bytes(pp::Message::Unchoke{})))) {
                return;
            }
            run.clear();
        }
    }

    std::size_t pieces_in_a_run = 0;
    bool choked_once = false;

private:
    static std::size_t distinct_pieces(std::vector<pp::Request> run) {
        std::sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
        return static_cast<std::size_t>(
            std::unique(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.index == b.index; }) -
            run.begin());
    }

    conn_test::RawPeer m_peer;
    const live_test::GeneratedTorrent& m_torrent;
    std::vector<pp::Request> m_late;
};

struct OrderCase {
    const char* name;
    Order order;
};

class BlocksOutOfOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(BlocksOutOfOrder, AreWrittenWhereTheyBelongAndEveryPieceIsVerified) {
    conn_test::TempDir dir;
    // Pieces of four blocks and a last piece of one and a half, so that one run of
    // requests spans several pieces.
    constexpr std::uint32_t piece_length = 65536;
    const auto torrent =
        live_test::generate_torrent("reordered", {{"a.bin", 24 * piece_length + 24576}}, piece_length, 17);
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, dir.path());
    auto live = session->wait_live(*managed);
    ASSERT_TRUE(live);

    ReorderingSeeder seeder(port, torrent);
    ASSERT_TRUE(seeder.connected());
    ASSERT_TRUE(seeder.open(!GetParam().order.choke_mid_run));
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::thread serving([&] {
        seeder.serve(GetParam().order,
                     [&] { return std::chrono::steady_clock::now() > until || managed->progress().finished; });
    });
    const bool finished = session->wait_finished(*managed, 60s);
    serving.join();
    ASSERT_TRUE(finished);
    EXPECT_GT(seeder.pieces_in_a_run, 1U);
    EXPECT_EQ(seeder.choked_once, GetParam().order.choke_mid_run);
    EXPECT_EQ(torrent.compare(dir.path()), "");
    EXPECT_EQ(live->verified_pieces.load(), torrent.metadata->lengths().total_pieces());
    EXPECT_EQ(live->verified_bytes.load(), torrent.metadata->lengths().total_length());
}

INSTANTIATE_TEST_SUITE_P(Live, BlocksOutOfOrder,
                         testing::Values(OrderCase{"OneBlockOfEachPieceInTurn", {1}},
                                         // Runs of two blocks, so that a batch holds several runs of several blocks.
                                         OrderCase{"TwoBlocksOfEachPieceInTurn", {2}}, OrderCase{"Backwards", {0}},
                                         OrderCase{"ChokedMidRunTheRestComingLate", {2, true}}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
