// The notifier: a registry of subscriptions, each with one pending flag and at
// most one waiting handler.
#include "swarmkeep/notifier.hpp"

#include <functional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace swarmkeep {

struct Notifier::Waiter {
    std::mutex mutex;
    bool pending = false;
    // Set while a wait is in progress.
    std::move_only_function<void(boost::system::error_code)> complete;

    void wake(boost::system::error_code ec) {
        std::unique_lock lock(mutex);
        if (!complete) {
            if (!ec) {
                pending = true;
            }
            return;
        }
        auto done = std::exchange(complete, nullptr);
        lock.unlock();
        done(ec);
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
        w->wake({});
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
        std::erase_if(registry->waiters, [this](const std::weak_ptr<Waiter>& w) {
            return w.expired() || w.lock() == m_waiter;
        });
    }
}

boost::asio::awaitable<void> Notifier::Subscription::wait() {
    // A named initiation: g++ 12 destroys a closure temporary of a co_await twice,
    // and this one owns a reference.
    auto initiation = [waiter = m_waiter](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto complete = [h = std::move(handler)](boost::system::error_code ec) mutable {
            auto executor = boost::asio::get_associated_executor(h);
            boost::asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        std::unique_lock lock(waiter->mutex);
        if (waiter->pending) {
            waiter->pending = false;
            lock.unlock();
            complete({});
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
                if (const auto w = weak.lock()) {
                    w->wake(boost::asio::error::operation_aborted);
                }
            });
        }
        waiter->complete = std::move(complete);
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
}

}  // namespace swarmkeep
