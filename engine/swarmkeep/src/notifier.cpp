// The notifier: a registry of subscriptions, each with one pending flag and at
// most one running wait.
#include "notifier.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace swarmkeep {

struct Notifier::Waiter {
    std::mutex mutex;
    // A notification came while no wait was in progress.
    bool pending = false;
    // The running wait was ended by a notification (not by cancellation).
    bool notified = false;
    // The running wait's timer, which a notification cancels.
    boost::asio::steady_timer* timer = nullptr;

    void wake() {
        std::lock_guard lock(mutex);
        if (timer == nullptr) {
            pending = true;
            return;
        }
        notified = true;
        timer->cancel();
        timer = nullptr;
    }
};

struct Notifier::Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Waiter>> waiters;
};

Notifier::Notifier() : m_registry(std::make_shared<Registry>()) {}

Notifier::Subscription Notifier::subscribe() const {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(m_registry->mutex);
        std::erase_if(m_registry->waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
        m_registry->waiters.push_back(waiter);
    }
    return Subscription(std::move(waiter), m_registry);
}

void Notifier::notify_waiters() const {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(m_registry->mutex);
        woken.reserve(m_registry->waiters.size());
        for (const auto& weak : m_registry->waiters) {
            if (auto w = weak.lock()) {
                woken.push_back(std::move(w));
            }
        }
    }
    // Handlers are posted, so no waiter runs inside this call.
    for (const auto& w : woken) {
        w->wake();
    }
}

Notifier::Subscription::Subscription(std::shared_ptr<Waiter> waiter, std::weak_ptr<Registry> registry)
    : m_waiter(std::move(waiter)), m_registry(std::move(registry)) {}

Notifier::Subscription::~Subscription() {
    if (!m_waiter) {
        return;  // moved from
    }
    if (const auto registry = m_registry.lock()) {
        std::lock_guard lock(registry->mutex);
        std::erase_if(registry->waiters,
                      [this](const std::weak_ptr<Waiter>& w) { return w.expired() || w.lock() == m_waiter; });
    }
}

// The wait is a timer that never expires and that a notification cancels: the
// pending handler then belongs to the io_context like any timer's, so a wait left
// pending at shutdown is destroyed with it, and the timer's own cancellation
// serves a cancelled coroutine.
boost::asio::awaitable<void> Notifier::Subscription::wait() {
    Waiter& waiter = *m_waiter;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    // However the wait ends (resumed, or destroyed at shutdown), nobody may cancel
    // this timer afterwards.
    struct Unregister {
        Waiter& waiter;
        ~Unregister() {
            std::lock_guard lock(waiter.mutex);
            waiter.timer = nullptr;
        }
    } unregister{waiter};
    // Registered after the wait has started, so that a notification either finds
    // the timer or leaves the pending flag this looks at. A named initiation:
    // g++ 12 destroys a closure temporary of a co_await twice.
    auto initiation = [&waiter, &timer](auto handler) {
        timer.async_wait(std::move(handler));
        std::lock_guard lock(waiter.mutex);
        waiter.notified = false;
        if (waiter.pending) {
            waiter.pending = false;
            waiter.notified = true;
            timer.cancel();
            return;
        }
        waiter.timer = &timer;
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    (void)co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
    bool notified = false;
    {
        std::lock_guard lock(waiter.mutex);
        waiter.timer = nullptr;
        notified = std::exchange(waiter.notified, false);
    }
    if (!notified) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace swarmkeep
