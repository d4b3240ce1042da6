// The test clock.
#include "support/fake_timer.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tracker_test {

namespace asio = boost::asio;

struct FakeTimer::Waiter {
    explicit Waiter(const asio::any_io_executor& ex, std::chrono::nanoseconds at) : deadline(at), wake(ex, 1) {}
    std::chrono::nanoseconds deadline;
    bool woken = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

FakeTimer::FakeTimer()
    : m_wall_base(std::chrono::system_clock::now()), m_steady_base(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point FakeTimer::wall_now() const {
    std::lock_guard lock(m_mutex);
    return m_wall_base + std::chrono::duration_cast<std::chrono::system_clock::duration>(m_elapsed);
}

std::chrono::steady_clock::time_point FakeTimer::steady_now() const {
    std::lock_guard lock(m_mutex);
    return m_steady_base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_elapsed);
}

asio::awaitable<void> FakeTimer::sleep(std::chrono::nanoseconds duration) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(duration);
        if (duration.count() > 0) {
            waiter = std::make_shared<Waiter>(ex, m_elapsed + duration);
            m_waiters.push_back(waiter);
        }
    }
    m_changed.notify_all();
    if (!waiter) {
        co_return;
    }
    co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_waiters, waiter);
    }
    m_changed.notify_all();
}

void FakeTimer::wake_due(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Waiter>> due;
    for (const auto& w : m_waiters) {
        if (!w->woken && w->deadline <= m_elapsed) {
            w->woken = true;
            due.push_back(w);
        }
    }
    lock.unlock();
    for (const auto& w : due) {
        w->wake.try_send(boost::system::error_code{});
    }
}

void FakeTimer::advance(std::chrono::nanoseconds by) {
    std::unique_lock lock(m_mutex);
    m_elapsed += by;
    wake_due(lock);
}

bool FakeTimer::fire_next() {
    std::unique_lock lock(m_mutex);
    std::shared_ptr<Waiter> earliest;
    for (const auto& w : m_waiters) {
        if (!w->woken && (!earliest || w->deadline < earliest->deadline)) {
            earliest = w;
        }
    }
    if (!earliest) {
        return false;
    }
    m_elapsed = std::max(m_elapsed, earliest->deadline);
    wake_due(lock);
    return true;
}

std::vector<std::chrono::nanoseconds> FakeTimer::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

bool FakeTimer::wait_for_sleeps(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_sleeps.size() >= n; });
}

bool FakeTimer::wait_for_waiting(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(
                   std::count_if(m_waiters.begin(), m_waiters.end(), [](const auto& w) { return !w->woken; })) >= n;
    });
}

std::size_t FakeTimer::waiting() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_waiters.begin(), m_waiters.end(), [](const auto& w) { return !w->woken; }));
}

}  // namespace tracker_test
