// The session-wide UDP tracker client against scripted trackers on loopback:
// connection ids, time limits, routing by transaction id and source address.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_timer.hpp"
#include "support/fake_udp_tracker.hpp"
#include "support/helpers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/tracker/udp_client.hpp"

namespace {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using namespace std::chrono_literals;
using namespace swarmkeep_tracker_comms::tracker_comms_udp;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;
using tracker_test::addr;
using tracker_test::announce_reply;
using tracker_test::Bytes;
using tracker_test::compact;
using tracker_test::connect_reply;
using tracker_test::Datagram;
using tracker_test::error_reply;
using tracker_test::eventually;
using tracker_test::FakeTimer;
using tracker_test::FakeUdpTracker;
using tracker_test::raw;
using tracker_test::read_request;

// Each test gets its own runtime, session token, test clock and client, so a connection id kept by
// one test cannot shorten the exchange seen by another. Time limits run on the test clock and do
// not pass on their own: a test that expects a timeout has to advance the timer itself.
class UdpClientTest : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last, after the token, timer and client that are used
    // on it.
    Runtime rt{2, 1};
    CancellationToken session;
    std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
    std::shared_ptr<UdpTrackerClient> client;

    // A failed ASSERT here makes gtest skip the test body, so the bodies can use client without a
    // null check. The timer is handed over at bind so that the client's time limits follow the
    // test's clock.
    void SetUp() override {
        auto c = UdpTrackerClient::bind(rt.executor(), nullptr, session, timer);
        ASSERT_TRUE(c.has_value()) << c.error().chain();
        client = *c;
    }
    // The client's reader ends with the session token, so the token is cancelled before the
    // fixture gives up its share of the client. The reset also works after a failed SetUp or in a
    // test that has already dropped the client, since the pointer is then null.
    void TearDown() override {
        session.cancel();
        client.reset();
    }

    // Where a tracker on 127.0.0.1 reaches the client's dual-stack socket.
    SocketAddr client_v4() const { return SocketAddr(addr("127.0.0.1:1").ip(), client->local_addr().port()); }

    // Blocks the test thread until the exchange has ended, so it suits trackers that answer by
    // themselves. The request is left at its defaults; the client puts in the connection id it got
    // from the connect.
    Result<AnnounceResponse> announce(const SocketAddr& to) {
        return block_on(rt, client->announce(to, AnnounceRequest{}));
    }

    // Starts the same exchange on the runtime and returns at once, which leaves the test thread
    // free to move the clock or send datagrams by hand before it collects the result with get().
    std::future<Result<AnnounceResponse>> announce_later(const SocketAddr& to) {
        return asio::co_spawn(rt.executor(), client->announce(to, AnnounceRequest{}), asio::use_future);
    }
};

// Answers connects with id 77 and announces with one peer.
std::vector<Bytes> well_behaved(const Datagram& d) {
    const auto r = read_request(d.bytes);
    if (r.action == 0) {
        return {connect_reply(r.tid, 77)};
    }
    // The arguments after the transaction id are interval, leechers, seeders and packed peers, so
    // this tracker reports 3 leechers and 4 seeders.
    return {announce_reply(r.tid, 1800, 3, 4, compact(addr("10.0.0.1:6881")))};
}

// Lists the action codes in order of arrival, 0 for a connect and 1 for an announce. A reused
// connection id shows as an announce with no connect before it: {0, 1, 1} is one connect serving
// two announces.
std::vector<std::uint32_t> actions(const FakeUdpTracker& t) {
    std::vector<std::uint32_t> out;
    for (const auto& d : t.received()) {
        out.push_back(read_request(d.bytes).action);
    }
    return out;
}

TEST_F(UdpClientTest, ConnectsThenAnnounces) {
    FakeUdpTracker tracker(well_behaved);
    auto r = announce(tracker.addr());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->interval, 1800U);
    EXPECT_EQ(r->leechers, 3U);
    EXPECT_EQ(r->seeders, 4U);
    EXPECT_EQ(r->addrs, std::vector<SocketAddr>{addr("10.0.0.1:6881")});
    const auto got = tracker.received();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].bytes.size(), 16U);
    EXPECT_EQ(got[1].bytes.size(), 98U);
    // The id from the connect reply has to come back in the announce; the caller never set it.
    EXPECT_EQ(read_request(got[1].bytes).connection_id, 77U);
    // All bits set is -1 on the wire, which in BEP 15 leaves the number of peers to the tracker.
    EXPECT_EQ(read_request(got[1].bytes).num_want, 0xFFFFFFFFU);
    // Both transaction ids are gone once they have been answered. Entries left behind would pile
    // up for as long as the session lives.
    EXPECT_EQ(client->pending_count(), 0U);
}

// Bound to a local address, the client's datagrams come from it, and it reaches
// trackers of that address's family only.
TEST_F(UdpClientTest, ALocalAddressIsWhereItsDatagramsComeFrom) {
    // This second client gets a token of its own, so it can be ended without touching the
    // fixture's client.
    CancellationToken own;
    auto bound = UdpTrackerClient::bind(rt.executor(), nullptr, own, timer,
                                        swarmkeep_dualstack_sockets::IpAddr::parse("127.0.0.5").value());
    ASSERT_TRUE(bound.has_value()) << bound.error().chain();
    EXPECT_EQ((*bound)->local_addr().ip().to_string(), "127.0.0.5");
    EXPECT_TRUE((*bound)->reaches(addr("127.0.0.1:80")));
    EXPECT_FALSE((*bound)->reaches(addr("[::1]:80")));
    // The fixture's client was bound without an address and so is dual-stack. It reaches the IPv6
    // address that the bound client has just refused.
    EXPECT_TRUE(client->reaches(addr("[::1]:80")));
    FakeUdpTracker tracker(well_behaved);
    auto r = block_on(rt, (*bound)->announce(tracker.addr(), AnnounceRequest{}));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    const auto got = tracker.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().from.ip().to_string(), "127.0.0.5");
    // TearDown cancels only the session token, so this one is cancelled here.
    own.cancel();
}

TEST_F(UdpClientTest, ConnectionIdIsReusedForUnderAMinute) {
    FakeUdpTracker tracker(well_behaved);
    ASSERT_TRUE(announce(tracker.addr()).has_value());
    // The clock moves only here, so the id is exactly 59 seconds old at the second announce and
    // still usable.
    timer->advance(59s);
    ASSERT_TRUE(announce(tracker.addr()).has_value());
    EXPECT_EQ(actions(tracker), (std::vector<std::uint32_t>{0, 1, 1}));
    // This brings the age to exactly 60 seconds. The limit is exclusive: at 60 the id is already
    // stale, so the third announce connects again and adds 0, 1 to the list.
    timer->advance(1s);
    ASSERT_TRUE(announce(tracker.addr()).has_value());
    EXPECT_EQ(actions(tracker), (std::vector<std::uint32_t>{0, 1, 1, 0, 1}));
}

TEST_F(UdpClientTest, NoAnswerTimesOutAndALateAnswerIsDropped) {
    log::Capture capture;
    // Atomic because the tracker's handler reads it on another thread while the test thread is
    // blocked in announce or writes the flag.
    std::atomic<bool> answer{false};
    FakeUdpTracker tracker([&](const Datagram& d) { return answer ? well_behaved(d) : std::vector<Bytes>{}; });
    auto pending = announce_later(tracker.addr());
    ASSERT_TRUE(tracker.wait_for(1));
    // The clock may be moved only once the client is waiting on it. If it moved earlier, the time
    // limit would start after the jump, and get() below would block.
    ASSERT_TRUE(timer->wait_for_waiting(1));
    timer->advance(10s);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "timeout connecting");
    EXPECT_EQ(client->pending_count(), 0U);

    // The recorded connect holds the transaction id that has just timed out. A reply with that id
    // is well formed and comes from the right address, so the only reason to drop it is that
    // nobody waits for it any more.
    const std::uint32_t late_tid = read_request(tracker.received()[0].bytes).tid;
    tracker.send(connect_reply(late_tid, 5), client_v4());
    answer = true;
    ASSERT_TRUE(announce(tracker.addr()).has_value());  // a round trip behind the late answer
    // The line is logged on a runtime thread, so the test polls for it instead of checking once.
    EXPECT_TRUE(eventually([&] {
        return capture.contains(log::Level::debug, "nowhere to send response tid=" + std::to_string(late_tid));
    }));
}

struct BadAnswer {
    const char* name;
    // The tracker's answer to the connect, or to the announce when connect_ok.
    std::function<Bytes(std::uint32_t tid)> answer;
    // True lets the connect succeed with id 77, so that the bad answer meets the announce instead.
    bool connect_ok;
    const char* error;
};

class RefusedAnswer : public UdpClientTest, public ::testing::WithParamInterface<BadAnswer> {};

// The clock is never advanced here and announce blocks, so the request can end only through the
// answer itself. A client that ignored the bad answer would hang this test instead of failing with
// a timeout.
TEST_P(RefusedAnswer, EndsTheRequestAtOnce) {
    const BadAnswer& c = GetParam();
    FakeUdpTracker tracker([&](const Datagram& d) {
        const auto r = read_request(d.bytes);
        if (r.action == 0 && c.connect_ok) {
            return std::vector<Bytes>{connect_reply(r.tid, 77)};
        }
        return std::vector<Bytes>{c.answer(r.tid)};
    });
    auto r = announce(tracker.addr());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), c.error);
}

// The length of 3 given for "no\0" keeps the NUL in the datagram; the reader drops it, so the
// error reads "no". The last two cases are well-formed replies of the wrong kind, which reach the
// waiting request by transaction id and are refused there, each with a text for the step it was
// in.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedAnswer,
    ::testing::Values(BadAnswer{"error_to_connect", [](std::uint32_t tid) { return error_reply(tid, "go away"); },
                                false, "remote errored: go away"},
                      BadAnswer{"error_to_announce",
                                [](std::uint32_t tid) { return error_reply(tid, std::string("no\0", 3)); }, true,
                                "remote errored: no"},
                      BadAnswer{"unreadable_connect",
                                [](std::uint32_t tid) {
                                    // A good connect reply is 16 bytes; the 17th makes the whole
                                    // datagram unreadable.
                                    Bytes b = connect_reply(tid, 1);
                                    b.push_back(std::byte{0});
                                    return b;
                                },
                                false, "remote replied with something we could not parse"},
                      BadAnswer{"scrape_action",
                                [](std::uint32_t tid) {
                                    // Byte 3 is the low byte of the big-endian action, so this
                                    // turns a connect reply into action 2. Cutting it to 8 bytes
                                    // leaves just the action and the transaction id, which is
                                    // enough to find the waiting request and fail it.
                                    Bytes b = connect_reply(tid, 0);
                                    b[3] = std::byte{2};
                                    b.resize(8);
                                    return b;
                                },
                                false, "remote replied with something we could not parse"},
                      BadAnswer{"announce_to_connect",
                                [](std::uint32_t tid) { return announce_reply(tid, 1, 0, 0, ""); }, false,
                                "expected connect response"},
                      BadAnswer{"connect_to_announce", [](std::uint32_t tid) { return connect_reply(tid, 5); }, true,
                                "unexpected response Connect(5), expected announce"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UdpClientTest, WrongTransactionIdIsNotAnAnswer) {
    log::Capture capture;
    FakeUdpTracker tracker(
        [](const Datagram& d) { return std::vector<Bytes>{connect_reply(read_request(d.bytes).tid + 1, 77)}; });
    auto pending = announce_later(tracker.addr());
    ASSERT_TRUE(tracker.wait_for(1));
    // Only one request is pending, so its id plus one cannot belong to another.
    const std::uint32_t wrong = read_request(tracker.received()[0].bytes).tid + 1;
    EXPECT_TRUE(eventually(
        [&] { return capture.contains(log::Level::debug, "nowhere to send response tid=" + std::to_string(wrong)); }));
    // The stray answer must leave the request waiting, so it still takes the full time limit to
    // end it.
    ASSERT_TRUE(timer->wait_for_waiting(1));
    timer->advance(10s);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "timeout connecting");
}

TEST_F(UdpClientTest, AnswerFromAnotherAddressIsIgnored) {
    log::Capture capture;
    std::atomic<bool> answer_connect{false};
    FakeUdpTracker tracker([&](const Datagram& d) {
        const auto r = read_request(d.bytes);
        if (r.action == 0 && !answer_connect) {
            return std::vector<Bytes>{};  // the test answers this one by hand
        }
        return well_behaved(d);
    });
    // This one never answers by itself and serves as a second socket. Both trackers are on the
    // same loopback address, so only the port tells them apart.
    FakeUdpTracker impostor([](const Datagram&) { return std::vector<Bytes>{}; });
    auto pending = announce_later(tracker.addr());
    ASSERT_TRUE(tracker.wait_for(1));
    // The impostor gets the real transaction id, which leaves the source address as the only
    // ground for refusing its reply.
    const std::uint32_t tid = read_request(tracker.received()[0].bytes).tid;

    impostor.send(connect_reply(tid, 666), client_v4());
    EXPECT_TRUE(
        eventually([&] { return capture.contains(log::Level::debug, "ignoring response from unexpected address"); }));
    EXPECT_EQ(client->pending_count(), 1U);  // still waiting for the real tracker

    // Sent only after the forged reply is known to be ignored, which shows that the request
    // outlived it.
    tracker.send(connect_reply(tid, 77), client_v4());
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    const auto got = tracker.received();
    ASSERT_EQ(got.size(), 2U);
    // 77 and not 666: nothing from the impostor's reply was kept.
    EXPECT_EQ(read_request(got[1].bytes).connection_id, 77U);
}

TEST_F(UdpClientTest, Ipv6TrackerGivesIpv6Peers) {
    std::unique_ptr<FakeUdpTracker> tracker;
    // Binding to ::1 throws on a machine without IPv6 loopback. The test is then skipped, since
    // that says nothing about the client.
    try {
        tracker = std::make_unique<FakeUdpTracker>(
            [](const Datagram& d) {
                const auto r = read_request(d.bytes);
                if (r.action == 0) {
                    return std::vector<Bytes>{connect_reply(r.tid, 1)};
                }
                return std::vector<Bytes>{announce_reply(r.tid, 60, 0, 1, compact(addr("[2001:db8::2]:6881")))};
            },
            "::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    auto r = announce(tracker->addr());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    ASSERT_EQ(r->addrs.size(), 1U);
    EXPECT_EQ(r->addrs[0], addr("[2001:db8::2]:6881"));
    // A compact peer holds only address and port, so the other IPv6 fields must be zero for peers
    // to compare equal.
    EXPECT_EQ(r->addrs[0].flowinfo(), 0U);
    EXPECT_EQ(r->addrs[0].scope_id(), 0U);
}

TEST_F(UdpClientTest, SendFailureNamesTheTarget) {
    // Nothing can be sent to port 0, so the send itself fails and no time limit is involved.
    auto r = announce(addr("127.0.0.1:0"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "error sending to 127.0.0.1:0");
    // The underlying failure is kept beneath the message that names the target.
    EXPECT_NE(r.error().cause(), nullptr);
}

struct ResolveCase {
    const char* name;
    std::string host;
    const char* debug;  // empty: failure
};

class Resolves : public UdpClientTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolves, LiteralsWithoutLookupNamesThroughTheSystem) {
    auto r = block_on(rt, resolve_tracker(GetParam().host, 6969));
    if (std::string_view(GetParam().debug).empty()) {
        ASSERT_FALSE(r.has_value());
        // Only the top message is compared, since the reason below it comes from the system's
        // resolver and differs between machines.
        EXPECT_EQ(r.error().message(), "error looking up hostname " + GetParam().host);
    } else {
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->debug(), GetParam().debug);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, Resolves,
                         ::testing::Values(ResolveCase{"v4_literal", "127.0.0.1", "Single(127.0.0.1:6969)"},
                                           ResolveCase{"v6_literal", "::1", "Single([::1]:6969)"},
                                           ResolveCase{"unresolvable", tracker_test::k_unresolvable, ""}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UdpClientTest, LocalhostResolvesToLoopback) {
    auto r = block_on(rt, resolve_tracker("localhost", 6969));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    // A machine may map localhost to either family or both, so one address is enough, and the IPv4
    // one is checked only if there is one.
    ASSERT_TRUE(r->v4.has_value() || r->v6.has_value());
    if (r->v4) {
        EXPECT_EQ(*r->v4, addr("127.0.0.1:6969"));
    }
}

TEST_F(UdpClientTest, ReaderEndsWithTheSession) {
    // A weak pointer watches the client without keeping it alive.
    std::weak_ptr<UdpTrackerClient> weak = client;
    // With the fixture's share gone, the client lives only as long as its own background work
    // holds it. It expires once the cancelled token has ended that work, which happens on a
    // runtime thread, hence the polling.
    client.reset();
    session.cancel();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
