// Profile selection and the --portable switch.
#include "core/profile.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "platform/program.hpp"

// The product's download page, named in the packaged-install message; a build
// setting (-DFERROWISP_DOWNLOAD_PAGE="...").
#ifndef FERROWISP_DOWNLOAD_PAGE
#define FERROWISP_DOWNLOAD_PAGE "https://github.com/Brantwick/ferrowisp/releases"
#endif

namespace core {

Profile::Profile(std::filesystem::path folder, std::chrono::system_clock::time_point start_time, bool portable)
    : m_folder(std::move(folder)), m_start_time(start_time), m_portable(portable) {}

std::filesystem::path Profile::database_path() const { return m_folder / "Ferrowisp.sqlite"; }

namespace {

// Runs every step and keeps the first failure.
class FirstFailure {
public:
    void keep(Status step) {
        if (!step && m_first) {
            m_first = std::move(step);
        }
    }
    Status take() { return std::move(m_first); }

private:
    Status m_first;
};

}  // namespace

Status secure_profile_files(const Profile& profile) {
    const std::filesystem::path& folder = profile.folder();
    FirstFailure first;
    if (!profile.portable() && !folder.empty()) {
        first.keep(platform::create_private_folder(folder));
    }
    for (const char* name : {"Ferrowisp.sqlite", "Ferrowisp.sqlite-journal", "Ferrowisp.sqlite-wal",
                             "Ferrowisp.sqlite-shm", "Ferrowisp.key", "Ferrowisp.new"}) {
        first.keep(platform::narrow_to_owner(folder / name));
    }
    return first.take();
}

Status secure_profile_trees(const Profile& profile) {
    FirstFailure first;
    for (const char* name : {"logs", "session"}) {
        first.keep(platform::narrow_tree(profile.folder() / name));
    }
    return first.take();
}

Status secure_profile(const Profile& profile) {
    FirstFailure first;
    first.keep(secure_profile_files(profile));
    first.keep(secure_profile_trees(profile));
    return first.take();
}

namespace portable {

namespace {

bool exists_at_all(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The folder that stands in for LOCALAPPDATA: the variable itself when set,
// else the XDG data folder (or ~/.local/share).
std::optional<std::filesystem::path> local_app_data() {
    if (const char* v = std::getenv("LOCALAPPDATA")) {
        return std::filesystem::path(v);
    }
    if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && *v == '/') {
        return std::filesystem::path(v);
    }
    if (const char* v = std::getenv("HOME"); v != nullptr && *v != '\0') {
        return std::filesystem::path(v) / ".local" / "share";
    }
    return std::nullopt;
}

}  // namespace

bool has_marker(const std::filesystem::path& program_folder) {
    return exists_at_all(program_folder / "portable.txt") || exists_at_all(program_folder / "portable");
}

std::optional<std::filesystem::path> installed_profile_folder() {
    if (auto base = local_app_data()) {
        return *base / "Ferrowisp";
    }
    return std::nullopt;
}

std::shared_ptr<const Profile> detect_profile() { return detect_profile(platform::exe_dir()); }

std::shared_ptr<const Profile> detect_profile(const std::filesystem::path& program_folder) {
    const bool portable = std::getenv("FERROWISP_PORTABLE") != nullptr || has_marker(program_folder);
    std::filesystem::path folder = program_folder;
    if (!portable) {
        if (auto installed = installed_profile_folder()) {
            folder = std::move(*installed);
        }
    }
    return std::make_shared<const Profile>(std::move(folder), std::chrono::system_clock::now(), portable);
}

Result<MadePortable> make_portable() { return make_portable(platform::exe_dir(), platform::package_family_name()); }

Result<MadePortable> make_portable(const std::filesystem::path& program_folder,
                                   const std::optional<std::string>& package_family_name) {
    if (has_marker(program_folder)) {
        return MadePortable{PortableOutcome::already, program_folder};
    }
    if (package_family_name) {
        return fail(
            "the Microsoft Store version of Ferrowisp cannot be portable: Windows installs it in a folder no "
            "program may write to, and keeps its settings for it.\n\nFor a portable copy, use the installer or "
            "the release archive from " FERROWISP_DOWNLOAD_PAGE " and put it in a folder you can write to.");
    }
    const auto marker = program_folder / "portable.txt";
    // Written through a temporary file: a half-written marker would still make
    // the copy portable although the switch was reported as failed.
    if (auto written = platform::write_file_atomically(marker, marker_text, 0644); !written) {
        return fail("portable mode could not be switched on: writing " + marker.string() + " failed (" +
                    written.error().chain() +
                    ").\n\nA portable copy keeps its settings, torrents and logs in its own folder, so that has to "
                    "be a folder it can write to. A folder under Program Files is not one. Copy Ferrowisp "
                    "somewhere that is - a USB stick, or a folder in your documents - and run it with --portable "
                    "from there.");
    }
    return MadePortable{PortableOutcome::made, program_folder};
}

}  // namespace portable

}  // namespace core
