// The tracker client against opentracker on 127.0.0.1, over HTTP and over UDP:
// started, regular and stopped announces, a second peer coming back through the
// peer stream, and the status table. (The Debian build of opentracker speaks IPv4
// only; IPv6 trackers are covered by the scripted tracker of the UDP client tests.)
#include <gtest/gtest.h>

#include <set>

#include "opentracker_process.hpp"
#include "support/fake_timer.hpp"
#include "support/helpers.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/tracker/backoff.hpp"
#include "swarmkeep/tracker/http_announce.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"
#include "swarmkeep/tracker/udp_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace swarmkeep_tracker_comms;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;
using swarmkeep_bencode::Id20;
using tracker_comms::StartOptions;
using tracker_comms::TrackerComms;
using tracker_comms_udp::UdpTrackerClient;
using tracker_test::eventually;
using tracker_test::FakeTimer;
using tracker_test::FixedStats;
using tracker_test::Next;
using tracker_test::next_within;
using tracker_test::Opentracker;
using tracker_test::url;

// value() runs during static initialization, so a malformed string would end the program before
// any test starts. The id must differ from the one other_peer sends, because the two play separate
// peers.
const auto k_peer_id = Id20::from_hex("2d734b393130302d6f70656e747261636b657231").value();

// Five 32-bit draws fill the 20 bytes, lowest byte of each draw first. A new hash per test gives
// each one a swarm of its own.
Id20 random_info_hash() {
    std::array<std::byte, 20> b{};
    for (std::size_t i = 0; i < 20; i += 4) {
        const std::uint32_t r = random_u32();
        for (std::size_t k = 0; k < 4; ++k) {
            b[i + k] = static_cast<std::byte>(r >> (8 * k));
        }
    }
    return Id20(b);
}

class OpentrackerTest : public ::testing::Test {
protected:
    // Declared first because the HTTP client below is created from its executor; members are
    // destroyed in reverse order, so the client goes before the runtime.
    Runtime rt{2, 1};
    Id20 info_hash = random_info_hash();
    std::unique_ptr<Opentracker> tracker;
    // Handed to the UDP client at bind, so that TearDown can end it before the members are
    // destroyed.
    CancellationToken session;
    // Waits between announces go through this timer and end when a test fires it, so no test sits
    // out a real tracker interval.
    std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
    // Nothing is downloaded out of 1000 bytes, so this peer announces data left and counts as a
    // leecher.
    std::shared_ptr<FixedStats> stats = std::make_shared<FixedStats>(AnnounceStats{0, 0, 1000, 1});
    std::shared_ptr<TrackerStatusTable> status = std::make_shared<TrackerStatusTable>();
    swarmkeep_http::HttpClient http = swarmkeep_http::HttpClient::create(rt.executor(), {}).value();

    // A machine without opentracker skips the test; any other start problem fails it. The decision
    // hangs on the exact text of why, so that text must stay in step with Opentracker::start. Both
    // macros return from SetUp, and gtest then leaves out the test body but still runs TearDown.
    void SetUp() override {
        std::string why;
        tracker = Opentracker::start({info_hash}, why);
        if (!tracker) {
            if (why == "opentracker is not installed") {
                GTEST_SKIP() << why;
            }
            FAIL() << why;
        }
    }
    void TearDown() override { session.cancel(); }

    // A second peer announcing by hand with a plain GET; returns the peers it is given.
    std::set<std::string> other_peer(std::uint16_t port, std::string_view event = "") {
        // Asking for peers is itself an announce: each call lists this port with the tracker
        // again. With 500 bytes left it is a leecher too.
        std::string u = tracker->http_url() + "?info_hash=" + percent_encode(info_hash.bytes()) +
                        "&peer_id=-XX0001-abcdefghijkl&port=" + std::to_string(port) +
                        "&uploaded=0&downloaded=0&left=500&compact=1";
        if (!event.empty()) {
            u += "&event=" + std::string(event);
        }
        auto r = block_on(rt, http.get(swarmkeep_http::Request(u, 1 << 16)));
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the early return below keeps r from being dereferenced.
        EXPECT_TRUE(r.has_value()) << r.error().chain();
        std::set<std::string> peers;
        if (!r) {
            return peers;
        }
        auto reply = parse_tracker_response(swarmkeep_bencode::as_bytes(r->body));
        EXPECT_TRUE(reply.has_value()) << r->body;
        // The loop condition tests reply again because the EXPECT above does not stop a failed
        // parse.
        for (std::size_t i = 0; reply && i < reply->peers.size(); ++i) {
            peers.insert(reply->peers.at(i).to_string());
        }
        return peers;
    }

    // Starts one tier with a single tracker on the fake timer. HTTP tests leave udp null.
    std::optional<PeerStream> start(const std::string& tracker_url, std::uint16_t port,
                                    std::shared_ptr<UdpTrackerClient> udp = nullptr) {
        StartOptions options;
        options.timer = timer;
        return TrackerComms::start(info_hash, k_peer_id, {{url(tracker_url)}}, stats, std::nullopt, port, http,
                                   std::move(udp), status, options);
    }

    // Reads the stream until the address comes (false when it ends or stays silent).
    bool stream_yields(PeerStream& stream, const std::string& peer) {
        // Other addresses are skipped, since a tracker may also hand back our own. Items read are
        // used up, so a second call needs a peer delivered again. The limit of 50 ends the search
        // on a stream that keeps yielding something else.
        for (int i = 0; i < 50; ++i) {
            const Next n = next_within(rt, stream);
            if (n.kind != Next::Kind::item) {
                return false;
            }
            if (n.addr.to_string() == peer) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(OpentrackerTest, HttpStartedRegularAndStopped) {
    // The other peer must be listed before the stream starts, or the first announce would have
    // nobody to return.
    other_peer(7001, "started");
    auto stream = start(tracker->http_url(), 7002);
    ASSERT_TRUE(stream.has_value());

    // started: the other peer comes back through the stream, and we are listed.
    EXPECT_TRUE(stream_yields(*stream, "127.0.0.1:7001"));
    // Taken as a copy, to be compared with the entry after the next announce.
    TrackerStatus first = status->get(tracker->http_url()).value();
    EXPECT_EQ(first.message, "Working");
    EXPECT_GE(first.leechers.value(), 1U);
    EXPECT_EQ(first.failures, 0U);
    EXPECT_TRUE(other_peer(7001).contains("127.0.0.1:7002"));

    // regular: the next announce after the tracker's interval, recorded again.
    ASSERT_TRUE(timer->wait_for_waiting(1));
    EXPECT_GE(timer->sleeps().at(0), min_http_announce_interval);
    // Exact equality works because the status time and the sleep both come from the fake clock.
    EXPECT_EQ(first.next_announce, timer->wall_now() + timer->sleeps().at(0));
    timer->fire_next();
    EXPECT_TRUE(stream_yields(*stream, "127.0.0.1:7001"));
    // The entry is updated on another thread, so the change is polled for instead of read once.
    ASSERT_TRUE(eventually([&] { return status->get(tracker->http_url())->next_announce != first.next_announce; }));
    EXPECT_EQ(status->get(tracker->http_url())->message, "Working");

    // stopped: a stopped announce takes us off the tracker's list.
    stream.reset();
    auto channel = tracker_test::open_channel(rt);
    auto comms = std::make_shared<const TrackerComms>(
        TrackerComms{info_hash, k_peer_id, stats, std::nullopt, *channel.sender, http, status, 7, 7002, timer});
    auto stopped = block_on(rt, TrackerComms::announce_http(comms, url(tracker->http_url()), AnnounceEvent::Stopped));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().chain();
    EXPECT_FALSE(other_peer(7001).contains("127.0.0.1:7002"));
}

TEST_F(OpentrackerTest, UdpStartedRegularAndStopped) {
    auto udp = UdpTrackerClient::bind(rt.executor(), nullptr, session);
    ASSERT_TRUE(udp.has_value()) << udp.error().chain();
    other_peer(7011, "started");
    auto stream = start(tracker->udp_url(), 7012, *udp);
    ASSERT_TRUE(stream.has_value());

    // started (event 2)
    EXPECT_TRUE(stream_yields(*stream, "127.0.0.1:7011"));
    const TrackerStatus first = status->get(tracker->udp_url()).value();
    EXPECT_EQ(first.message, "Working");
    EXPECT_GE(first.leechers.value(), 1U);
    EXPECT_TRUE(other_peer(7011).contains("127.0.0.1:7012"));

    // regular (no event), after the tracker's interval
    stats->set(AnnounceStats{0, 0, 1000, 0});
    ASSERT_TRUE(timer->wait_for_waiting(1));
    EXPECT_GE(timer->sleeps().at(0), 5s);
    timer->fire_next();
    EXPECT_TRUE(stream_yields(*stream, "127.0.0.1:7011"));
    ASSERT_TRUE(eventually([&] { return status->get(tracker->udp_url())->next_announce != first.next_announce; }));
    EXPECT_TRUE(other_peer(7011).contains("127.0.0.1:7012"));

    // stopped (event 3): the torrent's state says so at the next announce
    stats->set(AnnounceStats{0, 0, 1000, 2});
    ASSERT_TRUE(timer->wait_for_waiting(1));
    // Read while the loop sleeps and before it is fired; taken any later, it could already hold
    // the new time and the wait below would never see a change.
    const auto before = status->get(tracker->udp_url())->next_announce;
    timer->fire_next();
    ASSERT_TRUE(eventually([&] { return status->get(tracker->udp_url())->next_announce != before; }));
    EXPECT_FALSE(other_peer(7011).contains("127.0.0.1:7012"));
    EXPECT_EQ(status->get(tracker->udp_url())->failures, 0U);
}

// Both URLs share one tier, and both are announced to. They lead to the same opentracker process,
// so one registration of the other peer is enough for it to arrive twice: the stream does not
// merge equal addresses from different trackers.
TEST_F(OpentrackerTest, HttpAndUdpTrackersAtOnce) {
    auto udp = UdpTrackerClient::bind(rt.executor(), nullptr, session);
    ASSERT_TRUE(udp.has_value());
    other_peer(7021, "started");
    StartOptions options;
    options.timer = timer;
    auto stream = TrackerComms::start(info_hash, k_peer_id, {{url(tracker->http_url()), url(tracker->udp_url())}},
                                      stats, std::nullopt, 7022, http, *udp, status, options);
    ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE(stream_yields(*stream, "127.0.0.1:7021"));
    EXPECT_TRUE(stream_yields(*stream, "127.0.0.1:7021"));  // once from each tracker
    // Peers may come through before both entries can be checked, so the lookup tolerates a missing
    // entry and tries again.
    EXPECT_TRUE(eventually([&] {
        auto h = status->get(tracker->http_url());
        auto u = status->get(tracker->udp_url());
        return h && u && h->message == "Working" && u->message == "Working";
    }));
}

}  // namespace
