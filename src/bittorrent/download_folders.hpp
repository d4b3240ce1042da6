// The folders a plugin's add must keep to: every file of such a torrent lies,
// links resolved, inside one of the download folders the user chose, so that a
// link in a download folder (to a second disk, say) does not carry a plugin's
// files out of them.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/file_info.hpp"

namespace bittorrent::session {

class DownloadFolders {
public:
    // The folders as the user named them; their links are followed when checking.
    explicit DownloadFolders(const std::vector<std::filesystem::path>& folders);

    // The check of an add, once its files are known: each file of the torrent
    // joined to its folder, below which no link is followed. Error: "refusing
    // torrent: " + the file + " would be saved outside the download folders".
    [[nodiscard]] swarmkeep::base::Status check(const std::filesystem::path& output_folder,
                                                std::span<const swarmkeep::FileInfo> files) const;
    // The same for one file about to be created, its path resolved as it is then.
    [[nodiscard]] swarmkeep::base::Status check_file(const std::filesystem::path& file) const;

private:
    [[nodiscard]] swarmkeep::base::Status check_target(const std::filesystem::path& target) const;

    std::vector<std::filesystem::path> m_folders;
};

}  // namespace bittorrent::session
