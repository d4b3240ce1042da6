// Taking a torrent out of the engine session and adding it back from its own
// metainfo, with another output folder, tracker list or pause wish: the one way the
// torrent service changes what an add fixed. The torrent keeps its id; its stored
// record (bitfield included) is dropped with the delete, so the add checks the data
// it finds in the new folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/session/add_torrent.hpp"

namespace swarmkeep::session {

struct ReaddRequest {
    // The folder that directly holds the torrent's files.
    std::filesystem::path output_folder;
    bool paused = false;
    // With paused: check the data at once rather than at the next start.
    bool check_when_paused = false;
    // Replaces the torrent's trackers when set (an empty list: no trackers).
    std::optional<TrackerTiers> tracker_tiers;
    // The files to download; none for all.
    std::optional<std::vector<std::size_t>> only_files;
};

// Which step failed, so that callers can tell a refused delete (nothing changed)
// from a refused add (the torrent is out of the engine).
enum class ReaddStep : unsigned char {
    snapshot,  // the torrent has no metadata, or is not in the session
    remove,    // the engine refused to delete it
    add,       // the engine refused to add it back
};

struct ReaddError {
    ReaddStep step = ReaddStep::snapshot;
    base::Error error;
};

// What the delete step keeps for the add: the metainfo bytes and the torrent's id.
struct TakenOut {
    TorrentBytesBuffer bytes;
    TorrentId id = 0;
};

}  // namespace swarmkeep::session
