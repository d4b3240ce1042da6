// Rate limits: the token bucket's burst and refill on a clock moved by hand, the
// waits on a limit, replacing a limit while a wait holds the old limiter, what a
// change of the rate leaves in the bucket, and rates below one block per second.
#include "limits.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/runtime/cancellation.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using std::chrono::nanoseconds;
using swarmkeep::limits::Clock;
using swarmkeep::limits::Limits;
using swarmkeep::limits::RateLimit;
using swarmkeep::limits::RateLimiter;

constexpr std::uint32_t k_block = 16384;

// A clock that moves only when the test says so; sleepers wake when it passes
// their deadline.
class ManualClock final : public Clock {
public:
    [[nodiscard]] nanoseconds now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    [[nodiscard]] awaitable<void> sleep_for(nanoseconds duration) const override {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, duration](auto handler) {
                auto wake = [h = std::move(handler)]() mutable {
                    auto executor = boost::asio::get_associated_executor(h);
                    boost::asio::post(executor, std::move(h));
                };
                std::unique_lock lock(m_mutex);
                if (duration <= 0ns) {
                    lock.unlock();
                    wake();
                    return;
                }
                m_sleepers.push_back(Sleeper{m_now + duration, std::move(wake)});
            },
            boost::asio::use_awaitable);
    }

    void advance(nanoseconds by) {
        std::vector<std::move_only_function<void()>> due;
        {
            std::lock_guard lock(m_mutex);
            m_now += by;
            for (auto it = m_sleepers.begin(); it != m_sleepers.end();) {
                if (it->until <= m_now) {
                    due.push_back(std::move(it->wake));
                    it = m_sleepers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& wake : due) {
            wake();
        }
    }

    [[nodiscard]] std::size_t sleepers() const {
        std::lock_guard lock(m_mutex);
        return m_sleepers.size();
    }

private:
    struct Sleeper {
        nanoseconds until;
        std::move_only_function<void()> wake;
    };
    mutable std::mutex m_mutex;
    nanoseconds m_now{1'000'000'000'000};  // anything but 0: limiters measure from their making
    mutable std::vector<Sleeper> m_sleepers;
};

// A wait on a limit run on a test's io_context; done says when it completed.
struct Waiter {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

    Waiter(boost::asio::io_context& io, const RateLimit& limit, std::uint32_t amount) {
        boost::asio::co_spawn(
            io,
            [&limit, amount, flag = done]() -> awaitable<void> {
                co_await limit.wait_for(amount);
                flag->store(true);
            },
            boost::asio::detached);
    }
    [[nodiscard]] bool finished() const { return done->load(); }
};

// Runs whatever is ready; an io_context that ran out of work must be restarted.
void settle(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

// How many blocks pass at once, and when the next ones fit.
struct BucketCase {
    const char* name;
    std::uint32_t rate;
    std::uint32_t burst_blocks;  // blocks admitted back to back by a fresh limiter
};

class TokenBucket : public testing::TestWithParam<BucketCase> {};

TEST_P(TokenBucket, AdmitsTheBurstAtOnceThenOneBlockPerBlockOfRate) {
    const BucketCase& c = GetParam();
    const auto clock = std::make_shared<ManualClock>();
    const RateLimiter limiter(c.rate, clock);

    std::uint32_t admitted = 0;
    while (std::holds_alternative<RateLimiter::Admitted>(limiter.try_admit(k_block, 0ns))) {
        ++admitted;
        ASSERT_LE(admitted, c.burst_blocks);
    }
    EXPECT_EQ(admitted, c.burst_blocks);

    // Afterwards blocks pass one at a time, a block's worth of time apart: the
    // interval is whole nanoseconds per byte, so a gap falls short of the exact
    // block / rate by less than one nanosecond per byte.
    const double exact_gap_ns = 1e9 * k_block / c.rate;
    nanoseconds previous{-1};
    for (int round = 0; round < 3; ++round) {
        const RateLimiter::Decision d = limiter.try_admit(k_block, previous < 0ns ? 0ns : previous);
        ASSERT_TRUE(std::holds_alternative<RateLimiter::NotUntil>(d));
        const nanoseconds at = std::get<RateLimiter::NotUntil>(d).at;
        if (previous >= 0ns) {
            const double gap = static_cast<double>((at - previous).count());
            EXPECT_LE(gap, exact_gap_ns);
            EXPECT_GE(gap, exact_gap_ns - k_block);
        }
        EXPECT_TRUE(std::holds_alternative<RateLimiter::NotUntil>(limiter.try_admit(k_block, at - 1ns)));
        EXPECT_TRUE(std::holds_alternative<RateLimiter::Admitted>(limiter.try_admit(k_block, at)));
        previous = at;
    }
}

TEST_P(TokenBucket, AnIdleBucketHoldsOnlyOneBurst) {
    const BucketCase& c = GetParam();
    const auto clock = std::make_shared<ManualClock>();
    const RateLimiter limiter(c.rate, clock);
    while (std::holds_alternative<RateLimiter::Admitted>(limiter.try_admit(k_block, 0ns))) {
    }
    // Two days without traffic (longer than any case's debt) earn no more than a
    // full bucket: the same burst passes back to back, then the next block waits.
    const nanoseconds later = std::chrono::hours(48);
    std::uint32_t admitted = 0;
    while (std::holds_alternative<RateLimiter::Admitted>(limiter.try_admit(k_block, later))) {
        ++admitted;
        ASSERT_LE(admitted, c.burst_blocks);
    }
    EXPECT_EQ(admitted, c.burst_blocks);
}

INSTANTIATE_TEST_SUITE_P(Rates, TokenBucket,
                         testing::Values(BucketCase{"million_bytes_per_second_lets_61_blocks_through", 1'000'000, 61},
                                         BucketCase{"two_blocks_per_second_lets_two_through", 32768, 2},
                                         BucketCase{"rate_below_one_block_still_lets_one_through", 10240, 1},
                                         BucketCase{"one_byte_per_second_lets_one_block_through", 1, 1},
                                         BucketCase{"exactly_one_block_per_second", 16384, 1}),
                         [](const testing::TestParamInfo<BucketCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(TokenBucket, IntervalIsWholeNanosecondsPerByte) {
    const auto clock = std::make_shared<ManualClock>();
    EXPECT_EQ(RateLimiter(1, clock).interval_ns(), 1'000'000'000);
    EXPECT_EQ(RateLimiter(3, clock).interval_ns(), 333'333'333);
    EXPECT_EQ(RateLimiter(1'000'000, clock).capacity(), 1'000'000u);
    // The burst holds at least one block.
    EXPECT_EQ(RateLimiter(10240, clock).capacity(), k_block);
}

// Concurrent admissions on one limiter never take more than its bucket holds.
TEST(TokenBucket, ConcurrentAdmissionsNeverExceedTheBucket) {
    const auto clock = std::make_shared<ManualClock>();
    const RateLimiter limiter(100'000, clock);
    std::atomic<std::uint32_t> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                if (std::holds_alternative<RateLimiter::Admitted>(limiter.try_admit(1, 0ns))) {
                    admitted.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(admitted.load(), 100'000u);
}

TEST(RateLimit, ZeroMeansNoLimiterAndNoWait) {
    EXPECT_EQ(swarmkeep::limits::new_rate_limiter(0), nullptr);
    const auto clock = std::make_shared<ManualClock>();
    Limits limits(swarmkeep::limits::ByteRates{0, 0}, clock);
    EXPECT_EQ(limits.download.limiter(), nullptr);
    EXPECT_EQ(limits.upload.limiter(), nullptr);

    boost::asio::io_context io;
    std::vector<Waiter> waiters;
    for (int i = 0; i < 100; ++i) {
        waiters.emplace_back(io, limits.download, 0xFFFF'FFFFu);
        waiters.emplace_back(io, limits.upload, k_block);
    }
    io.run();
    for (const Waiter& w : waiters) {
        EXPECT_TRUE(w.finished());
    }
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(RateLimit, LimitsAreMadeFromTheirRates) {
    const auto clock = std::make_shared<ManualClock>();
    const Limits limits(swarmkeep::limits::ByteRates{32768, 0}, clock);
    ASSERT_NE(limits.download.limiter(), nullptr);
    EXPECT_EQ(limits.download.limiter()->bytes_per_second(), 32768u);
    EXPECT_EQ(limits.download.bps(), 32768u);
    EXPECT_EQ(limits.upload.limiter(), nullptr);
    EXPECT_EQ(limits.upload.bps(), 0u);
    const Limits none;
    EXPECT_EQ(none.download.limiter(), nullptr);
    EXPECT_EQ(none.upload.limiter(), nullptr);
}

// Two blocks per second: two pass at once, the third sleeps about half a second.
TEST(RateLimit, AWaitSleepsUntilTheBlockFits) {
    const auto clock = std::make_shared<ManualClock>();
    const RateLimit limit(32768, clock);
    boost::asio::io_context io;
    Waiter first(io, limit, k_block);
    Waiter second(io, limit, k_block);
    settle(io);
    EXPECT_TRUE(first.finished());
    EXPECT_TRUE(second.finished());

    Waiter third(io, limit, k_block);
    settle(io);
    EXPECT_FALSE(third.finished());
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(490ms);
    settle(io);
    EXPECT_FALSE(third.finished());
    clock->advance(10ms);
    settle(io);
    EXPECT_TRUE(third.finished());
}

// A rate below one block per second moves blocks at that rate: one at once, the
// next one after block / rate seconds; no wait is refused.
TEST(RateLimit, ARateBelowOneBlockStillMovesBlocks) {
    const auto clock = std::make_shared<ManualClock>();
    const RateLimit limit(10240, clock);
    boost::asio::io_context io;
    Waiter first(io, limit, k_block);
    settle(io);
    EXPECT_TRUE(first.finished());
    for (int block = 0; block < 3; ++block) {
        Waiter next(io, limit, k_block);
        settle(io);
        EXPECT_FALSE(next.finished());
        clock->advance(1599ms);  // 16384 / 10240 = 1.6 s
        settle(io);
        EXPECT_FALSE(next.finished());
        clock->advance(1ms);
        settle(io);
        EXPECT_TRUE(next.finished());
    }
}

// An amount above the burst is served once the bucket is full, and what goes past
// the burst is paid for by the waits after it.
TEST(RateLimit, AWaitLargerThanTheBurstIsServedAndPaidFor) {
    const auto clock = std::make_shared<ManualClock>();
    const RateLimit limit(20000, clock);
    boost::asio::io_context io;
    Waiter large(io, limit, 65536);
    settle(io);
    EXPECT_TRUE(large.finished());

    // 65536 + 16384 bytes in all, of which the full bucket covered 20000: the block
    // fits after (81920 - 20000) / 20000 = 3.096 s.
    Waiter block(io, limit, k_block);
    settle(io);
    clock->advance(3095ms);
    settle(io);
    EXPECT_FALSE(block.finished());
    clock->advance(1ms);
    settle(io);
    EXPECT_TRUE(block.finished());
}

// A wait holds the limiter it loaded: replacing the limit does not touch it, the
// next wait uses the replacement, and the old limiter lives until its last wait.
TEST(RateLimit, ASwapLeavesARunningWaitOnTheOldLimiter) {
    const auto clock = std::make_shared<ManualClock>();
    Limits limits(swarmkeep::limits::ByteRates{k_block, 0}, clock);
    boost::asio::io_context io;
    Waiter first(io, limits.download, k_block);
    Waiter sleeping(io, limits.download, k_block);
    settle(io);
    ASSERT_TRUE(first.finished());
    ASSERT_FALSE(sleeping.finished());
    const std::weak_ptr<const RateLimiter> old = limits.download.limiter();

    limits.set_download_bps(0);
    EXPECT_EQ(limits.download.bps(), 0u);
    Waiter unlimited(io, limits.download, k_block);
    settle(io);
    EXPECT_TRUE(unlimited.finished());
    EXPECT_FALSE(sleeping.finished());
    EXPECT_FALSE(old.expired());

    limits.set_download_bps(65536);  // a new limiter starts full: four blocks at once
    std::vector<Waiter> burst;
    for (int i = 0; i < 4; ++i) {
        burst.emplace_back(io, limits.download, k_block);
    }
    settle(io);
    for (const Waiter& w : burst) {
        EXPECT_TRUE(w.finished());
    }
    EXPECT_FALSE(sleeping.finished());

    clock->advance(1s);
    settle(io);
    EXPECT_TRUE(sleeping.finished());
    EXPECT_TRUE(old.expired());
}

// What a change of the rate leaves in the bucket: an unchanged limit keeps its
// state, a changed one what its bucket held (at most the new burst), and only a
// limit set where there was none starts full.
struct LevelCase {
    const char* name;
    std::uint32_t from;  // 0: no limit before
    bool drained;        // the bucket emptied before the change
    std::uint32_t to;
    std::uint32_t at_once;  // blocks that pass back to back right after the change
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LimitChange : public testing::TestWithParam<LevelCase> {};

TEST_P(LimitChange, TheBucketKeepsWhatItHeld) {
    const LevelCase& c = GetParam();
    const auto clock = std::make_shared<ManualClock>();
    RateLimit limit(c.from, clock);
    if (c.drained) {
        while (std::holds_alternative<RateLimiter::Admitted>(limit.limiter()->try_admit(k_block))) {
        }
    }
    limit.set(c.to);
    EXPECT_EQ(limit.bps(), c.to);
    ASSERT_NE(limit.limiter(), nullptr);
    EXPECT_EQ(limit.limiter()->bytes_per_second(), c.to);
    std::uint32_t admitted = 0;
    while (std::holds_alternative<RateLimiter::Admitted>(limit.limiter()->try_admit(k_block))) {
        ++admitted;
        ASSERT_LE(admitted, c.at_once);
    }
    EXPECT_EQ(admitted, c.at_once);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LimitChange,
    testing::Values(LevelCase{"the_same_rate_again_keeps_an_emptied_bucket_empty", 32768, true, 32768, 0},
                    LevelCase{"the_same_rate_again_keeps_a_full_bucket_full", 32768, false, 32768, 2},
                    LevelCase{"raising_an_emptied_limit_lets_no_burst_through", 1'000'000, true, 6'000'000, 0},
                    // 1 000 000 bytes held: 61 blocks, not the 366 of a new full bucket.
                    LevelCase{"raising_a_full_limit_keeps_what_it_held", 1'000'000, false, 6'000'000, 61},
                    LevelCase{"lowering_a_full_limit_keeps_at_most_the_new_burst", 6'000'000, false, 1'000'000, 61},
                    LevelCase{"a_limit_where_there_was_none_starts_full", 0, false, 65536, 4}),
    [](const testing::TestParamInfo<LevelCase>& case_info) { return std::string(case_info.param.name); });

// Both directions held at their limits by a peer that always wants the next
// block; then the rates are set as the service sets them, download first, then
// upload, whichever of them changed. In the second that follows each direction
// moves at most its new rate plus one block (what a bucket held at its limit holds
// at most), counting the block whose wait was already sleeping on the old limiter.
struct HeldCase {
    const char* name;
    swarmkeep::limits::ByteRates before;
    swarmkeep::limits::ByteRates after;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldAtTheLimit : public testing::TestWithParam<HeldCase> {};

// Waits for one block after another on a limit, counting the bytes admitted,
// until told to stop.
struct GreedyPeer {
    std::shared_ptr<std::atomic<std::uint64_t>> bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    GreedyPeer(boost::asio::io_context& io, const RateLimit& limit) {
        boost::asio::co_spawn(
            io,
            [&limit, bytes = bytes, stop = stop, ended = ended]() -> awaitable<void> {
                while (!stop->load()) {
                    co_await limit.wait_for(k_block);
                    bytes->fetch_add(k_block);
                }
                ended->store(true);
            },
            boost::asio::detached);
    }
};

TEST_P(HeldAtTheLimit, TheSecondAfterAChangeStaysWithinTheNewRate) {
    const HeldCase& c = GetParam();
    const auto clock = std::make_shared<ManualClock>();
    Limits limits(c.before, clock);
    boost::asio::io_context io;
    GreedyPeer down(io, limits.download);
    GreedyPeer up(io, limits.upload);
    const auto run_for = [&](nanoseconds span) {
        for (nanoseconds t{0}; t < span; t += 1ms) {
            clock->advance(1ms);
            settle(io);
        }
    };
    settle(io);
    run_for(3s);  // long past the first full buckets: both run at their rates
    const std::uint64_t down_before = down.bytes->load();
    const std::uint64_t up_before = up.bytes->load();

    limits.set_download_bps(c.after.download_bps);
    limits.set_upload_bps(c.after.upload_bps);
    settle(io);
    run_for(1s);
    // The rate a limiter keeps is one byte per whole interval (rounded down), a
    // little above the nominal one.
    const auto kept_rate = [](const RateLimit& limit) {
        return 1e9 / static_cast<double>(limit.limiter()->interval_ns());
    };
    const auto moved = [](const GreedyPeer& peer, std::uint64_t before) {
        return static_cast<double>(*peer.bytes - before);
    };
    EXPECT_LE(moved(down, down_before), kept_rate(limits.download) + k_block);
    EXPECT_LE(moved(up, up_before), kept_rate(limits.upload) + k_block);
    // And the new rates do hold: less at most the block a step of the clock may
    // leave waiting at either end of the second.
    EXPECT_GE(moved(down, down_before), c.after.download_bps - 2.0 * k_block);
    EXPECT_GE(moved(up, up_before), c.after.upload_bps - 2.0 * k_block);

    *down.stop = true;
    *up.stop = true;
    for (int i = 0; i < 100 && !(*down.ended && *up.ended); ++i) {
        run_for(100ms);
    }
    EXPECT_TRUE(*down.ended && *up.ended);
}

// Rates in blocks per second: 64 is 1 MiB/s.
INSTANTIATE_TEST_SUITE_P(
    Changes, HeldAtTheLimit,
    testing::Values(
        HeldCase{"raising_the_upload_limit", {64 * k_block, 64 * k_block}, {64 * k_block, 384 * k_block}},
        HeldCase{"lowering_the_download_limit", {384 * k_block, 384 * k_block}, {64 * k_block, 384 * k_block}},
        HeldCase{"changing_only_the_download_limit", {64 * k_block, 384 * k_block}, {128 * k_block, 384 * k_block}},
        HeldCase{"setting_the_same_limits_again", {64 * k_block, 64 * k_block}, {64 * k_block, 64 * k_block}}),
    [](const testing::TestParamInfo<HeldCase>& case_info) { return std::string(case_info.param.name); });

// On the real clock a wait that does not fit sleeps on a timer and then passes:
// a thousand blocks per second lets a thousand through at once, the next one
// after about a millisecond.
TEST(RateLimit, AWaitOnTheSteadyClockSleepsAndPasses) {
    const RateLimit limit(1000 * k_block);
    boost::asio::io_context io;
    std::vector<Waiter> waiters;
    for (int i = 0; i < 1002; ++i) {
        waiters.emplace_back(io, limit, k_block);
    }
    io.run();
    for (const Waiter& w : waiters) {
        EXPECT_TRUE(w.finished());
    }
}

// Cancelling the awaiting coroutine ends a sleeping wait (here one that would
// last hours) instead of leaving the race waiting for it.
TEST(RateLimit, ACancelledWaitEnds) {
    using namespace boost::asio::experimental::awaitable_operators;
    const RateLimit limit(1);  // the real steady clock
    boost::asio::io_context io;
    swarmkeep::runtime::CancellationToken token;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await limit.wait_for(k_block);  // the full bucket
            auto wait = limit.wait_for(k_block);
            auto cancelled = token.cancelled();
            co_await (std::move(wait) || std::move(cancelled));
            ended = true;
        },
        boost::asio::detached);
    settle(io);
    EXPECT_FALSE(ended);
    token.cancel();
    io.run();
    EXPECT_TRUE(ended);
}

}  // namespace
