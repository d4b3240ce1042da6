// The time base of the protocol core. Every sans-IO unit takes "now" as an
// argument, so that tests drive it with a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>

namespace swarmkeep_utp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The low 32 bits of a microsecond clock, as the timestamp fields carry them.
[[nodiscard]] inline std::uint32_t timestamp_us(TimePoint now) noexcept {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
}

}  // namespace swarmkeep_utp
