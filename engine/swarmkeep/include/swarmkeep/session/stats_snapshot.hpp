// The session-wide statistics as plain values, for the window's status bar, the
// web remote, the compatibility API and the plugins.
#pragma once

#include <array>
#include <cstdint>

#include "swarmkeep/peer_counters.hpp"

namespace swarmkeep::session {

struct SessionStatsSnapshot {
    std::uint64_t received_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t blocked_incoming_connections = 0;
    std::uint64_t blocked_outgoing_connections = 0;
    // The stream connector's counters: SOCKS, TCP, uTP; within each IPv4 then
    // IPv6; within each attempts, successes, errors.
    std::array<std::uint64_t, 18> connections{};
    double download_speed = 0.0;  // MiB per second
    double upload_speed = 0.0;    // MiB per second
    std::uint64_t uptime_seconds = 0;
    session_stats::PeerCounterValues peers;
};

}  // namespace swarmkeep::session
