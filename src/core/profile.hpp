// The profile: the one folder that holds everything a run keeps, and whether it
// is a portable one beside the program or the installed one of this user.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace core {

// Created once at start-up and shared read-only.
class Profile {
public:
    Profile(std::filesystem::path folder, std::chrono::system_clock::time_point start_time, bool portable);

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return m_folder; }
    // The wall-clock time of the process at start-up; it names the run's log file.
    [[nodiscard]] std::chrono::system_clock::time_point start_time() const noexcept { return m_start_time; }
    [[nodiscard]] bool portable() const noexcept { return m_portable; }

    // folder/Ferrowisp.sqlite
    [[nodiscard]] std::filesystem::path database_path() const;
    // A copy of the folder path.
    [[nodiscard]] std::filesystem::path dir() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    std::chrono::system_clock::time_point m_start_time;
    bool m_portable;
};

// Makes what the profile keeps readable by its owner alone, before a run or a
// command writes into it: the folder itself (created 0700 when missing; an
// existing one narrowed), except for a portable profile, whose folder is the
// program's and keeps its mode; then the settings database with its journal and
// temporary files, the key file, and the logs and session folders with all they
// hold. Modes are only ever narrowed; missing entries are skipped. Error: the
// first step that failed (the others still ran).
Status secure_profile(const Profile& profile);

// The same in two steps, for a start that need not wait for the second: the folder,
// the database and the key first; then the logs and session folders with all they
// hold, which with thousands of torrents is a walk over tens of thousands of files.
Status secure_profile_files(const Profile& profile);
Status secure_profile_trees(const Profile& profile);

namespace portable {

// The text of portable.txt as --portable writes it, CR LF line ends.
inline constexpr std::string_view marker_text =
    "This file makes Ferrowisp portable: its settings, torrents and logs are\r\n"
    "kept in this folder instead of in your user profile.\r\n"
    "\r\n"
    "Delete this file to go back. The profile in this folder is left as it is.\r\n";

// Whether portable.txt or portable (a file or a folder) exists in the folder.
[[nodiscard]] bool has_marker(const std::filesystem::path& program_folder);

// The installed profile's folder: LOCALAPPDATA, or in its place $XDG_DATA_HOME
// or ~/.local/share, joined with "Ferrowisp"; none when none of these is known.
[[nodiscard]] std::optional<std::filesystem::path> installed_profile_folder();

// Fixes this run's profile from the environment and the program folder:
// portable (the program folder) when FERROWISP_PORTABLE is present or a marker
// lies beside the program; else LOCALAPPDATA, or in its place $XDG_DATA_HOME or
// ~/.local/share, joined with "Ferrowisp"; else the program folder, not portable.
// Never fails. The start time is read last.
[[nodiscard]] std::shared_ptr<const Profile> detect_profile();
// The same with the program folder given (main::exe_dir by default).
[[nodiscard]] std::shared_ptr<const Profile> detect_profile(const std::filesystem::path& program_folder);

enum class PortableOutcome : unsigned char {
    made,     // portable.txt was written
    already,  // a marker was there before
};

struct MadePortable {
    PortableOutcome outcome;
    std::filesystem::path folder;  // the program folder
};

// The "--portable" option: writes portable.txt into the program folder unless a
// marker is there already. Errors: a packaged install cannot be portable; the
// marker could not be written (the folder is then left as it was).
[[nodiscard]] Result<MadePortable> make_portable();
// The same with the program folder and the packaged-install name given.
[[nodiscard]] Result<MadePortable> make_portable(const std::filesystem::path& program_folder,
                                                 const std::optional<std::string>& package_family_name);

}  // namespace portable

}  // namespace core
