// A notifier wakes every task that waits on it at that moment (a peer's
// request_slots_changed, for instance). A task subscribes before it checks its
// condition and waits after: a notification that comes between the check and the
// wait stays pending in the subscription, so it is never lost. Waiters check their
// condition again after every wake-up.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace swarmkeep {

class Notifier {
    struct Waiter;
    struct Registry;

public:
    Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // One task's registration; it may outlive the notifier (its waits then only
    // end by cancellation).
    class Subscription {
    public:
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription();

        // Completes on the first notification since the previous wait ended (at
        // once when one is pending). One wait at a time. Cancelling the awaiting
        // coroutine ends it with an operation-aborted exception.
        [[nodiscard]] boost::asio::awaitable<void> wait();

    private:
        friend class Notifier;
        Subscription(std::shared_ptr<Waiter> waiter, std::weak_ptr<Registry> registry);
        std::shared_ptr<Waiter> m_waiter;
        std::weak_ptr<Registry> m_registry;
    };

    // Registers the caller for the notifications from now on. Any thread.
    [[nodiscard]] Subscription subscribe() const;

    // Wakes every subscription: a waiting one completes, the others keep one
    // pending wake-up (several coalesce). Any thread; never blocks on a waiter.
    void notify_waiters() const;

private:
    std::shared_ptr<Registry> m_registry;
};

// Waits until ready() is true, checking it first and again after each
// notification. ready() runs on the awaiting coroutine and must not block.
template <class Ready>
boost::asio::awaitable<void> wait_until(const Notifier& notifier, Ready ready) {
    Notifier::Subscription subscription = notifier.subscribe();
    while (!ready()) {
        co_await subscription.wait();
    }
}

}  // namespace swarmkeep
