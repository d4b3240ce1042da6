// The trackers of one torrent as the service offers them: the stored tier list and
// its edits (add, edit, remove), the list the engine uses, and the rows of the
// trackers view. Passkeys inside tracker URLs never reach a status text or a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "swarmkeep/tracker/records.hpp"

namespace swarmkeep {
class TorrentHandle;
}  // namespace swarmkeep
namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::session {

using TrackerList = core::database::TrackerTiers;

enum class TrackerRowKind : std::uint8_t {
    Source = 0,   // "DHT", "LSD", "PeX"
    Tier = 1,     // a heading
    Tracker = 2,  // one tracker URL
};

struct TrackerRow {
    TrackerRowKind kind = TrackerRowKind::Tracker;
    std::string label;
    std::string status;
    std::optional<std::uint32_t> seeders;
    std::optional<std::uint32_t> leechers;
    std::optional<std::chrono::system_clock::time_point> next_announce;
    std::uint32_t fails = 0;
};

// --- List edits on a tier list (pure) ---

// Moves the trimmed URL to the end of tier `tier`, or into a new last tier when
// the index is past the last one. False (list unchanged) when it is no tracker URL.
bool add_to_list(TrackerList& list, std::string_view url, std::size_t tier);
// Replaces every entry equal to old_url by the trimmed new URL; false when the new
// URL is no tracker URL or nothing matched.
bool edit_in_list(TrackerList& list, std::string_view old_url, std::string_view new_url);
// Removes every entry equal to url; tiers left empty stay until stored.
void remove_from_list(TrackerList& list, std::string_view url);

// --- The engine's side ---

// The engine's tiers of the torrent; else its URL set as one sorted tier; else empty.
[[nodiscard]] TrackerList live_trackers(const swarmkeep::session::Session& engine,
                                        const swarmkeep::TorrentHandle& torrent);

// The tracker URLs ("tr") of the magnet link the torrent was added by, once
// each, as the one tier the engine takes them as: what the lists show while the
// engine has no torrent yet (its metadata is still being fetched). Empty
// without a stored link.
[[nodiscard]] TrackerList magnet_trackers(const core::Configuration& config, std::string_view info_hash);

// What the operations need: the database, the current engine (may be null), and
// the push that re-adds the torrent with the stored list (the service's
// update_trackers, which reads the list back itself).
struct TrackerContext {
    TrackerContext(core::Configuration c, std::shared_ptr<swarmkeep::session::Session> e,
                   std::function<void(std::string_view info_hash)> push)
        : config(std::move(c)), engine(std::move(e)), update_trackers(std::move(push)) {}
    core::Configuration config;
    std::shared_ptr<swarmkeep::session::Session> engine;
    std::function<void(std::string_view info_hash)> update_trackers;
};

// The stored list when it has a row, else the engine's, else empty.
[[nodiscard]] TrackerList trackers(const TrackerContext& ctx, std::string_view info_hash);
// Each change below is one: the list is read, edited and stored in one
// transaction (a crash leaves the old list or the new one), then pushed once.
bool add_tracker(const TrackerContext& ctx, std::string_view info_hash, std::string_view url, std::size_t tier);
// Each tracker URL of urls into a new tier of its own after the others; false
// (nothing changed) when none of them is a tracker URL.
bool add_trackers(const TrackerContext& ctx, std::string_view info_hash, const std::vector<std::string>& urls);
bool edit_tracker(const TrackerContext& ctx, std::string_view info_hash, std::string_view old_url,
                  std::string_view new_url);
void remove_tracker(const TrackerContext& ctx, std::string_view info_hash, std::string_view url);
void remove_trackers(const TrackerContext& ctx, std::string_view info_hash, const std::vector<std::string>& urls);

// --- Passkeys ---

// The URL with its secrets replaced by "REDACTED": values of query parameters
// that carry a key (passkey, authkey, pk, key, token, secret), and path segments
// of 16 or more letters and digits that hold a digit (the usual passkey folders).
[[nodiscard]] std::string redact_tracker_url(std::string_view url);
// The text with every occurrence of the URL, and of any URL-like run inside it,
// written in its redacted form.
[[nodiscard]] std::string redact_passkeys(std::string_view text, std::string_view url);

// --- Rows of the trackers view ---

// One tracker's row; the status message of a failed tracker is shown untranslated
// but with its passkeys redacted.
[[nodiscard]] TrackerRow tracker_row(std::string_view url, bool paused, const i18n::Translations& tr,
                                     const std::optional<swarmkeep_tracker_comms::TrackerStatus>& status);

// Everything the rows are built from, gathered by tracker_rows from the engine.
struct TrackerViewInputs {
    bool paused = false;
    // Paused by the queue, not by someone: its rows say that it waits for a slot.
    bool queued = false;
    std::optional<std::size_t> dht_nodes;  // none: the engine runs no DHT
    bool lsd_enabled = false;
    bool pex_enabled = false;
    // (peers, seeds) found through each source; none without an entry.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dht_counts;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> lsd_counts;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pex_counts;
    TrackerList tiers;
    std::vector<std::pair<std::string, swarmkeep_tracker_comms::TrackerStatus>> statuses;
    // Statuses under the first 20 bytes of a v2 info hash, when the torrent has one.
    std::vector<std::pair<std::string, swarmkeep_tracker_comms::TrackerStatus>> v2_statuses;
};
[[nodiscard]] std::vector<TrackerRow> build_tracker_rows(const TrackerViewInputs& in, const i18n::Translations& tr);

// The rows for the torrent; empty when neither the engine, the stored lists nor
// its magnet link know trackers of it. `queued`: the queue holds it back;
// `waiting_paused`: the engine has no torrent yet and the service is not
// fetching its metadata (a magnet added stopped).
[[nodiscard]] std::vector<TrackerRow> tracker_rows(const core::Configuration& config,
                                                   const swarmkeep::session::Session& engine,
                                                   std::string_view info_hash, const i18n::Translations& tr,
                                                   bool queued = false, bool waiting_paused = false);

}  // namespace bittorrent::session

#include <boost/asio/awaitable.hpp>

#include "bittorrent/report.hpp"

namespace bittorrent::session {

// The push of the stored list into the engine: re-adds the torrent (keeping its
// folder, pause state and files) with exactly what configuration::trackers_of reads
// back. Does nothing when the engine lacks the torrent or its metadata. Failures:
// "error_update_trackers_failed" (delete refused), "error_readd_failed" (add refused).
boost::asio::awaitable<void> push_trackers(core::Configuration config,
                                           std::shared_ptr<swarmkeep::session::Session> engine, std::string info_hash,
                                           ReportError report);

}  // namespace bittorrent::session
