// Removing a torrent's files and emptied folders.
#include "session/delete_files.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::session {

namespace {
namespace fs = std::filesystem;
constexpr std::string_view k_target = "swarmkeep::session";
}  // namespace

void delete_torrent_files(std::span<const FileInfo> files, const storage::TorrentStorage& storage) {
    std::unordered_set<std::string> folders;
    for (const FileInfo& f : files) {
        if (f.padding()) {
            continue;
        }
        const std::string shown = base::debug_quoted(f.relative_filename.generic_string());
        if (auto removed = storage.remove_file(f.relative_filename); !removed) {
            // A file never written, or removed already by the run a crash cut short, is no failure.
            const base::Error* os = removed.error().find(base::ErrorKind::system);
            if (os != nullptr && os->code() == ENOENT) {
                log::debug(k_target, "no file to delete fi.relative_filename={}", shown);
            } else {
                log::warn(k_target, "could not delete file fi.relative_filename={} error={}", shown,
                          removed.error().chain());
            }
        } else {
            log::debug(k_target, "deleted the file fi.relative_filename={}", shown);
        }
        // Its folders are tried even when the file stayed: they stay too, being not empty.
        // Stops at a root too: a path the storage refuses (an absolute one) must not
        // loop here, and the storage refuses its folders in turn.
        fs::path child = f.relative_filename;
        for (fs::path parent = child.parent_path(); !parent.empty() && parent != child && parent != parent.root_path();
             child = parent, parent = parent.parent_path()) {
            folders.insert(parent.generic_string());
        }
    }
    std::vector<std::string> ordered(folders.begin(), folders.end());
    // Longer paths first, so every folder comes after the folders inside it.
    std::sort(ordered.begin(), ordered.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : ordered) {
        const std::string shown = base::debug_quoted(folder);
        if (auto removed = storage.remove_directory_if_empty(std::filesystem::path(folder)); !removed) {
            log::warn(k_target, "error removing {}: {}", shown, removed.error().chain());
        } else {
            log::debug(k_target, "removed {}", shown);
        }
    }
}

}  // namespace swarmkeep::session
