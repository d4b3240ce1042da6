// A wake-up for every task waiting on it, with a bound on each wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep::detail {

// Wakes every task waiting on it: each waiter registers a timer for its bounded
// wait, and a signal cuts every registered timer short. A waiter names the
// generation it saw before it looked at what it waits for; a signal since then
// ends its wait at once, so none is missed and the bound is only a safety net.
class WakeAll {
public:
    void notify() {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        for (const auto& weak : m_waiters) {
            if (const auto timer = weak.lock()) {
                timer->cancel();
            }
        }
        m_waiters.clear();
    }

    [[nodiscard]] std::uint64_t generation() const {
        std::lock_guard lock(m_mutex);
        return m_generation;
    }

    boost::asio::awaitable<void> wait_for(std::chrono::milliseconds bound, std::uint64_t seen) {
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, bound);
        // The wait starts under the lock that a signal takes, so a signal cannot fall
        // between the registration and the wait.
        auto initiate = [this, timer, seen](auto handler) {
            std::lock_guard lock(m_mutex);
            if (m_generation != seen) {
                timer->expires_at(boost::asio::steady_timer::time_point::min());
            } else {
                std::erase_if(m_waiters, [](const auto& w) { return w.expired(); });
                m_waiters.push_back(timer);
            }
            timer->async_wait(std::move(handler));
        };
        const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        (void)co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    }

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_generation = 0;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> m_waiters;
};

}  // namespace swarmkeep::detail
