// The HTTP tracker formats: query string, announce URL, reply reader, failure texts
// and the choice of the re-announce interval.
#include <gtest/gtest.h>

#include <array>

#include "support/helpers.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/tracker/http_announce.hpp"

namespace {

namespace bc = swarmkeep_bencode;
using namespace std::chrono_literals;
using swarmkeep_dualstack_sockets::IpAddr;
using swarmkeep_tracker_comms::announce_url;
using swarmkeep_tracker_comms::AnnounceEvent;
using swarmkeep_tracker_comms::AnnounceQuery;
using swarmkeep_tracker_comms::choose_interval;
using swarmkeep_tracker_comms::display_bytes;
using swarmkeep_tracker_comms::parse_tracker_error;
using swarmkeep_tracker_comms::parse_tracker_response;
using swarmkeep_tracker_comms::percent_encode;
using swarmkeep_tracker_comms::SocketAddr;
using swarmkeep_tracker_comms::TrackerResponse;
using tracker_test::addr;
using tracker_test::bstr;
using tracker_test::compact;
using tracker_test::reply;

// The zero in sixth place would cut the value short if it were ever handled as a C string, and the
// values above 0x7F would go wrong under signed formatting.
const std::array<unsigned char, 20> k_info_hash{0x7E, 0x2D, 0x41, 0x20, 0xFF, 0x00, 0x61, 0x2E, 0x5F, 0x7A,
                                                0x30, 0x39, 0x25, 0x26, 0x3D, 0x2B, 0x2F, 0x3F, 0x80, 0x5A};
// Exactly 20 characters, none of which needs escaping, so the expected query strings below show it
// unchanged.
const std::string k_peer_id = "-sK9100-abcdefghijkl";

// The result is a pointer and a length with no copy, so the array must outlive it. Passing a
// temporary array would leave the view dangling; the callers here pass a namespace constant.
bc::ByteView view(const std::array<unsigned char, 20>& a) { return {reinterpret_cast<const std::byte*>(a.data()), 20}; }

// Letters, digits and the four marks "-", ".", "_" and "~" pass through; every other byte becomes
// "%" and two upper-case digits. A space turns into %20, not "+", and a real plus into %2B, so a
// tracker that reads "+" as a space still gets the right bytes.
TEST(PercentEncode, KeepsUnreservedAndEncodesTheRestUpperCase) {
    EXPECT_EQ(percent_encode(view(k_info_hash)), "~-A%20%FF%00a._z09%25%26%3D%2B%2F%3F%80Z");
}

// The whole string is compared, so a field that moves breaks the test. The counters are 1, 2 and 3
// so that two swapped fields would show. compact and no_peer_id are not set here: the 1 and 0 in
// the text are their defaults, while the unset ip, numwant and trackerid leave no parameter at
// all.
TEST(AnnounceQuery, WritesTheFieldsInOrder) {
    AnnounceQuery q;
    q.info_hash = view(k_info_hash);
    q.peer_id = bc::as_bytes(k_peer_id);
    q.event = AnnounceEvent::Started;
    q.port = 4240;
    q.uploaded = 1;
    q.downloaded = 2;
    q.left = 3;
    q.key = 7;
    EXPECT_EQ(q.as_querystring(),
              "info_hash=~-A%20%FF%00a._z09%25%26%3D%2B%2F%3F%80Z&peer_id=-sK9100-abcdefghijkl&event=started"
              "&port=4240&uploaded=1&downloaded=2&left=3&compact=1&no_peer_id=0&key=7");
}

// With no event set the parameter is missing altogether rather than sent empty, and counters that
// were never set are still written, as 0. The flags are the reverse of their defaults, so both
// values of each are covered by this test and the one before.
TEST(AnnounceQuery, OptionalFieldsAndNoEvent) {
    AnnounceQuery q;
    q.info_hash = view(k_info_hash);
    q.peer_id = bc::as_bytes(k_peer_id);
    q.port = 1;
    q.compact = false;
    q.no_peer_id = true;
    q.ip = IpAddr::parse("1.2.3.4");
    q.numwant = 50;
    // The largest 32-bit value: formatted as a signed number it would come out as -1.
    q.key = 4294967295U;
    q.trackerid = "abc";
    EXPECT_EQ(q.as_querystring(),
              "info_hash=~-A%20%FF%00a._z09%25%26%3D%2B%2F%3F%80Z&peer_id=-sK9100-abcdefghijkl"
              "&port=1&uploaded=0&downloaded=0&left=0&compact=0&no_peer_id=1&ip=1.2.3.4&numwant=50"
              "&key=4294967295&trackerid=abc");
    // The text is built from the fields at each call, so changing the event on the same query is
    // enough. Searching for the event together with the port that follows also pins its position.
    q.event = AnnounceEvent::Stopped;
    EXPECT_NE(q.as_querystring().find("&event=stopped&port=1"), std::string::npos);
    q.event = AnnounceEvent::Completed;
    EXPECT_NE(q.as_querystring().find("&event=completed&port=1"), std::string::npos);
}

// announce is the URL expected once the fixed query "q=1" has been put into tracker.
struct UrlCase {
    const char* name;
    const char* tracker;
    const char* announce;
};

class AnnounceUrl : public ::testing::TestWithParam<UrlCase> {};

// The new query goes directly behind the "?", and the tracker's own parameters follow after an
// "&": "?a=1" becomes "?q=1&a=1".
TEST_P(AnnounceUrl, PutsTheQueryInFrontOfTheTrackersOwn) {
    EXPECT_EQ(announce_url(GetParam().tracker, "q=1"), GetParam().announce);
}

// A bare "?" counts as a query of its own, which is why that row ends in a lone "&". In the
// fragment rows the query must land before the "#", since whatever follows it belongs to the
// fragment and not to the query. The lambda turns each row's name into the test name, so names
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Urls, AnnounceUrl,
    ::testing::Values(UrlCase{"no_query", "http://t.example/announce", "http://t.example/announce?q=1"},
                      UrlCase{"own_query", "http://t.example/announce?a=1", "http://t.example/announce?q=1&a=1"},
                      UrlCase{"empty_query", "http://t.example/announce?", "http://t.example/announce?q=1&"},
                      UrlCase{"fragment", "http://t.example/a?x=y#frag", "http://t.example/a?q=1&x=y#frag"},
                      UrlCase{"fragment_only", "https://u:p@t.example:8/a#f", "https://u:p@t.example:8/a?q=1#f"}),
    [](const auto& p) { return std::string(p.param.name); });

// One body that must be accepted, with the values it must yield. A count the body does not carry
// is expected as 0.
struct GoodReply {
    const char* name;
    std::string body;
    std::vector<std::string> peers;  // peers, then peers6, as text
    std::uint64_t interval;
    std::uint64_t complete;
    std::uint64_t incomplete;
};

// Joins the two address families into one list, IPv4 first, each in the tracker's order. The
// comparison is by position, so expected lists must follow the same order.
std::vector<std::string> all_peers(const TrackerResponse& r) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r.peers.size(); ++i) {
        out.push_back(r.peers.at(i).to_string());
    }
    for (std::size_t i = 0; i < r.peers6.size(); ++i) {
        out.push_back(r.peers6.at(i).to_string());
    }
    return out;
}

class ReadsReply : public ::testing::TestWithParam<GoodReply> {};

// The ASSERT has to come first: the lines after it dereference the result. The error is only
// touched in the failure message, which is built when the check fails.
TEST_P(ReadsReply, PeersCountsAndInterval) {
    const GoodReply& c = GetParam();
    auto r = parse_tracker_response(bc::as_bytes(c.body));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(all_peers(*r), c.peers);
    EXPECT_EQ(r->interval, c.interval);
    EXPECT_EQ(r->complete, c.complete);
    EXPECT_EQ(r->incomplete, c.incomplete);
}

// A packed IPv4 peer takes 6 bytes and a packed IPv6 peer 18. The length prefixes written by hand
// in the bodies below, such as "peers6:" and "peers618:", depend on these sizes.
const std::string v4a = compact(addr("1.2.3.4:6881"));
const std::string v4b = compact(addr("5.6.7.8:80"));
const std::string v6a = compact(addr("[2001:db8::1]:6881"));

// Leftover bytes do not spoil a reply: in compact_short_tail 13 bytes give two peers of 6 and the
// odd byte is dropped, and peers6_short_tail does the same with 19 bytes, 18 plus 1. Bytes after
// the closing "e" are ignored as well, and so are unknown keys. In dict_peers one list mixes both
// address families, and the "peer id" may be present or absent.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadsReply,
    ::testing::Values(
        GoodReply{"compact", reply(1800, v4a + v4b, 3, 4), {"1.2.3.4:6881", "5.6.7.8:80"}, 1800, 3, 4},
        GoodReply{"compact_short_tail", reply(60, v4a + v4b + "x"), {"1.2.3.4:6881", "5.6.7.8:80"}, 60, 0, 0},
        GoodReply{"empty_peers", reply(60, ""), {}, 60, 0, 0},
        GoodReply{"counts_absent", "d8:intervali5e5:peers0:e", {}, 5, 0, 0},
        GoodReply{"peers6_compact",
                  "d8:intervali60e5:peers6:" + v4a + "6:peers618:" + v6a + "e",
                  {"1.2.3.4:6881", "[2001:db8::1]:6881"},
                  60,
                  0,
                  0},
        GoodReply{
            "peers6_short_tail", "d8:intervali60e5:peers0:6:peers619:" + v6a + "ze", {"[2001:db8::1]:6881"}, 60, 0, 0},
        GoodReply{"dict_peers",
                  "d8:intervali60e5:peersld2:ip9:127.0.0.17:peer id20:aaaaaaaaaaaaaaaaaaaa4:porti6881eed2:ip3:::14:"
                  "porti1eeee",
                  {"127.0.0.1:6881", "[::1]:1"},
                  60,
                  0,
                  0},
        GoodReply{"trailing_bytes", reply(60, v4a) + "garbage", {"1.2.3.4:6881"}, 60, 0, 0},
        GoodReply{"extras_skipped",
                  "d8:completei1e10:downloadedi9e10:incompletei2e8:intervali900e12:min intervali30e5:peers0:10:"
                  "tracker_id2:id15:warning message4:hmm!e",
                  {},
                  900,
                  1,
                  2}),
    [](const auto& p) { return std::string(p.param.name); });

// The optional keys stay distinguishable from absent ones, unlike the counts, which fall back to
// 0. choose_interval relies on this for the minimum interval.
TEST(TrackerResponse, OptionalTextsAreKept) {
    const std::string body = "d8:intervali900e12:min intervali30e5:peers0:10:tracker_id2:id15:warning message4:hmm!e";
    auto r = parse_tracker_response(bc::as_bytes(body));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->min_interval.has_value());
    EXPECT_EQ(*r->min_interval, 30U);
    EXPECT_EQ(bc::as_text(r->tracker_id.value()), "id");
    EXPECT_EQ(bc::as_text(r->warning_message.value()), "hmm!");
}

// The two expectations work independently: error checks the wording, errc the code from the
// bencode reader.
struct BadReply {
    const char* name;
    std::string body;
    std::string error;  // the whole chain; empty: any error of the bencode reader
    // Errc::none switches this check off; it does not claim that the error has no code.
    bc::Errc errc;
};

class RefusesReply : public ::testing::TestWithParam<BadReply> {};

// A row with an empty error and Errc::none would only check that the body is refused. The code is
// found even under added context: dict_peer_no_port reports the peer in its text and still yields
// missing_key.
TEST_P(RefusesReply, WithTheKeyAtFault) {
    const BadReply& c = GetParam();
    auto r = parse_tracker_response(bc::as_bytes(c.body));
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
        EXPECT_EQ(r.error().chain(), c.error);
    }
    if (c.errc != bc::Errc::none) {
        EXPECT_EQ(bc::errc_of(r.error()), c.errc);
    }
}

// The 200 nested lists sit under the unknown key "x", so the depth limit must hold for skipped
// values too. Interval and peers are present and every list is closed, which leaves depth as the
// only reason to refuse.
std::string deep() { return "d8:intervali1e5:peers0:1:x" + std::string(200, 'l') + std::string(200, 'e') + "e"; }

// One bad peer refuses the whole reply, and peers are numbered from 0, so bad_second_peer names
// peer 1. In truncated the length says 12 bytes but only 3 follow. Port 70000 exceeds the 16-bit
// limit of 65535, and a host name in "ip" is an error, not something to resolve. In
// dict_peer_not_utf8 the literal is split because the "4" that follows would otherwise be read as
// a further digit of the \xfe escape.
INSTANTIATE_TEST_SUITE_P(
    Replies, RefusesReply,
    ::testing::Values(BadReply{"not_bencode", "<html>nope</html>", "", bc::Errc::unexpected_byte},
                      BadReply{"empty_body", "", "", bc::Errc::truncated},
                      BadReply{"truncated", "d8:intervali60e5:peers12:abc", "", bc::Errc::truncated},
                      BadReply{"not_a_dictionary", "li1ee", "", bc::Errc::wrong_type},
                      BadReply{"no_interval", "d5:peers0:e", "missing key \"interval\"", bc::Errc::missing_key},
                      BadReply{"no_peers", "d8:intervali60ee", "missing key \"peers\"", bc::Errc::missing_key},
                      BadReply{"negative_interval", "d8:intervali-5e5:peers0:e",
                               "\"interval\": expected a non-negative integer, found -5", bc::Errc::none},
                      BadReply{"negative_complete", "d8:completei-1e8:intervali5e5:peers0:e",
                               "\"complete\": expected a non-negative integer, found -1", bc::Errc::none},
                      BadReply{
                          "peers_integer", "d8:intervali60e5:peersi5ee",
                          "\"peers\": invalid type: an integer, expected a list of peers in dict or compact format",
                          bc::Errc::none},
                      BadReply{"dict_peer_host_name", "d8:intervali60e5:peersld2:ip15:tracker.example4:porti1eeee",
                               "\"peers\": peer 0: invalid IP address \"tracker.example\"", bc::Errc::none},
                      BadReply{"dict_peer_no_port", "d8:intervali60e5:peersld2:ip7:1.2.3.4eee",
                               "\"peers\": peer 0: missing key \"port\"", bc::Errc::missing_key},
                      BadReply{"dict_peer_port_too_big", "d8:intervali60e5:peersld2:ip7:1.2.3.44:porti70000eeee",
                               "\"peers\": peer 0: port 70000 is out of range", bc::Errc::none},
                      BadReply{"dict_peer_not_utf8",
                               "d8:intervali60e5:peersld2:ip2:\xff\xfe"
                               "4:porti1eeee",
                               "\"peers\": peer 0: \"ip\" is not UTF-8", bc::Errc::none},
                      BadReply{"bad_second_peer", "d8:intervali60e5:peersld2:ip7:1.2.3.44:porti1eed2:ip1:x4:porti1eeee",
                               "\"peers\": peer 1: invalid IP address \"x\"", bc::Errc::none},
                      BadReply{"duplicate_key", "d8:intervali1e8:intervali2e5:peers0:e", "", bc::Errc::duplicate_key},
                      BadReply{"too_deep", deep(), "", bc::Errc::too_deep}),
    [](const auto& p) { return std::string(p.param.name); });

// The first body would be a complete reply without its failure reason, and the reason is still
// reported. No reason comes back for an ordinary reply, for a reason that is not a string, or for
// bytes that are not bencode, so an empty result alone does not mean the announce succeeded.
TEST(TrackerError, FailureReasonWinsOverAnyOtherKey) {
    const std::string both = "d14:failure reason7:go away8:intervali60e5:peers6:" + v4a + "e";
    auto reason = parse_tracker_error(bc::as_bytes(both));
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(bc::as_text(*reason), "go away");
    EXPECT_FALSE(parse_tracker_error(bc::as_bytes(reply(60, v4a))).has_value());
    EXPECT_FALSE(parse_tracker_error(bc::as_bytes("d14:failure reasoni5ee")).has_value());
    EXPECT_FALSE(parse_tracker_error(bc::as_bytes("not bencode")).has_value());
}

// bytes is a std::string because a row may hold zero bytes.
struct BytesCase {
    const char* name;
    std::string bytes;
    const char* shown;
};

class DisplayBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(DisplayBytes, AsTextOrDescribed) { EXPECT_EQ(display_bytes(bc::as_bytes(GetParam().bytes)), GetParam().shown); }

// Valid UTF-8 is shown as it is. Zero bytes are valid UTF-8 too, so the all-zeroes form has to
// take precedence over the text form, except for empty input, which stays empty. Other bytes
// appear in hex at 20 bytes but only as a length at 25. The zeroes are built with the count
// constructor, since a literal would end at its first zero.
INSTANTIATE_TEST_SUITE_P(Reasons, DisplayBytes,
                         ::testing::Values(BytesCase{"utf8", "torrent not registered", "torrent not registered"},
                                           BytesCase{"utf8_non_ascii", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                                           BytesCase{"empty", "", ""},
                                           BytesCase{"three_zeroes", std::string(3, '\0'), "<3 bytes, all zeroes>"},
                                           BytesCase{"two_bytes", "\xff\xfe", "<2 bytes, 0xfffe>"},
                                           BytesCase{"twenty_bytes", std::string(20, '\xff'),
                                                     "<20 bytes, 0xffffffffffffffffffffffffffffffffffffffff>"},
                                           BytesCase{"twenty_five_bytes", std::string(25, '\xff'), "<25 bytes>"}),
                         [](const auto& p) { return std::string(p.param.name); });

// nullopt stands for a reply without the minimum interval, which differs from one that sends 0.
struct IntervalCase {
    const char* name;
    std::uint64_t interval;
    std::optional<std::uint64_t> min_interval;
    std::chrono::seconds wait;
};

class ChoosesInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ChoosesInterval, MinIntervalNeverShortensAndZeroFallsBack) {
    TrackerResponse r;
    r.interval = GetParam().interval;
    r.min_interval = GetParam().min_interval;
    EXPECT_EQ(choose_interval(r), GetParam().wait);
}

// The results match the largest of interval, minimum interval and 60 s: 1800 with 3600 gives 3600,
// 1800 with 60 stays 1800, and 30 is raised to 60. The row with 61 shows that a value just over
// the floor is not rounded.
INSTANTIATE_TEST_SUITE_P(Intervals, ChoosesInterval,
                         ::testing::Values(IntervalCase{"interval_only", 1800, std::nullopt, 1800s},
                                           IntervalCase{"shorter_min_interval_ignored", 1800, 60, 1800s},
                                           IntervalCase{"longer_min_interval_lengthens", 1800, 3600, 3600s},
                                           IntervalCase{"zero_falls_back", 0, std::nullopt, 60s},
                                           IntervalCase{"zero_with_zero_min", 0, 0, 60s},
                                           IntervalCase{"below_minimum_raised", 30, std::nullopt, 60s},
                                           IntervalCase{"just_above_minimum", 61, std::nullopt, 61s}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
