// The speed estimator: speed and time remaining from given snapshots.
#include "speed_estimator.hpp"

#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using swarmkeep::SpeedEstimator;

constexpr std::uint64_t k_mib = 1048576;

struct Snapshot {
    std::chrono::milliseconds at;
    std::uint64_t progress;
    std::optional<std::uint64_t> remaining = std::nullopt;
};

struct SpeedCase {
    const char* name;
    std::size_t window;
    std::vector<Snapshot> snapshots;
    std::uint64_t bps;  // after the last snapshot
    std::optional<std::chrono::milliseconds> time_remaining = std::nullopt;
};

class SpeedEstimatorSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedEstimatorSpeed, FromSnapshots) {
    const SpeedCase& c = GetParam();
    SpeedEstimator estimator(c.window);
    const auto origin = std::chrono::steady_clock::time_point{} + 1000s;
    for (const Snapshot& s : c.snapshots) {
        estimator.add_snapshot(s.progress, s.remaining, origin + s.at);
    }
    EXPECT_EQ(estimator.bps(), c.bps);
    EXPECT_EQ(estimator.time_remaining(), c.time_remaining);
}

std::vector<Snapshot> steady(int ticks, std::uint64_t per_second) {
    std::vector<Snapshot> out;
    for (int i = 0; i < ticks; ++i) {
        out.push_back({std::chrono::milliseconds(1000 * i), per_second * static_cast<std::uint64_t>(i)});
    }
    return out;
}

std::vector<Snapshot> stopping_after(int moving_ticks, int idle_ticks) {
    auto out = steady(moving_ticks, k_mib);
    const std::uint64_t last = out.back().progress;
    for (int i = 0; i < idle_ticks; ++i) {
        out.push_back({std::chrono::milliseconds(1000 * (moving_ticks + i)), last});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedEstimatorSpeed,
    testing::Values(
        SpeedCase{"no_snapshot_no_speed", 5, {}, 0},
        SpeedCase{"first_snapshot_gives_no_speed", 5, {{0ms, 123456, 1000}}, 0},
        SpeedCase{"two_snapshots_one_second_apart", 5, {{0ms, 0}, {1000ms, 500000}}, 500000},
        SpeedCase{"fractions_of_a_second_count", 5, {{0ms, 0}, {250ms, 1000}}, 4000},
        SpeedCase{"constant_mebibyte_after_two_ticks", 5, steady(2, k_mib), k_mib},
        SpeedCase{"constant_mebibyte_keeps", 5, steady(12, k_mib), k_mib},
        // Measured against the snapshot that left the window: five ticks back.
        SpeedCase{"stopped_transfer_still_counts_four_idle_ticks_on", 5, stopping_after(6, 4), k_mib / 5},
        SpeedCase{"stopped_transfer_shows_zero_five_idle_ticks_on", 5, stopping_after(6, 5), 0},
        SpeedCase{"a_burst_is_spread_over_the_window",
                  5,
                  {{0ms, 0},
                   {1000ms, 5 * k_mib},
                   {2000ms, 5 * k_mib},
                   {3000ms, 5 * k_mib},
                   {4000ms, 5 * k_mib},
                   {5000ms, 5 * k_mib}},
                  k_mib},
        SpeedCase{"speed_is_truncated_to_whole_bytes", 5, {{0ms, 0}, {3000ms, 10}}, 3},
        SpeedCase{"no_growth_in_no_time_is_zero", 5, {{0ms, 7}, {0ms, 7}}, 0},
        SpeedCase{"growth_in_no_time_saturates", 5, {{0ms, 0}, {0ms, 1}}, std::numeric_limits<std::uint64_t>::max()},
        SpeedCase{"a_total_that_went_down_is_no_growth", 5, {{0ms, 100}, {1000ms, 50}}, 0},
        SpeedCase{
            "time_remaining_at_the_current_speed", 5, {{0ms, 0, 3 * k_mib}, {1000ms, k_mib, 2 * k_mib}}, k_mib, 2000ms},
        SpeedCase{"time_remaining_rounds_up", 5, {{0ms, 0}, {1000ms, 3, 1}}, 3, 334ms},
        SpeedCase{"no_time_remaining_without_remaining_bytes", 5, {{0ms, 0}, {1000ms, k_mib}}, k_mib},
        SpeedCase{"no_time_remaining_when_finished", 5, {{0ms, 0, 10}, {1000ms, 10, 0}}, 10},
        SpeedCase{"no_time_remaining_without_speed", 5, {{0ms, 0, 10}, {1000ms, 0, 10}}, 0}),
    [](const testing::TestParamInfo<SpeedCase>& case_info) { return std::string(case_info.param.name); });

TEST(SpeedEstimator, MebibytesPerSecond) {
    SpeedEstimator estimator(5);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1s;
    EXPECT_EQ(estimator.mbps(), 0.0);
    estimator.add_snapshot(0, std::nullopt, t0);
    estimator.add_snapshot(500000, std::nullopt, t0 + 1s);
    EXPECT_EQ(estimator.mbps(), 0.476837158203125);
    // Readers turn it back into whole bytes per second.
    EXPECT_EQ(static_cast<std::uint64_t>(estimator.mbps() * 1048576.0), 500000u);
}

}  // namespace
