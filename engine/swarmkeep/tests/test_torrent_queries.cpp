// The service's queries of one torrent: have bits and file completeness by state,
// the stream registry's state error, the reconnect decision and the per-peer
// statistics lookup with its statuses.
#include "torrent_state/queries.hpp"

#include <string>

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "support/torrent_fixtures.hpp"

namespace {

using swarmkeep::ManagedTorrent;
using swarmkeep::base::Error;
using swarmkeep::torrent_state::NoneState;
using swarmkeep::torrent_state::TorrentState;
using swarmkeep::torrent_state::live::LiveState;
using torrent_test::bits_of;
namespace ts = swarmkeep::torrent_state;

enum class Kind { initializing, paused, live, live_emptied, error, none };

// The fixture's torrent: a.bin in pieces 0-1, c.bin in pieces 1-4, d.bin in 4-6.
class TorrentQueries : public testing::Test, protected torrent_test::TorrentFixture {
protected:
    TorrentState state_of(Kind kind) const {
        switch (kind) {
        case Kind::initializing:
            return initializing();
        case Kind::paused:
            return paused(bits_of({0, 1}));
        case Kind::live:
            return LiveState::create(paused(bits_of({0, 1})));
        case Kind::live_emptied: {
            // A live state whose pause took the chunk tracker away.
            auto live = LiveState::create(paused(bits_of({0, 1})));
            EXPECT_TRUE(live->pause().has_value());
            return live;
        }
        case Kind::error:
            return Error("error checking files");
        case Kind::none:
            return NoneState{};
        }
        return NoneState{};
    }
};

struct StateCase {
    std::string name;
    Kind kind;
    std::string error;  // empty: the state answers
};

class ByState : public TorrentQueries, public testing::WithParamInterface<StateCase> {};

TEST_P(ByState, HavePiecesAndFileCompletenessComeFromPausedOrLiveStates) {
    const auto state = state_of(GetParam().kind);
    const auto files = metadata->files();
    const auto have1 = ts::have_piece_in(state, 1);
    const auto have2 = ts::have_piece_in(state, 2);
    const auto beyond = ts::have_piece_in(state, 99);
    const auto a_complete = ts::is_file_complete_in(state, files[0]);
    const auto c_complete = ts::is_file_complete_in(state, files[1]);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(have1 && have2 && beyond && a_complete && c_complete);
        EXPECT_TRUE(*have1);
        EXPECT_FALSE(*have2);
        EXPECT_FALSE(*beyond);
        EXPECT_TRUE(*a_complete);
        EXPECT_FALSE(*c_complete);
    } else {
        for (const auto* result : {&have1, &have2, &beyond, &a_complete, &c_complete}) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().chain(), GetParam().error);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, ByState,
    testing::Values(StateCase{"Paused", Kind::paused, ""}, StateCase{"Live", Kind::live, ""},
                    StateCase{"LiveWithoutChunkTracker", Kind::live_emptied,
                              "error getting chunks: chunk tracker empty, torrent was paused"},
                    StateCase{"Initializing", Kind::initializing, "no chunk tracker, torrent neither paused nor live"},
                    StateCase{"Error", Kind::error, "no chunk tracker, torrent neither paused nor live"},
                    StateCase{"None", Kind::none, "no chunk tracker, torrent neither paused nor live"}),
    [](const testing::TestParamInfo<StateCase>& p) { return p.param.name; });

TEST(StreamsOfState, OtherStatesThanPausedOrLiveAreRefusedByName) {
    const auto registry = swarmkeep::torrent_state::streaming::TorrentStreams::create();
    EXPECT_EQ(ts::streams_or_error(registry, "live").value(), registry);
    const auto refused = ts::streams_or_error(nullptr, "initializing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "streams: invalid state initializing");
}

struct ReconnectCase {
    std::string name;
    std::optional<swarmkeep::base::Result<bool>> complete;
    bool expected;
};

class Reconnect : public testing::TestWithParam<ReconnectCase> {};

TEST_P(Reconnect, RequeuesUnlessTheFileIsComplete) {
    int requeued = 0;
    EXPECT_EQ(ts::reconnect_peers_for_file(GetParam().complete, [&] { ++requeued; }), GetParam().expected);
    EXPECT_EQ(requeued, GetParam().expected ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reconnect,
    testing::Values(ReconnectCase{"CompleteFile", swarmkeep::base::Result<bool>(true), false},
                    ReconnectCase{"IncompleteFile", swarmkeep::base::Result<bool>(false), true},
                    ReconnectCase{"CompletenessUnknown",
                                  swarmkeep::base::Result<bool>(swarmkeep::base::fail("error getting chunks")), true},
                    ReconnectCase{"NoMetadata", std::nullopt, true}),
    [](const testing::TestParamInfo<ReconnectCase>& p) { return p.param.name; });

TEST_F(TorrentQueries, LivePeerStatsAnswerOnlyForALiveTorrent) {
    const auto snapshot = [](LiveState&) { return 7; };
    const std::shared_ptr<ManagedTorrent> none;

    const auto missing_id = ts::live_peer_stats(swarmkeep::TorrentIdOrHash(42u), none, snapshot);
    ASSERT_FALSE(missing_id);
    EXPECT_EQ(missing_id.error().status, 404);
    EXPECT_EQ(missing_id.error().error.chain(), "torrent not found: 42");

    const auto hash = swarmkeep_bencode::Id20::from_hex("00112233445566778899aabbccddeeff00112233").value();
    const auto missing_hash = ts::live_peer_stats(swarmkeep::TorrentIdOrHash(hash), none, snapshot);
    ASSERT_FALSE(missing_hash);
    EXPECT_EQ(missing_hash.error().error.chain(), "torrent not found: 00112233445566778899aabbccddeeff00112233");

    const auto paused_torrent = ManagedTorrent::create(shared, metadata, state_of(Kind::paused), std::nullopt, true);
    const auto not_live = ts::live_peer_stats(swarmkeep::TorrentIdOrHash(1u), paused_torrent, snapshot);
    ASSERT_FALSE(not_live);
    EXPECT_EQ(not_live.error().status, 412);
    EXPECT_EQ(not_live.error().error.chain(), "torrent is not live");

    const auto live_torrent = ManagedTorrent::create(shared, metadata, state_of(Kind::live), std::nullopt, false);
    const auto stats = ts::live_peer_stats(swarmkeep::TorrentIdOrHash(1u), live_torrent, snapshot);
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, 7);
}

}  // namespace
