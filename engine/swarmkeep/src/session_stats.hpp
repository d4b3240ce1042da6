// The engine session's statistics for all of its torrents: payload counters, the
// connections refused by the IP lists, the session-wide peer counts, two speed
// estimators and the start instant. Every live torrent holds a reference, so that
// its connections count without going through the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "speed_estimator.hpp"
#include "swarmkeep/peer_counters.hpp"

namespace swarmkeep::session_stats {

// Peer counts by state, kept up to date by the peer tables: one record per live
// torrent and one for the whole session, which every table also updates.
struct PeerCounters {
    std::atomic<std::uint32_t> queued{0};
    std::atomic<std::uint32_t> connecting{0};
    std::atomic<std::uint32_t> live{0};
    std::atomic<std::uint32_t> live_tcp{0};
    std::atomic<std::uint32_t> live_utp{0};
    std::atomic<std::uint32_t> live_socks{0};
    std::atomic<std::uint32_t> seeders{0};  // live peers that have every piece
    std::atomic<std::uint32_t> seen{0};     // only grows
    std::atomic<std::uint32_t> dead{0};
    std::atomic<std::uint32_t> not_needed{0};
    std::atomic<std::uint32_t> steals{0};  // only grows

    // Each counter read on its own, without a lock.
    [[nodiscard]] PeerCounterValues snapshot() const noexcept;
};

// Window of both speed estimators: fed once a second, they cover five seconds.
inline constexpr std::size_t k_speed_window = 5;

class SessionStats {
public:
    // All counters 0, a new PeerCounters record, both estimators empty, started
    // now. Made once by the session, before it restores any torrent.
    [[nodiscard]] static std::shared_ptr<SessionStats> create();

    SessionStats(const SessionStats&) = delete;
    SessionStats& operator=(const SessionStats&) = delete;

    // Writers only add (fetch_add, relaxed); nothing resets them.
    // Payload bytes of received blocks a live torrent accepted (before verification).
    std::atomic<std::uint64_t> received_bytes{0};
    // Payload bytes of piece messages written to peers.
    std::atomic<std::uint64_t> uploaded_bytes{0};
    // Accepted connections refused by the block list or the allow list.
    std::atomic<std::uint64_t> blocked_incoming_connections{0};
    // Peer addresses a live torrent refused to dial for the same reasons.
    std::atomic<std::uint64_t> blocked_outgoing_connections{0};
    SpeedEstimator down_speed_estimator{k_speed_window};
    SpeedEstimator up_speed_estimator{k_speed_window};
    // Shared with every live torrent's peer table.
    const std::shared_ptr<PeerCounters> peer_counters;
    const std::chrono::steady_clock::time_point started_at;

    // One tick of the session's speed task: both byte counters into their
    // estimators at the same instant, with no remaining bytes.
    void feed_speed_estimators(std::chrono::steady_clock::time_point now);

    // Whole seconds since started_at, fractions dropped; 0 for an earlier instant.
    [[nodiscard]] std::uint64_t uptime_seconds(std::chrono::steady_clock::time_point now) const noexcept;

private:
    SessionStats(std::shared_ptr<PeerCounters> counters, std::chrono::steady_clock::time_point started);
};

}  // namespace swarmkeep::session_stats
