// Starting other programs, always with an argument vector (never through a shell).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"

namespace platform {

// Looks a program name up in PATH as the shell would (empty PATH entries, which
// mean the current folder, are skipped). A name holding "/" is taken as a path.
// None when no executable file of that name is found.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts the program with the arguments, its standard streams on /dev/null, and
// does not wait for it; the process is not our child afterwards, so it leaves no
// zombie. Error: why the program could not be started.
swarmkeep::base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts the program with the arguments, each passed as one argument (no shell),
// without waiting for it: a name without "/" is looked up in PATH, the standard
// streams go to /dev/null, the environment and working folder are ours, and the
// program gets a session of its own. A thread of ours reaps it when it ends, so it
// leaves no zombie. Error: why it could not be started (a missing program too).
swarmkeep::base::Status spawn_unwaited(std::string_view program, const std::vector<std::string>& args);

// Runs the program with its standard streams on /dev/null and waits up to `limit`.
// Result: its exit code. A program still running at the limit is killed, which is
// an error, as is one ended by a signal.
swarmkeep::base::Result<int> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit);

}  // namespace platform
