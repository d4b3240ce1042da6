// Taking a torrent out of the engine session and adding it back from its own
// metainfo, with another output folder, tracker list or pause wish: the one way the
// torrent service changes what an add fixed. The torrent keeps its id; its
// bitfield is dropped with the take-out, so the add checks the data it finds in
// the new folder. The session folder keeps the torrent's record and a record of
// the re-add from the take-out until the torrent is back, so that a start after
// a crash in between puts it back (see InterruptedReadd).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    // The caller's name of what it does between taking the torrent out and putting
    // it back ("move", "rename", ...), recorded with the take-out.
    std::string operation;
};

// A re-add that a crash cut short, as its take-out recorded it: what a start
// hands the application to finish before the torrent is restored.
struct InterruptedReadd {
    swarmkeep_bencode::Id20 info_hash;
    // The folder that held the torrent's files when it was taken out.
    std::filesystem::path from;
    // As given to the take-out (its output_folder the planned one).
    ReaddRequest request;
    // The torrent's files, relative to its output folder, in metadata order.
    std::vector<std::filesystem::path> files;
};

// Which step failed, so that callers can tell a refused delete (nothing changed)
// from a refused add (the torrent is out of the engine).
enum class ReaddStep : unsigned char {
    snapshot,  // the torrent has no metadata, or is not in the session
    remove,    // the engine refused to delete it, or could not record the re-add
    add,       // the engine refused to add it back
};

struct ReaddError {
    ReaddStep step = ReaddStep::snapshot;
    base::Error error;
};

// What the take-out keeps for the add: the metainfo bytes, the torrent's id,
// the info hash its re-add was recorded under (none without a session folder)
// and the storage the torrent was added with, which the add takes again unless
// given another: a torrent's check before it creates a file (AddParams::
// create_check) goes with it, for the folder it was added to.
struct TakenOut {
    TorrentBytesBuffer bytes;
    TorrentId id = 0;
    std::optional<swarmkeep_bencode::Id20> recorded;
    std::shared_ptr<const storage::StorageFactory> storage_factory;
};

// Tests only: called at the moments a crash harms most, "taken out" (a re-add
// between its two steps), "removing files" (a removal with data whose record
// is gone from the session folder and whose files are all still there) and
// "forgetting" (a removal without data whose record is gone and whose .torrent
// file and bitfield are still there), so that a test can end its process there;
// also at "listed" (an add the session lists before it stores and starts the
// torrent) and "checking" (a check about to read a torrent's data), where a test
// may hold the add or the check to ask something of it meanwhile.
// Null unless a test sets it.
void set_crash_seam(std::function<void(std::string_view moment)> seam);
// Runs the seam, if any.
void crash_seam(std::string_view moment);
// Whether a test has set one.
[[nodiscard]] bool has_crash_seam();

// Tests only: asked at a step that fails seldom and whose failure must be
// handled, "start" (an add's start of the torrent it has listed and stored);
// true makes the step fail. Null unless a test sets it.
void set_fault_seam(std::function<bool(std::string_view step)> seam);
// Whether the seam, if any, fails the step.
[[nodiscard]] bool fault_seam(std::string_view step);

}  // namespace swarmkeep::session
