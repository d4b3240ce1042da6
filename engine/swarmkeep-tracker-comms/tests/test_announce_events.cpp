// A start's completed and stopped announces on a test clock against a scripted
// HTTP tracker: completed at once to a tracker that answered and only once, carried
// by the next regular announce when the one-time announce failed, stopped when the
// stream is dropped (also to a tracker whose answer is still awaited), and no
// stopped to a tracker that never answered; the same stops for a seed whose
// ledger is made on demand, which holds none while no tracker knows of it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "loopback_servers.hpp"
#include "support/fake_timer.hpp"
#include "support/helpers.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/tracker/announce_events.hpp"
#include "swarmkeep/tracker/announce_queue.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"

namespace {

using namespace std::chrono_literals;
using namespace swarmkeep_tracker_comms;
using swarmkeep::runtime::block_on;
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
using tracker_test::query_of;
using tracker_test::url;

const auto k_peer_id = swarmkeep_bencode::Id20::from_hex("2d734b393130302d000102030405060708090a0b").value();
const auto k_hash = swarmkeep_bencode::Id20::from_hex("0102030405060708090a0b0c0d0e0f1011121314").value();

class AnnounceEventsTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
    CancellationToken session;
    HttpClient http = HttpClient::create(rt.executor(), {}).value();
    std::shared_ptr<AnnounceEvents> events = AnnounceEvents::create(rt.executor());
    std::shared_ptr<FixedStats> stats = std::make_shared<FixedStats>(AnnounceStats{1, 0, 5, 0});

    void TearDown() override { session.cancel(); }

    // With `queue`, the start's trackers wait in the session's announce queue.
    std::optional<PeerStream> start(const std::string& tracker, std::shared_ptr<AnnounceQueue> queue = nullptr) {
        StartOptions options;
        options.timer = timer;
        options.parent = session;
        options.events = events;
        options.queue = std::move(queue);
        return TrackerComms::start(k_hash, k_peer_id, {{url(tracker)}}, stats, std::nullopt, 4240, http, nullptr,
                                   std::make_shared<TrackerStatusTable>(), options);
    }

    // The event of every request the server got, "" for none.
    static std::vector<std::string> events_of(const LoopbackHttpServer& s) {
        std::vector<std::string> out;
        for (const auto& r : s.requests()) {
            const auto q = query_of(r.target);
            out.push_back(q.contains("event") ? q.at("event") : "");
        }
        return out;
    }

    // Every stop is told and no one-time announce is under way.
    void drain() { block_on(rt, events->drain(10s)); }
    // No one-time announce is under way (the stream still runs).
    bool quiet() {
        return eventually([&] { return events->in_flight() == 0; });
    }
};

TEST_F(AnnounceEventsTest, CompletedOnceAtOnceThenStoppedWhenTheStreamGoes) {
    LoopbackHttpServer s([](const HttpRequestRecord&) { return HttpReply::ok(tracker_test::reply(1800, "")); });
    auto stream = start(s.url("/announce"));
    ASSERT_TRUE(stream.has_value());
    stream->prime(rt.executor(), [] {});
    ASSERT_TRUE(s.wait_for_requests(1));
    ASSERT_TRUE(timer->wait_for_waiting(1));  // the started announce was answered

    stats->set(AnnounceStats{1, 5, 5, 0});
    events->finished(k_hash);
    events->finished(k_hash);
    ASSERT_TRUE(s.wait_for_requests(2));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(query_of(s.requests()[1].target).at("left"), "0");
    // The regular announce after the interval carries no event: completed was told.
    timer->fire_next();
    ASSERT_TRUE(s.wait_for_requests(3));

    stream.reset();
    ASSERT_TRUE(s.wait_for_requests(4));
    drain();
    EXPECT_EQ(events_of(s), (std::vector<std::string>{"started", "completed", "", "stopped"}));
}

TEST_F(AnnounceEventsTest, AFailedCompletedGoesWithTheNextRegularAnnounce) {
    std::atomic<bool> refuse_completed{true};
    LoopbackHttpServer s([&](const HttpRequestRecord& r) {
        const auto q = query_of(r.target);
        if (refuse_completed && q.contains("event") && q.at("event") == "completed") {
            return HttpReply::with(500, "");
        }
        return HttpReply::ok(tracker_test::reply(1800, ""));
    });
    auto stream = start(s.url("/announce"));
    ASSERT_TRUE(stream.has_value());
    stream->prime(rt.executor(), [] {});
    ASSERT_TRUE(timer->wait_for_waiting(1));

    events->finished(k_hash);
    ASSERT_TRUE(s.wait_for_requests(2));
    ASSERT_TRUE(quiet());
    refuse_completed = false;
    timer->fire_next();
    ASSERT_TRUE(s.wait_for_requests(3));
    ASSERT_TRUE(timer->wait_for_waiting(1));
    timer->fire_next();
    ASSERT_TRUE(s.wait_for_requests(4));
    EXPECT_EQ(events_of(s), (std::vector<std::string>{"started", "completed", "completed", ""}));
}

// The stops of a start, whether each tracker has a loop of its own or waits in the
// session's announce queue, where a seed (complete as it starts) has its ledger
// made when an announce goes out and let go when none of its trackers knows of it.
struct Way {
    std::string name;
    bool queued = false;
    bool seed = false;
};

class Stops : public AnnounceEventsTest, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override {
        if (GetParam().seed) {
            stats->set(AnnounceStats{1, 5, 5, 0});
        }
        if (GetParam().queued) {
            queue = AnnounceQueue::start(rt.executor(), timer, session);
        }
    }
    std::optional<PeerStream> start(const std::string& tracker) { return AnnounceEventsTest::start(tracker, queue); }
    // The tracker's next turn waits (in its loop's sleep, or in the queue, whose own
    // timer waits all along): its announce has ended.
    bool waits() {
        if (!queue) {
            return timer->wait_for_waiting(1);
        }
        return eventually([&] { return queue->size() == 1; });
    }

    std::shared_ptr<AnnounceQueue> queue;  // none: each tracker has a loop of its own
};

TEST_P(Stops, ATrackerThatAnsweredHearsTheStopWhenTheStreamGoes) {
    LoopbackHttpServer s([](const HttpRequestRecord&) { return HttpReply::ok(tracker_test::reply(1800, "")); });
    auto stream = start(s.url("/announce"));
    ASSERT_TRUE(stream.has_value());
    stream->prime(rt.executor(), [] {});
    ASSERT_TRUE(s.wait_for_requests(1));
    ASSERT_TRUE(waits());  // answered; its next announce waits
    EXPECT_EQ(events->ledger_count(), 1U);
    stream.reset();
    ASSERT_TRUE(s.wait_for_requests(2));
    drain();
    EXPECT_EQ(events_of(s), (std::vector<std::string>{"started", "stopped"}));
    EXPECT_EQ(events->ledger_count(), 0U);
}

// A torrent removed while its started announce waits for the tracker's answer: the
// tracker may have counted us, so it is told the stop.
TEST_P(Stops, ATrackerStillBeingAskedHearsTheStop) {
    LoopbackHttpServer s([](const HttpRequestRecord& r) {
        const auto q = query_of(r.target);
        if (q.contains("event") && q.at("event") == "started") {
            return HttpReply::hanging();
        }
        return HttpReply::ok(tracker_test::reply(1800, ""));
    });
    auto stream = start(s.url("/announce"));
    ASSERT_TRUE(stream.has_value());
    stream->prime(rt.executor(), [] {});
    ASSERT_TRUE(s.wait_for_requests(1));
    stream.reset();
    ASSERT_TRUE(s.wait_for_requests(2));
    drain();
    EXPECT_EQ(events_of(s), (std::vector<std::string>{"started", "stopped"}));
}

// A queued seed whose tracker refuses it holds no ledger while its retry waits; a
// download keeps its own throughout.
TEST_P(Stops, ATrackerThatNeverAnsweredHearsNoStop) {
    LoopbackHttpServer s([](const HttpRequestRecord&) { return HttpReply::with(503, ""); });
    auto stream = start(s.url("/announce"));
    ASSERT_TRUE(stream.has_value());
    stream->prime(rt.executor(), [] {});
    ASSERT_TRUE(s.wait_for_requests(1));
    ASSERT_TRUE(waits());  // its retry waits
    EXPECT_EQ(events->ledger_count(), GetParam().seed ? 0U : 1U);
    stream.reset();
    // Nothing is owed, so the drain ends at once, and no announce is under way.
    drain();
    EXPECT_EQ(events->in_flight(), 0U);
    EXPECT_EQ(events_of(s), (std::vector<std::string>{"started"}));
}

INSTANTIATE_TEST_SUITE_P(Starts, Stops,
                         ::testing::Values(Way{"OwnLoops", false, false}, Way{"QueuedDownload", true, false},
                                           Way{"QueuedSeed", true, true}),
                         [](const ::testing::TestParamInfo<Way>& param) { return param.param.name; });

}  // namespace
