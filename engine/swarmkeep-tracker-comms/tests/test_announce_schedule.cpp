// The announce schedule shared by a session's torrents: first announces of seeds
// on one tracker fill its seconds up to the limit, a torrent that downloads goes at once, regular announces never come
// before the interval and spread over the quarter after it, and trackers are told apart by scheme, host and port only.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <boost/url/parse.hpp>

#include "swarmkeep/tracker/announce_schedule.hpp"

namespace {

using namespace std::chrono_literals;
using swarmkeep_tracker_comms::AnnounceSchedule;
using Clock = AnnounceSchedule::Clock;

boost::urls::url_view url(std::string_view text) { return boost::urls::parse_uri(text).value(); }

// Half a second into a second of the clock, far from its epoch.
const Clock::time_point k_now = Clock::time_point(1'000'000s + 500ms);

// The announces that go in each second, by seconds from k_now's second.
std::map<std::int64_t, int> per_second(const std::vector<std::chrono::nanoseconds>& waits) {
    const auto second = [](Clock::time_point t) {
        return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    std::map<std::int64_t, int> out;
    for (const auto wait : waits) {
        ++out[second(k_now + wait) - second(k_now)];
    }
    return out;
}

TEST(AnnounceSchedule, FirstAnnouncesOfACollectionFillEachSecondUpToTheLimit) {
    AnnounceSchedule schedule(50);
    std::vector<std::chrono::nanoseconds> waits;
    for (int i = 0; i < 10'000; ++i) {
        waits.push_back(schedule.first(url("http://tracker.example:6969/announce"), k_now));
    }
    // The first fifty go at once, the rest at the start of a later second.
    EXPECT_TRUE(std::all_of(waits.begin(), waits.begin() + 50, [](auto w) { return w == 0ns; }));
    EXPECT_EQ(waits[50], 500ms);
    EXPECT_EQ(waits.back(), 199s - 500ms);
    const auto seconds = per_second(waits);
    ASSERT_EQ(seconds.size(), 200U);
    EXPECT_EQ(seconds.begin()->first, 0);
    EXPECT_EQ(seconds.rbegin()->first, 199);
    EXPECT_TRUE(std::all_of(seconds.begin(), seconds.end(), [](const auto& s) { return s.second == 50; }));
}

TEST(AnnounceSchedule, ATorrentThatStillDownloadsGoesAtOnceAndTakesItsPlace) {
    AnnounceSchedule schedule(1);
    const auto tracker = url("http://tracker.example/announce");
    EXPECT_EQ(schedule.first(tracker, k_now), 0ns);
    EXPECT_EQ(schedule.first(tracker, k_now, true), 0ns);
    EXPECT_EQ(schedule.booked(tracker, k_now), 2U);
    EXPECT_EQ(schedule.first(tracker, k_now), 500ms);
}

struct TrackerCase {
    const char* name;
    const char* other;
    bool shared;
};

class TrackersApart : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(TrackersApart, ShareTheirSecondsOnlyWithTheSameSchemeHostAndPort) {
    AnnounceSchedule schedule(1);
    EXPECT_EQ(schedule.first(url("http://tracker.example:80/announce?passkey=a"), k_now), 0ns);
    EXPECT_EQ(schedule.first(url(GetParam().other), k_now) > 0ns, GetParam().shared);
}

INSTANTIATE_TEST_SUITE_P(Urls, TrackersApart,
                         ::testing::Values(TrackerCase{"other_passkey", "http://tracker.example:80/announce?passkey=b",
                                                       true},
                                           TrackerCase{"other_path", "http://tracker.example:80/a/announce", true},
                                           TrackerCase{"other_port", "http://tracker.example:81/announce", false},
                                           TrackerCase{"other_host", "http://other.example:80/announce", false},
                                           TrackerCase{"other_scheme", "udp://tracker.example:80", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct IntervalCase {
    const char* name;
    std::chrono::seconds interval;
    int torrents;
};

class RegularAnnounces : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(RegularAnnounces, ComeNoSoonerThanTheIntervalAndSpreadOverTheQuarterAfterIt) {
    const auto [name, interval, torrents] = GetParam();
    AnnounceSchedule schedule;
    std::vector<std::chrono::nanoseconds> waits;
    for (int i = 0; i < torrents; ++i) {
        waits.push_back(schedule.next(url("http://tracker.example/announce"), k_now, interval));
    }
    for (const auto wait : waits) {
        ASSERT_GE(wait, interval);
        ASSERT_LE(wait, interval + interval / 4);
    }
    // Every whole second of the range [now + interval, now + 1.25 interval] gets
    // its share, none more than one above another.
    const auto seconds = per_second(waits);
    const auto whole = static_cast<std::size_t>(interval.count() / 4);
    EXPECT_EQ(seconds.size(), std::min<std::size_t>(whole, static_cast<std::size_t>(torrents)));
    const auto [least, most] = std::minmax_element(seconds.begin(), seconds.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_LE(most->second - least->second, 1);
}

INSTANTIATE_TEST_SUITE_P(Intervals, RegularAnnounces,
                         ::testing::Values(IntervalCase{"default_http", 1800s, 10'000},
                                           IntervalCase{"min_interval", 60s, 1'000},
                                           IntervalCase{"fewer_torrents_than_seconds", 1800s, 30}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AnnounceSchedule, ARegularAnnounceAvoidsTheSecondsFirstAnnouncesTook) {
    AnnounceSchedule schedule(50);
    const auto tracker = url("http://tracker.example/announce");
    // Fill the next ten seconds with first announces, then ask for a regular
    // announce whose range starts in them.
    for (int i = 0; i < 500; ++i) {
        (void)schedule.first(tracker, k_now + 60s);
    }
    const auto wait = schedule.next(tracker, k_now, 60s);
    EXPECT_EQ(wait, 69s + 500ms);
    EXPECT_EQ(schedule.booked(tracker, k_now + wait), 1U);
}

TEST(AnnounceSchedule, AnIntervalTooShortForAWholeSecondIsKept) {
    AnnounceSchedule schedule;
    // [now + 1 s, now + 1.25 s] holds no start of a second.
    EXPECT_EQ(schedule.next(url("http://tracker.example/announce"), k_now, 1s), 1s);
}

}  // namespace
