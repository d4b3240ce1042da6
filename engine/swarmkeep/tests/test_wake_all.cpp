// The wake-up of every waiter: a signal reaches each waiting task, a signal given
// after the waiter last looked ends its wait at once, and the bound ends a wait
// that no signal ends.
#include "detail/wake_all.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using boost::asio::awaitable;
using swarmkeep::detail::WakeAll;
using namespace std::chrono_literals;

// Longer than any test runs: a wait that ends was ended by a signal.
constexpr std::chrono::milliseconds forever = std::chrono::hours(1);

std::shared_ptr<std::atomic<bool>> start_waiter(boost::asio::io_context& io, WakeAll& wake,
                                                std::chrono::milliseconds bound, std::uint64_t seen) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(
        io,
        [&wake, bound, seen, done]() -> awaitable<void> {
            co_await wake.wait_for(bound, seen);
            done->store(true);
        },
        boost::asio::detached);
    return done;
}

void run_until(boost::asio::io_context& io, const std::atomic<bool>& done) {
    for (int i = 0; i < 1000 && !done.load(); ++i) {
        io.restart();
        io.run_for(10ms);
    }
}

TEST(WakeAll, ASignalReachesEveryWaiterFromAnotherThread) {
    boost::asio::io_context io;
    WakeAll wake;
    const auto seen = wake.generation();
    const auto first = start_waiter(io, wake, forever, seen);
    const auto second = start_waiter(io, wake, forever, seen);
    io.poll();
    EXPECT_FALSE(first->load());
    EXPECT_FALSE(second->load());
    std::thread([&wake] { wake.notify(); }).join();
    run_until(io, *first);
    run_until(io, *second);
    EXPECT_TRUE(first->load());
    EXPECT_TRUE(second->load());
}

// The signal fell between the waiter's look at its condition and its wait: without
// the generation it would sleep the whole bound.
TEST(WakeAll, ASignalSinceTheWaiterLookedEndsTheWaitAtOnce) {
    boost::asio::io_context io;
    WakeAll wake;
    const auto seen = wake.generation();
    wake.notify();
    EXPECT_NE(wake.generation(), seen);
    const auto done = start_waiter(io, wake, forever, seen);
    run_until(io, *done);
    EXPECT_TRUE(done->load());
    // A waiter that looked after that signal waits for the next one.
    const auto later = start_waiter(io, wake, forever, wake.generation());
    io.poll();
    EXPECT_FALSE(later->load());
    wake.notify();
    run_until(io, *later);
    EXPECT_TRUE(later->load());
}

TEST(WakeAll, TheBoundEndsAWaitNoSignalEnds) {
    boost::asio::io_context io;
    WakeAll wake;
    const auto done = start_waiter(io, wake, 5ms, wake.generation());
    run_until(io, *done);
    EXPECT_TRUE(done->load());
}

}  // namespace
