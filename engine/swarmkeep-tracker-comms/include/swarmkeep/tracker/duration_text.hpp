// Durations as log records write them: whole seconds followed by s, with the
// fraction when there is one ("1800s", "13.48s"); below a second in ms, µs or ns
// ("250ms", "1.5µs", "0ns").
#pragma once

#include <chrono>
#include <string>

namespace swarmkeep_tracker_comms {

[[nodiscard]] std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace swarmkeep_tracker_comms
