// Building the session's statistics snapshot from its counters.
#pragma once

#include <chrono>

#include "session_stats.hpp"
#include "swarmkeep/session/stats_snapshot.hpp"

namespace swarmkeep::stream_connect {
struct ConnectorStats;
}

namespace swarmkeep::session {

// Copies every source once, without a lock; the values are each current but not
// taken at one common instant. `now` gives the uptime.
[[nodiscard]] SessionStatsSnapshot make_stats_snapshot(
    const session_stats::SessionStats& stats, const stream_connect::ConnectorStats& connections,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace swarmkeep::session
