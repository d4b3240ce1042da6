// The blocking runner: its permit count, its bound on concurrent jobs, and where
// jobs run with and without a blocking pool.
#include "spawn_utils.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/storage_fixtures.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using swarmkeep::spawn_utils::BlockingRunner;

TEST(BlockingRunner, ALimitOfZeroGivesOnePermit) {
    const BlockingRunner runner(0, nullptr);
    EXPECT_EQ(runner.semaphore().available(), 1u);
    const BlockingRunner eight(8, nullptr);
    EXPECT_EQ(eight.semaphore().available(), 8u);
}

TEST(BlockingRunner, CopiesShareOneSemaphore) {
    const BlockingRunner runner(3, nullptr);
    const BlockingRunner copy = runner;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(&runner.semaphore(), &copy.semaphore());
}

TEST(BlockingRunner, WithoutAPoolJobsRunOnTheCallingThreadWithoutAPermit) {
    const BlockingRunner runner(1, nullptr);
    EXPECT_FALSE(runner.allow_in_place());
    const auto caller = std::this_thread::get_id();
    const auto ran_on = storage_test::run([&]() -> boost::asio::awaitable<std::thread::id> {
        co_return co_await runner.run_blocking_limited([] { return std::this_thread::get_id(); });
    }());
    EXPECT_EQ(ran_on, caller);
    EXPECT_EQ(runner.semaphore().available(), 1u);
}

// Six jobs that each wait for a gate, through a runner of two permits on a pool of
// four threads: two run, the other four wait for permits (not for pool threads).
TEST(BlockingRunner, AtMostLimitJobsRunAtOnce) {
    swarmkeep::runtime::Runtime rt(2, 4);
    const BlockingRunner runner = BlockingRunner::for_runtime(rt, 2);
    ASSERT_TRUE(runner.allow_in_place());

    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    int finished = 0;
    bool open = false;

    for (int i = 0; i < 6; ++i) {
        boost::asio::co_spawn(
            rt.executor(),
            [&]() -> boost::asio::awaitable<void> {
                co_await runner.run_blocking_limited([&] {
                    std::unique_lock lock(m);
                    ++running;
                    most = std::max(most, running);
                    cv.notify_all();
                    cv.wait(lock, [&] { return open; });
                    --running;
                });
                std::lock_guard lock(m);
                ++finished;
                cv.notify_all();
            },
            boost::asio::detached);
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 2; }));
    }
    // Every other job is parked on the semaphore before the gate opens.
    for (int spins = 0; runner.semaphore().waiting() != 4 && spins < 30000; ++spins) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runner.semaphore().waiting(), 4u);
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == 6; }));
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(runner.semaphore().available(), 2u);
}

TEST(BlockingRunner, APermitIsGivenBackWhenTheJobThrows) {
    swarmkeep::runtime::Runtime rt(1, 1);
    const BlockingRunner runner = BlockingRunner::for_runtime(rt, 1);
    const bool threw = swarmkeep::runtime::block_on(rt, [&]() -> boost::asio::awaitable<bool> {
        try {
            co_await runner.run_blocking_limited([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(threw);
    EXPECT_EQ(runner.semaphore().available(), 1u);
}

}  // namespace
