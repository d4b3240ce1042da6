// LEDBAT on an injected clock: the base delay is the minimum of the last two
// minutes, the window grows below the 100 ms target, shrinks above it and halves
// on loss.
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "swarmkeep/utp/ledbat.hpp"

namespace swarmkeep_utp {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mss = 1000;

TimePoint at(std::chrono::seconds s) { return TimePoint{} + 1000s + s; }

TEST(DelayHistory, BaseIsTheMinimumOfTheLastTwoMinutes) {
    DelayHistory h;
    h.add_sample(50'000, at(0s));
    h.add_sample(20'000, at(5s));
    h.add_sample(70'000, at(30s));
    EXPECT_EQ(h.base(), 20'000u);
    // Two minutes on, the old minimum has aged out; newer samples remain.
    h.add_sample(90'000, at(125s));
    EXPECT_EQ(h.base(), 70'000u);
    h.add_sample(80'000, at(130s));
    EXPECT_EQ(h.base(), 70'000u);
    // After a long silence only the new sample counts.
    h.add_sample(95'000, at(1000s));
    EXPECT_EQ(h.base(), 95'000u);
}

TEST(DelayHistory, ComparesAcrossTheThirtyTwoBitWrap) {
    // The timestamp difference is a modular value: the host clocks are unrelated.
    DelayHistory h;
    h.add_sample(0x0000'0010u, at(0s));
    h.add_sample(0xffff'ff00u, at(1s));
    EXPECT_EQ(h.base(), 0xffff'ff00u);
}

Ledbat out_of_slow_start() {
    Ledbat cc(mss);
    cc.on_loss();  // leaves slow start at the minimum window
    return cc;
}

TEST(Ledbat, StartsAtTwoPacketsInSlowStart) {
    const Ledbat cc(mss);
    EXPECT_EQ(cc.window(), 2 * mss);
    EXPECT_TRUE(cc.in_slow_start());
}

TEST(Ledbat, SlowStartGrowsByWhatWasAcked) {
    Ledbat cc(mss);
    cc.on_delay_sample(10'000, at(0s));
    cc.on_ack(2 * mss, true);
    EXPECT_EQ(cc.window(), 4 * mss);
}

TEST(Ledbat, QueuingDelayIsMeasuredAboveTheBase) {
    Ledbat cc(mss);
    cc.on_delay_sample(30'000, at(0s));
    for (int i = 0; i < 4; ++i) {
        cc.on_delay_sample(130'000, at(1s));
    }
    EXPECT_EQ(cc.base_delay_us(), 30'000u);
    EXPECT_EQ(cc.queuing_delay_us(), 100'000u);
}

TEST(Ledbat, GrowsUnderTheTargetOnlyWhenTheWindowWasUsed) {
    Ledbat cc = out_of_slow_start();
    cc.on_delay_sample(10'000, at(0s));
    const std::size_t start = cc.window();
    cc.on_ack(mss, false);
    EXPECT_EQ(cc.window(), start) << "an application-limited sender does not grow its window";
    cc.on_ack(mss, true);
    EXPECT_GT(cc.window(), start);
}

TEST(Ledbat, ShrinksAboveTheTargetDownToTwoPackets) {
    Ledbat cc(mss);
    cc.on_delay_sample(10'000, at(0s));
    for (int i = 0; i < 20; ++i) {
        cc.on_ack(mss, true);  // slow start up to 22 packets
    }
    ASSERT_GT(cc.window(), 10 * mss);
    for (int i = 0; i < 4; ++i) {
        cc.on_delay_sample(310'000, at(1s));  // 300 ms queuing: three times the target
    }
    const std::size_t before = cc.window();
    cc.on_ack(mss, true);
    EXPECT_FALSE(cc.in_slow_start());
    EXPECT_LT(cc.window(), before);
    for (int i = 0; i < 10000; ++i) {
        cc.on_ack(mss, true);
    }
    EXPECT_EQ(cc.window(), 2 * mss);
}

TEST(Ledbat, LossHalvesTimeoutDropsToOnePacket) {
    Ledbat cc(mss);
    cc.on_delay_sample(10'000, at(0s));
    for (int i = 0; i < 14; ++i) {
        cc.on_ack(mss, true);
    }
    ASSERT_EQ(cc.window(), 16 * mss);
    cc.on_loss();
    EXPECT_EQ(cc.window(), 8 * mss);
    cc.on_timeout();
    EXPECT_EQ(cc.window(), mss);
    EXPECT_TRUE(cc.in_slow_start());
}

}  // namespace
}  // namespace swarmkeep_utp
