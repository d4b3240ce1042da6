// The session statistics record and its snapshot: a fresh session, each counter
// in its own field, the speeds the estimators give and the uptime, and the board
// of torrents that moved.
#include "session_stats.hpp"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "session/stats_snapshot.hpp"
#include "stream_connect/stream_connector.hpp"

namespace {

using namespace std::chrono_literals;
using swarmkeep::session::make_stats_snapshot;
using swarmkeep::session_stats::PeerCounterValues;
using swarmkeep::session_stats::SessionStats;
using swarmkeep::stream_connect::ConnectorStats;

TEST(SessionStats, AFreshSessionReportsNothing) {
    const auto stats = SessionStats::create();
    const ConnectorStats connections;
    const auto snapshot = make_stats_snapshot(*stats, connections, stats->started_at);
    EXPECT_EQ(snapshot.received_bytes, 0u);
    EXPECT_EQ(snapshot.uploaded_bytes, 0u);
    EXPECT_EQ(snapshot.blocked_incoming_connections, 0u);
    EXPECT_EQ(snapshot.blocked_outgoing_connections, 0u);
    EXPECT_EQ(snapshot.connections, (std::array<std::uint64_t, 18>{}));
    EXPECT_EQ(snapshot.download_speed, 0.0);
    EXPECT_EQ(snapshot.upload_speed, 0.0);
    EXPECT_EQ(snapshot.uptime_seconds, 0u);
    EXPECT_EQ(snapshot.peers, PeerCounterValues{});
}

// Distinct values in every source, so that a swapped or dropped field shows.
TEST(SessionStats, TheSnapshotCopiesEveryCounterIntoItsField) {
    const auto stats = SessionStats::create();
    stats->received_bytes.fetch_add(1001);
    stats->uploaded_bytes.fetch_add(1002);
    stats->blocked_incoming_connections.fetch_add(3);
    stats->blocked_outgoing_connections.fetch_add(4);
    auto& p = *stats->peer_counters;
    p.queued = 11;
    p.connecting = 12;
    p.live = 13;
    p.live_tcp = 14;
    p.live_utp = 15;
    p.live_socks = 16;
    p.seeders = 17;
    p.seen = 18;
    p.dead = 19;
    p.not_needed = 20;
    p.steals = 21;
    ConnectorStats connections;
    connections.socks.v4.attempts = 101;
    connections.socks.v6.errors = 106;
    connections.tcp.v4.successes = 108;
    connections.utp.v6.errors = 118;

    const auto s = make_stats_snapshot(*stats, connections, stats->started_at);
    EXPECT_EQ(s.received_bytes, 1001u);
    EXPECT_EQ(s.uploaded_bytes, 1002u);
    EXPECT_EQ(s.blocked_incoming_connections, 3u);
    EXPECT_EQ(s.blocked_outgoing_connections, 4u);
    EXPECT_EQ(s.connections,
              (std::array<std::uint64_t, 18>{101, 0, 0, 0, 0, 106, 0, 108, 0, 0, 0, 0, 0, 0, 0, 0, 0, 118}));
    EXPECT_EQ(s.peers, (PeerCounterValues{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
}

// The session's speed task feeds both estimators once a second from the counters.
TEST(SessionStats, FeedingTurnsTheByteCountersIntoSpeeds) {
    const auto stats = SessionStats::create();
    const ConnectorStats connections;
    auto at = stats->started_at;
    stats->feed_speed_estimators(at);
    auto s = make_stats_snapshot(*stats, connections, at);
    EXPECT_EQ(s.download_speed, 0.0);  // one snapshot: no speed yet
    for (int tick = 1; tick <= 10; ++tick) {
        stats->received_bytes.fetch_add(1048576);
        stats->uploaded_bytes.fetch_add(500000);
        at += 1s;
        stats->feed_speed_estimators(at);
    }
    s = make_stats_snapshot(*stats, connections, at);
    EXPECT_EQ(s.download_speed, 1.0);
    EXPECT_EQ(s.upload_speed, 0.476837158203125);
    EXPECT_EQ(s.uptime_seconds, 10u);
    EXPECT_EQ(s.received_bytes, 10u * 1048576);
}

TEST(SessionStats, UptimeDropsFractionsOfASecond) {
    const auto stats = SessionStats::create();
    EXPECT_EQ(stats->uptime_seconds(stats->started_at + 90700ms), 90u);
    EXPECT_EQ(stats->uptime_seconds(stats->started_at + 59900ms), 59u);
    EXPECT_EQ(stats->uptime_seconds(stats->started_at - 1s), 0u);
    EXPECT_EQ(make_stats_snapshot(*stats, ConnectorStats{}, stats->started_at + 90700ms).uptime_seconds, 90u);
}

// Live torrents hold the record and its peer counters beyond the session.
TEST(SessionStats, ThePeerCountersAreShared) {
    auto stats = SessionStats::create();
    const std::shared_ptr<swarmkeep::session_stats::PeerCounters> held = stats->peer_counters;
    held->seen.fetch_add(2);
    EXPECT_EQ(stats->peer_counters->snapshot().seen, 2u);
    stats.reset();
    EXPECT_EQ(held->snapshot().seen, 2u);
}

TEST(SessionStats, EachConnectionThatMovedCountsOncePerTick) {
    const auto stats = SessionStats::create();
    std::atomic<std::uint32_t> a{0};
    std::atomic<std::uint32_t> b{0};
    stats->note_moving(a);
    stats->note_moving(a);
    stats->note_moving(b);
    EXPECT_EQ(stats->next_tick(), 2u);
    stats->note_moving(a);
    EXPECT_EQ(stats->next_tick(), 1u);
    EXPECT_EQ(stats->next_tick(), 0u);
}

// A torrent is on the moved board once per round however much it counts, with
// the counters it noted first; one that counted nothing is not on it, and one
// that counts again after a take is on the next round's board.
TEST(SessionStats, EachTorrentThatMovedIsOnTheBoardOncePerRound) {
    const auto stats = SessionStats::create();
    std::atomic<std::uint32_t> a{0};
    std::atomic<std::uint32_t> b{0};
    std::vector<swarmkeep::MovedTorrent> taken;
    stats->moved.take(taken);
    EXPECT_TRUE(taken.empty());
    stats->moved.note(a, {.id = 1, .serial = 7, .received_before = 0, .uploaded_before = 10});
    stats->moved.note(a, {.id = 1, .serial = 7, .received_before = 500, .uploaded_before = 10});
    stats->moved.note(b, {.id = 2, .serial = 8, .received_before = 3, .uploaded_before = 4});
    stats->moved.take(taken);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].id, 1u);
    EXPECT_EQ(taken[0].serial, 7u);
    EXPECT_EQ(taken[0].received_before, 0u);
    EXPECT_EQ(taken[0].uploaded_before, 10u);
    EXPECT_EQ(taken[1].id, 2u);
    EXPECT_EQ(taken[1].received_before, 3u);
    stats->moved.note(b, {.id = 2, .serial = 8, .received_before = 90, .uploaded_before = 4});
    stats->moved.take(taken);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, 2u);
    EXPECT_EQ(taken[0].received_before, 90u);
    stats->moved.take(taken);
    EXPECT_TRUE(taken.empty());
}

// The speed task ticks once a second while nothing moves: the first connection
// to move payload in such a stretch wakes it, once, and a stretch cannot begin
// while payload moved unseen, so that a download that starts is never left
// waiting for the next second.
TEST(SessionStats, TheFirstConnectionToMoveEndsAQuietStretch) {
    const auto stats = SessionStats::create();
    int wakes = 0;
    stats->set_quiet_wake([&] { ++wakes; });
    std::atomic<std::uint32_t> a{0};
    std::atomic<std::uint32_t> b{0};
    EXPECT_EQ(stats->next_tick(), 0u);
    ASSERT_TRUE(stats->enter_quiet());
    stats->note_moving(a);
    EXPECT_EQ(wakes, 1);
    stats->note_moving(b);
    stats->note_moving(a);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(stats->next_tick(), 2u);
}

TEST(SessionStats, NoQuietStretchBeginsWhilePayloadMovedSinceTheTick) {
    const auto stats = SessionStats::create();
    int wakes = 0;
    stats->set_quiet_wake([&] { ++wakes; });
    std::atomic<std::uint32_t> a{0};
    EXPECT_EQ(stats->next_tick(), 0u);
    stats->note_moving(a);
    EXPECT_FALSE(stats->enter_quiet());
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(stats->next_tick(), 1u);
}

TEST(SessionStats, ATickEndsTheQuietStretch) {
    const auto stats = SessionStats::create();
    int wakes = 0;
    stats->set_quiet_wake([&] { ++wakes; });
    std::atomic<std::uint32_t> a{0};
    ASSERT_TRUE(stats->enter_quiet());
    EXPECT_EQ(stats->next_tick(), 0u);
    stats->note_moving(a);
    EXPECT_EQ(wakes, 0);
    // A removed wake is never called.
    stats->set_quiet_wake({});
    EXPECT_EQ(stats->next_tick(), 1u);
    ASSERT_TRUE(stats->enter_quiet());
    stats->note_moving(a);
    EXPECT_EQ(wakes, 0);
}

using swarmkeep::session_stats::WorkerDemand;

struct DemandCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> ticks;  // connections, bytes
    std::vector<bool> busy;
};

class WorkerDemandTest : public testing::TestWithParam<DemandCase> {};

TEST_P(WorkerDemandTest, FollowsTheTraffic) {
    WorkerDemand demand;
    std::vector<bool> busy;
    for (const auto& [connections, bytes] : GetParam().ticks) {
        busy.push_back(demand.tick(connections, bytes));
    }
    EXPECT_EQ(busy, GetParam().busy);
}

constexpr std::uint64_t k_fast = WorkerDemand::k_busy_bytes * 4;
constexpr std::uint64_t k_slow = WorkerDemand::k_busy_bytes / 2;

INSTANTIATE_TEST_SUITE_P(
    Ticks, WorkerDemandTest,
    testing::Values(
        DemandCase{"quiet_from_the_start", {{0, 0}, {0, 0}}, {false, false}},
        DemandCase{"one_fast_connection_is_quiet", {{1, k_fast}, {1, k_fast}, {1, k_fast}}, {false, false, false}},
        DemandCase{"many_slow_connections_are_quiet", {{40, k_slow}, {40, k_slow}}, {false, false}},
        DemandCase{"two_fast_connections_wake_it_at_once", {{0, 0}, {2, k_fast}, {4, k_fast}}, {false, true, true}}),
    [](const testing::TestParamInfo<DemandCase>& p) { return std::string(p.param.name); });

TEST(WorkerDemand, StaysBusyUntilEnoughQuietTicksInARow) {
    WorkerDemand demand;
    ASSERT_TRUE(demand.tick(4, k_fast));
    // A quiet stretch one tick short, broken by a busy tick, starts the count again.
    for (int i = 1; i < WorkerDemand::k_quiet_ticks; ++i) {
        EXPECT_TRUE(demand.tick(1, k_fast)) << i;
    }
    EXPECT_TRUE(demand.tick(3, k_fast));
    for (int i = 1; i < WorkerDemand::k_quiet_ticks; ++i) {
        EXPECT_TRUE(demand.tick(0, 0)) << i;
    }
    EXPECT_FALSE(demand.tick(0, 0));
    EXPECT_FALSE(demand.tick(1, k_fast));
}

}  // namespace
