// Background tasks: they end with their owner, keep what they were given until
// then, and no way a task can fail reaches the runtime unlogged.
#include "swarmkeep/runtime/spawn.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;
namespace log = swarmkeep::log;

constexpr std::string_view k_target = "test::spawn";

template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(SpawnTask, EndsWhenItsOwnerIsCancelledAndLetsGoOfWhatItKept) {
    log::Capture capture;
    Runtime rt(2, 1);
    CancellationToken owner;
    auto kept = std::make_shared<int>(7);
    std::weak_ptr<int> watch = kept;
    swarmkeep::runtime::spawn_task(rt.executor(), owner, k_target, "[1]waiter", wait_forever(), std::move(kept));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(watch.expired());
    owner.cancel();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(capture.contains(log::Level::debug, "[1]waiter: task cancelled"));
}

// A cancel that reaches the task before it has started, or while it waits, ends
// it at its wait; the aborted wait is the cancel's doing, no escaped error.
TEST(SpawnTask, AnOwnerCancelledBeforeTheStartEndsTheTaskAtItsFirstWaitUncounted) {
    log::Capture capture;
    Runtime rt(2, 1);
    const auto before = swarmkeep::runtime::escaped_task_errors();
    CancellationToken owner;
    owner.cancel();
    auto kept = std::make_shared<int>(7);
    std::weak_ptr<int> watch = kept;
    swarmkeep::runtime::spawn_task(rt.executor(), owner.child(), k_target, "[2]late", wait_forever(), std::move(kept));
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(capture.contains(log::Level::debug, "[2]late: task cancelled"));
    EXPECT_FALSE(capture.contains(log::Level::error, "[2]late"));
    EXPECT_EQ(swarmkeep::runtime::escaped_task_errors(), before);
}

// The cancel comes from another thread while the tasks are still starting: each
// one ends, whether the cancel came before its first wait or during it.
TEST(SpawnTask, ACancelRacingTheStartsOfManyTasksEndsEveryOne) {
    Runtime rt(2, 1);
    CancellationToken owner;
    auto kept = std::make_shared<int>(7);
    std::weak_ptr<int> watch = kept;
    for (int i = 0; i < 500; ++i) {
        swarmkeep::runtime::spawn_task(rt.executor(), owner, k_target, "many", wait_forever(), kept);
        if (i == 250) {
            owner.cancel();
        }
    }
    kept.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(SpawnTask, AFailedStatusIsLoggedWithItsCauses) {
    log::Capture capture;
    Runtime rt(2, 1);
    auto work = []() -> asio::awaitable<swarmkeep::base::Status> {
        co_return swarmkeep::base::fail(swarmkeep::base::Error("outer", swarmkeep::base::Error("inner")));
    };
    swarmkeep::runtime::spawn_task(rt.executor(), CancellationToken{}, k_target, "failing", work());
    EXPECT_TRUE(
        eventually([&] { return capture.contains(log::Level::error, "failing finished with error: outer: inner"); }));
}

TEST(SpawnTask, AThrownErrorIsCountedAndTheRuntimeGoesOn) {
    log::Capture capture;
    Runtime rt(2, 1);
    const auto before = swarmkeep::runtime::escaped_task_errors();
    auto work = []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    };
    swarmkeep::runtime::spawn_task(rt.executor(), CancellationToken{}, k_target, "throwing", work());
    EXPECT_TRUE(eventually([&] { return swarmkeep::runtime::escaped_task_errors() == before + 1; }));
    EXPECT_TRUE(eventually([&] { return capture.contains(log::Level::error, "throwing finished with error: boom"); }));
    EXPECT_EQ(swarmkeep::runtime::block_on(rt, []() -> asio::awaitable<int> { co_return 3; }()), 3);
}

}  // namespace
