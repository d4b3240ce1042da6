// The download folders a plugin's add keeps to.
#include "bittorrent/download_folders.hpp"

#include "core/paths.hpp"
#include "swarmkeep/base/quote.hpp"

namespace bittorrent::session {

namespace fs = std::filesystem;

DownloadFolders::DownloadFolders(const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
        // A relative folder names no one place: it allows nothing.
        if (folder.is_absolute()) {
            m_folders.push_back(core::paths::resolved(folder));
        }
    }
}

swarmkeep::base::Status DownloadFolders::check_target(const fs::path& target) const {
    for (const auto& folder : m_folders) {
        if (core::paths::within(target, folder)) {
            return {};
        }
    }
    return swarmkeep::base::fail("refusing torrent: " + swarmkeep::base::debug_quoted_path(target) +
                                 " would be saved outside the download folders");
}

swarmkeep::base::Status DownloadFolders::check(const fs::path& output_folder,
                                               std::span<const swarmkeep::FileInfo> files) const {
    // The folder is resolved once: the engine follows no link below it, so the
    // names join as they are.
    const fs::path folder = core::paths::resolved(output_folder);
    for (const auto& f : files) {
        if (f.padding()) {
            continue;
        }
        if (auto ok = check_target((folder / f.relative_filename).lexically_normal()); !ok) {
            return ok;
        }
    }
    return {};
}

swarmkeep::base::Status DownloadFolders::check_file(const fs::path& file) const {
    return check_target(core::paths::resolved(file));
}

}  // namespace bittorrent::session
