// The shared records: status table, tier lists, URL kinds, back-off and durations.
#include <gtest/gtest.h>

#include "support/helpers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/tracker/backoff.hpp"
#include "swarmkeep/tracker/duration_text.hpp"
#include "swarmkeep/tracker/records.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"

namespace {

namespace log = swarmkeep::log;
using namespace std::chrono_literals;
using namespace swarmkeep_tracker_comms;
using tracker_comms::build_tiers;
using tracker_comms::tracker_url_kind;
using tracker_comms::udp_url_problem;
using tracker_test::url;

// A fixed instant instead of the real clock, so that announce times can be compared exactly.
const auto k_now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
const std::string k_url = "http://t.example/announce";

// An unknown URL has no entry at all, rather than one with default values. The first recorded
// result creates it, and the next announce is the given time plus the interval.
TEST(TrackerStatus, FirstSuccessMakesAWorkingEntry) {
    TrackerStatusTable table;
    EXPECT_FALSE(table.get(k_url).has_value());
    table.record_success(k_url, 5, 7, 1800s, k_now);
    const TrackerStatus s = table.get(k_url).value();
    EXPECT_EQ(s.message, "Working");
    EXPECT_EQ(s.seeders, 5U);
    EXPECT_EQ(s.leechers, 7U);
    EXPECT_EQ(s.next_announce, k_now + 1800s);
    EXPECT_EQ(s.failures, 0U);
}

// Both kinds of failure add to the count, but only record_retry sets the next announce: it stays
// at 12 s after record_error. Success replaces the message and the counts and leaves failures at
// 2, so that number is a running total and not a streak.
TEST(TrackerStatus, FailuresCountAndSuccessKeepsTheCount) {
    TrackerStatusTable table;
    table.record_retry(k_url, Error("tracker responded with 500"), 12s, k_now);
    table.record_error(k_url, Error("timeout connecting"));
    TrackerStatus s = table.get(k_url).value();
    EXPECT_EQ(s.message, "timeout connecting");
    EXPECT_EQ(s.failures, 2U);
    EXPECT_EQ(s.next_announce, k_now + 12s);  // record_error leaves it
    EXPECT_FALSE(s.seeders.has_value());
    table.record_success(k_url, 1, 2, 60s, k_now);
    s = table.get(k_url).value();
    EXPECT_EQ(s.message, "Working");
    EXPECT_EQ(s.failures, 2U);
    EXPECT_EQ(s.seeders, 1U);
}

// A failure replaces the message only; the last known counts and the planned announce survive it,
// so readers of the table may see old counts beside an error text.
TEST(TrackerStatus, FailureAfterSuccessKeepsCountsAndNextAnnounce) {
    TrackerStatusTable table;
    table.record_success(k_url, 3, 4, 900s, k_now);
    table.record_error(k_url, Error("remote errored: go away"));
    const TrackerStatus s = table.get(k_url).value();
    EXPECT_EQ(s.message, "remote errored: go away");
    EXPECT_EQ(s.seeders, 3U);
    EXPECT_EQ(s.leechers, 4U);
    EXPECT_EQ(s.next_announce, k_now + 900s);
    EXPECT_EQ(s.failures, 1U);
}

// Context added later stands in front, so the message reads from the outer step to the root cause.
TEST(TrackerStatus, MessageIsTheWholeChain) {
    TrackerStatusTable table;
    table.record_error(k_url, Error("expected 4 bytes").context("can't parse interval"));
    EXPECT_EQ(table.get(k_url)->message, "can't parse interval: expected 4 bytes");
}

// Adding any delay to the largest time point would overflow a signed count, which is undefined
// behaviour in C++. Both recording calls must notice this and store no time. The retry uses a
// delay of just 1 s to show that the clock value alone can cause it.
TEST(TrackerStatus, UnrepresentableNextAnnounceIsNone) {
    TrackerStatusTable table;
    table.record_success(k_url, 0, 0, std::chrono::nanoseconds::max(), std::chrono::system_clock::time_point::max());
    EXPECT_FALSE(table.get(k_url)->next_announce.has_value());
    table.record_retry(k_url, Error("x"), 1s, std::chrono::system_clock::time_point::max());
    EXPECT_FALSE(table.get(k_url)->next_announce.has_value());
}

// Each count takes its own maximum, so the two may come from different trackers: 9 seeders from
// the first and 30 leechers from the second. Sums of 13 and 32 would count peers listed on both
// trackers twice. A tracker that has only failed has no counts and adds nothing, and an empty
// table gives 0.
TEST(TrackerStatus, SwarmCountsTakeEachLargestCountAcrossTrackers) {
    TrackerStatusTable table;
    EXPECT_EQ(table.swarm_counts().seeders, 0U);
    table.record_success(k_url, 9, 2, 60s, k_now);
    table.record_success("udp://u.example:80", 4, 30, 60s, k_now);
    table.record_error("http://never.example/announce", Error("timeout connecting"));
    const SwarmCounts counts = table.swarm_counts();
    EXPECT_EQ(counts.seeders, 9U);
    EXPECT_EQ(counts.leechers, 30U);
}

// Each tracker keeps its own entry whatever order they first answer in, and the
// snapshot lists them in URL order.
TEST(TrackerStatus, EntriesOfSeveralTrackersStayApartInUrlOrder) {
    // The URLs are recorded with the last one first, so a table that kept insertion order would
    // fail.
    TrackerStatusTable table;
    const std::string a = "http://a.example/announce";
    const std::string b = "http://b.example/announce";
    const std::string c = "udp://c.example:80";
    table.record_error(c, Error("refused"));
    table.record_success(a, 1, 2, 60s, k_now);
    table.record_retry(b, Error("timeout"), 30s, k_now);
    // Sets the time and nothing else: the entry keeps its "refused" message, as checked below.
    table.record_next_announce(c, 90s, k_now);
    const auto entries = table.snapshot();
    std::vector<std::string> urls;
    for (const auto& [u, status] : entries) {
        urls.push_back(u);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(table.get(a)->message, "Working");
    EXPECT_EQ(table.get(b)->message, "timeout");
    EXPECT_EQ(table.get(b)->next_announce, k_now + 30s);
    EXPECT_EQ(table.get(c)->message, "refused");
    EXPECT_EQ(table.get(c)->next_announce, k_now + 90s);
    // One character less and one more than a stored URL: a lookup has to match the full text, not
    // a prefix.
    EXPECT_FALSE(table.get("http://a.example/announc").has_value());
    EXPECT_FALSE(table.get("http://a.example/announce2").has_value());
}

// Equal texts share one string for as long as somebody holds it. The second request passes a
// std::string built separately, so the match must go by content and not by address.
TEST(SharedText, OneCopyWhileHeldAndAFreshOneAfter) {
    auto first = shared_text("http://shared.example/announce");
    auto second = shared_text(std::string("http://shared.example/announce"));
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(*first, "http://shared.example/announce");
    EXPECT_NE(shared_text("http://other.example/announce").get(), first.get());
    // A weak_ptr watches the string without keeping it alive. Once both holders let go it must
    // expire, which shows that the lookup table owns no reference of its own.
    const std::weak_ptr<const std::string> watched = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(watched.expired()) << "the shared copy is not kept once no one holds it";
    EXPECT_EQ(*shared_text("http://shared.example/announce"), "http://shared.example/announce");
    // Many texts that come and go leave the ones still held intact.
    auto held = shared_text("http://held.example/announce");
    // Each passing text is dropped at once, leaving a thousand dead entries behind. Whatever
    // clears them away must not touch the held one, or the final request would get a second copy.
    for (int i = 0; i < 1000; ++i) {
        (void)shared_text("http://passing.example/" + std::to_string(i));
    }
    EXPECT_EQ(shared_text("http://held.example/announce").get(), held.get());
}

// The lists rebuild a row only when its version moved: a change of either count
// must move it, an answer with the same counts or a failure must not.
TEST(TrackerStatus, CountsVersionMovesExactlyWhenACountChanges) {
    // The order of the calls matters. Going from unknown to 0 and 0 already counts as a change,
    // while the repeat with equal counts, the retry, the error and the new announce time all leave
    // the version alone. After that leechers and seeders change one at a time, so a version that
    // watched only one of the two would be caught.
    TrackerStatusTable table;
    const auto v0 = table.counts_version();
    table.record_success(k_url, 0, 0, 60s, k_now);
    const auto v1 = table.counts_version();
    EXPECT_GT(v1, v0) << "a first answer makes the entry's counts known";
    table.record_success(k_url, 0, 0, 60s, k_now);
    table.record_retry(k_url, Error("timeout"), 30s, k_now);
    table.record_error(k_url, Error("refused"));
    table.record_next_announce(k_url, 10s, k_now);
    EXPECT_EQ(table.counts_version(), v1);
    table.record_success(k_url, 1, 0, 60s, k_now);
    const auto v2 = table.counts_version();
    EXPECT_GT(v2, v1);
    table.record_success(k_url, 1, 3, 60s, k_now);
    EXPECT_GT(table.counts_version(), v2);
}

// 30 total less 10 done leaves 20. With 40 done the difference would be negative, and in unsigned
// arithmetic it would wrap to a huge number; it is held at 0 instead.
TEST(AnnounceStats, LeftNeverUnderflows) {
    EXPECT_EQ((AnnounceStats{0, 10, 30, 0}).left(), 20U);
    EXPECT_EQ((AnnounceStats{0, 40, 30, 0}).left(), 0U);
    EXPECT_EQ(AnnounceStats{}.left(), 0U);
}

using Tiers = std::vector<std::vector<std::string>>;

// stored is the tier list saved earlier and own the URLs the torrent has now; expected is the list
// that build_tiers makes of them.
struct TierCase {
    const char* name;
    Tiers stored;
    std::vector<std::string> own;
    Tiers expected;
};

class BuildsTiers : public ::testing::TestWithParam<TierCase> {};

// Tiers are written as plain text in the table, converted to URLs for the call and back to text
// for the comparison, so a mismatch prints readably.
TEST_P(BuildsTiers, FromStoredTiersAndTheTorrentsUrls) {
    std::vector<std::vector<boost::urls::url>> stored;
    for (const auto& tier : GetParam().stored) {
        // The reference is only used until the next emplace_back on the outer vector, which may
        // move the tiers and invalidate it.
        auto& t = stored.emplace_back();
        for (const auto& u : tier) {
            t.push_back(url(u));
        }
    }
    std::vector<boost::urls::url> own;
    for (const auto& u : GetParam().own) {
        own.push_back(url(u));
    }
    Tiers got;
    for (const auto& tier : build_tiers(stored, own)) {
        auto& t = got.emplace_back();
        for (const auto& u : tier) {
            // Copies the characters into a string of its own, because the URL they belong to goes
            // away with the result after the loop.
            t.emplace_back(u.buffer());
        }
    }
    EXPECT_EQ(got, GetParam().expected);
}

// The torrent's own list decides which URLs appear, the stored tiers only how they are grouped.
// Stored URLs keep their order, those no longer listed are dropped, and a tier left empty
// disappears. Whatever was not stored forms one last tier, sorted and without repeats: with b
// stored, the list d, b, c, d gives {b} and then {c, d}. A repeat inside a stored tier is kept.
INSTANTIATE_TEST_SUITE_P(Tiers, BuildsTiers,
                         ::testing::Values(TierCase{"none_stored_sorted",
                                                    {},
                                                    {"udp://b:1", "http://c/a", "http://a/a"},
                                                    {{"http://a/a", "http://c/a", "udp://b:1"}}},
                                           TierCase{"stored_kept_in_order",
                                                    {{"udp://z:1", "http://a/a"}, {"http://m/a"}},
                                                    {"http://a/a", "http://m/a", "udp://z:1"},
                                                    {{"udp://z:1", "http://a/a"}, {"http://m/a"}}},
                                           TierCase{"unlisted_dropped_empty_tier_removed",
                                                    {{"http://gone/a"}, {"http://a/a", "http://gone2/a"}},
                                                    {"http://a/a"},
                                                    {{"http://a/a"}}},
                                           TierCase{"rest_appended_sorted_once",
                                                    {{"http://b/a"}},
                                                    {"http://d/a", "http://b/a", "http://c/a", "http://d/a"},
                                                    {{"http://b/a"}, {"http://c/a", "http://d/a"}}},
                                           TierCase{"stored_duplicate_stays",
                                                    {{"http://a/a", "http://a/a"}},
                                                    {"http://a/a"},
                                                    {{"http://a/a", "http://a/a"}}},
                                           TierCase{"nothing", {}, {}, {}}),
                         [](const auto& p) { return std::string(p.param.name); });

// nullopt marks a scheme that is not supported.
struct KindCase {
    const char* name;
    const char* url;
    std::optional<TrackerUrl::Kind> kind;
};

class UrlKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(UrlKind, BySchemeOthersDroppedWithALogLine) {
    // The capture must exist before the call, or the log line would be missed.
    log::Capture capture;
    auto k = tracker_url_kind(url(GetParam().url));
    EXPECT_EQ(k.has_value(), GetParam().kind.has_value());
    if (k) {
        EXPECT_EQ(k->kind(), *GetParam().kind);
        // The text must come back exactly as given: the upper-case row is recognized as HTTP but
        // keeps its upper-case scheme.
        EXPECT_EQ(k->text(), GetParam().url);
    } else {
        EXPECT_TRUE(capture.contains(log::Level::debug, "unsupported tracker URL: "));
    }
}

// http and https give the same kind, so code that needs to tell them apart must look at the URL
// itself. The two WebSocket schemes are dropped.
INSTANTIATE_TEST_SUITE_P(Kinds, UrlKind,
                         ::testing::Values(KindCase{"udp", "udp://t.example:80/announce", TrackerUrl::Kind::Udp},
                                           KindCase{"http", "http://t.example/announce", TrackerUrl::Kind::Http},
                                           KindCase{"https", "https://t.example/announce", TrackerUrl::Kind::Http},
                                           KindCase{"upper_case", "HTTP://t.example/announce", TrackerUrl::Kind::Http},
                                           KindCase{"ws", "ws://t.example/announce", std::nullopt},
                                           KindCase{"wss", "wss://t.example/announce", std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

// User info and query are each replaced by "***", while scheme, host and path remain for
// diagnosis. The loop then goes through all captured records, since a second line could still
// print the query in full.
TEST(UrlKind, UnsupportedUrlIsLoggedRedacted) {
    log::Capture capture;
    EXPECT_FALSE(tracker_url_kind(url("wss://user:pw@t.example/announce?passkey=SECRET")).has_value());
    EXPECT_TRUE(capture.contains(log::Level::debug, "unsupported tracker URL: wss://***@t.example/announce?***"));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("SECRET"), std::string::npos);
    }
}

struct ProblemCase {
    const char* name;
    const char* url;
    const char* problem;  // empty: usable
};

class UdpUrlProblem : public ::testing::TestWithParam<ProblemCase> {};

// Row texts are compared through string_view because comparing a char pointer with "" would
// compare addresses. The ASSERT guards the dereference that follows.
TEST_P(UdpUrlProblem, IsFoundBeforeAnythingIsSent) {
    auto p = udp_url_problem(url(GetParam().url));
    if (std::string_view(GetParam().problem).empty()) {
        EXPECT_FALSE(p.has_value());
    } else {
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->chain(), GetParam().problem);
    }
}

// A colon with nothing behind it is treated like no port at all. 99999 does not fit the 16-bit
// range, which ends at 65535. The wrong-scheme message quotes the URL with its query hidden, as
// the log does.
INSTANTIATE_TEST_SUITE_P(Urls, UdpUrlProblem,
                         ::testing::Values(ProblemCase{"usable", "udp://t.example:1337/announce", ""},
                                           ProblemCase{"usable_v6", "udp://[::1]:1337", ""},
                                           ProblemCase{"no_port", "udp://t.example/announce", "missing port"},
                                           ProblemCase{"empty_port", "udp://t.example:/announce", "missing port"},
                                           ProblemCase{"bad_port", "udp://t.example:99999/announce",
                                                       "invalid port 99999"},
                                           ProblemCase{"no_host", "udp://:80/announce", "missing host"},
                                           ProblemCase{"other_scheme", "http://t.example/announce?passkey=x",
                                                       "expected UDP scheme in http://t.example/announce?***"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The fixed fraction takes the place of the random source, which makes the delays exact. A used-up
// budget ends the list early, so the result may be shorter than count.
std::vector<std::chrono::nanoseconds> delays(BackoffPolicy policy, double fraction, int count) {
    Backoff b(policy, [fraction] { return fraction; });
    std::vector<std::chrono::nanoseconds> out;
    for (int i = 0; i < count; ++i) {
        auto d = b.next_delay();
        if (!d) {
            break;
        }
        out.push_back(*d);
    }
    return out;
}

// Fraction 0 shows the bare delays. After 320 s doubling would give 640 s, and the cap holds it at
// 600 s from then on; without a budget the delays keep coming.
TEST(Backoff, HttpDelaysDoubleUpToTenMinutes) {
    const std::vector<std::chrono::nanoseconds> expected{10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
    EXPECT_EQ(delays(http_announce_backoff(std::nullopt), 0.0, 8), expected);
}

// Each delay is d times (1 + fraction): 10 s at 0.5 becomes 15 s. At 0.75 the first is 17.5 s and
// the second 35 s, which is 20 s times 1.75; growing from the jittered value would give 61.25 s.
TEST(Backoff, JitterStretchesEachDelayWithinDToTwoD) {
    const std::vector<std::chrono::nanoseconds> half{15s, 30s, 60s};
    EXPECT_EQ(delays(http_announce_backoff(std::nullopt), 0.5, 3), half);
    // The next delay grows from the one before jitter.
    const std::vector<std::chrono::nanoseconds> high{17500ms, 35s};
    EXPECT_EQ(delays(http_announce_backoff(std::nullopt), 0.75, 2), high);
}

// Ten delays are asked for and four come back. A budget of 0 means no retry at all, unlike
// nullopt, which sets no limit.
TEST(Backoff, BudgetOfFourGivesFourDelays) {
    const std::vector<std::chrono::nanoseconds> expected{10s, 20s, 40s, 80s};
    EXPECT_EQ(delays(http_announce_backoff(4), 0.0, 10), expected);
    EXPECT_TRUE(delays(http_announce_backoff(0), 0.0, 10).empty());
}

// The same doubling from a 1 s start: the step after 32 s would be 64 s and is cut to 60 s.
TEST(Backoff, ResolveDelaysCapAtOneMinute) {
    const std::vector<std::chrono::nanoseconds> expected{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    EXPECT_EQ(delays(resolve_backoff(), 0.0, 8), expected);
}

// No fraction source is passed, so the built-in random one is used and only the bounds can be
// checked: d itself is allowed, twice d is not.
TEST(Backoff, RealJitterStaysInRange) {
    Backoff b(http_announce_backoff(std::nullopt));
    for (std::chrono::seconds d : {10s, 20s, 40s, 80s}) {
        const auto got = b.next_delay().value();
        EXPECT_GE(got, d);
        EXPECT_LT(got, 2 * d);
    }
}

// Retries on a grid of the clock: each delay is still in the jittered range [d, 2d)
// of the back-off (a retry never comes sooner, nor later, than without the grid),
// ends on a grid point, and the fraction still chooses where in the range.
struct GridCase {
    const char* name;
    std::chrono::nanoseconds now;
    std::chrono::nanoseconds grid;
    double fraction;
    std::vector<std::chrono::nanoseconds> expected;
};

class BackoffOnGrid : public ::testing::TestWithParam<GridCase> {};

// The same now is passed each time, so each delay is computed from one instant while the back-off
// itself moves on to its next step.
TEST_P(BackoffOnGrid, StaysWithinTheBackOffsRange) {
    const GridCase& c = GetParam();
    Backoff b(http_announce_backoff(std::nullopt), [&c] { return c.fraction; });
    std::vector<std::chrono::nanoseconds> got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        got.push_back(b.next_delay_on_grid(c.now, c.grid).value());
    }
    EXPECT_EQ(got, c.expected);
}

// At 1234 ms the first range ends up as [11234, 21234) on the clock. Its first 100 ms point is
// 11300, a delay of 10066 ms, and its last is 21200, a delay of 19966 ms. With a 1 s grid from 0
// the points 10 to 19 make ten choices, and fraction 0.5 picks the sixth, 15 s. In the last row
// the only point is 60 s on the clock, 55 s after the start at 5 s.
INSTANTIATE_TEST_SUITE_P(
    Grids, BackoffOnGrid,
    ::testing::Values(GridCase{"already_on_the_grid_lowest", 0s, 100ms, 0.0, {10s, 20s, 40s}},
                      GridCase{"off_the_grid_the_first_point_in_range", 1234ms, 100ms, 0.0, {10066ms, 20066ms}},
                      GridCase{
                          "highest_fraction_the_last_point_below_two_d", 1234ms, 100ms, 0.999999, {19966ms, 39966ms}},
                      GridCase{"middle_fraction_the_middle_point", 0s, 1s, 0.5, {15s, 30s}},
                      // No point of a one-minute grid in [15 s, 25 s) nor [25 s, 45 s):
                      // plain jitter; then the one point in [45 s, 85 s).
                      GridCase{"range_without_a_point_keeps_plain_jitter", 5s, 60s, 0.5, {15s, 30s, 55s}}),
    [](const auto& p) { return std::string(p.param.name); });

// The start times include points on the grid, just past it and at odd nanoseconds, where a
// rounding mistake would push a delay out of its range. The shortest range is 10 s wide, so a 100
// ms grid always offers a point and the remainder check can be exact.
TEST(Backoff, RealJitterOnTheGridStaysInRangeAndOnIt) {
    for (const std::chrono::nanoseconds now : {0ns, 1ns, 123456789ns, 7999999999ns}) {
        Backoff b(http_announce_backoff(std::nullopt));
        for (std::chrono::seconds d : {10s, 20s, 40s, 80s}) {
            const auto got = b.next_delay_on_grid(now, 100ms).value();
            EXPECT_GE(got, d);
            EXPECT_LT(got, 2 * d);
            EXPECT_EQ((now + got) % 100ms, 0ns);
        }
    }
    // The grid variant draws on the same retry budget: with one retry allowed, the second call
    // gives nothing.
    Backoff limited(http_announce_backoff(1));
    EXPECT_TRUE(limited.next_delay_on_grid(0s, 100ms).has_value());
    EXPECT_FALSE(limited.next_delay_on_grid(0s, 100ms).has_value());
}

// text is the exact form expected, with its unit and without padding zeros.
struct DurationCase {
    const char* name;
    std::chrono::nanoseconds duration;
    const char* text;
};

class DurationText : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationText, DebugForm) { EXPECT_EQ(debug_duration(GetParam().duration), GetParam().text); }

// The unit is the largest one that leaves at least 1 before the point, with seconds at the top:
// 1800 s is not turned into minutes. Trailing zeros are cut, so 13480 ms reads 13.48s, but every
// digit that matters stays, down to a single nanosecond in 1.000000001s. Zero has no such unit and
// is written in nanoseconds. The micro sign is given as an escape, so the literal does not depend
// on how the source file is encoded.
INSTANTIATE_TEST_SUITE_P(
    Durations, DurationText,
    ::testing::Values(DurationCase{"whole_seconds", 1800s, "1800s"}, DurationCase{"fraction", 13480ms, "13.48s"},
                      DurationCase{"nanosecond_fraction", std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
                      DurationCase{"milliseconds", 250ms, "250ms"},
                      DurationCase{"fractional_ms", std::chrono::microseconds(1500), "1.5ms"},
                      DurationCase{"microseconds", std::chrono::nanoseconds(1500), "1.5\u00b5s"},
                      DurationCase{"nanoseconds", std::chrono::nanoseconds(7), "7ns"},
                      DurationCase{"zero", std::chrono::nanoseconds(0), "0ns"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
