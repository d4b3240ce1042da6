// A clock that only moves when the test says so. Sleeps are recorded and end when
// advance() brings the clock to their deadline, or when their coroutine is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "swarmkeep/tracker/timer.hpp"

namespace tracker_test {

class FakeTimer final : public swarmkeep_tracker_comms::Timer {
public:
    FakeTimer();

    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    // Moves the clock on and ends every sleep whose deadline has come.
    void advance(std::chrono::nanoseconds by);
    // Moves the clock to the earliest waiting sleep's deadline (false when none waits).
    bool fire_next();

    // Every duration asked for so far, in order.
    [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;
    // Blocks until n sleeps have been asked for (false when the bound passed first).
    bool wait_for_sleeps(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
    // Blocks until n sleeps are waiting at once.
    bool wait_for_waiting(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
    [[nodiscard]] std::size_t waiting() const;

    struct Waiter;

private:
    void wake_due(std::unique_lock<std::mutex>& lock);

    std::chrono::system_clock::time_point m_wall_base;
    std::chrono::steady_clock::time_point m_steady_base;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::chrono::nanoseconds m_elapsed{0};
    std::vector<std::chrono::nanoseconds> m_sleeps;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

}  // namespace tracker_test
