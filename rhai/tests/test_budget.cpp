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

// Padding counts what it writes too, so each case's set-up is part of its sum.
INSTANTIATE_TEST_SUITE_P(
    Engine, NativeWork,
    testing::Values(
        // Two texts of 6,400 bytes written, then compared: 12,800 bytes each time.
        DataCase{"comparing_texts", "let s = \"\"; s.pad(N, 'a'); let t = \"\"; t.pad(N, 'a'); let same = s == t; 1",
                 10, 6400, 2 * 6400 / 64 + 2 * 6400 / 64},
        // Searching a text goes through it.
        DataCase{"searching_a_text", "let s = \"\"; s.pad(N, 'a'); let found = s.index_of(\"b\"); 1", 10, 6400,
                 6400 / 64 + 6400 / 64},
        // Arrays: 16 bytes an element (4 elements are 64 bytes), written twice
        // and compared.
        DataCase{"comparing_arrays", "let a = []; a.pad(N, 0); let b = []; b.pad(N, 0); let same = a == b; 1", 4, 400,
                 3 * (400 / 4 - 1)}),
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

// --- memory -------------------------------------------------------------------

constexpr std::size_t k_budget = 64 * 1024 * 1024;

rhai::Limits memory_limits() {
    rhai::Limits l;
    l.max_memory = k_budget;
    l.max_string_size = 8388608;
    return l;
}

struct MemoryCase {
    const char* name;
    const char* script;
};

std::ostream& operator<<(std::ostream& os, const MemoryCase& c) { return os << c.name; }

class Memory : public testing::TestWithParam<MemoryCase> {};

// Each script tries to hold 1 GiB (or build that much at once) in its own way;
// the run stops at the budget with the data-size error, having held no more.
TEST_P(Memory, AScriptHoldsNoMoreThanItsBudget) {
    rhai::Engine engine;
    engine.set_limits(memory_limits());
    const auto script = engine.compile(GetParam().script);
    ASSERT_TRUE(script.has_value()) << script.error().to_string();
    {
        rhai::Scope scope;
        const auto r = engine.run(*script, scope);
        ASSERT_FALSE(r.has_value()) << r->to_debug();
        EXPECT_EQ(r.error().kind, rhai::ErrorKind::DataTooLarge);
        EXPECT_NE(r.error().message.find("may hold"), std::string::npos) << r.error().to_string();
        EXPECT_LE(engine.memory_peak(), k_budget);
    }
    // Everything it held was given back.
    EXPECT_EQ(engine.memory_used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Memory,
    testing::Values(MemoryCase{"closures",
                               "let s = \"\"; s.pad(1048576, 'a'); let fns = [];"
                               "for i in 0..1024 { let t = s + i; fns.push(|| t.len()); } fns.len()"},
                    MemoryCase{"curried_arguments",
                               "fn f(x) { x.len() } let s = \"\"; s.pad(1048576, 'a'); let fns = [];"
                               "for i in 0..1024 { fns.push(Fn(\"f\").curry(s + i)); } fns.len()"},
                    MemoryCase{"variables_of_eval",
                               "let s = \"\"; s.pad(1048576, 'a'); let code = \"\";"
                               "for i in 0..1024 { code += `let v${i} = s + ${i};`; } eval(code); 1"},
                    MemoryCase{"locals_of_nested_calls",
                               "fn deep(s, n) { let t = s + n; if n == 0 { 0 } else { deep(s, n - 1) } }"
                               "let s = \"\"; s.pad(8388600, 'a'); deep(s, 60)"},
                    MemoryCase{"split_of_a_long_text", "let s = \"\"; s.pad(8388608, \"a,\"); s.split(\",\").len()"},
                    // Texts that grow where they are (pad, +=), each kept by a closure.
                    MemoryCase{"growing_in_place",
                               "let fns = []; for i in 0..200 { let t = \"\"; t.pad(1048576, \"xxxxxxxx\"); "
                               "fns.push(|| t.len()); } 1"},
                    MemoryCase{"appending",
                               "let fns = []; for i in 0..200 { let t = \"x\"; "
                               "for j in 0..23 { t += t; } fns.push(|| t.len()); } 1"},
                    // BLOBs that grow where they are (+=, append, pad, push), each kept.
                    MemoryCase{"blobs_growing_in_place",
                               "let fns = []; for i in 0..200 { let b = blob(1, 7); "
                               "for j in 0..22 { b += b; } b.append(b); fns.push(|| b.len()); } 1"},
                    MemoryCase{"blobs_padded_in_place",
                               "let fns = []; for i in 0..200 { let b = blob(); b.pad(4194304, 1); b.push(2); "
                               "fns.push(|| b.len()); } 1"},
                    MemoryCase{"replacements_kept",
                               "let fns = []; for i in 0..200 { let s = \"\"; s.pad(262144, 'a'); "
                               "s.replace(\"a\", \"bbbbbbbbbbbbbbbb\"); fns.push(|| s.len()); } 1"},
                    MemoryCase{"maps",
                               "let m = []; for i in 0..2000000 { m.push(#{a: i, b: `${i}`, c: [i, i, i, i]}); } 1"}),
    [](const testing::TestParamInfo<MemoryCase>& p) { return std::string(p.param.name); });

// Without size limits the budget still counts what strings grow by: the text of
// a value appended to one, and a replacement that multiplies a text (which is
// refused before it is built).
TEST(Memory, GrowthIsCountedWithoutSizeLimits) {
    for (const char* text :
         {"let a = []; a.pad(100000, 123456789); let fns = []; for i in 0..100 { let t = \"\"; t += a; "
          "fns.push(|| t.len()); } 1",
          "let s = \"\"; s.pad(65536, 'a'); let t = \"\"; t.pad(4096, 'b'); s.replace(\"a\", t); s.len()"}) {
        rhai::Engine engine;
        rhai::Limits limits;
        limits.max_memory = k_budget;
        engine.set_limits(limits);
        const auto r = engine.eval(text);
        ASSERT_FALSE(r.has_value()) << text << " gave " << r->to_debug();
        EXPECT_EQ(r.error().kind, rhai::ErrorKind::DataTooLarge) << r.error().to_string();
        EXPECT_LE(engine.memory_peak(), k_budget);
        EXPECT_EQ(engine.memory_used(), 0u);
    }
}

// Engines that share a pool hold no more together than the pool allows, each
// within its own budget as well; what one gives back another may take.
TEST(Memory, EnginesSharingAPoolHoldNoMoreTogether) {
    constexpr std::size_t k_pool = 16 * 1024 * 1024;
    const auto pool = std::make_shared<rhai::MemoryPool>(k_pool);
    rhai::Engine a;
    rhai::Engine b;
    for (rhai::Engine* e : {&a, &b}) {
        rhai::Limits limits;
        limits.max_memory = k_pool;
        e->set_limits(limits);
        e->share_memory(pool);
    }
    // 10 MiB each: within either budget, past the pool for both at once.
    const char* hoard = "let kept = []; for i in 0..40 { let s = \"\"; s.pad(262144, 'a'); kept.push(|| s.len()); }";
    const auto script_a = a.compile(hoard);
    const auto script_b = b.compile(hoard);
    ASSERT_TRUE(script_a && script_b);
    {
        rhai::Scope kept_by_a;
        const auto kept = a.run(*script_a, kept_by_a);
        ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
        EXPECT_EQ(pool->used(), a.memory_used());
        rhai::Scope scope;
        const auto r = b.run(*script_b, scope);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, rhai::ErrorKind::DataTooLarge);
        EXPECT_NE(r.error().message.find("share this memory"), std::string::npos) << r.error().to_string();
        EXPECT_LE(pool->used(), pool->limit());
    }
    rhai::Scope scope;
    const auto again = b.run(*script_b, scope);
    EXPECT_TRUE(again.has_value()) << again.error().to_string();
    scope = rhai::Scope();
    EXPECT_EQ(pool->used(), 0u);
}

// What a script keeps in its scope stays counted until the scope goes; a run
// within the budget runs as before.
TEST(Memory, WhatTheScopeKeepsCountsUntilItGoes) {
    rhai::Engine engine;
    engine.set_limits(memory_limits());
    const auto script =
        engine.compile("let s = \"\"; s.pad(1000000, 'a'); let a = [s + 1, s + 2]; fn size() { a.len() }");
    ASSERT_TRUE(script.has_value());
    {
        rhai::Scope scope;
        ASSERT_TRUE(engine.run(*script, scope).has_value());
        // Three texts of 1 MB (a joined one may have room for twice its length).
        EXPECT_GE(engine.memory_used(), 3u * 1000000u);
        EXPECT_LT(engine.memory_used(), 5u * 1000000u + 65536u);
        // Each call counts what it makes and gives it back when it ends.
        const std::size_t kept = engine.memory_used();
        for (int i = 0; i < 5; ++i) {
            const auto r = engine.call_fn(*script, scope, "size", {});
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
        }
        EXPECT_EQ(engine.memory_used(), kept);
    }
    EXPECT_EQ(engine.memory_used(), 0u);
}

// Maps count their entries while they are kept, however they are laid out:
// a few entries in one block, more hashed, a block grown or an entry removed.
TEST(Memory, WhatMapsKeepCountsUntilTheyGo) {
    rhai::Engine engine;
    engine.set_limits(memory_limits());
    const auto script = engine.compile(
        "let kept = []; for i in 0..1000 { let big = #{a: i}; for j in 0..12 { big[`k${j}`] = j; } "
        "big.remove(\"k3\"); let few = #{a: 1, b: 2, c: 3}; few.d = 4; few.remove(\"a\"); "
        "kept.push(big); kept.push(few); kept.push(few + big); } kept.len()");
    ASSERT_TRUE(script.has_value());
    {
        rhai::Scope scope;
        const auto r = engine.run(*script, scope);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->as_int(), 3000);
        // 1,000 times 12 + 3 + 14 entries of a key and a value each, at least.
        EXPECT_GE(engine.memory_used(), 1000u * 29u * (sizeof(std::string) + sizeof(rhai::Value)));
    }
    EXPECT_EQ(engine.memory_used(), 0u);
}

// The budget holds across runs: a scope that grows by one closure over a
// distinct 1 MiB text each call fails once it holds the budget, and the
// engine runs on afterwards.
TEST(Memory, TheBudgetHoldsAcrossRuns) {
    rhai::Engine engine;
    engine.set_limits(memory_limits());
    const auto script = engine.compile(
        "let kept = []; fn grow(n) { let s = \"\"; s.pad(1048576, 'a'); let t = s + n; kept.push(|| t.len()); }"
        "fn count() { kept.len() }");
    ASSERT_TRUE(script.has_value());
    rhai::Scope scope;
    ASSERT_TRUE(engine.run(*script, scope).has_value());
    int calls = 0;
    for (; calls < 1024; ++calls) {
        const auto r = engine.call_fn(*script, scope, "grow", {rhai::Value(calls)});
        if (!r) {
            EXPECT_EQ(r.error().kind, rhai::ErrorKind::DataTooLarge);
            break;
        }
    }
    // Each call keeps a text of 1 MiB (which may have room for twice that).
    EXPECT_LT(calls, 64);
    EXPECT_GE(calls, 20);
    EXPECT_LE(engine.memory_peak(), k_budget);
    const auto r = engine.call_fn(*script, scope, "count", {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_int(), calls);
}

// A split into more pieces than an array may hold is refused before a piece is
// made: the run holds no more than its text.
TEST(Memory, ASplitPastTheArrayLimitBuildsNothing) {
    rhai::Engine engine;
    rhai::Limits limits = memory_limits();
    limits.max_array_size = 50000;
    engine.set_limits(limits);
    for (const char* script : {"let s = \"\"; s.pad(8388608, \"a,\"); s.split(\",\").len()",
                               "let s = \"\"; s.pad(8388608, \"a,\"); s.split_rev(\",\", 60000).len()",
                               "let s = \"\"; s.pad(8388608, \"a\"); s.split(\"\").len()"}) {
        const auto r = engine.eval(script);
        ASSERT_FALSE(r.has_value()) << script;
        EXPECT_EQ(r.error().kind, rhai::ErrorKind::DataTooLarge);
        EXPECT_NE(r.error().message.find("Size of array too large"), std::string::npos) << r.error().to_string();
        EXPECT_LT(engine.memory_peak(), std::size_t{20} * 1024 * 1024) << script;
    }
    // Within the limit it splits as before.
    const auto r = engine.eval("let s = \"\"; s.pad(99998, \"a,\"); s.split(\",\").len()");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_int(), 50000);
    const auto n = engine.eval("let t = \"a,b,c,d\"; t.split(\",\", 2)");
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(n->to_debug(), "[\"a\", \"b,c,d\"]");
}

// Values a host native makes in a run are counted too, and its building stops
// at the budget.
TEST(Memory, WhatAHostNativeBuildsIsCounted) {
    rhai::Engine engine;
    engine.set_limits(memory_limits());
    engine.register_fn("many", {rhai::Kind::Int}, [](std::span<const rhai::Value> a) -> rhai::NativeResult {
        rhai::Array items;
        for (std::int64_t i = 0; i < a[0].as_int(); ++i) {
            items.push_back(rhai::Value("an element of a long list"));
        }
        return rhai::Value(std::move(items));
    });
    const auto small = engine.eval("many(1000).len()");
    ASSERT_TRUE(small.has_value()) << small.error().to_string();
    EXPECT_EQ(small->as_int(), 1000);
    const auto large = engine.eval("many(10000000).len()");
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind, rhai::ErrorKind::DataTooLarge);
    EXPECT_LE(engine.memory_peak(), k_budget);
    EXPECT_EQ(engine.memory_used(), 0u);
}

}  // namespace
