// What the torrent service asks of one torrent: whether it has a piece or a whole
// file, its stream registry, its per-peer statistics while it is live, and whether
// opening a stream on a file should bring set-aside peers back. These read the
// torrent's state and change nothing in it; the managed torrent and the session
// call them with the state they hold under their read locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/file_info.hpp"
#include "swarmkeep/torrent_id.hpp"
#include "torrent_state/live/live_state.hpp"
#include "torrent_state/streaming.hpp"
#include "torrent_state/torrent_state.hpp"

namespace swarmkeep::torrent_state {

// Runs f on the chunk tracker of a paused state, or of a live state under the live
// state's lock. Errors: "no chunk tracker, torrent neither paused nor live" in any
// other state; "error getting chunks" around ChunkTrackerEmpty when the live state
// holds none. The caller holds the torrent's state lock (shared is enough).
template <class F>
auto with_chunk_tracker_in(const TorrentState& state, F&& f)
    -> base::Result<std::invoke_result_t<F, const chunk_tracker::ChunkTracker&>> {
    if (const auto* paused = std::get_if<PausedState>(&state)) {
        return std::forward<F>(f)(paused->chunk_tracker);
    }
    if (const auto* live = std::get_if<std::shared_ptr<live::LiveState>>(&state)) {
        auto result = (*live)->with_chunk_tracker(std::forward<F>(f));
        if (!result) {
            return base::fail(base::Error("error getting chunks", result.error().to_base()));
        }
        return std::move(*result);
    }
    return base::fail("no chunk tracker, torrent neither paused nor live");
}

// The have bit of the piece (a piece past the end counts as missing).
[[nodiscard]] base::Result<bool> have_piece_in(const TorrentState& state, std::uint32_t piece);

// Whether every piece of the file is present.
[[nodiscard]] base::Result<bool> is_file_complete_in(const TorrentState& state, const FileInfo& file);

// The paused or live state's stream registry (null in any other state), or
// "streams: invalid state " + the state's name.
[[nodiscard]] base::Result<std::shared_ptr<streaming::TorrentStreams>> streams_or_error(
    std::shared_ptr<streaming::TorrentStreams> of_state, std::string_view state_name);

// The decision of reconnect_peers_for_file. file_complete: the answer of
// is_file_complete_in taken under the state lock, none without metadata; an error
// counts as incomplete. requeue() takes the state lock again and, when the torrent
// is live, requeues the peers the live state had set aside. Returns false for a
// complete file (requeue not called), true otherwise.
template <class Requeue>
bool reconnect_peers_for_file(const std::optional<base::Result<bool>>& file_complete, Requeue&& requeue) {
    if (file_complete && *file_complete && **file_complete) {
        return false;
    }
    std::forward<Requeue>(requeue)();
    return true;
}

// An error with the HTTP-style status the service answers with.
struct StatusError {
    std::uint16_t status = 500;
    base::Error error;
};

// "42" for an id, the lower-case hex digits for an info hash.
[[nodiscard]] std::string reference_text(const TorrentIdOrHash& id);

// Session::live_peer_stats over the session's lookup result for id (null when no
// torrent has it). Torrent::live() gives the live state or null; snapshot(live
// state) returns the live state's per-peer statistics for the caller's filter.
// Errors: 404 "torrent not found: " + the reference; 412 "torrent is not live".
template <class Torrent, class Snapshot>
auto live_peer_stats(const TorrentIdOrHash& id, const std::shared_ptr<Torrent>& found, Snapshot&& snapshot)
    -> std::expected<std::invoke_result_t<Snapshot, decltype(*found->live())>, StatusError> {
    if (!found) {
        return std::unexpected(StatusError{404, base::Error("torrent not found: " + reference_text(id))});
    }
    const auto live = found->live();
    if (!live) {
        return std::unexpected(StatusError{412, swarmkeep::Error(swarmkeep::Error::TorrentIsNotLive{}).to_base()});
    }
    return std::forward<Snapshot>(snapshot)(*live);
}

}  // namespace swarmkeep::torrent_state
