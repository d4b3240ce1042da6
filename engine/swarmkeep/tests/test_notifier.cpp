// The notifier: every current waiter wakes, a notification between a check and a
// wait is kept, cancelled waits end, and a condition wait sees every change.
#include "notifier.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using boost::asio::awaitable;
using swarmkeep::Notifier;

void settle(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

// Subscribes at once, waits when the test says so.
struct Task {
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);

    Task(boost::asio::io_context& io, const Notifier& notifier, int waits) {
        auto subscription = std::make_shared<Notifier::Subscription>(notifier.subscribe());
        boost::asio::co_spawn(
            io,
            [subscription, waits, count = wakes]() -> awaitable<void> {
                for (int i = 0; i < waits; ++i) {
                    co_await subscription->wait();
                    count->fetch_add(1);
                }
            },
            boost::asio::detached);
    }
    [[nodiscard]] int woken() const { return wakes->load(); }
};

TEST(Notifier, WakesEveryWaiter) {
    boost::asio::io_context io;
    const Notifier notifier;
    Task a(io, notifier, 2);
    Task b(io, notifier, 2);
    Task c(io, notifier, 2);
    settle(io);
    EXPECT_EQ(a.woken() + b.woken() + c.woken(), 0);
    notifier.notify_waiters();
    settle(io);
    EXPECT_EQ(a.woken(), 1);
    EXPECT_EQ(b.woken(), 1);
    EXPECT_EQ(c.woken(), 1);
    notifier.notify_waiters();
    settle(io);
    EXPECT_EQ(a.woken() + b.woken() + c.woken(), 6);
}

// Notifications before the wait stay pending (several count as one); one made
// before subscribing does not reach the subscription.
TEST(Notifier, ANotificationBeforeTheWaitIsKept) {
    boost::asio::io_context io;
    const Notifier notifier;
    notifier.notify_waiters();  // nobody subscribed yet
    Task task(io, notifier, 2);
    settle(io);
    EXPECT_EQ(task.woken(), 0);

    Notifier::Subscription early = notifier.subscribe();
    notifier.notify_waiters();
    notifier.notify_waiters();
    bool woke = false;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await early.wait();  // pending from before
            woke = true;
        },
        boost::asio::detached);
    settle(io);
    EXPECT_TRUE(woke);
    // The task was woken by the first notification and had not waited again when
    // the second came: that one is kept for it too.
    EXPECT_EQ(task.woken(), 2);

    // Two notifications before one wait were one pending wake-up.
    bool woke_again = false;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await early.wait();
            woke_again = true;
        },
        boost::asio::detached);
    settle(io);
    EXPECT_FALSE(woke_again);
    notifier.notify_waiters();
    settle(io);
    EXPECT_TRUE(woke_again);
}

TEST(Notifier, ACancelledWaitEnds) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    const Notifier notifier;
    swarmkeep::runtime::CancellationToken token;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            Notifier::Subscription subscription = notifier.subscribe();
            auto wait = subscription.wait();
            auto cancelled = token.cancelled();
            co_await (std::move(wait) || std::move(cancelled));
            ended = true;
        },
        boost::asio::detached);
    settle(io);
    EXPECT_FALSE(ended);
    token.cancel();
    settle(io);
    EXPECT_TRUE(ended);
    notifier.notify_waiters();  // nothing left to wake
    settle(io);
}

// A wait still pending when its io_context goes is destroyed with it (the leak
// checker of the sanitizer build would report a wait kept alive by itself), and a
// later notification finds nothing to touch.
TEST(Notifier, APendingWaitGoesWithItsIoContext) {
    const Notifier notifier;
    auto subscription = std::make_shared<Notifier::Subscription>(notifier.subscribe());
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io, [subscription]() -> awaitable<void> { co_await subscription->wait(); }, boost::asio::detached);
        settle(io);
    }
    notifier.notify_waiters();
    subscription.reset();
    notifier.notify_waiters();
}

// A condition changed and notified from another thread, as fast as it goes: the
// waiter on the runtime sees the final state (no wake-up is lost).
TEST(Notifier, AConditionWaitSeesEveryChange) {
    swarmkeep::runtime::Runtime rt(2, 1);
    const Notifier notifier;
    std::atomic<int> value{0};
    constexpr int k_target = 20000;
    std::thread producer([&] {
        for (int i = 0; i < k_target; ++i) {
            value.fetch_add(1);
            notifier.notify_waiters();
        }
    });
    const auto reached = [&] { return value.load() >= k_target; };
    swarmkeep::runtime::block_on(rt, swarmkeep::wait_until(notifier, reached));
    producer.join();
    EXPECT_EQ(value.load(), k_target);
}

}  // namespace
