// A torrent's tracker client against scripted HTTP trackers on loopback, on a test
// clock: flat and tier modes, back-off and giving up, the peer stream and what
// dropping it does, bad answers, and the status table.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "loopback_servers.hpp"
#include "support/fake_timer.hpp"
#include "support/helpers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/tracker/announce_schedule.hpp"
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
using swarmkeep_http::HttpClient;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;
using tracker_comms::StartOptions;
using tracker_comms::TrackerComms;
using tracker_comms_udp::UdpTrackerClient;
using tracker_test::addr;
using tracker_test::compact;
using tracker_test::eventually;
using tracker_test::FakeTimer;
using tracker_test::FixedStats;
using tracker_test::Next;
using tracker_test::next_within;
using tracker_test::query_of;
using tracker_test::reply;
using tracker_test::url;

const auto k_info_hash = swarmkeep_bencode::Id20::from_hex("0123456789abcdef0123456789abcdef01234567").value();
const auto k_peer_id = swarmkeep_bencode::Id20::from_hex("2d734b393130302d000102030405060708090a0b").value();

using Tiers = std::vector<std::vector<std::string>>;

// A tracker that always answers with one peer and the given interval.
LoopbackHttpServer::Handler answering(const std::string& peer, std::uint64_t interval = 1800) {
    return [peer, interval](const HttpRequestRecord&) {
        return HttpReply::ok(reply(interval, compact(addr(peer)), 2, 3));
    };
}

LoopbackHttpServer::Handler failing(int status = 500) {
    return [status](const HttpRequestRecord&) { return HttpReply::with(status, "no"); };
}

// The error a loop ended with, as its chain (futures need a default-constructible value).
asio::awaitable<std::string> chain_of(asio::awaitable<swarmkeep::base::Error> loop) {
    const swarmkeep::base::Error e = co_await std::move(loop);
    co_return e.chain();
}

bool has_event(const HttpRequestRecord& r) { return query_of(r.target).contains("event"); }

class TrackerCommsTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
    std::shared_ptr<FixedStats> stats = std::make_shared<FixedStats>(AnnounceStats{1, 2, 5, 1});
    std::shared_ptr<TrackerStatusTable> status = std::make_shared<TrackerStatusTable>();
    HttpClient http = HttpClient::create(rt.executor(), {}).value();
    CancellationToken session;
    std::shared_ptr<UdpTrackerClient> udp;

    void TearDown() override { session.cancel(); }

    std::shared_ptr<UdpTrackerClient> udp_client() {
        if (!udp) {
            udp = UdpTrackerClient::bind(rt.executor(), nullptr, session).value();
        }
        return udp;
    }

    std::optional<PeerStream> start(const Tiers& tiers, std::optional<std::chrono::nanoseconds> force = std::nullopt,
                                    std::shared_ptr<UdpTrackerClient> with_udp = nullptr) {
        std::vector<std::vector<boost::urls::url>> parsed;
        for (const auto& tier : tiers) {
            auto& t = parsed.emplace_back();
            for (const auto& u : tier) {
                t.push_back(url(u));
            }
        }
        StartOptions options;
        options.timer = timer;
        return TrackerComms::start(k_info_hash, k_peer_id, parsed, stats, force, 4240, http, std::move(with_udp),
                                   status, options);
    }

    std::set<std::string> take(PeerStream& stream, std::size_t n) {
        std::set<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            const Next next = next_within(rt, stream);
            EXPECT_EQ(next.kind, Next::Kind::item);
            if (next.kind != Next::Kind::item) {
                break;
            }
            out.insert(next.addr.to_string());
        }
        return out;
    }

    std::shared_ptr<const TrackerComms> comms_for(PeerSender sender,
                                                  std::optional<std::chrono::nanoseconds> force = {}) {
        return std::make_shared<const TrackerComms>(
            TrackerComms{k_info_hash, k_peer_id, stats, force, std::move(sender), http, status, 7, 4240, timer});
    }
};

TEST_F(TrackerCommsTest, FlatModeAnnouncesToEveryTrackerAtOnce) {
    LoopbackHttpServer a(answering("10.0.0.1:1")), b(answering("10.0.0.2:2")), c(answering("10.0.0.3:3"));
    auto stream = start({{a.url("/announce"), b.url("/announce"), c.url("/announce")}});
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(take(*stream, 3), (std::set<std::string>{"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}));
    ASSERT_TRUE(timer->wait_for_waiting(3));
    for (const auto* s : {&a, &b, &c}) {
        ASSERT_EQ(s->request_count(), 1U);
        EXPECT_EQ(query_of(s->requests()[0].target).at("event"), "started");
    }
    EXPECT_EQ(timer->sleeps(), (std::vector<std::chrono::nanoseconds>{1800s, 1800s, 1800s}));
    const TrackerStatus st = status->get(a.url("/announce")).value();
    EXPECT_EQ(st.message, "Working");
    EXPECT_EQ(st.seeders, 2U);
    EXPECT_EQ(st.leechers, 3U);
    EXPECT_EQ(st.next_announce, timer->wall_now() + 1800s);

    timer->advance(1800s);  // the regular announces, without an event
    EXPECT_EQ(take(*stream, 3).size(), 3U);
    for (const auto* s : {&a, &b, &c}) {
        ASSERT_TRUE(s->wait_for_requests(2));
        EXPECT_FALSE(has_event(s->requests()[1]));
    }
}

TEST_F(TrackerCommsTest, TheQueryCarriesPortStatsAndKeyBeforeTheTrackersOwn) {
    LoopbackHttpServer s(answering("10.0.0.1:1"));
    auto stream = start({{s.url("/announce?a=1")}, {s.url("/other?")}});
    ASSERT_TRUE(stream.has_value());
    take(*stream, 2);
    ASSERT_TRUE(s.wait_for_requests(2));
    const std::regex expected(
        "/announce\\?info_hash=%01%23Eg%89%AB%CD%EF%01%23Eg%89%AB%CD%EF%01%23Eg"
        "&peer_id=-sK9100-%00%01%02%03%04%05%06%07%08%09%0A%0B&event=started&port=4240&uploaded=1&downloaded=2"
        "&left=3&compact=1&no_peer_id=0&key=[0-9]+&a=1");
    const std::regex ends_with_amp("/other\\?info_hash=.*&key=[0-9]+&");
    std::set<std::string> keys;
    for (const auto& r : s.requests()) {
        EXPECT_TRUE(std::regex_match(r.target, expected) || std::regex_match(r.target, ends_with_amp)) << r.target;
        keys.insert(query_of(r.target).at("key"));
    }
    EXPECT_EQ(keys.size(), 1U);  // one key for every announce of a start
    // Status entries are keyed by the URL as configured.
    EXPECT_TRUE(status->get(s.url("/announce?a=1")).has_value());
    EXPECT_TRUE(status->get(s.url("/other?")).has_value());
}

TEST_F(TrackerCommsTest, TierModeRunsOneTrackerPerTier) {
    LoopbackHttpServer a1(answering("10.0.1.1:1")), a2(answering("10.0.1.2:1"));
    LoopbackHttpServer b1(answering("10.0.2.1:1")), b2(answering("10.0.2.2:1"));
    auto stream = start({{a1.url("/a"), a2.url("/a")}, {b1.url("/a"), b2.url("/a")}});
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(take(*stream, 2).size(), 2U);
    ASSERT_TRUE(timer->wait_for_waiting(2));
    EXPECT_EQ(a1.request_count() + a2.request_count(), 1U);
    EXPECT_EQ(b1.request_count() + b2.request_count(), 1U);
}

TEST_F(TrackerCommsTest, TierFallsThroughAfterFiveFailedAttemptsAndComesRound) {
    log::Capture capture;
    std::mutex order_mutex;
    std::vector<int> order;
    auto failing_as = [&](int who) {
        return [&, who](const HttpRequestRecord&) {
            std::lock_guard lock(order_mutex);
            order.push_back(who);
            return HttpReply::with(500, "no");
        };
    };
    LoopbackHttpServer bad1(failing_as(1)), bad2(failing_as(2));
    // The second tier's only tracker is unusable: it is retired at once.
    auto stream = start({{bad1.url("/a"), bad2.url("/a")}, {"udp://127.0.0.1/announce"}}, std::nullopt, udp_client());
    ASSERT_TRUE(stream.has_value());
    next_within(rt, *stream, 1ms);  // starts the tasks
    for (std::size_t k = 1; k <= 15; ++k) {
        ASSERT_TRUE(eventually([&] { return bad1.request_count() + bad2.request_count() >= k; })) << k;
        if (k % 5 != 0) {
            ASSERT_TRUE(timer->wait_for_waiting(1));
            timer->fire_next();
        }
    }
    // The server counts a request before its handler records who answered.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(order_mutex);
        return order.size() >= 15;
    }));
    std::vector<int> runs;
    {
        std::lock_guard lock(order_mutex);
        ASSERT_GE(order.size(), 15U);  // the fourth run may have begun
        for (std::size_t i = 0; i < 15; i += 5) {
            EXPECT_TRUE(std::all_of(order.begin() + i, order.begin() + i + 5, [&](int w) { return w == order[i]; }));
            runs.push_back(order[i]);
        }
    }
    EXPECT_NE(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);  // the same shuffled order again
    const auto sleeps = timer->sleeps();
    ASSERT_GE(sleeps.size(), 8U);
    for (std::size_t run = 0; run < 2; ++run) {
        for (std::size_t i = 0; i < 4; ++i) {
            const auto low = std::chrono::seconds(10 << i);
            EXPECT_GE(sleeps[run * 4 + i], low);
            EXPECT_LT(sleeps[run * 4 + i], 2 * low);
        }
    }
    for (const auto* s : {&bad1, &bad2}) {
        for (const auto& r : s->requests()) {
            EXPECT_EQ(query_of(r.target).at("event"), "started");  // each run starts afresh
        }
    }
    EXPECT_TRUE(capture.contains(
        log::Level::debug, "tracker gave up, falling through to the next in its tier: Some(\n    missing port,\n)"));
    EXPECT_TRUE(capture.contains(
        log::Level::debug,
        "tracker gave up, falling through to the next in its tier: Some(\n    giving up on this tracker: tracker "
        "responded with 500,\n)"));
    const TrackerStatus first = status->get((runs[0] == 1 ? bad1 : bad2).url("/a")).value();
    EXPECT_EQ(first.failures, 8U);
    EXPECT_EQ(first.message, "tracker responded with 500");
}

TEST_F(TrackerCommsTest, HttpMonitorGivesUpAfterFourRetries) {
    log::Capture capture;
    LoopbackHttpServer s(failing(503));
    auto channel = tracker_test::open_channel(rt);
    auto done = asio::co_spawn(
        rt.executor(), chain_of(TrackerComms::http_tracker_monitor(comms_for(*channel.sender), url(s.url("/a")), 4)),
        asio::use_future);
    for (std::size_t k = 1; k < 5; ++k) {
        ASSERT_TRUE(s.wait_for_requests(k));
        ASSERT_TRUE(timer->wait_for_waiting(1));
        timer->fire_next();
    }
    EXPECT_EQ(done.get(), "giving up on this tracker: tracker responded with 503");
    EXPECT_EQ(s.request_count(), 5U);
    const auto sleeps = timer->sleeps();
    ASSERT_EQ(sleeps.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(sleeps[i], std::chrono::seconds(10 << i));
        EXPECT_LT(sleeps[i], std::chrono::seconds(20 << i));
    }
    std::size_t lines = 0;
    for (const auto& r : capture.records()) {
        if (r.message.starts_with("error calling tracker: tracker responded with 503") &&
            r.message.find(" retry_in=") != std::string::npos) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 4U);
    const TrackerStatus st = status->get(s.url("/a")).value();
    EXPECT_EQ(st.failures, 4U);
    EXPECT_EQ(st.message, "tracker responded with 503");
    EXPECT_EQ(st.next_announce, timer->wall_now());  // set before the last wait, which has now passed
}

TEST_F(TrackerCommsTest, AfterASuccessAFailureStartsTheBackOffAfresh) {
    std::atomic<int> calls{0};
    LoopbackHttpServer s([&](const HttpRequestRecord&) {
        return calls++ == 0 ? HttpReply::ok(reply(1800, "")) : HttpReply::with(500, "no");
    });
    auto stream = start({{s.url("/a")}});
    next_within(rt, *stream, 1ms);
    ASSERT_TRUE(timer->wait_for_sleeps(1));
    EXPECT_EQ(timer->sleeps()[0], 1800s);
    timer->fire_next();
    ASSERT_TRUE(timer->wait_for_sleeps(2));
    EXPECT_GE(timer->sleeps()[1], 10s);
    EXPECT_LT(timer->sleeps()[1], 20s);
    timer->fire_next();
    ASSERT_TRUE(s.wait_for_requests(3));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_FALSE(has_event(s.requests()[i]));  // the retry of a regular announce has no event either
    }
}

TEST_F(TrackerCommsTest, ForcedIntervalReplacesTheSleepButNotTheStatus) {
    LoopbackHttpServer s(answering("10.0.0.1:1", 1800));
    auto stream = start({{s.url("/a")}}, 300s);
    take(*stream, 1);
    ASSERT_TRUE(timer->wait_for_sleeps(1));
    EXPECT_EQ(timer->sleeps()[0], 300s);
    EXPECT_EQ(status->get(s.url("/a"))->next_announce, timer->wall_now() + 1800s);
}

TEST_F(TrackerCommsTest, ZeroMinIntervalDoesNotMakeATightLoop) {
    LoopbackHttpServer s(
        [](const HttpRequestRecord&) { return HttpReply::ok("d8:intervali0e12:min intervali0e5:peers0:e"); });
    auto stream = start({{s.url("/a")}});
    next_within(rt, *stream, 1ms);
    ASSERT_TRUE(timer->wait_for_sleeps(1));
    EXPECT_EQ(timer->sleeps()[0], 60s);
    EXPECT_EQ(s.request_count(), 1U);
}

TEST_F(TrackerCommsTest, TorrentsOnATrackerThatRefusedTakeThatFailureForAMoment) {
    // Bound without listening, the port refuses connections; once it listens, it
    // shows every connection attempt.
    asio::io_context io;
    asio::ip::tcp::acceptor port(io);
    port.open(asio::ip::tcp::v4());
    port.bind({asio::ip::address_v4::loopback(), 0});
    const std::string tracker = "http://127.0.0.1:" + std::to_string(port.local_endpoint().port()) + "/announce";
    auto monitor = [&] {
        auto channel = tracker_test::open_channel(rt);
        // Without retries each loop ends with the failure of its one announce.
        return asio::co_spawn(rt.executor(),
                              chain_of(TrackerComms::http_tracker_monitor(comms_for(*channel.sender), url(tracker), 0)),
                              asio::use_future)
            .get();
    };
    const std::string refused = monitor();
    ASSERT_TRUE(refused.starts_with("giving up on this tracker: error sending request")) << refused;

    port.listen();
    port.non_blocking(true);
    EXPECT_EQ(monitor(), refused);  // another torrent, at once: no attempt of its own
    asio::ip::tcp::socket attempt(io);
    boost::system::error_code ec;
    port.accept(attempt, ec);
    EXPECT_EQ(ec, asio::error::would_block);

    timer->advance(swarmkeep_http::connect_failure_memory);
    auto later = std::async(std::launch::async, monitor);
    ASSERT_TRUE(eventually([&] {
        port.accept(attempt, ec);
        return !ec;
    }));
    attempt.close();  // an empty answer fails it the other way
    EXPECT_NE(later.get(), refused);
}

TEST_F(TrackerCommsTest, TorrentsSharingAScheduleTakeTurnsOnTheirTrackerAndReannounceInSecondsApart) {
    LoopbackHttpServer s(answering("10.0.0.1:1"));
    const std::string announce = s.url("/announce");
    auto schedule = std::make_shared<AnnounceSchedule>(1);  // one first announce a second
    // Seeds: a torrent that still downloads would not wait for its turn.
    const auto seeding = std::make_shared<FixedStats>(AnnounceStats{1, 5, 5, 1});
    auto torrent = [&](const std::shared_ptr<TrackerStatusTable>& table) {
        StartOptions options;
        options.timer = timer;
        options.schedule = schedule;
        return TrackerComms::start(k_info_hash, k_peer_id, {{url(announce)}}, seeding, std::nullopt, 4240, http,
                                   nullptr, table, options);
    };
    auto first = torrent(status);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(take(*first, 1).size(), 1U);
    ASSERT_TRUE(timer->wait_for_sleeps(1));
    const auto first_reannounce = timer->sleeps()[0];
    EXPECT_GE(first_reannounce, 1800s);  // never before the tracker's interval
    EXPECT_LE(first_reannounce, 2250s);
    EXPECT_EQ(status->get(announce)->next_announce, timer->wall_now() + first_reannounce);

    // The second torrent's second is taken: it waits for the next one and shows when it goes.
    auto other_status = std::make_shared<TrackerStatusTable>();
    auto second = torrent(other_status);
    ASSERT_TRUE(second.has_value());
    next_within(rt, *second, 1ms);  // its loop starts with the first poll
    ASSERT_TRUE(timer->wait_for_sleeps(2));
    const auto turn = timer->sleeps()[1];
    EXPECT_GT(turn, 0s);
    EXPECT_LE(turn, 1s);
    EXPECT_EQ(s.request_count(), 1U);
    EXPECT_EQ(other_status->get(announce)->next_announce, timer->wall_now() + turn);
    timer->advance(turn);
    EXPECT_EQ(take(*second, 1).size(), 1U);
    ASSERT_TRUE(s.wait_for_requests(2));
    EXPECT_EQ(query_of(s.requests()[1].target).at("event"), "started");
    ASSERT_TRUE(timer->wait_for_sleeps(3));
    const auto second_reannounce = timer->sleeps()[2];
    EXPECT_GE(second_reannounce, 1800s);
    EXPECT_LE(second_reannounce, 2250s);
    EXPECT_EQ(other_status->get(announce)->next_announce, timer->wall_now() + second_reannounce);
    // Each regular announce has a second of its own.
    EXPECT_EQ(schedule->booked(url(announce), timer->steady_now() - turn + first_reannounce), 1U);
    EXPECT_EQ(schedule->booked(url(announce), timer->steady_now() + second_reannounce), 1U);
}

struct TurnCase {
    const char* name;
    AnnounceStats stats;
    bool waits;
};

class FirstAnnounceTurn : public TrackerCommsTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(FirstAnnounceTurn, OnlyASeedWaitsForRoomOnItsTracker) {
    LoopbackHttpServer s(answering("10.0.0.1:1"));
    auto schedule = std::make_shared<AnnounceSchedule>(1);
    auto start_with = [&](std::shared_ptr<FixedStats> source) {
        StartOptions options;
        options.timer = timer;
        options.schedule = schedule;
        return TrackerComms::start(k_info_hash, k_peer_id, {{url(s.url("/announce"))}}, std::move(source), std::nullopt,
                                   4240, http, nullptr, std::make_shared<TrackerStatusTable>(), options);
    };
    auto seed = start_with(std::make_shared<FixedStats>(AnnounceStats{1, 5, 5, 1}));
    EXPECT_EQ(take(*seed, 1).size(), 1U);  // takes this second's room
    ASSERT_TRUE(timer->wait_for_sleeps(1));
    auto other = start_with(std::make_shared<FixedStats>(GetParam().stats));
    next_within(rt, *other, 1ms);
    if (GetParam().waits) {
        ASSERT_TRUE(timer->wait_for_sleeps(2));
        EXPECT_LE(timer->sleeps()[1], 1s);
        EXPECT_EQ(s.request_count(), 1U);
    } else {
        EXPECT_TRUE(s.wait_for_requests(2));
    }
}

INSTANTIATE_TEST_SUITE_P(Torrents, FirstAnnounceTurn,
                         ::testing::Values(TurnCase{"seed", AnnounceStats{0, 5, 5, 1}, true},
                                           TurnCase{"downloading", AnnounceStats{0, 2, 5, 1}, false},
                                           TurnCase{"without_metadata", AnnounceStats{0, 0, 0, 1}, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct AnswerCase {
    const char* name;
    HttpReply answer;
    std::string error;  // empty: success; "*": any error of the reply reader
    std::size_t delivered;
    bool outer_only = false;  // compare only the outermost message
};

class HttpAnswer : public TrackerCommsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpAnswer, GivesThePartsErrorOrDeliversItsPeers) {
    log::Capture capture;
    const AnswerCase& c = GetParam();
    LoopbackHttpServer s([&](const HttpRequestRecord&) { return c.answer; });
    auto channel = tracker_test::open_channel(rt);
    auto r = block_on(rt, TrackerComms::announce_http(comms_for(*channel.sender), url(s.url("/a")), std::nullopt));
    std::size_t delivered = 0;
    while (next_within(rt, *channel.stream, 50ms).kind == Next::Kind::item) {
        ++delivered;
    }
    EXPECT_EQ(delivered, c.delivered);
    if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(status->get(s.url("/a"))->message, "Working");
    } else {
        ASSERT_FALSE(r.has_value());
        if (c.error == "*") {
            EXPECT_TRUE(capture.contains(log::Level::trace, "error deserializing TrackerResponse: "));
        } else if (c.outer_only) {
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            EXPECT_EQ(r.error().chain(), c.error);
        }
        EXPECT_FALSE(status->get(s.url("/a")).has_value());  // one attempt records only successes
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpAnswer,
    ::testing::Values(
        AnswerCase{"not_bencode", HttpReply::ok("<html>hello</html>"), "*", 0},
        AnswerCase{
            "failure_reason_wins",
            HttpReply::ok("d14:failure reason7:go away8:intervali60e5:peers6:" + compact(addr("1.2.3.4:5")) + "e"),
            "tracker returned failure. Failure reason: go away", 0},
        AnswerCase{"failure_reason_zeroes", HttpReply::ok("d14:failure reason3:" + std::string(3, '\0') + "e"),
                   "tracker returned failure. Failure reason: <3 bytes, all zeroes>", 0},
        AnswerCase{"not_found", HttpReply::with(404, reply(60, "")), "tracker responded with 404", 0},
        AnswerCase{"other_2xx_accepted", HttpReply::with(202, reply(60, compact(addr("1.2.3.4:5")))), "", 1},
        AnswerCase{"truncated_compact_list",
                   HttpReply::ok(reply(60, compact(addr("1.2.3.4:5")) + compact(addr("1.2.3.5:5")) + "x")), "", 2},
        AnswerCase{"peers_and_peers6",
                   HttpReply::ok("d8:intervali60e5:peers6:" + compact(addr("1.2.3.4:5")) +
                                 "6:peers618:" + compact(addr("[2001:db8::1]:5")) + "e"),
                   "", 2},
        AnswerCase{"missing_peers", HttpReply::ok("d8:intervali60ee"), "missing key \"peers\"", 0},
        AnswerCase{"oversized_body", HttpReply::streamed(std::string(max_tracker_response_bytes + 1, 'x')),
                   "response body exceeds 2097152 bytes", 0},
        AnswerCase{"cut_short", HttpReply::cut(reply(60, ""), 5), "error reading response body", 0, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TrackerCommsTest, CountsAbsentAreRecordedAsZero) {
    LoopbackHttpServer s([](const HttpRequestRecord&) { return HttpReply::ok("d8:intervali60e5:peers0:e"); });
    auto channel = tracker_test::open_channel(rt);
    ASSERT_TRUE(block_on(rt, TrackerComms::announce_http(comms_for(*channel.sender), url(s.url("/a")), std::nullopt)));
    const TrackerStatus st = status->get(s.url("/a")).value();
    EXPECT_EQ(st.seeders, 0U);
    EXPECT_EQ(st.leechers, 0U);
}

// A tracker's warning is read past: the announce records plain "Working" and
// nothing of the tracker's text reaches the log at any level.
TEST_F(TrackerCommsTest, AWarningChangesNeitherTheStatusNorTheLog) {
    log::Capture capture;
    LoopbackHttpServer s([](const HttpRequestRecord&) {
        return HttpReply::ok("d8:completei2e15:warning message18:update your client8:intervali60e5:peers0:e");
    });
    auto channel = tracker_test::open_channel(rt);
    ASSERT_TRUE(block_on(rt, TrackerComms::announce_http(comms_for(*channel.sender), url(s.url("/a")), std::nullopt)));
    const TrackerStatus st = status->get(s.url("/a")).value();
    EXPECT_EQ(st.message, "Working");
    EXPECT_EQ(st.seeders, 2U);
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("update your client"), std::string::npos) << r.message;
    }
}

TEST_F(TrackerCommsTest, DroppingTheStreamStopsEveryAnnounce) {
    LoopbackHttpServer a(answering("10.0.0.1:1")), b(answering("10.0.0.2:1"));
    LoopbackHttpServer hanging([](const HttpRequestRecord&) { return HttpReply::hanging(); });
    std::weak_ptr<FixedStats> watch = stats;
    auto stream = start({{a.url("/a"), b.url("/a"), hanging.url("/a")}});
    take(*stream, 2);
    ASSERT_TRUE(timer->wait_for_waiting(2));
    ASSERT_TRUE(hanging.wait_for_requests(1));
    stats.reset();  // from here on only the tracker client holds it
    stream.reset();
    EXPECT_TRUE(hanging.wait_for_abandoned(1));                // the request in flight was closed
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));  // no task is left holding the record
    timer->advance(100000s);
    EXPECT_EQ(a.request_count(), 1U);
    EXPECT_EQ(b.request_count(), 1U);
    EXPECT_EQ(hanging.request_count(), 1U);
}

TEST_F(TrackerCommsTest, StreamDroppedBeforeItsFirstPollSendsNothing) {
    LoopbackHttpServer s(answering("10.0.0.1:1"));
    std::weak_ptr<FixedStats> watch = stats;
    auto stream = start({{s.url("/a")}});
    stats.reset();
    stream.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(s.request_count(), 0U);
}

struct EmptyCase {
    const char* name;
    Tiers tiers;
};

class NoStream : public TrackerCommsTest, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(NoStream, WhenNoUsableUrlIsLeft) {
    log::Capture capture;
    EXPECT_FALSE(start(GetParam().tiers).has_value());
    std::size_t lines = 0;
    for (const auto& r : capture.records()) {
        lines += r.message.starts_with("trackers list is empty") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1U);
}

INSTANTIATE_TEST_SUITE_P(Tiers, NoStream,
                         ::testing::Values(EmptyCase{"no_tiers", {}}, EmptyCase{"empty_tier", {{}}},
                                           EmptyCase{"unsupported_only",
                                                     {{"wss://t.example/a", "ws://t.example/a"}, {"ftp://x/y"}}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TrackerCommsTest, UnsupportedTierDisappearsLeavingFlatMode) {
    LoopbackHttpServer a(answering("10.0.0.1:1")), b(answering("10.0.0.2:1"));
    auto stream = start({{"wss://t.example/a"}, {a.url("/a"), b.url("/a")}});
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(take(*stream, 2).size(), 2U);  // both at once: no tier waits for the other
    EXPECT_EQ(a.request_count(), 1U);
    EXPECT_EQ(b.request_count(), 1U);
}

TEST_F(TrackerCommsTest, FlatModeEndsWhenEveryLoopHasEnded) {
    log::Capture capture;
    auto stream = start({{"udp://127.0.0.1/announce", "udp://127.0.0.2/x"}}, std::nullopt, udp_client());
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(next_within(rt, *stream).kind, Next::Kind::ended);
    EXPECT_TRUE(stream->ended());
    EXPECT_TRUE(capture.contains(log::Level::debug, "error: missing port"));
}

TEST_F(TrackerCommsTest, SameAddressFromTwoTrackersComesTwice) {
    LoopbackHttpServer a(answering("10.9.9.9:9")), b(answering("10.9.9.9:9"));
    auto stream = start({{a.url("/a"), b.url("/a")}});
    ASSERT_EQ(next_within(rt, *stream).addr, addr("10.9.9.9:9"));
    ASSERT_EQ(next_within(rt, *stream).addr, addr("10.9.9.9:9"));
}

TEST_F(TrackerCommsTest, PasskeysNeverReachLogsOrStatus) {
    log::Capture capture;
    LoopbackHttpServer s(failing(500));
    const std::string tracker =
        "http://user:hunter2@127.0.0.1:" + std::to_string(s.port()) + "/announce?passkey=SECRET42";
    auto stream = start({{tracker}});
    next_within(rt, *stream, 1ms);
    ASSERT_TRUE(timer->wait_for_waiting(1));
    timer->fire_next();
    ASSERT_TRUE(s.wait_for_requests(2));
    EXPECT_NE(s.requests()[0].target.find("passkey=SECRET42"), std::string::npos);  // the tracker still gets it
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("SECRET42"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(capture.contains(log::Level::debug, "tracker=http://***@127.0.0.1:"));
    const TrackerStatus st = status->get(tracker).value();
    EXPECT_EQ(st.message.find("SECRET42"), std::string::npos);
}

TEST_F(TrackerCommsTest, UnresolvableUdpHostNeverBlocksItsTier) {
    LoopbackHttpServer good(answering("10.0.0.1:1"));
    const std::string unresolvable = "udp://" + tracker_test::k_unresolvable + ":6969/announce";
    auto stream = start({{unresolvable, good.url("/a")}, {"udp://127.0.0.1/x"}}, std::nullopt, udp_client());
    ASSERT_TRUE(stream.has_value());
    next_within(rt, *stream, 1ms);
    // Whichever comes first in the shuffled order, the HTTP tracker gets its turn.
    EXPECT_TRUE(eventually([&] {
        if (good.request_count() > 0) {
            return true;
        }
        timer->fire_next();
        return false;
    }));
    EXPECT_EQ(take(*stream, 1), std::set<std::string>{"10.0.0.1:1"}) << [&] {
        std::string all;
        for (const auto& [u, st] : status->snapshot()) {
            all += u + " -> " + st.message + "\n";
        }
        return all;
    }();
    const auto failed = status->get(unresolvable);
    if (failed) {
        EXPECT_TRUE(failed->message.starts_with("error looking up hostname " + tracker_test::k_unresolvable))
            << failed->message;
    }
}

}  // namespace
