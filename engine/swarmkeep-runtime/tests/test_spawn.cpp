// Background tasks: they end with their owner, keep what they were given until
// then, and no way a task can fail reaches the runtime unlogged.
#include "swarmkeep/runtime/spawn.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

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

namespace {

// Work that waits, off the workers, until the test lets it go on, then ends as
// told: with `fails`, by throwing "broken".
asio::awaitable<void> held_work(Runtime& rt, std::shared_future<void> go_on, std::atomic<bool>& ended, bool fails) {
    auto wait = [go_on] { go_on.wait(); };
    co_await swarmkeep::runtime::spawn_blocking(rt.blocking_pool(), std::move(wait));
    ended = true;
    if (fails) {
        throw std::runtime_error("broken");
    }
}

}  // namespace

// The caller waits without holding a thread and resumes on its own executor
// once the work, on the runtime, has ended; an exception of the work reaches it.
TEST(RunToEnd, TheCallerResumesOnItsOwnExecutorWithTheWorksEnd) {
    Runtime rt(2, 1);
    for (const bool fails : {false, true}) {
        std::promise<void> go_on;
        std::atomic<bool> ended{false};
        asio::io_context own;
        // Named: g++ 12 destroys temporaries inside a co_await expression twice.
        auto waited = swarmkeep::runtime::run_to_end(rt.executor(), k_target, "[5]work",
                                                     held_work(rt, go_on.get_future().share(), ended, fails));
        const auto caller = [&]() -> asio::awaitable<std::string> {
            try {
                co_await std::move(waited);
            } catch (const std::runtime_error& e) {
                co_return e.what();
            }
            co_return swarmkeep::runtime::on_runtime_thread() ? "on a worker" : "back";
        };
        auto answer = asio::co_spawn(own, caller(), asio::use_future);
        own.run_for(std::chrono::milliseconds(50));
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        go_on.set_value();
        own.restart();
        own.run();
        EXPECT_TRUE(ended);
        EXPECT_EQ(answer.get(), fails ? "broken" : "back");
    }
}

// A caller that is cancelled stops waiting at once; the work goes on to its end
// and its failure, which nobody waits for any more, is logged and counted.
TEST(RunToEnd, ACancelledCallerLeavesTheWorkToEndAndItsFailureLogged) {
    log::Capture capture;
    Runtime rt(2, 1);
    std::promise<void> go_on;
    std::atomic<bool> ended{false};
    const auto before = swarmkeep::runtime::escaped_task_errors();
    asio::io_context own;
    asio::cancellation_signal cancel;
    auto work = held_work(rt, go_on.get_future().share(), ended, true);
    auto waited =
        asio::co_spawn(own, swarmkeep::runtime::run_to_end(rt.executor(), k_target, "[6]work", std::move(work)),
                       asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    own.run_for(std::chrono::milliseconds(50));
    cancel.emit(asio::cancellation_type::terminal);
    own.restart();
    own.run();
    try {
        waited.get();
        ADD_FAILURE() << "the cancelled wait ended normally";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_FALSE(ended) << "the work ended before it was let go on";
    go_on.set_value();
    EXPECT_TRUE(eventually([&] { return capture.contains(log::Level::error, "[6]work finished with error: broken"); }));
    EXPECT_TRUE(ended);
    EXPECT_EQ(swarmkeep::runtime::escaped_task_errors(), before + 1);
}

// block_on where the awaited work may need the very thread that waits: on a
// thread of the runtime's own blocking pool, and inside a scope that forbids it.
TEST(BlockOnDeathTest, AbortsOnABlockingThreadAndWhereForbidden) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto answer = [](Runtime& rt) {
        return swarmkeep::runtime::block_on(rt, []() -> asio::awaitable<int> { co_return 1; }());
    };
    EXPECT_DEATH(
        {
            Runtime rt(1, 1);
            auto done = asio::post(rt.blocking_pool(), asio::use_future([&] { return answer(rt); }));
            (void)done.get();
        },
        "");
    EXPECT_DEATH(
        {
            Runtime rt(1, 1);
            const swarmkeep::runtime::BlockOnForbidden forbidden;
            (void)answer(rt);
        },
        "");
    Runtime rt(1, 1);
    EXPECT_EQ(answer(rt), 1) << "a thread of its own may block";
}
