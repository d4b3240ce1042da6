// The one way the engine and the service start background work: a task that
// ends when its work does or when its owner's token is cancelled, whichever comes
// first, and whose failures are logged under its name rather than lost or thrown
// into the runtime (where an uncaught exception ends the process).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/runtime/cancellation.hpp"

namespace swarmkeep::runtime {

// Starts work on a strand of executor as the task `name`, under owner: cancelling owner ends
// it at its next wait and logs "task cancelled" at DEBUG. A failed status is
// logged at ERROR as name + " finished with error: " + the error with its causes;
// an exception thrown out of the work is logged the same way and counted (see
// escaped_task_errors). keep is held until the task has ended (the object whose
// member the work runs on). target is the log target, a text that lives as long
// as the program. Returns at once; may be called from any thread.
void spawn_task(const boost::asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, boost::asio::awaitable<base::Status> work,
                std::shared_ptr<const void> keep = nullptr);
void spawn_task(const boost::asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, boost::asio::awaitable<void> work, std::shared_ptr<const void> keep = nullptr);

// Runs work on a strand of executor as the task `name`, which goes on to its end
// whatever becomes of the caller, and waits for it without holding a thread: the
// caller resumes on its own executor once work has ended, with work's exception
// rethrown. Cancelling the caller ends only its wait (it throws
// boost::system::system_error with operation_aborted); the work ends on its own
// then, and an exception out of it is logged and counted as spawn_task does. For
// operations that must not be cut short (a removal, a pause) awaited by a caller
// that may go away first (a web request on a server that stops). Any thread.
boost::asio::awaitable<void> run_to_end(boost::asio::any_io_executor executor, std::string_view target,
                                        std::string name, boost::asio::awaitable<void> work);

// How many tasks ended with an exception since the program started.
[[nodiscard]] std::uint64_t escaped_task_errors() noexcept;

}  // namespace swarmkeep::runtime
