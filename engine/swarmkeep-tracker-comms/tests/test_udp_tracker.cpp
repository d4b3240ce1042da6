// The UDP announce loop against scripted trackers on loopback, on a test clock:
// events, intervals, failed cycles, giving up, and hosts that do not resolve.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_timer.hpp"
#include "support/fake_udp_tracker.hpp"
#include "support/helpers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"
#include "swarmkeep/tracker/udp_client.hpp"

namespace {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using namespace std::chrono_literals;
using namespace swarmkeep_tracker_comms;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;
using tracker_comms::TrackerComms;
using tracker_comms_udp::UdpTrackerClient;
using tracker_test::addr;
using tracker_test::announce_reply;
using tracker_test::Bytes;
using tracker_test::compact;
using tracker_test::connect_reply;
using tracker_test::Datagram;
using tracker_test::error_reply;
using tracker_test::FakeTimer;
using tracker_test::FakeUdpTracker;
using tracker_test::FixedStats;
using tracker_test::Next;
using tracker_test::next_within;
using tracker_test::read_request;
using tracker_test::url;

const auto k_info_hash = swarmkeep_bencode::Id20::from_hex("0123456789abcdef0123456789abcdef01234567").value();
const auto k_peer_id = swarmkeep_bencode::Id20::from_hex("2d734b393130302d000102030405060708090a0b").value();

// Connects, and answers announces through the given function.
FakeUdpTracker::Handler tracker(std::function<Bytes(std::uint32_t tid)> announce_answer) {
    // Captured by copy, because the handler is called long after this function has returned. What
    // the given function itself captures by reference must outlive the tracker.
    return [announce_answer](const Datagram& d) {
        const auto r = read_request(d.bytes);
        if (r.action == 0) {
            return std::vector<Bytes>{connect_reply(r.tid, 99)};
        }
        return std::vector<Bytes>{announce_answer(r.tid)};
    };
}

// Turns the error a monitor ends with into text while still on the runtime, so the test can
// compare one string. The awaitable is taken by value and moved because it can be awaited only
// once.
asio::awaitable<std::string> chain_of(asio::awaitable<Error> loop) {
    const Error e = co_await std::move(loop);
    co_return e.chain();
}

// The members are shared with every TrackerComms that comms() builds, so a test can set the stats
// before an announce and read the status table and the timer afterwards.
class UdpTrackerTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    CancellationToken session;
    std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
    std::shared_ptr<FixedStats> stats = std::make_shared<FixedStats>(AnnounceStats{10, 30, 100, 1});
    std::shared_ptr<TrackerStatusTable> status = std::make_shared<TrackerStatusTable>();
    std::shared_ptr<UdpTrackerClient> udp;
    tracker_test::OpenChannel channel;

    void SetUp() override {
        // Unlike the announce loop, the client is not given the test clock. timer->sleeps()
        // therefore lists only the waits between cycles and no time limits of the UDP exchange.
        udp = UdpTrackerClient::bind(rt.executor(), nullptr, session).value();
        channel = tracker_test::open_channel(rt);
    }
    void TearDown() override { session.cancel(); }

    // Builds a new object on each call, but over the same stats, status table, channel and timer.
    // The 7 and 4240 are the key and port that UdpEvent expects to find in the announce.
    std::shared_ptr<const TrackerComms> comms() {
        return std::make_shared<const TrackerComms>(
            TrackerComms{k_info_hash, k_peer_id, stats, std::nullopt, *channel.sender,
                         swarmkeep_http::HttpClient::create(rt.executor(), {}).value(), status, 7, 4240, timer});
    }

    // Runs a single exchange without the loop around it. On success the value is the time to wait
    // before the next announce.
    Result<std::chrono::nanoseconds> announce(const FakeUdpTracker& t) {
        return block_on(rt, TrackerComms::announce_udp(comms(), url(t.url()), udp, t.addr()));
    }

    // Runs the whole loop, with a strand to keep its steps from running at the same time on a
    // runtime with several threads. The future becomes ready only when the loop gives up, with the
    // chain of the final error.
    std::future<std::string> monitor(const std::string& tracker_url, std::optional<std::uint32_t> give_up_after) {
        return asio::co_spawn(
            asio::make_strand(rt.executor()),
            chain_of(TrackerComms::udp_tracker_monitor(comms(), url(tracker_url), udp, give_up_after)),
            asio::use_future);
    }
};

struct IntervalCase {
    const char* name;
    std::uint32_t interval;
    std::chrono::seconds wait;
};

class UdpInterval : public UdpTrackerTest, public ::testing::WithParamInterface<IntervalCase> {};

// The floor applies to the returned wait and to the time shown in the status table alike, so a
// tracker that asks for 0 seconds is neither asked again at once nor shown as due now.
TEST_P(UdpInterval, IsTheTrackersWithAFloorOfFiveSeconds) {
    FakeUdpTracker t(tracker([&](std::uint32_t tid) {
        return announce_reply(tid, GetParam().interval, 3, 4, compact(addr("10.0.0.1:6881")));
    }));
    auto r = announce(t);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(*r, GetParam().wait);
    // Peers do not come back in the result; they go out through the channel.
    EXPECT_EQ(next_within(rt, *channel.stream).addr, addr("10.0.0.1:6881"));
    const TrackerStatus st = status->get(t.url()).value();
    EXPECT_EQ(st.message, "Working");
    EXPECT_EQ(st.seeders, 4U);
    EXPECT_EQ(st.leechers, 3U);
    // An exact comparison works because the test clock stands still between the announce and this
    // line.
    EXPECT_EQ(st.next_announce, timer->wall_now() + GetParam().wait);
}

// 3 is raised to 5, 5 stays, and 6 is the first value that passes through above the floor.
INSTANTIATE_TEST_SUITE_P(Intervals, UdpInterval,
                         ::testing::Values(IntervalCase{"zero", 0, 5s}, IntervalCase{"three", 3, 5s},
                                           IntervalCase{"five", 5, 5s}, IntervalCase{"six", 6, 6s},
                                           IntervalCase{"half_hour", 1800, 1800s}),
                         [](const auto& p) { return std::string(p.param.name); });

struct EventCase {
    const char* name;
    AnnounceStats stats;
    std::uint32_t event;
};

class UdpEvent : public UdpTrackerTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(UdpEvent, ComesFromTheAnnounceState) {
    // Set before the announce, because the stats are read when the request is built.
    stats->set(GetParam().stats);
    FakeUdpTracker t(tracker([](std::uint32_t tid) { return announce_reply(tid, 60, 0, 0, ""); }));
    ASSERT_TRUE(announce(t).has_value());
    const auto got = t.received();
    ASSERT_EQ(got.size(), 2U);
    // got[0] is the connect; the announce with the fields to check comes second.
    const auto r = read_request(got[1].bytes);
    EXPECT_EQ(r.event, GetParam().event);
    EXPECT_EQ(r.connection_id, 99U);
    EXPECT_EQ(r.downloaded, GetParam().stats.downloaded);
    EXPECT_EQ(r.left, GetParam().stats.left());
    EXPECT_EQ(r.uploaded, GetParam().stats.uploaded);
    EXPECT_EQ(r.key, 7U);
    EXPECT_EQ(r.port, 4240U);
}

// The event codes are 0 none, 1 completed, 2 started and 3 stopped. State 3 gives completed only
// when everything is there: with {1, 3, 3, 3} the download is whole and 1 is sent, while {1, 2, 3,
// 3} still lacks a part and goes out as started. In the last case 9 exceeds the total of 3, where
// a plain unsigned subtraction would wrap to a huge number.
INSTANTIATE_TEST_SUITE_P(States, UdpEvent,
                         ::testing::Values(EventCase{"none", {1, 2, 3, 0}, 0}, EventCase{"started", {1, 2, 3, 1}, 2},
                                           EventCase{"stopped", {1, 2, 3, 2}, 3},
                                           EventCase{"completed_when_done", {1, 3, 3, 3}, 1},
                                           EventCase{"completed_early_is_started", {1, 2, 3, 3}, 2},
                                           EventCase{"left_never_negative", {0, 9, 3, 0}, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UdpTrackerTest, FailedExchangeIsLoggedAndRecorded) {
    log::Capture capture;
    FakeUdpTracker t(tracker([](std::uint32_t tid) { return error_reply(tid, "go away"); }));
    auto r = announce(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "remote errored: go away");
    EXPECT_TRUE(capture.contains(
        log::Level::debug, "error reading announce response: remote errored: go away addr=" + t.addr().to_string()));
    const TrackerStatus st = status->get(t.url()).value();
    EXPECT_EQ(st.message, "remote errored: go away");
    EXPECT_EQ(st.failures, 1U);
    // A single exchange records the failure but no next time; choosing the wait after a failure is
    // the loop's part.
    EXPECT_FALSE(st.next_announce.has_value());
}

TEST_F(UdpTrackerTest, ClosedPeerChannelEndsTheExchange) {
    // One peer is needed, since without any there would be nothing to push into the closed
    // channel.
    FakeUdpTracker t(
        tracker([](std::uint32_t tid) { return announce_reply(tid, 60, 0, 0, compact(addr("1.2.3.4:5"))); }));
    // Built while the channel is still whole; only then is the receiving end destroyed, so the
    // exchange starts normally and fails at the hand-over of the peer.
    auto comms_with_closed = comms();
    channel.stream.reset();
    auto r = block_on(rt, TrackerComms::announce_udp(comms_with_closed, url(t.url()), udp, t.addr()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "rx closed: channel closed");
    // The tracker answered properly, so the closed channel is not written down as its failure, and
    // no row appears at all.
    EXPECT_FALSE(status->get(t.url()).has_value());
}

TEST_F(UdpTrackerTest, MonitorGivesUpAfterFourFailedCycles) {
    FakeUdpTracker t(tracker([](std::uint32_t tid) { return error_reply(tid, "go away"); }));
    auto done = monitor(t.url(), 4);
    // Four cycles have three waits between them: the fourth failure uses up the budget and ends
    // the loop without another sleep.
    for (std::size_t k = 1; k <= 3; ++k) {
        // The loop must have gone to sleep for the k-th time before the timer is fired, or there
        // would be no wait to end.
        ASSERT_TRUE(timer->wait_for_sleeps(k));
        timer->fire_next();
    }
    EXPECT_EQ(done.get(), "giving up on " + t.url() + " after 4 failed announces");
    // With no interval ever received, a failed announce is followed by a wait of 60 seconds.
    EXPECT_EQ(timer->sleeps(), (std::vector<std::chrono::nanoseconds>{60s, 60s, 60s}));
    EXPECT_EQ(status->get(t.url())->failures, 4U);
    // One connect, reused by every announce within its minute.
    std::size_t connects = 0;
    for (const auto& d : t.received()) {
        connects += read_request(d.bytes).action == 0 ? 1 : 0;
    }
    EXPECT_EQ(connects, 1U);
}

TEST_F(UdpTrackerTest, SuccessResetsTheCountAndItsIntervalIsKeptAfterAFailure) {
    // Cycles: good, bad, good, bad, bad -> gives up at the fifth with a budget of 2.
    std::atomic<int> cycle{0};
    // The handler captures cycle by reference, which holds because cycle is declared before the
    // tracker and so outlives it.
    FakeUdpTracker t(tracker([&](std::uint32_t tid) {
        const int n = cycle++;
        // The failure count runs 0, 1, 0, 1, 2 over the five cycles and meets the budget at the
        // fifth. Without the reset on success, the second failure would end the loop one cycle
        // earlier, at the fourth.
        return (n == 0 || n == 2) ? announce_reply(tid, 100, 0, 0, "") : error_reply(tid, "busy");
    }));
    auto done = monitor(t.url(), 2);
    for (std::size_t k = 1; k <= 4; ++k) {
        ASSERT_TRUE(timer->wait_for_sleeps(k));
        timer->fire_next();
    }
    EXPECT_EQ(done.get(), "giving up on " + t.url() + " after 2 failed announces");
    // The waits after failures are 100 seconds too, the last interval the tracker gave, and not
    // the 60 used when none is known.
    EXPECT_EQ(timer->sleeps(), (std::vector<std::chrono::nanoseconds>{100s, 100s, 100s, 100s}));
}

TEST_F(UdpTrackerTest, UnresolvableHostCountsAsAFailedCycleWithBackOff) {
    const std::string u = "udp://" + tracker_test::k_unresolvable + ":6969/announce";
    auto done = monitor(u, 4);
    for (std::size_t k = 1; k <= 3; ++k) {
        ASSERT_TRUE(timer->wait_for_sleeps(k));
        timer->fire_next();
    }
    EXPECT_EQ(done.get(), "giving up on " + u + " after 4 failed announces");
    const auto sleeps = timer->sleeps();
    ASSERT_EQ(sleeps.size(), 3U);
    // The wait doubles with each failure and is checked as a range because its exact length is not
    // fixed: from 1 up to 2 seconds, then 2 to 4, then 4 to 8, with the upper end excluded.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(sleeps[i], std::chrono::seconds(1 << i));
        EXPECT_LT(sleeps[i], std::chrono::seconds(2 << i));
    }
    const TrackerStatus st = status->get(u).value();
    EXPECT_EQ(st.failures, 4U);
    // Only the start is compared, as the system's own reason for the failed lookup may follow.
    EXPECT_TRUE(st.message.starts_with("error looking up hostname " + tracker_test::k_unresolvable)) << st.message;
    EXPECT_TRUE(st.next_announce.has_value());
}

struct UrlCase {
    const char* name;
    const char* url;
    const char* error;
};

class UdpMonitorUrl : public UdpTrackerTest, public ::testing::WithParamInterface<UrlCase> {};

// There is no limit on failures here, so a loop that retried would never end and get() would
// block. An unusable URL is final: no cycle is counted and no wait is started.
TEST_P(UdpMonitorUrl, UnusableUrlEndsTheLoopAtOnce) {
    EXPECT_EQ(monitor(GetParam().url, std::nullopt).get(), GetParam().error);
    EXPECT_TRUE(timer->sleeps().empty());
}

// In the second case the query of the URL is masked in the error text, so the passkey does not end
// up in logs or in the status shown to users.
INSTANTIATE_TEST_SUITE_P(Urls, UdpMonitorUrl,
                         ::testing::Values(UrlCase{"no_port", "udp://127.0.0.1/announce", "missing port"},
                                           UrlCase{"other_scheme", "http://127.0.0.1:1/a?passkey=x",
                                                   "expected UDP scheme in http://127.0.0.1:1/a?***"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
