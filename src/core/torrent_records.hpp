// Per-torrent records the torrent service keeps beside the engine: queue
// position, label, timestamps, share limits, added trackers, file priorities,
// display name, uploaded total and the magnet link a torrent came from.
// Every accessor runs in the common frame of the database handle (lock, run,
// flush a sealed file, unlock) and returns SQLite's error unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.hpp"

namespace core::database {

struct TorrentRow {
    std::string info_hash;
    std::int64_t queue_position = 0;
    std::optional<std::int32_t> label_id;
    std::optional<std::int64_t> added_on;      // seconds since 1970-01-01 UTC
    std::optional<std::int64_t> completed_on;  // seconds since 1970-01-01 UTC
    std::int64_t uploaded_bytes = 0;
    std::optional<std::string> display_name;
};

struct MagnetRow {
    std::string magnet_uri;
    std::string save_path;
};

// What a plugin's add kept its torrent to (the torrent service's confined add):
// stored with the torrent, so that every later start gives it the same checks.
// A torrent without one (every row an older version wrote) is not confined.
struct Confinement {
    std::vector<std::string> folders;  // the download folders of the add
    // Files on disk already are refused unless they are the torrent's data (a
    // magnet's, checked when its metadata comes).
    bool refuse_unverified_files = false;
    // The folder the files went to, once known (a magnet's once its metadata
    // came): the checks guard this one, not a folder the user moved them to.
    std::optional<std::string> folder;
    bool operator==(const Confinement&) const = default;
};

// The stored form: fields of a tag, the length of the text and the text itself
// ("d5:/data" a download folder, "f...:" the folder, "r0:" refusing), so that a
// folder keeps its bytes whatever they are.
[[nodiscard]] std::string confinement_text(const Confinement& confinement);
// Unknown tags are passed over. A text that cannot be read confines to no folder
// at all: a torrent kept to folders is never let out by a damaged record.
[[nodiscard]] Confinement read_confinement(std::string_view text);

struct TrackerRow {
    std::int64_t tier = 0;
    std::string url;
};

struct ShareLimits {
    std::optional<double> ratio_limit;
    std::optional<std::int64_t> seed_time_limit;  // minutes
};

// Ordered tiers, each an ordered list of tracker URLs.
using TrackerTiers = std::vector<std::vector<std::string>>;

Result<std::vector<std::string>> list_info_hashes(const DatabaseHandle& handle);
Result<std::vector<TorrentRow>> list_torrents(const DatabaseHandle& handle);
Result<std::optional<MagnetRow>> get_torrent_magnet(const DatabaseHandle& handle, std::string_view info_hash);
// None for a torrent that is not confined, or not stored.
Result<std::optional<Confinement>> torrent_confinement(const DatabaseHandle& handle, std::string_view info_hash);
// Every confined torrent's, by info hash, in one read.
Result<std::map<std::string, Confinement>> all_confinements(const DatabaseHandle& handle);

// Adds a torrent at the end of the queue, or at its top. Returns the rows the
// insert changed: 0 when the torrent was already stored. At the top, a stored
// torrent is moved to position 0 instead, the ones above it shifting down, so
// positions stay unique; all of it in one transaction.
Result<std::int64_t> insert_torrent(const DatabaseHandle& handle, std::string_view info_hash,
                                    std::optional<std::int32_t> label_id, std::chrono::system_clock::time_point added,
                                    bool at_top);

// Every row one add writes for its torrent. Stored in one transaction with the
// torrent's row, so that a crash leaves the add whole or without any of them.
struct AddedTorrentRows {
    std::string info_hash;
    std::optional<std::int32_t> label_id;
    std::chrono::system_clock::time_point added;
    bool at_top = false;  // at position 0, as insert_torrent puts it
    // Other torrents' places, moved to make room for this one.
    std::vector<std::pair<std::string, std::int64_t>> queue_positions;
    bool completed = false;  // its completion time is now
    // Files left out (index, priority), as set_file_priorities takes them.
    std::vector<std::pair<std::int64_t, std::int64_t>> file_priorities;
    std::optional<MagnetRow> magnet;
    std::vector<std::int32_t> tag_ids;
    std::optional<double> ratio_limit;
    std::optional<std::int64_t> seed_time_limit;  // minutes
    // Stored when given; a stored one is otherwise kept.
    std::optional<Confinement> confinement;
};

// Stores the rows of each add, all of them in one transaction: all or none.
// A torrent stored already keeps its row (as insert_torrent does); its other
// rows are written all the same.
Status store_added_torrents(const DatabaseHandle& handle, const std::vector<AddedTorrentRows>& adds);

Result<std::int64_t> set_torrent_magnet(const DatabaseHandle& handle, std::string_view info_hash,
                                        std::string_view magnet_uri, std::string_view save_path);
// Removes the magnet row, then the torrent (its tags, trackers and file
// priorities go with it). Returns the torrent rows deleted.
Result<std::int64_t> delete_torrent(const DatabaseHandle& handle, std::string_view info_hash);
Result<std::int64_t> set_queue_position(const DatabaseHandle& handle, std::string_view info_hash,
                                        std::int64_t position);
// The positions in order, in one transaction, stopping at the first failing
// update; the ones written before it are kept.
Status set_queue_positions(const DatabaseHandle& handle,
                           const std::vector<std::pair<std::string, std::int64_t>>& positions);
Result<std::int64_t> set_torrent_label(const DatabaseHandle& handle, std::string_view info_hash,
                                       std::optional<std::int32_t> label_id);
// None shows the name from the torrent's metadata.
Result<std::int64_t> set_display_name(const DatabaseHandle& handle, std::string_view info_hash,
                                      const std::optional<std::string>& name);
// Marks every one of them completed now, in one transaction: a collection whose
// check finishes together must not cost one synced journal per torrent.
Status set_completed_on(const DatabaseHandle& handle, const std::vector<std::string>& info_hashes);

// A torrent that is not stored is SQLite's no-row error.
Result<ShareLimits> torrent_share_limits(const DatabaseHandle& handle, std::string_view info_hash);
// Only the torrents with at least one limit of their own.
Result<std::map<std::string, ShareLimits>> torrents_with_share_limits(const DatabaseHandle& handle);
Result<std::int64_t> set_torrent_ratio_limit(const DatabaseHandle& handle, std::string_view info_hash,
                                             std::optional<double> ratio);
Result<std::int64_t> set_torrent_seed_time_limit(const DatabaseHandle& handle, std::string_view info_hash,
                                                 std::optional<std::int64_t> minutes);

// The torrent's added trackers, by tier, then in the order they were stored.
Result<std::vector<TrackerRow>> torrent_trackers(const DatabaseHandle& handle, std::string_view info_hash);
// Every torrent's added trackers in one read, by info hash, each as above.
Result<std::map<std::string, std::vector<TrackerRow>>> all_torrent_trackers(const DatabaseHandle& handle);
// Replaces the added trackers in one transaction: URLs are trimmed and only
// tracker URLs are kept; empty tiers take no number, and a URL met again keeps
// its first tier.
Status replace_trackers(const DatabaseHandle& handle, std::string_view info_hash, const TrackerTiers& tiers);
// One change of the added trackers, read, edited and stored in one transaction,
// so that a crash leaves the old list or the new one and no other change comes
// in between: `edit` gets the stored tiers (`unstored` when none are stored) and
// says whether it changed them; a changed list is stored as replace_trackers
// stores it. True when it was changed. `edit` runs with the handle locked and
// must not use the database.
Result<bool> edit_trackers(const DatabaseHandle& handle, std::string_view info_hash, const TrackerTiers& unstored,
                           const std::function<bool(TrackerTiers&)>& edit);

// File index to priority; only files whose priority is not normal (1) are stored.
Result<std::map<std::int64_t, std::int64_t>> torrent_file_priorities(const DatabaseHandle& handle,
                                                                     std::string_view info_hash);
// Priority 1 removes the row; any other value is stored.
Result<std::int64_t> set_file_priority(const DatabaseHandle& handle, std::string_view info_hash,
                                       std::int64_t file_index, std::int64_t priority);
// The same for several files (file index, priority) in one transaction: all or none.
Status set_file_priorities(const DatabaseHandle& handle, std::string_view info_hash,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& priorities);

// Stores the lifetime upload totals in one transaction (a sealed file is written once).
Status store_uploaded_bytes(const DatabaseHandle& handle,
                            const std::vector<std::pair<std::string, std::int64_t>>& totals);

}  // namespace core::database
