// Checks of an add before anything is made on disk for it: where its files go,
// and whether files already lying there are its own data.
#pragma once

#include <filesystem>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace swarmkeep {
class PieceHashProvider;
}

namespace swarmkeep::session {

// Fine when none of the torrent's files lies in the folder yet, or each that
// does is a regular file of the torrent's length whose every piece verifies;
// otherwise "refusing torrent: " + the file + " is on disk already and is not
// this torrent's data". A piece that also touches a file not yet there cannot
// verify, so a file beside missing ones counts only when its pieces lie in it
// alone. Blocking: reads the files it checks.
[[nodiscard]] base::Status verify_existing_files(const TorrentMetadata& metadata,
                                                 const std::filesystem::path& output_folder,
                                                 const storage::StorageFactory& factory,
                                                 const PieceHashProvider* provider);

}  // namespace swarmkeep::session
