// A peer downloading from our seeder that asks for a block we cannot serve (past
// the last piece, past the torrent's end) is turned down, with a reject when it
// has the fast extension, and keeps its connection: its next request is answered.
// A v2-only torrent serves its last piece as piece length long, zeros past the
// torrent's end, as libtorrent asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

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

constexpr std::uint32_t k_block = 16384;
constexpr std::uint32_t k_piece = 65536;
// Three pieces, the last one a single short block.
constexpr std::size_t k_size = 2 * k_piece + 12241;

std::uint32_t field(const Bytes& body, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = (v << 8) | std::to_integer<std::uint32_t>(body[at + i]);
    }
    return v;
}

enum class Answer : std::uint8_t { Reject, Nothing, Block };

struct UnservableCase {
    const char* name;
    bool fast;         // the peer's handshake offers the fast extension
    bool padded_tail;  // a v2-only torrent
    pp::Request asked;
    Answer answer;
};

class UnservableRequest : public testing::TestWithParam<UnservableCase> {};

TEST_P(UnservableRequest, IsTurnedDownAndTheConnectionStays) {
    const auto& c = GetParam();
    conn_test::TempDir dir;
    const auto torrent = live_test::generate_torrent("unservable", {{"a.bin", k_size}}, k_piece, 41);
    torrent.write_data(dir.path());
    const Bytes& data = torrent.files.front().second;
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, dir.path(), {}, c.padded_tail);
    ASSERT_TRUE(session->wait_live(*managed));

    conn_test::RawPeer peer(port, 5s);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(conn_test::handshake_bytes(c.fast ? pp::reserved_bits::fast_extension : 0, torrent.info_hash,
                                                     conn_test::id_from_text("asks too much"))));
    ASSERT_TRUE(peer.read_exact(pp::handshake_len));
    ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Interested{})));
    bool unchoked = false;
    for (int frames = 0; frames < 16 && !unchoked; ++frames) {
        const auto body = peer.read_frame();
        ASSERT_TRUE(body);
        unchoked = body->size() == 1 && (*body)[0] == std::byte{1};
    }
    ASSERT_TRUE(unchoked);

    // The request, then one we can serve: what comes before that block's answer
    // is the first request's.
    const pp::Request good{1, k_block, k_block};
    ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Request{c.asked})));
    ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Request{good})));
    std::optional<Bytes> answer;
    bool good_came = false;
    for (int frames = 0; frames < 16 && !good_came; ++frames) {
        const auto body = peer.read_frame();
        ASSERT_TRUE(body) << "the connection ended";
        if (body->size() == 13 && (*body)[0] == std::byte{16}) {
            answer = *body;
        } else if (body->size() >= 9 && (*body)[0] == std::byte{7}) {
            if (field(*body, 1) == good.index && field(*body, 5) == good.begin) {
                good_came = true;
                const std::size_t at = std::size_t{good.index} * k_piece + good.begin;
                EXPECT_TRUE(std::equal(body->begin() + 9, body->end(), data.begin() + static_cast<std::ptrdiff_t>(at)));
            } else {
                answer = *body;
            }
        }
    }
    ASSERT_TRUE(good_came);
    EXPECT_FALSE(peer.closed());

    switch (c.answer) {
    case Answer::Nothing:
        EXPECT_FALSE(answer) << "a peer without the fast extension was sent a reject";
        break;
    case Answer::Reject:
        ASSERT_TRUE(answer);
        ASSERT_EQ((*answer)[0], std::byte{16});
        EXPECT_EQ(field(*answer, 1), c.asked.index);
        EXPECT_EQ(field(*answer, 5), c.asked.begin);
        EXPECT_EQ(field(*answer, 9), c.asked.length);
        break;
    case Answer::Block: {
        ASSERT_TRUE(answer);
        ASSERT_EQ((*answer)[0], std::byte{7});
        EXPECT_EQ(field(*answer, 1), c.asked.index);
        EXPECT_EQ(field(*answer, 5), c.asked.begin);
        ASSERT_EQ(answer->size(), 9 + c.asked.length);
        // The torrent's bytes, then zeros.
        Bytes expected(c.asked.length, std::byte{0});
        const std::size_t at = std::size_t{c.asked.index} * k_piece + c.asked.begin;
        if (at < data.size()) {
            const std::size_t real = std::min<std::size_t>(c.asked.length, data.size() - at);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), real, expected.begin());
        }
        EXPECT_TRUE(std::equal(answer->begin() + 9, answer->end(), expected.begin()));
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeder, UnservableRequest,
    testing::Values(UnservableCase{"PiecePastTheLast", true, false, {3, 0, k_block}, Answer::Reject},
                    UnservableCase{"BlockPastTheEnd", true, false, {2, 0, k_block}, Answer::Reject},
                    UnservableCase{"UnalignedBlock", true, false, {0, 100, k_block}, Answer::Reject},
                    UnservableCase{"OversizedBlock", true, false, {0, 0, 2 * k_block}, Answer::Reject},
                    UnservableCase{"PastTheEndWithoutTheFastExtension", false, false, {2, 0, k_block}, Answer::Nothing},
                    UnservableCase{"PaddingPastTheEndOfAV2OnlyTorrent", true, true, {2, 0, k_block}, Answer::Block},
                    UnservableCase{"BlockWhollyInTheV2Padding", true, true, {2, 3 * k_block, k_block}, Answer::Block},
                    UnservableCase{
                        "PastThePaddedPieceOfAV2OnlyTorrent", true, true, {2, k_piece, k_block}, Answer::Reject}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
