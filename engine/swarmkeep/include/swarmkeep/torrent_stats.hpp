// One torrent's progress as a plain value, for every front end and for the tracker
// announces: it holds no reference into the torrent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "swarmkeep/peer_counters.hpp"

namespace swarmkeep {

enum class TorrentStatsState : std::uint8_t {
    Initializing = 0,
    // Initializing, and a pause was asked for.
    InitializingPaused = 1,
    Live = 2,
    Paused = 3,
    // Also the transitional empty state, with a fixed message.
    Error = 4,
};

struct LiveStats {
    std::uint64_t downloaded_and_checked_bytes = 0;
    std::uint64_t fetched_bytes = 0;  // on arrival, before verification
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t downloaded_and_checked_pieces = 0;
    std::uint64_t total_piece_download_ms = 0;
    session_stats::PeerCounterValues peer_stats;
    double download_speed = 0;  // MiB/s
    double upload_speed = 0;    // MiB/s
    // None before the first verified piece.
    std::optional<std::chrono::duration<double>> average_piece_download_time;
    std::optional<std::chrono::milliseconds> time_remaining;
};

struct TorrentStats {
    TorrentStatsState state = TorrentStatsState::Initializing;
    std::optional<std::string> error;
    // Selected bytes held and verified; while initializing, what the check has
    // found so far (never the bytes it has merely read).
    std::uint64_t progress_bytes = 0;
    std::uint64_t uploaded_bytes = 0;  // this live run's; 0 when not live
    std::uint64_t total_bytes = 0;
    bool finished = false;
    std::vector<std::uint64_t> file_progress;  // empty unless paused or live
    std::optional<LiveStats> live;
};

}  // namespace swarmkeep
