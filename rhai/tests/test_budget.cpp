// What bounds one run however a script spends it: natives count operations for
// the data they go through, a run's wall-clock time is bounded (sleeps and the
// host's natives included), and sleeps count the time they take.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "rhai/engine.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fewest operations with which the script runs to its end.
std::uint64_t least_operations(const std::string& script) {
    std::uint64_t low = 1;
    std::uint64_t high = 1;
    auto passes = [&](std::uint64_t limit) {
        rhai::Engine engine;
        rhai::Limits limits;
        limits.max_operations = limit;
        engine.set_limits(limits);
        return engine.eval(script).has_value();
    };
    while (!passes(high)) {
        low = high + 1;
        high *= 2;
    }
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (passes(mid)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return high;
}

// The same script on short and on long data: the long one costs one more
// operation for every 64 bytes (or 4 elements) it goes through.
struct DataCase {
    const char* name;
    const char* script;  // N stands for the data's size
    std::uint64_t short_size;
    std::uint64_t long_size;
    std::uint64_t extra;  // operations the long data adds
};

std::ostream& operator<<(std::ostream& os, const DataCase& c) { return os << c.name; }

std::string with_size(std::string text, std::uint64_t n) {
    for (std::size_t at = text.find('N'); at != std::string::npos; at = text.find('N')) {
        text.replace(at, 1, std::to_string(n));
    }
    return text;
}

class NativeWork : public testing::TestWithParam<DataCase> {};

TEST_P(NativeWork, CountsOperationsForItsData) {
    const DataCase& c = GetParam();
    const std::uint64_t short_ops = least_operations(with_size(c.script, c.short_size));
    const std::uint64_t long_ops = least_operations(with_size(c.script, c.long_size));
    EXPECT_EQ(long_ops - short_ops, c.extra);
}

// The set-up makes its data with a loop of the same length either way (its
// pieces are below 64 bytes), so that only the operation under test differs.
INSTANTIATE_TEST_SUITE_P(
    Engine, NativeWork,
    testing::Values(
        // Two texts of 6,400 bytes compared: 12,800 bytes.
        DataCase{"comparing_texts", "let s = \"\"; s.pad(N, 'a'); let t = \"\"; t.pad(N, 'a'); let same = s == t; 1",
                 10, 6400, 2 * 6400 / 64},
        // Searching a text goes through it.
        DataCase{"searching_a_text", "let s = \"\"; s.pad(N, 'a'); let found = s.index_of(\"b\"); 1", 10, 6400,
                 6400 / 64},
        // Comparing arrays: 16 bytes an element (4 elements are 64 bytes).
        DataCase{"comparing_arrays", "let a = []; a.pad(N, 0); let b = []; b.pad(N, 0); let same = a == b; 1", 4, 400,
                 400 / 4 - 1}),
    [](const testing::TestParamInfo<DataCase>& p) { return std::string(p.param.name); });

TEST(RunTime, AnEndlessLoopEndsWithTheRunsTime) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_run_seconds = 0.3;
    engine.set_limits(limits);
    const auto start = Clock::now();
    const auto r = engine.eval("loop {}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
    EXPECT_EQ(r.error().message, "Too many operations");
    EXPECT_LT(Clock::now() - start, 3s);
}

// Two 8 MiB texts compared again and again: the operation limit ends it after
// a few comparisons.
TEST(RunTime, ComparingLongTextsRunsOutOfOperations) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_operations = 500000;
    limits.max_string_size = 8388608;
    limits.max_run_seconds = 5;
    engine.set_limits(limits);
    const auto start = Clock::now();
    const auto r =
        engine.eval("let s = \"\"; s.pad(8388608, 'a'); let t = \"\"; t.pad(8388608, 'a'); loop { if s == t {} }");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
    EXPECT_LT(Clock::now() - start, 5s + 3s);
}

// Tiny sleeps count the time they take, not the time they ask for.
TEST(RunTime, ManyTinySleepsAddUpToTheTimeTheyTake) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_operations = 500000;
    limits.max_sleep_seconds = 0.5;
    engine.set_limits(limits);
    const auto start = Clock::now();
    const auto r = engine.eval("loop { sleep(0.000001); }");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("asleep"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
    EXPECT_LT(Clock::now() - start, 0.5s + 2s);
}

// A sleep that would end past the run's time fails before it sleeps.
TEST(RunTime, ASleepPastTheRunsTimeFailsAtOnce) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_run_seconds = 0.5;
    engine.set_limits(limits);
    const auto start = Clock::now();
    const auto r = engine.eval("sleep(0.2); sleep(60); 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
    EXPECT_LT(Clock::now() - start, 0.5s + 2s);
}

// A native that blocks learns how long it may; its time counts against the run.
TEST(RunTime, ANativeSeesTheTimeLeftAndItsWaitCounts) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_run_seconds = 0.4;
    engine.set_limits(limits);
    EXPECT_FALSE(engine.time_left().has_value());
    const auto left = engine.time_left_reader();
    std::chrono::steady_clock::duration seen{};
    engine.register_fn("wait", {}, [&](std::span<const rhai::Value>) -> rhai::NativeResult {
        seen = left().value_or(std::chrono::hours(1));
        std::this_thread::sleep_for(seen);
        return rhai::Value(1);
    });
    const auto start = Clock::now();
    const auto r = engine.eval("wait(); 2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
    EXPECT_GT(seen, 0s);
    EXPECT_LE(seen, 400ms);
    EXPECT_LT(Clock::now() - start, 0.4s + 2s);
    EXPECT_FALSE(left().has_value());
    // Without a bound there is nothing to tell.
    rhai::Engine unbounded;
    const auto none = unbounded.time_left_reader();
    bool told = true;
    unbounded.register_fn("ask", {}, [&](std::span<const rhai::Value>) -> rhai::NativeResult {
        told = none().has_value();
        return rhai::Value();
    });
    ASSERT_TRUE(unbounded.eval("ask()").has_value());
    EXPECT_FALSE(told);
}

// Time bounds the run, not the engine: the next run has its own.
TEST(RunTime, EachRunHasItsOwnTime) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_run_seconds = 0.3;
    engine.set_limits(limits);
    for (int i = 0; i < 3; ++i) {
        const auto r = engine.eval("sleep(0.2); 1");
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
}

}  // namespace
