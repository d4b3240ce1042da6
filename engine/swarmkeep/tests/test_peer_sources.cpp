// A torrent's peer sources: the tier list from announce-list and add-time
// trackers, the shared status tables, which sources a public or private torrent
// gets and with which port, and the merged stream: every source's addresses with
// their origin, the end once all have ended, and every producer stopped on drop.
#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "loopback_servers.hpp"
#include "session/peer_sources.hpp"
#include "support/peer_rx_support.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace ss = swarmkeep::session;
namespace sds = swarmkeep_dualstack_sockets;
using peer_rx_test::drain;
using peer_rx_test::FakeLsd;
using peer_rx_test::loopback;
using peer_rx_test::Next;
using peer_rx_test::next_within;
using swarmkeep::PeerOrigin;
using Tiers = ss::TrackerRegistries::Tiers;
using namespace std::chrono_literals;

template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Takes the text as raw bytes, so entries that are not valid UTF-8 can be put in as they would
// arrive from a torrent.
swarmkeep_bencode::ByteBuffer buf(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    return {p, p + s.size()};
}

const std::string A = "http://a.example/announce";
const std::string B = "udp://b.example:80";
const std::string C = "http://c.example/announce";
const std::string D = "http://d.example/announce";

// An unset optional means the caller gave nothing, which is not the same as a given list:
// tracker_tiers has no effect while trackers is unset.
struct TierCase {
    const char* name;
    std::optional<std::vector<std::string>> trackers;
    bool replace = false;
    std::optional<std::vector<std::vector<std::string>>> tracker_tiers;
    Tiers expected;
};

class TrackerTiers : public ::testing::TestWithParam<TierCase> {};

TEST_P(TrackerTiers, FromAnnounceListAndAddTrackers) {
    const TierCase& c = GetParam();
    const std::vector<std::vector<swarmkeep_bencode::ByteBuffer>> announce_list{{buf(A), buf(B)}, {buf(C)}};
    EXPECT_EQ(ss::compute_tracker_tiers(announce_list, c.trackers, c.replace, c.tracker_tiers), c.expected);
}

// Every case starts from the tiers {A, B} and {C}. Given A and D, A is already listed, so D alone
// is added as a tier of its own; with replace, A and D each become a tier. With both arguments
// set, tracker_tiers displaces everything else, and its second tier disappears because it has no
// usable URL.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerTiers,
    ::testing::Values(
        TierCase{"announce_list_only", std::nullopt, false, std::nullopt, {{A, B}, {C}}},
        TierCase{"given_trackers_add_a_tier", std::vector{A, D}, false, std::nullopt, {{A, B}, {C}, {D}}},
        TierCase{"replace_keeps_only_given", std::vector{A, D}, true, std::nullopt, {{A}, {D}}},
        TierCase{"tracker_tiers_without_trackers_unused",
                 std::nullopt,
                 false,
                 std::vector<std::vector<std::string>>{{D}},
                 {{A, B}, {C}}},
        TierCase{"tracker_tiers_with_trackers_win",
                 std::vector{A},
                 false,
                 std::vector<std::vector<std::string>>{{D, "not a url"}, {"nope"}},
                 {{D}}},
        TierCase{
            "given_non_urls_skipped", std::vector<std::string>{"no url", D}, false, std::nullopt, {{A, B}, {C}, {D}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TrackerTiers, EntriesThatAreNotUtf8UrlsAreDroppedWithTheirEmptyTier) {
    // In the first tier the byte 0xff is invalid UTF-8 and the plain text is no URL, which leaves
    // A. The second tier has a broken two-byte sequence and a string that is no URL, so nothing is
    // left and the tier goes as well.
    const std::vector<std::vector<swarmkeep_bencode::ByteBuffer>> announce_list{
        {buf("http://x.example/\xff"), buf(A), buf("not a url")}, {buf("\xc3("), buf("::")}};
    EXPECT_EQ(ss::compute_tracker_tiers(announce_list, std::nullopt, false, std::nullopt), (Tiers{{A}}));
}

TEST(TrackerRegistries, StatusTableIsSharedPerHashAndUnknownHashesAreEmpty) {
    ss::TrackerRegistries reg;
    const swarmkeep_bencode::Id20 h = *swarmkeep_bencode::Id20::from_hex("0102030405060708090a0b0c0d0e0f1011121314");
    EXPECT_TRUE(reg.tracker_status_snapshot(h).empty());
    auto first = reg.status_table(h);
    first->record_error("http://t/", swarmkeep::base::Error("down"));
    // The same pointer comes back, so everyone who asks for this hash writes to and reads from one
    // table, and the error recorded above shows up in the snapshot.
    EXPECT_EQ(reg.status_table(h), first);
    auto snap = reg.tracker_status_snapshot(h);
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].first, "http://t/");
    EXPECT_EQ(snap[0].second.message, "down");
    EXPECT_TRUE(reg.tracker_tiers_of(h).empty());
    reg.set_tiers(h, {{A}});
    EXPECT_EQ(reg.tracker_tiers_of(h), (Tiers{{A}}));
    reg.set_tiers(h, {});
    EXPECT_TRUE(reg.tracker_tiers_of(h).empty());
}

TEST(TrackerStatsProvider, UnknownTorrentGetsZeros) {
    const swarmkeep::log::Capture capture;
    const swarmkeep_bencode::Id20 h;
    const ss::TrackerStatsProvider none([](const swarmkeep_bencode::Id20&) { return std::nullopt; });
    const auto s = none.snapshot(h);
    EXPECT_EQ(s.uploaded + s.downloaded + s.total + s.announce_state, 0u);
    EXPECT_TRUE(
        capture.contains(swarmkeep::log::Level::trace, "can't find torrent in the session, using default stats"));
    // One source serves every torrent: each is asked for by its own hash.
    std::array<std::byte, 20> other_bytes{};
    other_bytes.fill(std::byte{7});
    const swarmkeep_bencode::Id20 other(other_bytes);
    const ss::TrackerStatsProvider known([other](const swarmkeep_bencode::Id20& asked) {
        // The third value is the total, which the check below expects as 7; asking for any other
        // hash finds nothing and falls back to zeros.
        return asked == other ? std::optional(swarmkeep_tracker_comms::AnnounceStats{5, 6, 7, 3}) : std::nullopt;
    });
    EXPECT_EQ(known.snapshot(other).total, 7u);
    EXPECT_EQ(known.snapshot(h).total, 0u);
}

// A tracker on loopback that hands out one peer and records its announces.
std::string tracker_reply(std::uint16_t peer_port) {
    // One compact peer entry: the loopback address, then the port with its high byte first, so
    // 5001 becomes 0x13 0x89. That makes the six bytes the reply announces with its 6: prefix. The
    // braces build the string from single characters, so the zero octets stay in it.
    std::string peers = {char(127), char(0), char(0), char(1), char(peer_port >> 8), char(peer_port & 0xff)};
    return "d8:intervali1800e5:peers6:" + peers + "e";
}

class PeerSources : public ::testing::Test {
protected:
    swarmkeep::runtime::Runtime rt{2, 1};
    swarmkeep::runtime::CancellationToken session;
    ss::PeerSourceContext ctx;
    swarmkeep_bencode::Id20 hash = *swarmkeep_bencode::Id20::from_hex("aa02030405060708090a0b0c0d0e0f1011121314");

    PeerSources() {
        ctx.registries = std::make_shared<ss::TrackerRegistries>();
        ctx.http_client = swarmkeep_http::HttpClient::create(rt.executor(), {}).value();
        ctx.cancellation_token = session;
    }
    // Runs before the members are destroyed, so work tied to the token is told to stop while the
    // runtime still exists.
    ~PeerSources() override { session.cancel(); }

    // Each tracker hands out one fixed port, so the port in a received address tells which tracker
    // it came from.
    static std::unique_ptr<swarmkeep_http::testing::LoopbackHttpServer> tracker(std::uint16_t peer_port) {
        return std::make_unique<swarmkeep_http::testing::LoopbackHttpServer>(
            [peer_port](const auto&) { return swarmkeep_http::testing::HttpReply::ok(tracker_reply(peer_port)); });
    }

    // Sources run side by side and their addresses arrive in no fixed order between them, so
    // records are compared as a set. Repeats vanish in it; a test that cares about counts has to
    // check the vector's size.
    static std::set<std::pair<std::string, PeerOrigin>> as_set(const std::vector<ss::PeerRecord>& records) {
        std::set<std::pair<std::string, PeerOrigin>> out;
        for (const auto& r : records) {
            out.emplace(r.addr.to_string(), r.origin);
        }
        return out;
    }
};

TEST_F(PeerSources, MergedStreamYieldsEverySourceAndEndsWhenAllHaveEnded) {
    // The false lets the fake's stream end after its two addresses. The merged stream ends when
    // its last source does, so a source that stayed open would keep the drain below from seeing
    // the end.
    auto lsd = std::make_shared<FakeLsd>(std::vector{loopback(3001), loopback(3002)}, false);
    ctx.lsd = lsd;
    auto rx =
        ss::make_peer_rx_for_info_hash(ctx, hash, {}, false, std::nullopt, {loopback(4001), loopback(4002)}, false);
    ASSERT_TRUE(rx);
    bool ended = false;
    const auto got = drain(rt, *rx, 20s, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(as_set(got), (std::set<std::pair<std::string, PeerOrigin>>{{"127.0.0.1:3001", PeerOrigin::Lsd},
                                                                         {"127.0.0.1:3002", PeerOrigin::Lsd},
                                                                         {"127.0.0.1:4001", PeerOrigin::Initial},
                                                                         {"127.0.0.1:4002", PeerOrigin::Initial}}));
    // The initial peers come in the order given.
    std::vector<std::string> initial;
    // The set comparison above cannot show order, so the initial peers are picked out and compared
    // as a list.
    for (const auto& r : got) {
        if (r.origin == PeerOrigin::Initial) {
            initial.push_back(r.addr.to_string());
        }
    }
    EXPECT_EQ(initial, (std::vector<std::string>{"127.0.0.1:4001", "127.0.0.1:4002"}));
}

TEST_F(PeerSources, DroppingTheStreamStopsEveryProducer) {
    // The true keeps the fake producer running after its one address, so its end can be put down
    // to the drop.
    auto lsd = std::make_shared<FakeLsd>(std::vector{loopback(3001)}, true);
    ctx.lsd = lsd;
    auto t = tracker(5001);
    swarmkeep_http::testing::LoopbackHttpServer hanging(
        [](const auto&) { return swarmkeep_http::testing::HttpReply::hanging(); });
    auto rx = ss::make_peer_rx_for_info_hash(ctx, hash, {t->url("/announce"), hanging.url("/announce")}, true,
                                             std::nullopt, {loopback(4001)}, false);
    ASSERT_TRUE(rx);
    std::set<PeerOrigin> origins;
    for (int i = 0; i < 10 && origins.size() < 3; ++i) {
        const Next n = next_within(rt, *rx);
        ASSERT_EQ(n.kind, Next::Kind::item);
        origins.insert(n.record.origin);
    }
    EXPECT_EQ(origins, (std::set{PeerOrigin::Lsd, PeerOrigin::Tracker, PeerOrigin::Initial}));
    // The request has to be open before the stream is dropped, or there would be no waiting
    // announce to abandon. The count of zero below likewise shows that the LSD producer had not
    // ended before the drop.
    ASSERT_TRUE(hanging.wait_for_requests(1));
    EXPECT_EQ(lsd->producers_ended(), 0u);
    rx.reset();
    EXPECT_TRUE(peer_rx_test::wait_until([&] { return lsd->producers_ended() == 1; }, 20s));
    // The announce still waiting for its answer is abandoned.
    EXPECT_TRUE(hanging.wait_for_abandoned(1));
}

TEST_F(PeerSources, PrivateTorrentUsesOnlyItsFirstTrackerAndNoDhtOrLsd) {
    const swarmkeep::log::Capture capture;
    auto lsd = std::make_shared<FakeLsd>(std::vector{loopback(3001)}, false);
    ctx.lsd = lsd;
    auto first = tracker(5001);
    auto second = tracker(5002);
    auto third = tracker(5003);
    auto session_default = tracker(5004);
    // A tracker from the session settings would be added for a public torrent; here it must stay
    // unasked like the second and third ones.
    ctx.trackers = {session_default->url("/announce")};
    auto rx = ss::make_peer_rx_for_info_hash(
        ctx, hash, {first->url("/announce"), second->url("/announce"), third->url("/announce")}, true, std::nullopt, {},
        true);
    ASSERT_TRUE(rx);
    const Next n = next_within(rt, *rx);
    ASSERT_EQ(n.kind, Next::Kind::item);
    EXPECT_EQ(n.record.addr.to_string(), "127.0.0.1:5001");
    EXPECT_EQ(n.record.origin, PeerOrigin::Tracker);
    // All trackers of one tier announce at once, so the others would have been asked by now.
    EXPECT_EQ(second->request_count() + third->request_count() + session_default->request_count(), 0u);
    // The context does offer LSD, so the empty call list shows that the private flag keeps it out.
    EXPECT_TRUE(lsd->calls().empty());
    // Exactly one warning is expected, not one for each tracker left out, and it has to name the
    // torrent's hash.
    std::size_t warnings = 0;
    for (const auto& r : capture.records()) {
        if (r.level == swarmkeep::log::Level::warn &&
            r.message.find("private trackers are not fully implemented, so using only the first tracker") !=
                std::string::npos) {
            ++warnings;
            EXPECT_NE(r.message.find(hash.to_hex()), std::string::npos);
        }
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(PeerSources, PrivateTorrentWithoutTrackersHasNoSourceEvenWithLsd) {
    ctx.lsd = std::make_shared<FakeLsd>(std::vector{loopback(3001)}, false);
    // Private rules out LSD and there are no initial peers, so the result is empty: the caller
    // gets no stream at all and not one that ends at once.
    EXPECT_FALSE(ss::make_peer_rx_for_info_hash(ctx, hash, {}, true, std::nullopt, {}, true));
}

TEST_F(PeerSources, TrackersDisabledAndNoOtherSourceGivesNoStream) {
    auto t = tracker(5001);
    // The switch covers the session's trackers and the torrent's own alike.
    ctx.disable_trackers = true;
    ctx.trackers = {t->url("/announce")};
    EXPECT_FALSE(ss::make_peer_rx_for_info_hash(ctx, hash, {t->url("/announce")}, true, std::nullopt, {}, false));
}

struct PortCase {
    const char* name;
    std::optional<std::uint16_t> session_port;
    bool announce;
    std::optional<std::uint16_t> lsd_port;
    const char* tracker_port;
};

class AnnouncePort : public PeerSources, public ::testing::WithParamInterface<PortCase> {};

TEST_P(AnnouncePort, TrackersAlwaysGetAPortOthersOnlyWhenAnnouncing) {
    const PortCase& c = GetParam();
    ctx.announce_port = c.session_port;
    // LSD yields no address and there are no initial peers, so the first item must come from the
    // tracker. Once it is here, the announce has been recorded and can be inspected.
    auto lsd = std::make_shared<FakeLsd>(std::vector<sds::SocketAddr>{}, false);
    ctx.lsd = lsd;
    auto t = tracker(5001);
    // A session tracker: public torrents get it beside their own.
    ctx.trackers = {t->url("/announce")};
    auto rx = ss::make_peer_rx_for_info_hash(ctx, hash, {}, c.announce, std::nullopt, {}, false);
    ASSERT_TRUE(rx);
    const Next n = next_within(rt, *rx);
    ASSERT_EQ(n.kind, Next::Kind::item);
    ASSERT_GE(t->request_count(), 1u);
    // The ampersand after the number keeps 6000 from matching the start of a longer port.
    EXPECT_NE(t->requests().front().target.find(std::string("&port=") + c.tracker_port + "&"), std::string::npos)
        << t->requests().front().target;
    ASSERT_EQ(lsd->calls().size(), 1u);
    EXPECT_EQ(lsd->calls()[0].port, c.lsd_port);
}

// Without a session port the tracker is still sent 4240, while LSD gets no port. When not
// announcing, LSD again gets none, yet the tracker receives 6000.
INSTANTIATE_TEST_SUITE_P(Cases, AnnouncePort,
                         ::testing::Values(PortCase{"no_session_port", std::nullopt, true, std::nullopt, "4240"},
                                           PortCase{"announcing", 6000, true, 6000, "6000"},
                                           PortCase{"not_announcing", 6000, false, std::nullopt, "6000"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(PeerSources, HybridTorrentSearchesUnderBothHashes) {
    auto lsd = std::make_shared<FakeLsd>(std::vector{loopback(3001)}, false);
    ctx.lsd = lsd;
    ss::TorrentPeerSourceInfo torrent;
    torrent.info_hash_v1 = hash;
    // The v2 hash has 32 bytes; LSD is asked with its first 20, which is what the last check
    // spells out.
    torrent.info_hash_v2 =
        *swarmkeep_bencode::Id32::from_hex("bb02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    torrent.initial_peers = {loopback(4001)};
    auto rx = ss::make_peer_rx(ctx, torrent, true);
    ASSERT_TRUE(rx);
    bool ended = false;
    const auto got = drain(rt, *rx, 20s, &ended);
    EXPECT_TRUE(ended);
    // One LSD address per hash, the initial peer only once.
    EXPECT_EQ(got.size(), 3u);
    const auto calls = lsd->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].info_hash, hash);
    EXPECT_EQ(calls[1].info_hash.to_hex(), "bb02030405060708090a0b0c0d0e0f1011121314");
}

}  // namespace
