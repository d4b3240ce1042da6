// Filling the session statistics snapshot.
#include "session/stats_snapshot.hpp"

#include "stream_connect/stream_connector.hpp"

namespace swarmkeep::session {

// Gathers the counters kept by the session, the connector and the peers into one plain value; the
// speeds come from the estimators in mbps() units, not as byte counts.
SessionStatsSnapshot make_stats_snapshot(const session_stats::SessionStats& stats,
                                         const stream_connect::ConnectorStats& connections,
                                         std::chrono::steady_clock::time_point now) {
    // Relaxed order is enough because each counter is only reported: no other data is read on the
    // strength of its value.
    constexpr auto r = std::memory_order_relaxed;
    // Designated initialisers must follow the declaration order of the struct's fields, so a new
    // field goes in at its matching place. peer_counters is dereferenced without a check and must
    // be set by then.
    return SessionStatsSnapshot{
        .received_bytes = stats.received_bytes.load(r),
        .uploaded_bytes = stats.uploaded_bytes.load(r),
        .blocked_incoming_connections = stats.blocked_incoming_connections.load(r),
        .blocked_outgoing_connections = stats.blocked_outgoing_connections.load(r),
        .connections = connections.snapshot(),
        .download_speed = stats.down_speed_estimator.mbps(),
        .upload_speed = stats.up_speed_estimator.mbps(),
        .uptime_seconds = stats.uptime_seconds(now),
        .peers = stats.peer_counters->snapshot(),
    };
}

}  // namespace swarmkeep::session
