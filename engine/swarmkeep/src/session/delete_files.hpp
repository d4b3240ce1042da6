// Deleting a removed torrent's data: its files, then the folders they leave empty,
// always through the torrent's storage (which refuses anything but plain relative
// paths below the output folder).
#pragma once

#include <span>

#include "swarmkeep/file_info.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"

namespace swarmkeep::session {

// Never fails: each problem is logged and the rest is still tried. Padding files
// are neither deleted nor used to find folders; folders go innermost first, and
// one still holding other files stays. Blocks on the file system.
void delete_torrent_files(std::span<const FileInfo> files, const storage::TorrentStorage& storage);

}  // namespace swarmkeep::session
