// The clocks and sleeps of the tracker client behind one seam, so that tests drive
// re-announce, back-off, request time limits and connection-id ages on a clock of
// their own instead of waiting.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace swarmkeep_tracker_comms {

class Timer {
public:
    virtual ~Timer() = default;

    // Wall-clock time, for the next-announce times shown to people.
    [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // Monotonic time, for ages.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Completes once the duration has passed, on the awaiting coroutine's executor;
    // ends early when that coroutine is cancelled.
    virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// The real clocks and the runtime's timers.
[[nodiscard]] std::shared_ptr<Timer> system_timer();

}  // namespace swarmkeep_tracker_comms
