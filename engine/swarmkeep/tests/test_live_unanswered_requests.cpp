// A seeder that leaves a request unanswered holds its piece only until the request
// times out: the piece then comes from another peer that has it. The first
// seeder's answer, coming late and with other bytes once the piece is verified,
// changes nothing on disk, nor does it end that seeder's connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

constexpr std::uint32_t k_piece_length = 32768;
constexpr std::uint32_t k_pieces = 12;

// What a seeder does with a request until it is let go.
enum class Answer : std::uint8_t { Send, Drop, Hold };

// A seeder with the given pieces that answers each request as its policy says:
// sends the block, never answers it, or holds it until let go.
class ScriptedSeeder {
public:
    ScriptedSeeder(std::uint16_t port, const live_test::GeneratedTorrent& torrent, std::vector<std::uint32_t> pieces,
                   std::string_view name)
        : m_peer(port, 50ms), m_torrent(torrent), m_pieces(std::move(pieces)), m_name(name) {}

    [[nodiscard]] bool connected() const { return m_peer.connected(); }
    [[nodiscard]] bool closed() const { return m_peer.closed(); }

    bool open() {
        Bytes bits((k_pieces + 7) / 8, std::byte{0});
        for (const std::uint32_t p : m_pieces) {
            bits[p / 8] |= std::byte{static_cast<unsigned char>(0x80U >> (p % 8))};
        }
        if (!m_peer.send(conn_test::handshake_bytes(pp::reserved_bits::fast_extension, m_torrent.info_hash,
                                                    conn_test::id_from_text(m_name)))) {
            return false;
        }
        std::optional<Bytes> answer;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!answer && !m_peer.closed() && std::chrono::steady_clock::now() < until) {
            answer = m_peer.read_exact(pp::handshake_len);
        }
        return answer && m_peer.send(conn_test::message_bytes(pp::Message::Bitfield{pp::ByteView(bits)})) &&
               m_peer.send(conn_test::message_bytes(pp::Message::Unchoke{}));
    }

    // Answers requests by policy until done() or the connection's end. let_go()
    // turning true sends first the block queued by send_late (if any) and then
    // the held ones, and every later request is answered.
    template <class Policy, class Done, class LetGo>
    void serve(const Policy& policy, const Done& done, const LetGo& let_go) {
        std::vector<pp::Request> held;
        bool gone = false;
        while (!done() && !m_peer.closed()) {
            if (!gone && let_go()) {
                gone = true;
                if (m_late && !send_block(*m_late, true)) {
                    return;
                }
                for (const auto& r : held) {
                    if (!send_block(r, false)) {
                        return;
                    }
                    answered_pieces.push_back(r.index);
                }
                held.clear();
            }
            const auto body = m_peer.read_frame();
            if (!body || body->size() != 13 || (*body)[0] != std::byte{6}) {
                continue;
            }
            const auto field = [&](std::size_t at) {
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < 4; ++i) {
                    v = (v << 8) | std::to_integer<std::uint32_t>((*body)[at + i]);
                }
                return v;
            };
            const pp::Request asked{field(1), field(5), field(9)};
            const Answer answer = gone ? Answer::Send : policy(asked);
            if (answer == Answer::Drop) {
                if (!m_late) {
                    m_late = asked;
                }
                dropped.store(true);
                continue;
            }
            if (answer == Answer::Hold) {
                held.push_back(asked);
                continue;
            }
            if (!send_block(asked, false)) {
                return;
            }
            answered_pieces.push_back(asked.index);
        }
    }

    // The requests it answered, by piece; whether it left one unanswered.
    std::vector<std::uint32_t> answered_pieces;
    std::atomic<bool> dropped{false};

private:
    // The block asked for; with other bytes when `altered`.
    bool send_block(const pp::Request& asked, bool altered) {
        const auto& data = m_torrent.files.front().second;
        const std::size_t at = std::size_t{asked.index} * m_torrent.piece_length + asked.begin;
        Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + asked.length));
        if (altered) {
            for (auto& b : block) {
                b ^= std::byte{0x5a};
            }
        }
        return m_peer.send(
            conn_test::message_bytes(pp::Message::Piece{{asked.index, asked.begin, pp::SplitBytes(block)}}));
    }

    conn_test::RawPeer m_peer;
    const live_test::GeneratedTorrent& m_torrent;
    std::vector<std::uint32_t> m_pieces;
    std::string m_name;
    std::optional<pp::Request> m_late;
};

TEST(UnansweredRequest, ItsPieceComesFromAnotherPeerAndTheLateAnswerChangesNothing) {
    conn_test::TempDir dir;
    const auto torrent = live_test::generate_torrent("unanswered", {{"a.bin", std::size_t{k_pieces} * k_piece_length}},
                                                     k_piece_length, 31);
    // The first seeder leaves the requests for `dropped` unanswered, and holds
    // every request for `held` until told, so that the download is not over when
    // its late answer comes. The second seeder has only `dropped`: without an
    // average piece time of its own it can take over no piece, so it gets
    // `dropped` only when the first seeder gives it up.
    constexpr std::uint32_t dropped = 5;
    constexpr std::uint32_t held = 9;
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, dir.path());
    auto live = session->wait_live(*managed);
    ASSERT_TRUE(live);

    std::vector<std::uint32_t> all(k_pieces);
    for (std::uint32_t p = 0; p < k_pieces; ++p) {
        all[p] = p;
    }
    ScriptedSeeder first(port, torrent, all, "leaves one unanswered");
    ScriptedSeeder second(port, torrent, {dropped}, "has one piece");
    ASSERT_TRUE(first.connected() && first.open());
    const auto until = std::chrono::steady_clock::now() + 90s;
    std::atomic<bool> let_go{false};
    const auto done = [&] { return std::chrono::steady_clock::now() > until || managed->progress().finished; };
    std::thread serving_first([&] {
        first.serve(
            [&](const pp::Request& r) {
                if (r.index == held) {
                    return Answer::Hold;
                }
                return r.index == dropped ? Answer::Drop : Answer::Send;
            },
            done, [&] { return let_go.load(); });
    });
    ASSERT_TRUE(conn_test::wait_until([&] { return first.dropped.load(); }, 30s));

    ASSERT_TRUE(second.connected() && second.open());
    std::thread serving_second(
        [&] { second.serve([](const pp::Request&) { return Answer::Send; }, done, [] { return false; }); });
    const auto have_dropped = [&] {
        return live->with_chunk_tracker([](const auto& chunks) { return chunks.have_bits().get(dropped); })
            .value_or(false);
    };
    const bool verified = conn_test::wait_until(have_dropped, 60s);
    // The late answer first, then the held blocks behind it on the same connection.
    let_go.store(true);
    const bool finished = session->wait_finished(*managed, 60s);
    serving_first.join();
    serving_second.join();
    ASSERT_TRUE(verified);
    ASSERT_TRUE(finished);
    EXPECT_EQ(torrent.compare(dir.path()), "");
    EXPECT_EQ(live->verified_pieces.load(), k_pieces);
    EXPECT_EQ(std::ranges::count(first.answered_pieces, dropped), 0);
    EXPECT_EQ(std::ranges::count(second.answered_pieces, dropped), k_piece_length / 16384);
    // The held piece could only come from the first seeder, behind its late answer.
    EXPECT_GE(std::ranges::count(first.answered_pieces, held), k_piece_length / 16384);
}

}  // namespace
