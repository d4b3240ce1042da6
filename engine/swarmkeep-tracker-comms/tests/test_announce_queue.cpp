// The session's queue of waiting announces on a test clock: records come due in
// order, an earlier one wakes the timer, a removed one never comes; and torrents
// whose trackers wait there: regular announces after the interval, growing retries
// against a tracker that refuses, announces spread over seconds instead of a wave,
// a new start announcing at once, and a dropped stream leaving nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "loopback_servers.hpp"
#include "support/fake_timer.hpp"
#include "support/helpers.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/tracker/announce_queue.hpp"
#include "swarmkeep/tracker/announce_schedule.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace swarmkeep_tracker_comms;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;
using swarmkeep_http::HttpClient;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;
using tracker_comms::StartOptions;
using tracker_comms::TrackerComms;
using tracker_test::eventually;
using tracker_test::FakeTimer;
using tracker_test::FixedStats;
using tracker_test::Next;
using tracker_test::next_within;
using tracker_test::query_of;
using tracker_test::url;

const auto k_peer_id = swarmkeep_bencode::Id20::from_hex("2d734b393130302d000102030405060708090a0b").value();

swarmkeep_bencode::Id20 hash_of(std::size_t n) {
    std::array<std::byte, 20> bytes{};
    bytes[0] = static_cast<std::byte>(n & 0xff);
    bytes[1] = static_cast<std::byte>(n >> 8);
    return swarmkeep_bencode::Id20(bytes);
}

// Records which waiters came due, in order.
struct Log {
    std::mutex mutex;
    std::vector<int> due;
    std::vector<int> taken() {
        const std::lock_guard lock(mutex);
        return due;
    }
};

class Named final : public AnnounceQueue::Waiter {
public:
    Named(int name, std::shared_ptr<Log> log) : m_name(name), m_log(std::move(log)) {}
    void due(const std::shared_ptr<Waiter>& self) override {
        EXPECT_EQ(self.get(), this);
        const std::lock_guard lock(m_log->mutex);
        m_log->due.push_back(m_name);
    }
    [[nodiscard]] bool cancelled() const override { return false; }

private:
    int m_name;
    std::shared_ptr<Log> m_log;
};

class AnnounceQueueTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
    CancellationToken session;
    std::shared_ptr<AnnounceQueue> queue = AnnounceQueue::start(rt.executor(), timer, session);
    HttpClient http = HttpClient::create(rt.executor(), {}).value();

    void TearDown() override { session.cancel(); }

    // The queue's timer waits for the earliest record (and nothing else waits).
    void settled() { ASSERT_TRUE(timer->wait_for_waiting(1)); }

    std::optional<PeerStream> seed(const std::string& tracker, std::size_t n,
                                   const std::shared_ptr<TrackerStatusTable>& status,
                                   const std::shared_ptr<AnnounceSchedule>& schedule = nullptr,
                                   std::optional<std::chrono::nanoseconds> force = std::nullopt) {
        StartOptions options;
        options.timer = timer;
        options.queue = queue;
        options.schedule = schedule;
        options.parent = session;
        return TrackerComms::start(hash_of(n), k_peer_id, {{url(tracker)}},
                                   std::make_shared<FixedStats>(AnnounceStats{1, 5, 5, 1}), force, 4240, http, nullptr,
                                   status, options);
    }
};

TEST_F(AnnounceQueueTest, RecordsComeDueInTheirOrderAndARemovedOneNever) {
    auto log = std::make_shared<Log>();
    auto a = std::make_shared<Named>(1, log);
    auto b = std::make_shared<Named>(2, log);
    auto c = std::make_shared<Named>(3, log);
    settled();
    ASSERT_TRUE(queue->add_after(a, 30s));
    ASSERT_TRUE(queue->add_after(b, 10s));  // earlier than the timer's wait: wakes it
    ASSERT_TRUE(queue->add_after(c, 20s));
    EXPECT_EQ(queue->size(), 3U);
    EXPECT_EQ(queue->due_at(*b), timer->steady_now() + 10s);
    settled();
    timer->advance(10s);
    ASSERT_TRUE(eventually([&] { return log->taken().size() == 1; }));
    EXPECT_EQ(log->taken(), std::vector<int>{2});
    EXPECT_FALSE(queue->due_at(*b).has_value());
    queue->remove(*c);
    EXPECT_EQ(queue->size(), 1U);
    settled();
    timer->advance(20s);
    ASSERT_TRUE(eventually([&] { return log->taken().size() == 2; }));
    EXPECT_EQ(log->taken(), (std::vector<int>{2, 1}));
    EXPECT_EQ(queue->size(), 0U);
}

// Many records at random times, some moved and some removed: each comes due once,
// in the order of its (last) time, and no removed one comes.
TEST_F(AnnounceQueueTest, ManyRecordsComeDueInOrderOfTheirLastTime) {
    auto log = std::make_shared<Log>();
    std::mt19937 random(7);
    constexpr int count = 500;
    std::vector<std::shared_ptr<Named>> records;
    std::map<int, std::chrono::seconds> due;
    settled();
    for (int i = 0; i < count; ++i) {
        records.push_back(std::make_shared<Named>(i, log));
        const std::chrono::seconds at(1 + random() % 1000);
        ASSERT_TRUE(queue->add_after(records.back(), at));
        due[i] = at;
    }
    for (int i = 0; i < count; i += 7) {
        const std::chrono::seconds at(1 + random() % 1000);
        ASSERT_TRUE(queue->add_after(records[static_cast<std::size_t>(i)], at));  // moved
        due[i] = at;
    }
    for (int i = 3; i < count; i += 5) {
        queue->remove(*records[static_cast<std::size_t>(i)]);
        due.erase(i);
    }
    EXPECT_EQ(queue->size(), due.size());
    std::vector<std::pair<std::chrono::seconds, int>> expected;
    for (const auto& [name, at] : due) {
        expected.emplace_back(at, name);
    }
    std::sort(expected.begin(), expected.end());
    // One second at a time, so that each second's records come in a batch of their own.
    std::vector<int> order;
    for (int second = 1; second <= 1000; ++second) {
        settled();
        timer->advance(1s);
        const auto want = static_cast<std::size_t>(
            std::count_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first.count() <= second; }));
        ASSERT_TRUE(eventually([&] { return log->taken().size() == want; })) << second;
    }
    const auto taken = log->taken();
    ASSERT_EQ(taken.size(), expected.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(due.at(taken[i]), expected[i].first) << i;
    }
    EXPECT_EQ(queue->size(), 0U);
}

TEST_F(AnnounceQueueTest, AStoppedQueueTakesNothingAndDropsWhatItHeld) {
    auto log = std::make_shared<Log>();
    auto a = std::make_shared<Named>(1, log);
    ASSERT_TRUE(queue->add_after(a, 10s));
    session.cancel();
    ASSERT_TRUE(eventually([&] { return queue->size() == 0; }));
    EXPECT_FALSE(queue->add_after(a, 10s));
    EXPECT_TRUE(eventually([&] { return a.use_count() == 1; }));
}

TEST_F(AnnounceQueueTest, ATrackerWaitsForItsRegularAnnounceInTheQueue) {
    LoopbackHttpServer s([](const HttpRequestRecord&) {
        return HttpReply::ok(tracker_test::reply(1800, tracker_test::compact(tracker_test::addr("10.0.0.1:1"))));
    });
    const std::string announce = s.url("/announce");
    auto status = std::make_shared<TrackerStatusTable>();
    auto stream = seed(announce, 1, status);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(next_within(rt, *stream).kind, Next::Kind::item);
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    EXPECT_EQ(query_of(s.requests()[0].target).at("event"), "started");
    EXPECT_EQ(status->get(announce)->message, "Working");
    EXPECT_EQ(status->get(announce)->next_announce, timer->wall_now() + 1800s);
    settled();
    timer->advance(1799s);
    EXPECT_EQ(s.request_count(), 1U);
    timer->advance(1s);
    EXPECT_EQ(next_within(rt, *stream).kind, Next::Kind::item);
    ASSERT_TRUE(s.wait_for_requests(2));
    EXPECT_FALSE(query_of(s.requests()[1].target).contains("event"));
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
}

// A forced interval sets the record's wait in the queue; the trackers tab still
// shows the tracker's own interval.
TEST_F(AnnounceQueueTest, AForcedIntervalSetsTheQueuedWaitButNotTheStatus) {
    LoopbackHttpServer s([](const HttpRequestRecord&) {
        return HttpReply::ok(tracker_test::reply(1800, tracker_test::compact(tracker_test::addr("10.0.0.1:1"))));
    });
    const std::string announce = s.url("/announce");
    auto status = std::make_shared<TrackerStatusTable>();
    auto stream = seed(announce, 1, status, nullptr, 300s);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(next_within(rt, *stream).kind, Next::Kind::item);
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    EXPECT_EQ(status->get(announce)->next_announce, timer->wall_now() + 1800s);
    settled();
    timer->advance(299s);
    EXPECT_EQ(s.request_count(), 1U);
    timer->advance(1s);
    EXPECT_EQ(next_within(rt, *stream).kind, Next::Kind::item);
    ASSERT_TRUE(s.wait_for_requests(2));
}

TEST_F(AnnounceQueueTest, RetriesAgainstARefusingTrackerGrowAndWaitInTheQueue) {
    // Bound without listening: every connection is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor port(io);
    port.open(asio::ip::tcp::v4());
    port.bind({asio::ip::address_v4::loopback(), 0});
    const std::string tracker = "http://127.0.0.1:" + std::to_string(port.local_endpoint().port()) + "/announce";
    auto status = std::make_shared<TrackerStatusTable>();
    auto stream = seed(tracker, 1, status);
    ASSERT_TRUE(stream.has_value());
    (void)next_within(rt, *stream, 1ms);
    std::chrono::nanoseconds low = 10s;
    for (std::uint32_t failures = 1; failures <= 5; ++failures) {
        ASSERT_TRUE(eventually([&] {
            const auto st = status->get(tracker);
            return st && st->failures == failures && queue->size() == 1;
        }));
        const auto retry_in = *status->get(tracker)->next_announce - timer->wall_now();
        EXPECT_GE(retry_in, low) << failures;
        EXPECT_LT(retry_in, 2 * low) << failures;
        settled();
        timer->advance(retry_in);
        low *= 2;
    }
}

// Tier mode through the queue: a tracker that refuses uses up its retries, then the
// next tracker of its tier takes over and keeps its place; the other tier announces
// on its own meanwhile.
TEST_F(AnnounceQueueTest, ATierFallsThroughToItsNextTrackerOnceItsRetriesAreSpent) {
    asio::io_context io;
    asio::ip::tcp::acceptor port(io);
    port.open(asio::ip::tcp::v4());
    port.bind({asio::ip::address_v4::loopback(), 0});
    const std::string refusing = "http://127.0.0.1:" + std::to_string(port.local_endpoint().port()) + "/announce";
    LoopbackHttpServer a([](const HttpRequestRecord&) { return HttpReply::ok(tracker_test::reply(1800, "")); });
    LoopbackHttpServer b([](const HttpRequestRecord&) { return HttpReply::ok(tracker_test::reply(1800, "")); });
    auto status = std::make_shared<TrackerStatusTable>();
    StartOptions options;
    options.timer = timer;
    options.queue = queue;
    options.parent = session;
    auto stream = TrackerComms::start(hash_of(1), k_peer_id, {{url(refusing), url(a.url("/a"))}, {url(b.url("/b"))}},
                                      std::make_shared<FixedStats>(AnnounceStats{1, 5, 5, 1}), std::nullopt, 4240, http,
                                      nullptr, status, options);
    ASSERT_TRUE(stream.has_value());
    (void)next_within(rt, *stream, 1ms);
    ASSERT_TRUE(b.wait_for_requests(1));
    // Whichever of the first tier goes first, its working tracker is reached within
    // the refusing one's budget: its first try and four retries.
    for (std::uint32_t failures = 1; failures <= 4; ++failures) {
        ASSERT_TRUE(eventually([&] {
            const auto st = status->get(refusing);
            return a.request_count() > 0 || (st && st->failures == failures && queue->size() == 2);
        }));
        if (a.request_count() > 0) {
            break;
        }
        timer->advance(*status->get(refusing)->next_announce - timer->wall_now());
    }
    ASSERT_TRUE(a.wait_for_requests(1));
    EXPECT_EQ(query_of(a.requests()[0].target).at("event"), "started");
    ASSERT_TRUE(eventually([&] { return queue->size() == 2; }));
    const auto refused = status->get(refusing);
    EXPECT_LE(refused ? refused->failures : 0U, 4U);
    EXPECT_EQ(status->get(a.url("/a"))->message, "Working");
    EXPECT_EQ(b.request_count(), 1U);
}

TEST_F(AnnounceQueueTest, ManySeedsAnnounceSpreadOverSecondsNotInAWave) {
    std::mutex mutex;
    std::map<std::int64_t, int> per_second;
    std::shared_ptr<FakeTimer> clock = timer;
    LoopbackHttpServer s([&](const HttpRequestRecord&) {
        {
            const std::lock_guard lock(mutex);
            ++per_second[std::chrono::floor<std::chrono::seconds>(clock->steady_now().time_since_epoch()).count()];
        }
        return HttpReply::ok(tracker_test::reply(100, ""));
    });
    const std::string announce = s.url("/announce");
    auto schedule = std::make_shared<AnnounceSchedule>(10);  // ten first announces a second
    constexpr std::size_t count = 40;
    std::vector<std::shared_ptr<TrackerStatusTable>> tables;
    std::vector<PeerStream> streams;
    for (std::size_t i = 0; i < count; ++i) {
        tables.push_back(std::make_shared<TrackerStatusTable>());
        streams.push_back(*seed(announce, i, tables.back(), schedule));
        (void)next_within(rt, streams.back(), 1ms);
    }
    ASSERT_TRUE(s.wait_for_requests(10));
    for (int second = 1; second < 4; ++second) {
        ASSERT_TRUE(eventually([&] { return queue->size() == count; }));
        settled();
        timer->advance(1s);
        ASSERT_TRUE(s.wait_for_requests(10U * static_cast<std::size_t>(second + 1)));
    }
    ASSERT_TRUE(eventually([&] { return queue->size() == count; }));
    {
        const std::lock_guard lock(mutex);
        for (const auto& [second, n] : per_second) {
            EXPECT_LE(n, 10) << second;
        }
    }
    // The regular announces: each in [100 s, 125 s] after its first, on the least
    // busy second, so no second holds more than its share of the 40.
    std::map<std::int64_t, int> next_seconds;
    for (const auto& table : tables) {
        const auto next = table->get(announce)->next_announce.value();
        ++next_seconds[std::chrono::floor<std::chrono::seconds>(next.time_since_epoch()).count()];
    }
    for (const auto& [second, n] : next_seconds) {
        EXPECT_LE(n, 2) << second;
    }
    EXPECT_GE(next_seconds.size(), 20U);
}

TEST_F(AnnounceQueueTest, ANewStartAnnouncesAtOnceAndADroppedStreamLeavesTheQueue) {
    LoopbackHttpServer s([](const HttpRequestRecord&) { return HttpReply::ok(tracker_test::reply(1800, "")); });
    const std::string announce = s.url("/announce");
    auto status = std::make_shared<TrackerStatusTable>();
    auto stream = seed(announce, 1, status);
    (void)next_within(rt, *stream, 1ms);
    ASSERT_TRUE(s.wait_for_requests(1));
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    // A re-announce starts the trackers again: the first announce goes at once.
    stream.reset();
    ASSERT_TRUE(eventually([&] { return queue->size() == 0; }));
    stream = seed(announce, 1, status);
    (void)next_within(rt, *stream, 1ms);
    ASSERT_TRUE(s.wait_for_requests(2));
    EXPECT_EQ(query_of(s.requests()[1].target).at("event"), "started");
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    stream.reset();
    ASSERT_TRUE(eventually([&] { return queue->size() == 0; }));
    settled();
    timer->advance(1800s);
    timer->advance(1800s);
    EXPECT_EQ(s.request_count(), 2U);
}

}  // namespace
