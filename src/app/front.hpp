// The entry of ferrowisp-gui: the first-argument answers (--version, --help),
// the start flags and options, --portable, the command-line actions and the
// hand-over to a full run; the exit codes and the start-failure report.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "core/app_error.hpp"

namespace app {

using cli::ArgumentList;

// Exit codes: 0 a normal end or a handled command; 1 a start failure; 2 a bad
// option value, a failed --portable or a failed command.
inline constexpr int exit_ok = 0;
inline constexpr int exit_start_failure = 1;
inline constexpr int exit_usage = 2;

// The process entry around `main`: a start failure is logged ("startup
// failed: " and the chain), reported and gives exit code 1.
int lang_start(int argc, char** argv);

// Everything from the arguments (program path excluded) to the end of the run.
// The value is the exit code (0, 2, or 1 after a start failure it reported
// itself); an error is a start failure for `lang_start` to report.
core::Result<int> main(ArgumentList args);

// Writes "Ferrowisp could not start: " and the message to standard error. This
// build shows no message box beside it, also not for a window run.
void report_start_failure(std::string_view message);
void report_start_failure(std::string_view message, std::ostream& err);

// Removes the first argument that is exactly the flag; true when there was one.
bool take_flag(ArgumentList& args, std::string_view flag);

// Removes the first "NAME" (with the argument after it as the value, or the empty
// text when it is the last) or "NAME=VALUE" argument and returns the value
// trimmed and lower-cased in the ASCII range; none when there is none.
std::optional<std::string> take_option(ArgumentList& args, std::string_view name);

// The log filter text for a --log-level value, or the message that refuses it.
std::expected<std::string, std::string> log_level_filter(std::string_view value);

// The message that refuses a --renderer value, or none for "cpu" and "gpu".
std::optional<std::string> renderer_refusal(std::string_view value);

}  // namespace app
