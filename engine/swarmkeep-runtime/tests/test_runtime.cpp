#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/small_mutex.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
    Runtime rt(2, 1);
    EXPECT_EQ(swarmkeep::runtime::block_on(rt, []() -> asio::awaitable<int> { co_return 41 + 1; }()), 42);
    EXPECT_THROW(swarmkeep::runtime::block_on(rt,
                                              []() -> asio::awaitable<int> {
                                                  throw std::runtime_error("boom");
                                                  co_return 0;
                                              }()),
                 std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndResumesOnThem) {
    Runtime rt(2, 1);
    auto result = swarmkeep::runtime::block_on(rt, [&]() -> asio::awaitable<std::pair<bool, bool>> {
        const bool inner = co_await swarmkeep::runtime::spawn_blocking(
            rt.blocking_pool(), [] { return swarmkeep::runtime::on_runtime_thread(); });
        co_return std::pair{inner, swarmkeep::runtime::on_runtime_thread()};
    }());
    EXPECT_FALSE(result.first);
    EXPECT_TRUE(result.second);
}

namespace {

// How many of `jobs` posted handlers, each holding its worker until all have
// met or a while has passed, ran at the same time: the workers taking work.
int workers_at_once(Runtime& rt, int jobs) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < jobs; ++i) {
        asio::post(rt.io(), [&] {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Waits for the others a while, so a slow wake-up under load still meets them.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
            while (most.load() < jobs && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            --inside;
            ++done;
        });
    }
    while (done.load() < jobs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return most.load();
}

bool parked_soon(const Runtime& rt, std::size_t parked) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rt.parked_workers() != parked) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(Runtime, AllWorkersButOneParkWhileEveryVoteIsQuiet) {
    Runtime rt(3, 1);
    EXPECT_EQ(workers_at_once(rt, 3), 3);

    auto quiet = rt.worker_vote();
    EXPECT_TRUE(parked_soon(rt, 0)) << "a vote starts busy";
    quiet->set_busy(false);
    ASSERT_TRUE(parked_soon(rt, 2));
    EXPECT_EQ(workers_at_once(rt, 3), 1);
    EXPECT_EQ(swarmkeep::runtime::block_on(rt, []() -> asio::awaitable<int> { co_return 7; }()), 7);

    // One busy vote among quiet ones brings every worker back, and its end parks them again.
    auto busy = rt.worker_vote();
    ASSERT_TRUE(parked_soon(rt, 0));
    EXPECT_EQ(workers_at_once(rt, 3), 3);
    busy.reset();
    ASSERT_TRUE(parked_soon(rt, 2));

    // Quiet and busy again in quick turns settles where the last call left it.
    for (int i = 0; i < 50; ++i) {
        quiet->set_busy(i % 2 == 0);
    }
    ASSERT_TRUE(parked_soon(rt, 2));
    quiet->set_busy(true);
    ASSERT_TRUE(parked_soon(rt, 0));
    quiet->set_busy(false);
    ASSERT_TRUE(parked_soon(rt, 2));

    // Without votes every worker runs.
    quiet.reset();
    ASSERT_TRUE(parked_soon(rt, 0));
    EXPECT_EQ(workers_at_once(rt, 3), 3);
}

TEST(Runtime, StopEndsParkedWorkersAndAVoteMayOutliveTheRuntime) {
    auto rt = std::make_unique<Runtime>(2, 1);
    auto vote = rt->worker_vote();
    vote->set_busy(false);
    ASSERT_TRUE(parked_soon(*rt, 1));
    rt->stop();
    EXPECT_EQ(rt->parked_workers(), 0u);
    rt.reset();
    vote->set_busy(true);
    vote->set_busy(false);
    vote.reset();
}

TEST(Runtime, ASingleWorkerNeverParks) {
    Runtime rt(1, 1);
    auto vote = rt.worker_vote();
    vote->set_busy(false);
    EXPECT_EQ(swarmkeep::runtime::block_on(rt, []() -> asio::awaitable<int> { co_return 3; }()), 3);
    EXPECT_EQ(rt.parked_workers(), 0u);
}

TEST(Cancellation, ParentCancelsChildrenButNotTheOtherWay) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = parent.child();
    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(Cancellation, CallbacksRunOnceAndRegistrationsUnregister) {
    CancellationToken token;
    int calls = 0;
    int dropped_calls = 0;
    auto reg = token.on_cancel([&] { ++calls; });
    {
        auto gone = token.on_cancel([&] { ++dropped_calls; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped_calls, 0);
    auto late = token.on_cancel([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

// Threads that all want the lock at once each get it in turn: no increment made
// under it is lost, and try_lock fails while it is held.
TEST(SmallMutex, SerialisesThreadsThatContendForIt) {
    swarmkeep::runtime::SmallMutex mutex;
    constexpr int k_threads = 8;
    constexpr int k_rounds = 20000;
    long counter = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < k_rounds; ++i) {
                    const std::lock_guard lock(mutex);
                    ++counter;
                }
            });
        }
    }
    EXPECT_EQ(counter, static_cast<long>(k_threads) * k_rounds);
    mutex.lock();
    std::jthread([&] { EXPECT_FALSE(mutex.try_lock()); }).join();
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// Counts what it is told.
struct CountingListener final : CancellationToken::Listener {
    int told = 0;
    void on_cancelled() override { ++told; }
};

TEST(Cancellation, ListenersHeldWeaklyAreToldOnceWhileTheyLive) {
    CancellationToken token;
    auto kept = std::make_shared<CountingListener>();
    token.listen(kept);
    // Many that come and go beside a live one (swept out as the list grows).
    for (int i = 0; i < 1000; ++i) {
        token.listen(std::make_shared<CountingListener>());
    }
    const std::weak_ptr<CountingListener> gone = [&] {
        auto listener = std::make_shared<CountingListener>();
        token.listen(listener);
        return std::weak_ptr<CountingListener>(listener);
    }();
    EXPECT_TRUE(gone.expired());  // the token does not keep it alive
    auto registered = 0;
    auto reg = token.on_cancel([&] { ++registered; });
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept->told, 1);
    EXPECT_EQ(registered, 1);
    auto late = std::make_shared<CountingListener>();
    token.listen(late);
    EXPECT_EQ(late->told, 1);
}

TEST(Cancellation, DropGuardCancelsUnlessDisarmed) {
    CancellationToken a;
    CancellationToken b;
    { auto guard = a.drop_guard(); }
    {
        auto guard = b.drop_guard();
        (void)guard.disarm();
    }
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
}

TEST(Cancellation, CancelledAwaitableEndsARace) {
    Runtime rt(2, 1);
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token.cancel();
    });
    const auto which = swarmkeep::runtime::block_on(rt, [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer long_wait(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto r = co_await (long_wait.async_wait(asio::use_awaitable) || token.cancelled());
        co_return r.index();
    }());
    canceller.join();
    EXPECT_EQ(which, 1U);

    // The other way round: the work wins and the waiter on the token is dropped.
    CancellationToken idle;
    const auto first = swarmkeep::runtime::block_on(rt, [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer short_wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto r = co_await (short_wait.async_wait(asio::use_awaitable) || idle.cancelled());
        co_return r.index();
    }());
    EXPECT_EQ(first, 0U);
}

TEST(Runtime, SpawnBlockingJobOwningStateIsDestroyedOnce) {
    Runtime rt(2, 1);
    auto owned = std::make_shared<std::string>("kept");
    std::weak_ptr<std::string> watch = owned;
    const auto length = swarmkeep::runtime::block_on(rt, [&]() -> asio::awaitable<std::size_t> {
        auto job = [p = std::move(owned)] { return p->size(); };
        co_return co_await swarmkeep::runtime::spawn_blocking(rt.blocking_pool(), std::move(job));
    }());
    EXPECT_EQ(length, 4U);
    // The pool thread may still be unwinding its frame; after the join it is gone
    // (and under ASan a second destruction would have been reported).
    rt.stop();
    EXPECT_TRUE(watch.expired());
}

// A blocking job that loses a race keeps running to its end (it cannot be
// interrupted); its end must not escape into the pool's thread, which would end
// the process. Several rounds, since the loss has to land while the job runs.
TEST(Runtime, SpawnBlockingThatLosesARaceEndsQuietly) {
    Runtime rt(2, 2);
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> finished{false};
        const auto winner = swarmkeep::runtime::block_on(rt, [&]() -> asio::awaitable<std::size_t> {
            auto job = [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                finished = true;
            };
            asio::steady_timer quick(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            auto r = co_await (swarmkeep::runtime::spawn_blocking(rt.blocking_pool(), std::move(job)) ||
                               quick.async_wait(asio::use_awaitable));
            co_return r.index();
        }());
        EXPECT_EQ(winner, 1U);
        EXPECT_TRUE(finished.load());
    }
    rt.stop();
}
