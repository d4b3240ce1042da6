// The steady clock's shared beat. A periodic task that wakes on whole multiples of
// its period (instead of one period after its last wake) wakes together with every
// other task on the same beat, so that an idle thread wakes once for all of them
// rather than once for each, at phases that drift apart.
#pragma once

#include <chrono>

namespace swarmkeep::runtime {

// The first instant after `now` that is a whole multiple of `period` since the
// steady clock's epoch; `now` plus the period for a period that is not positive.
[[nodiscard]] constexpr std::chrono::steady_clock::time_point next_beat(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration period) noexcept {
    const auto p = period.count();
    if (p <= 0) {
        return now + period;
    }
    const auto since = now.time_since_epoch().count();
    auto beats = since / p;
    if (since % p < 0) {
        --beats;  // floor, for instants before the epoch
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration((beats + 1) * p));
}

}  // namespace swarmkeep::runtime
