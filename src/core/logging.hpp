// Where a full run's log records go and which of them pass: one file per run in
// the profile's logs folder, the console in a headless run, and a crash report
// written by the fatal-error hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {
class Profile;
}

namespace core::logging {

inline constexpr std::string_view default_filter = "info,ferrowisp=debug";
// The environment variable the logging library reads its filter from.
inline constexpr const char* filter_variable = "SPDLOG_LEVEL";

// The logs folder stays within log_folder_limit bytes: a run's file turns into
// its one older part at run_file_limit (so a run keeps at most twice that), and
// at start the oldest files go until the others leave room for this run.
inline constexpr std::uint64_t run_file_limit = 16u * 1024 * 1024;
inline constexpr std::uint64_t log_folder_limit = 4 * run_file_limit;

// Removes the folder's log and crash files ("Ferrowisp." ... ".log"), the oldest
// (by modification time) first, until the rest hold at most `keep` bytes.
// Returns how many it removed; files it cannot remove are skipped.
std::size_t prune_log_folder(const std::filesystem::path& folder, std::uint64_t keep);

// profile/logs/Ferrowisp.<local start time %Y%m%d%H%M%S>.log
[[nodiscard]] std::filesystem::path log_file_path(const Profile& profile);

// log_folder/Ferrowisp.crash.<local time %Y%m%d%H%M%S>.log
[[nodiscard]] std::filesystem::path crash_report_path(const std::filesystem::path& log_folder,
                                                      std::chrono::system_clock::time_point when);

// The filter text: the one from --log-level when given, else the environment's
// when present and it parses, else the default.
[[nodiscard]] std::string choose_filter(std::optional<std::string_view> option,
                                        std::optional<std::string_view> environment);

struct LogSetup {
    std::filesystem::path file;  // the run's log file path
    bool file_open = false;      // whether records reach it
    std::string filter;          // the filter text in force
};

// The set-up of a full run: installs the crash hook, creates the logs folder
// (owner-only) and makes room in it, opens (empties) the log file (owner-only),
// chooses the filter (log_level is the text made from --log-level) and installs
// the process-wide logger, with console output (colour unless NO_COLOR is set)
// when headless. Nothing here fails start-up.
LogSetup init(const Profile& profile, std::optional<std::string_view> log_level, bool headless);

// Installs, once per process, the hook for fatal errors of any thread
// (std::terminate and the signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL). It
// writes a crash report with a backtrace into the log file's folder, logs
// "panic: " and the description at ERROR, then lets the hook installed before it
// (or the default action) end the process. A later call only moves the folder.
void install_crash_hook(const std::filesystem::path& log_file);

}  // namespace core::logging
