// What a live torrent lets be written to a piece: nothing once the piece has all
// its blocks (verified, or waiting for its check), not even by a stream's piece
// choice made meanwhile; and blocks written by a peer whose reservation went while
// it wrote count for no one and have the piece read back at its check. A piece
// still waiting for its check when the torrent pauses is fetched again after.
#include <gtest/gtest.h>

#include "support/torrent_fixtures.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace live = swarmkeep::torrent_state::live;
using live::LiveState;
using Owner = LiveState::InflightOwner;
using swarmkeep_dualstack_sockets::SocketAddr;

constexpr std::uint32_t k_piece = 3;

SocketAddr peer(std::uint16_t port) { return SocketAddr::parse(fmt::format("127.0.0.1:{}", port)).value(); }

class PieceGuard : public testing::Test, protected torrent_test::TorrentFixture {
protected:
    // Every piece but k_piece is had, so that k_piece is the one to reserve.
    void SetUp() override { state = LiveState::create(paused(torrent_test::bits_of({0, 1, 2, 4, 5, 6}))); }

    swarmkeep::Result<live::Selection> select(const SocketAddr& addr,
                                              std::vector<swarmkeep::torrent_state::streaming::StreamWindow> windows) {
        const live::SelectionContext context{addr, std::nullopt, all, std::move(windows),
                                             std::chrono::steady_clock::now()};
        return state->select_piece_for(context);
    }

    Owner owner(const SocketAddr& addr, std::shared_ptr<swarmkeep::file_ops::PieceDigest>* digest = nullptr) {
        std::shared_lock<std::shared_mutex> guard;
        SocketAddr holder;
        std::shared_ptr<swarmkeep::file_ops::PieceDigest> d;
        const Owner o = state->lock_inflight_piece(k_piece, addr, guard, holder, d);
        if (digest != nullptr) {
            *digest = d;
        }
        return o;
    }

    void mark_every_block() {
        auto marker = state->received_marker();
        for (std::uint32_t c = 0; c < metadata->lengths().chunks_in_piece(k_piece); ++c) {
            const auto chunk = metadata->lengths().chunk_info(k_piece, c);
            ASSERT_TRUE(chunk);
            ASSERT_TRUE(marker.mark(*chunk));
        }
    }

    std::shared_ptr<LiveState> state;
    swarmkeep::Bitfield all = torrent_test::bits_of({0, 1, 2, 3, 4, 5, 6});
};

TEST_F(PieceGuard, APieceWithAllItsBlocksIsGivenToNoOneElseNorWrittenOver) {
    const auto a = peer(1001);
    const auto b = peer(1002);
    ASSERT_EQ(select(a, {}).value(), live::Selection(live::Reserved{k_piece}));
    ASSERT_EQ(owner(a), Owner::Ours);
    mark_every_block();
    // Waiting for its check: a stream that wants it does not take it, and no
    // write goes to it.
    EXPECT_EQ(select(b, {{k_piece, k_piece + 1}}).value(), live::Selection(std::monostate{}));
    EXPECT_EQ(owner(a), Owner::Complete);
    EXPECT_EQ(owner(b), Owner::Complete);
    ASSERT_TRUE(state->mark_piece_verified(k_piece));
    EXPECT_EQ(owner(a), Owner::Complete);
    EXPECT_TRUE(state->inflight_piece_indices().empty());
}

TEST_F(PieceGuard, BlocksWrittenAfterTheReservationWentCountForNoOneAndHaveThePieceReadBack) {
    const auto a = peer(1001);
    const auto b = peer(1002);
    ASSERT_EQ(select(a, {}).value(), live::Selection(live::Reserved{k_piece}));
    std::shared_ptr<swarmkeep::file_ops::PieceDigest> digest;
    ASSERT_EQ(owner(a, &digest), Owner::Ours);
    {
        auto marker = state->received_marker();
        EXPECT_TRUE(marker.still_reserved(k_piece, digest));
    }
    EXPECT_FALSE(state->take_unowned_write(k_piece));
    // While a's write runs, its reservation goes and b reserves the piece anew.
    ASSERT_TRUE(state->release_inflight_piece(k_piece, a));
    ASSERT_EQ(select(b, {}).value(), live::Selection(live::Reserved{k_piece}));
    {
        auto marker = state->received_marker();
        EXPECT_FALSE(marker.still_reserved(k_piece, digest));
    }
    EXPECT_EQ(owner(b), Owner::Ours);
    EXPECT_TRUE(state->take_unowned_write(k_piece));
    EXPECT_FALSE(state->take_unowned_write(k_piece));
}

TEST_F(PieceGuard, APieceWaitingForItsCheckAtAPauseIsNeededAgainAfterIt) {
    ASSERT_EQ(select(peer(1001), {}).value(), live::Selection(live::Reserved{k_piece}));
    mark_every_block();
    auto paused = state->pause();
    ASSERT_TRUE(paused) << paused.error().chain();
    EXPECT_TRUE(paused->chunk_tracker.needed().get(k_piece));
    EXPECT_FALSE(paused->chunk_tracker.all_chunks_received(k_piece));
    EXPECT_FALSE(paused->chunk_tracker.have_bits().get(k_piece));
    EXPECT_TRUE(paused->chunk_tracker.have_bits().get(k_piece + 1));
}

}  // namespace
