// The asynchronous runtime: one io_context driven by worker threads for network
// work and tasks, and a separate pool for blocking work (disk, hashing, SQLite,
// curl). Synchronous callers enter it through block_on.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace swarmkeep::runtime {

// Whether the calling thread is a worker thread of some Runtime.
[[nodiscard]] bool on_runtime_thread() noexcept;

// While one lives on a thread, block_on from that thread aborts. For the jobs of
// a pool whose threads must never wait for the runtime (the web server's): a job
// that blocked would hold its thread for as long as the engine takes, and enough
// of them would leave the pool with none. Scopes nest.
class BlockOnForbidden {
public:
    BlockOnForbidden() noexcept;
    ~BlockOnForbidden();
    BlockOnForbidden(const BlockOnForbidden&) = delete;
    BlockOnForbidden& operator=(const BlockOnForbidden&) = delete;
};
// Whether a BlockOnForbidden lives on the calling thread.
[[nodiscard]] bool block_on_forbidden() noexcept;

class Runtime {
public:
    // worker_threads 0 means one per core; thread_name, when given, names the workers.
    explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 4, std::string thread_name = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::io_context& io() noexcept { return m_io; }
    [[nodiscard]] boost::asio::any_io_executor executor() { return m_io.get_executor(); }
    [[nodiscard]] boost::asio::thread_pool& blocking_pool() noexcept { return m_blocking; }

    // Stops the workers and joins them; pending tasks are dropped. Idempotent.
    // Must not be called from a worker thread.
    void stop();

    struct ParkState;

    // A say in how many workers run. Two workers hand each other work with a
    // wake-up every time, which costs a lone fast connection about a fifth of its
    // CPU; several busy connections still gain from the second thread. So while
    // there is at least one vote and none of them is busy, every worker but one
    // waits parked (inside a handler, so the other keeps the reactor and the
    // queue); one busy vote brings them all back. A vote starts busy and is
    // withdrawn when dropped; it may outlive the runtime, doing nothing then.
    class WorkerVote {
    public:
        explicit WorkerVote(std::shared_ptr<ParkState> state);
        ~WorkerVote();
        WorkerVote(const WorkerVote&) = delete;
        WorkerVote& operator=(const WorkerVote&) = delete;

        void set_busy(bool busy);

    private:
        std::shared_ptr<ParkState> m_state;
        bool m_busy = true;
    };
    [[nodiscard]] std::unique_ptr<WorkerVote> worker_vote();

    // Workers parked at the moment (for tests).
    [[nodiscard]] std::size_t parked_workers() const;

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::thread_pool m_blocking;
    std::vector<std::thread> m_workers;
    std::shared_ptr<ParkState> m_park;
    bool m_stopped = false;
};

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own
// executor with fn's result (or its exception).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(boost::asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    // g++ 12 destroys a lambda temporary inside a co_await expression twice, so the
    // job is a named local that outlives the await.
    auto job = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
            fn();
            co_return;
        } else {
            co_return fn();
        }
    };
    // The job never suspends, so it cannot be cancelled; and a cancellation that
    // reached it (a race lost inside ||) would make the runtime's co_spawn throw out
    // of the pool's thread once the job ends. So the awaiter's slot is not passed on.
    co_return co_await boost::asio::co_spawn(
        pool.get_executor(), std::move(job),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Runs an awaitable on the runtime and blocks the calling thread until it ends.
// For synchronous callers on threads of their own only (window, command line,
// plugins, the headless loop). From a runtime worker, or from a thread of rt's
// blocking pool, it would wait for work that may need that very thread's pool:
// a few such waits at once and none of them ever ends. So those abort, as does
// a call inside a BlockOnForbidden scope.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
    if (on_runtime_thread() || block_on_forbidden() || rt.blocking_pool().get_executor().running_in_this_thread()) {
        std::terminate();
    }
    auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    return future.get();
}

}  // namespace swarmkeep::runtime
