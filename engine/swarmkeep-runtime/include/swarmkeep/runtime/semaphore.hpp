// An asynchronous counting semaphore: coroutines wait for a permit without
// blocking a thread, e.g. to bound blocking jobs or to run operations one after
// another.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep::runtime {

// A counting semaphore that coroutines wait on without blocking a thread. Permits
// may be given back from any thread; waiters are served first come, first served
// and resumed on their own executor. It is never closed.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits) : m_permits(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Completes once a permit is held; give it back with release().
    boost::asio::awaitable<void> acquire() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock lock(m_mutex);
                if (m_permits > 0) {
                    --m_permits;
                    lock.unlock();
                    resume(std::move(handler));
                    return;
                }
                m_waiters.emplace_back([h = std::move(handler)]() mutable { resume(std::move(h)); });
            },
            boost::asio::use_awaitable);
    }

    // Takes a permit without waiting; false when none is free.
    [[nodiscard]] bool try_acquire() {
        std::lock_guard lock(m_mutex);
        if (m_permits == 0) {
            return false;
        }
        --m_permits;
        return true;
    }

    // Hands the permit to the longest waiter, or keeps it for the next acquire().
    void release() {
        std::unique_lock lock(m_mutex);
        if (m_waiters.empty()) {
            ++m_permits;
            return;
        }
        auto next = std::move(m_waiters.front());
        m_waiters.pop_front();
        lock.unlock();
        next();
    }

    [[nodiscard]] std::size_t available() const {
        std::lock_guard lock(m_mutex);
        return m_permits;
    }
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(m_mutex);
        return m_waiters.size();
    }

private:
    template <class Handler>
    static void resume(Handler handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, std::move(handler));
    }

    mutable std::mutex m_mutex;
    std::size_t m_permits;
    std::deque<std::move_only_function<void()>> m_waiters;
};

// Gives a held permit back when it goes out of scope.
class SemaphorePermit {
public:
    explicit SemaphorePermit(AsyncSemaphore& semaphore) : m_semaphore(&semaphore) {}
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { m_semaphore->release(); }

private:
    AsyncSemaphore* m_semaphore;
};

}  // namespace swarmkeep::runtime
