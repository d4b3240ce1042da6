// Peer counts by state as plain values, for torrent and session snapshots.
#pragma once

#include <cstdint>

namespace swarmkeep::session_stats {

// The peer counters as plain values, in the order of PeerCounters.
struct PeerCounterValues {
    std::uint32_t queued = 0;
    std::uint32_t connecting = 0;
    std::uint32_t live = 0;
    std::uint32_t live_tcp = 0;
    std::uint32_t live_utp = 0;
    std::uint32_t live_socks = 0;
    std::uint32_t seeders = 0;
    std::uint32_t seen = 0;
    std::uint32_t dead = 0;
    std::uint32_t not_needed = 0;
    std::uint32_t steals = 0;

    friend bool operator==(const PeerCounterValues&, const PeerCounterValues&) = default;
};

}  // namespace swarmkeep::session_stats
