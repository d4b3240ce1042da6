// The console launcher: starts ferrowisp-gui from the launcher's own folder with
// the same arguments and FERROWISP_CONSOLE=1, and for command-line work waits for
// it and hands back its exit code.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The program the launcher starts, looked for only beside the launcher.
inline constexpr std::string_view gui_file_name = "ferrowisp-gui";
// Tells ferrowisp-gui that a console launcher started it.
inline constexpr std::string_view console_variable = "FERROWISP_CONSOLE";
// The one dash option that needs no console.
inline constexpr std::string_view portable_option = "--portable";

// Whether the arguments ask for command-line work: some argument begins with "-"
// and is not exactly "--portable" (case-sensitive, whole string).
[[nodiscard]] bool console_mode(std::span<const std::string> args);

// The child's environment: every entry of `environment` (a null-terminated
// "NAME=value" array) except FERROWISP_CONSOLE, which is replaced by (or, when
// absent, added as) FERROWISP_CONSOLE=1.
[[nodiscard]] std::vector<std::string> child_environment(char* const* environment);

// The launcher's exit code for the child's wait status: its exit code, or 1 when
// it did not exit normally (ended by a signal).
[[nodiscard]] int exit_code_for(int wait_status);

// The system's text for an errno value followed by " (os error N)".
[[nodiscard]] std::string os_error(int errno_value);

// The whole program; returns the launcher's exit code. Its own failures are
// written to standard error, one line each.
int run(int argc, char** argv);

}  // namespace launcher
