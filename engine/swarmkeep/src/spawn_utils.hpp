// How the engine runs blocking file work (disk reads and writes, hashing) from its
// asynchronous tasks: on the runtime's blocking pool, with a counting semaphore that
// bounds how many such jobs run at once across every copy of one runner.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/semaphore.hpp"

namespace swarmkeep::spawn_utils {

using runtime::AsyncSemaphore;
using runtime::SemaphorePermit;

// The session-wide runner of blocking work. Copies share one semaphore.
class BlockingRunner {
public:
    // Work runs on `pool` (which must outlive every copy); without a pool it runs on
    // the calling thread, one job after another. The semaphore gets max(limit, 1)
    // permits.
    BlockingRunner(std::size_t limit, boost::asio::thread_pool* pool)
        : m_pool(pool), m_semaphore(std::make_shared<AsyncSemaphore>(limit == 0 ? 1 : limit)) {}

    // On the runtime's blocking pool.
    static BlockingRunner for_runtime(runtime::Runtime& rt, std::size_t limit) {
        return BlockingRunner(limit, &rt.blocking_pool());
    }

    // Whether jobs leave the calling thread (the engine runs on a multi-threaded runtime).
    [[nodiscard]] bool allow_in_place() const noexcept { return m_pool != nullptr; }
    [[nodiscard]] AsyncSemaphore& semaphore() const noexcept { return *m_semaphore; }

    // The asynchronous form under the limit: with a pool, waits for a permit, runs the
    // job on the pool and gives the permit back; otherwise runs it directly. The
    // operation keeps what it needs, so the runner may go before it completes.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_limited(F job) const {
        return limited(m_pool, m_semaphore, std::move(job));
    }

    // The in-place form under the limit: with a pool, holds a permit (waiting only
    // when none is free) and runs the job on the calling worker thread, which blocks
    // meanwhile; otherwise runs it directly. For short jobs on a hot path, where the
    // two thread hand-offs of a trip to the pool would cost more than the job.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run_in_place_limited(F job) const {
        if (m_pool != nullptr) {
            if (!m_semaphore->try_acquire()) {
                co_await m_semaphore->acquire();
            }
            SemaphorePermit permit(*m_semaphore);
            co_return job();
        }
        co_return job();
    }

    // Starts the job on the blocking pool without waiting for it and without a
    // permit; runs it directly without a pool. The job must own what it uses.
    template <class F>
    void detach_blocking(F job) const {
        if (m_pool == nullptr) {
            job();
            return;
        }
        boost::asio::post(*m_pool, std::move(job));
    }

    // Runs the job on the blocking pool without taking a permit (plain file work of
    // the session folder); directly without a pool.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F job) const {
        return unlimited(m_pool, std::move(job));
    }

private:
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F>> limited(boost::asio::thread_pool* pool,
                                                                   std::shared_ptr<AsyncSemaphore> semaphore, F job) {
        if (pool == nullptr) {
            co_return job();
        }
        co_await semaphore->acquire();
        SemaphorePermit permit(*semaphore);
        co_return co_await on_pool(*pool, std::move(job));
    }

    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F>> unlimited(boost::asio::thread_pool* pool, F job) {
        if (pool == nullptr) {
            co_return job();
        }
        co_return co_await on_pool(*pool, std::move(job));
    }

    // Runs the job on the pool and resumes on the awaiting coroutine's executor. The
    // task is a named local on purpose: g++ 12 destroys a closure (or any aggregate)
    // that is a temporary of a co_await expression twice, so callables that own
    // anything must never be built inside one.
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F>> on_pool(boost::asio::thread_pool& pool, F job) {
        using R = std::invoke_result_t<F>;
        auto task = [job = std::move(job)]() mutable -> boost::asio::awaitable<R> {
            if constexpr (std::is_void_v<R>) {
                job();
                co_return;
            } else {
                co_return job();
            }
        };
        // A job on the pool cannot be stopped, and it may use the caller's buffers:
        // the caller's cancellation is not passed on, so the await always lasts
        // until the job has finished.
        co_return co_await boost::asio::co_spawn(
            pool.get_executor(), std::move(task),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }

    boost::asio::thread_pool* m_pool;
    std::shared_ptr<AsyncSemaphore> m_semaphore;
};

}  // namespace swarmkeep::spawn_utils
