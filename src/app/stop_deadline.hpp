// A stop that the engine cannot finish: once a stop is asked, the process ends
// within a few seconds even when the engine's threads no longer answer (a disk
// or a share that hangs holds them), instead of waiting for them without end.
// What is stored stays stored; the engine's unfinished work is left as a kill
// would leave it, which its records of unfinished operations make safe.
#pragma once

#include <chrono>
#include <functional>

namespace swarmkeep::runtime {
class Runtime;
}

namespace app::stop_deadline {

// How long the engine's threads may leave a stop unanswered before the process
// ends without them.
inline constexpr std::chrono::seconds k_unanswered{5};
// The longest a stop waits for the engine even while its threads answer: the
// engine bounds its own stop (bitfield writes, the stopped announces) below this.
inline constexpr std::chrono::seconds k_longest{30};

// Starts the watch over `runtime`'s worker threads on a thread of its own, idle
// until a stop is asked. `before_exit` runs on that thread just before it ends
// the process (let the profile go). Once per process; `runtime` must live until
// the process ends.
void start(swarmkeep::runtime::Runtime& runtime, std::function<void()> before_exit);

// A stop was asked: from now on the watch ends the process (exit code 0, the
// stop was obeyed) once the engine's threads have not answered for
// k_unanswered, or once the stop has lasted k_longest, logging at WARN
// "stopping without waiting for the engine: " and which of the two it was.
// Async-signal-safe; any thread; later calls add nothing.
void stop_asked() noexcept;

// The run's own end takes the exit for itself: false once the watch has begun to
// end the process, which the caller then leaves to it. Any thread.
[[nodiscard]] bool take_exit() noexcept;

}  // namespace app::stop_deadline
