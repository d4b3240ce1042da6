// The rate sampler on a manual clock: a rate is the counter's growth over the
// last few seconds, whatever the block size the engine counts in, and it is zero
// for what is not live or has nothing left to download; a torrent is kept only
// while its counters moved within the window.
#include "bittorrent/rate_sampler.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace bs = bittorrent::session;
using namespace std::chrono_literals;

const auto k_hash = *swarmkeep_bencode::Id20::from_hex("0123456789abcdef0123456789abcdef01234567");

// One pass: milliseconds since the start, the torrent's counters, and whether it
// is sampled at all (a paused torrent is not, nor one that waits untracked).
struct Pass {
    std::int64_t at_ms = 0;
    std::uint64_t received = 0;
    std::uint64_t uploaded = 0;
    bool live = true;
    std::uint64_t period = 1;
    bool finished = false;
    // The counters the engine noted with the first growth since the last pass.
    std::optional<bs::RateCounters> before = std::nullopt;
};

struct Case {
    std::string name;
    std::vector<Pass> passes;
    bs::TransferRates expected;  // after the last pass
};

class RateSamplerCases : public testing::TestWithParam<Case> {};

TEST_P(RateSamplerCases, RateAfterThePasses) {
    const Case& c = GetParam();
    bs::RateSampler sampler(5s);
    const bs::RateSampler::Instant start{};
    for (const auto& p : c.passes) {
        std::vector<bs::RateSample> samples;
        if (p.live) {
            samples.push_back({k_hash, p.period, p.received, p.uploaded, p.finished, p.before});
        }
        sampler.record(samples, start + std::chrono::milliseconds(p.at_ms));
    }
    EXPECT_EQ(sampler.rates(k_hash), c.expected);
    EXPECT_EQ(sampler.total(), c.expected);
}

// 175 KiB/s arriving as 16 KiB blocks: 179200 bytes a second is 10.9375 blocks,
// so some seconds bring 10 blocks and others 11.
std::vector<Pass> blocks_at_175_kib(int seconds) {
    std::vector<Pass> out;
    for (int s = 0; s <= seconds; ++s) {
        const std::uint64_t blocks = static_cast<std::uint64_t>(s) * 179200 / 16384;
        out.push_back({s * 1000, blocks * 16384, 0});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateSamplerCases,
    testing::Values(
        Case{"OneSampleGivesNoRate", {{0, 1000, 1000}}, {0, 0}},
        Case{"TwoSamplesOneSecondApart", {{0, 0, 0}, {1000, 2'000'000, 500'000}}, {2'000'000, 500'000}},
        // 6 samples a second apart: the window covers the last 5 s, not the first
        // second's burst of 10 MB.
        Case{"OlderSamplesLeaveTheWindow",
             {{0, 0, 0},
              {1000, 10'000'000, 0},
              {2000, 11'000'000, 0},
              {3000, 12'000'000, 0},
              {4000, 13'000'000, 0},
              {5000, 14'000'000, 0},
              {6000, 15'000'000, 0}},
             {1'000'000, 0}},
        // From 3 s to 8 s the counter grew from 32 to 87 blocks: 55 blocks in 5 s,
        // 180224 B/s, within a block's worth of the real 179200. A window of half a
        // second showed only multiples of 32 KiB/s (one block in 0.5 s).
        Case{"BlocksAt175KibPerSecond", blocks_at_175_kib(8), {180224, 0}},
        Case{"UnevenSpacingUsesTheRealTime", {{0, 0, 0}, {1500, 3'000'000, 0}, {2500, 5'000'000, 0}}, {2'000'000, 0}},
        Case{"NothingMovesGivesZero",
             {{0, 5000, 5000}, {1000, 5000, 5000}, {2000, 5000, 5000}, {3000, 5000, 5000}},
             {0, 0}},
        Case{"StalledForTheWholeWindowGivesZero",
             {{0, 0, 0},
              {1000, 1'000'000, 0},
              {2000, 1'000'000, 0},
              {3000, 1'000'000, 0},
              {4000, 1'000'000, 0},
              {5000, 1'000'000, 0},
              {6000, 1'000'000, 0},
              {7000, 1'000'000, 0}},
             {0, 0}},
        Case{"PausedIsZeroAtOnce", {{0, 0, 0}, {1000, 2'000'000, 2'000'000}, {2000, 0, 0, false}}, {0, 0}},
        // Resumed: the engine's counters start again from 0 in a new period; the
        // old period's samples must not give a huge or negative growth.
        Case{"NewPeriodStartsAfresh",
             {{0, 0, 0},
              {1000, 9'000'000, 9'000'000},
              {2000, 0, 0, false},
              {3000, 0, 0, true, 2},
              {4000, 100'000, 50'000, true, 2}},
             {100'000, 50'000}},
        Case{"CounterThatWentDownStartsAfresh",
             {{0, 0, 0}, {1000, 9'000'000, 0}, {2000, 10, 0}, {3000, 1010, 0}},
             {1000, 0}},
        Case{"FinishedHasNoDownloadRate", {{0, 0, 0}, {1000, 1'000'000, 300'000, true, 1, true}}, {0, 300'000}},
        Case{"SameInstantGivesZero", {{1000, 0, 0}, {1000, 5000, 5000}}, {0, 0}},
        // New to the sampler, it had stood at `before` since the last pass: the
        // first pass that sees it move gives the rate over that second.
        Case{"FirstMoveCountsFromTheLastPass",
             {{0, 0, 0, false}, {1000, 2'600'000, 700'000, true, 1, false, bs::RateCounters{600'000, 200'000}}},
             {2'000'000, 500'000}},
        // Still for a whole window, it was let go; moving again, it counts from
        // the pass before, not from the samples of ten seconds ago.
        Case{"MovesAgainAfterItWasLetGo",
             {{0, 0, 0},
              {1000, 1'000'000, 0},
              {2000, 1'000'000, 0},
              {7000, 1'000'000, 0},
              {11000, 1'000'000, 0, false},
              {12000, 1'300'000, 0, true, 1, false, bs::RateCounters{1'000'000, 0}}},
             {300'000, 0}},
        Case{"NoPassBeforeGivesNoRate", {{1000, 2'600'000, 0, true, 1, false, bs::RateCounters{0, 0}}}, {0, 0}}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(RateSampler, SessionRateIsTheSumOfTheTorrents) {
    bs::RateSampler sampler(5s);
    const bs::RateSampler::Instant start{};
    const auto other = *swarmkeep_bencode::Id20::from_hex("fedcba9876543210fedcba9876543210fedcba98");
    const std::vector<bs::RateSample> first{{k_hash, 1, 0, 0, false}, {other, 7, 0, 0, true}};
    sampler.record(first, start);
    const std::vector<bs::RateSample> second{{k_hash, 1, 3'000'000, 1000, false}, {other, 7, 400'000, 2'000'000, true}};
    sampler.record(second, start + 1s);
    EXPECT_EQ(sampler.rates(k_hash), (bs::TransferRates{3'000'000, 1000}));
    EXPECT_EQ(sampler.rates(other), (bs::TransferRates{0, 2'000'000}));
    EXPECT_EQ(sampler.total(), (bs::TransferRates{3'000'000, 2'001'000}));
    // One leaves (paused): the session's figure drops it on that pass.
    const std::vector<bs::RateSample> third{{other, 7, 800'000, 4'000'000, true}};
    sampler.record(third, start + 2s);
    EXPECT_EQ(sampler.rates(k_hash), (bs::TransferRates{}));
    EXPECT_EQ(sampler.total(), (bs::TransferRates{0, 2'000'000}));
}

// Only what moved within the window is tracked, and so visited by the next pass:
// a torrent that stood still for all of it is let go, one still moving is kept.
TEST(RateSampler, TracksOnlyWhatMovedWithinTheWindow) {
    bs::RateSampler sampler(5s);
    const bs::RateSampler::Instant start{};
    const auto still = *swarmkeep_bencode::Id20::from_hex("fedcba9876543210fedcba9876543210fedcba98");
    std::vector<swarmkeep_bencode::Id20> tracked;
    for (int s = 0; s <= 7; ++s) {
        const auto moving = static_cast<std::uint64_t>(s) * 1000;
        std::vector<bs::RateSample> pass{{k_hash, 1, moving, 0, false}};
        // `still` moved only in its first second; as the service does, a pass
        // samples it while it moves or is tracked.
        if (s <= 1 || std::ranges::find(tracked, still) != tracked.end()) {
            pass.push_back({still, 1, s == 0 ? 0U : 5000U, 0, false});
        }
        sampler.record(pass, start + std::chrono::seconds(s));
        sampler.tracked(tracked);
        if (s <= 5) {
            EXPECT_EQ(tracked, (std::vector{k_hash, still})) << "after " << s << " s";
        } else {
            EXPECT_EQ(tracked, (std::vector{k_hash})) << "after " << s << " s";
            EXPECT_EQ(sampler.rates(still), (bs::TransferRates{})) << "after " << s << " s";
        }
    }
    EXPECT_EQ(sampler.rates(k_hash), (bs::TransferRates{1000, 0}));
    EXPECT_EQ(sampler.total(), (bs::TransferRates{1000, 0}));
}

// Read twice in one pass (it counted while the engine's round turned): the later
// reading and the earlier starting point count, once.
TEST(RateSampler, TwiceInOnePassCountsOnce) {
    bs::RateSampler sampler(5s);
    const bs::RateSampler::Instant start{};
    sampler.record({}, start);
    const std::vector<bs::RateSample> pass{{k_hash, 1, 900'000, 0, false, bs::RateCounters{200'000, 0}},
                                           {k_hash, 1, 1'000'000, 0, false, bs::RateCounters{0, 0}}};
    sampler.record(pass, start + 1s);
    EXPECT_EQ(sampler.rates(k_hash), (bs::TransferRates{1'000'000, 0}));
    EXPECT_EQ(sampler.total(), (bs::TransferRates{1'000'000, 0}));
}

}  // namespace
