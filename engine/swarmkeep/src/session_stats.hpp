// The engine session's statistics for all of its torrents: payload counters, the
// connections refused by the IP lists, the session-wide peer counts, two speed
// estimators and the start instant. Every live torrent holds a reference, so that
// its connections count without going through the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "moved_board.hpp"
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
    // The live torrents whose counters grew, for the session's one rate reader.
    MovedBoard moved;
    const std::chrono::steady_clock::time_point started_at;

    // One tick of the session's speed task: both byte counters into their
    // estimators at the same instant, with no remaining bytes.
    void feed_speed_estimators(std::chrono::steady_clock::time_point now);

    // Counts a connection that moved payload once per tick: counted_at is its own
    // mark of the tick it last counted in (0 before its first).
    void note_moving(std::atomic<std::uint32_t>& counted_at) noexcept {
        const std::uint32_t now = m_tick.load(std::memory_order_relaxed);
        if (counted_at.load(std::memory_order_relaxed) != now &&
            counted_at.exchange(now, std::memory_order_relaxed) != now &&
            m_moving.fetch_add(1, std::memory_order_seq_cst) == 0 && m_quiet.load(std::memory_order_seq_cst) &&
            m_quiet.exchange(false, std::memory_order_seq_cst)) {
            wake_from_quiet();
        }
    }
    // Ends a tick: the connections that moved payload in it.
    std::uint32_t next_tick() noexcept {
        m_quiet.store(false, std::memory_order_seq_cst);
        m_tick.fetch_add(1, std::memory_order_relaxed);
        return m_moving.exchange(0, std::memory_order_relaxed);
    }

    // While nothing moves, the speed task ticks once a second instead of four
    // times. A quiet stretch lasts until the next tick; entering it fails when a
    // connection has moved payload since the last tick. In the stretch, the first
    // connection to move payload ends it and calls the wake, on its own thread.
    [[nodiscard]] bool enter_quiet() noexcept {
        m_quiet.store(true, std::memory_order_seq_cst);
        if (m_moving.load(std::memory_order_seq_cst) != 0) {
            m_quiet.store(false, std::memory_order_seq_cst);
            return false;
        }
        return true;
    }
    // The speed task's wake; an empty one for none.
    void set_quiet_wake(std::function<void()> wake);

    // Whole seconds since started_at, fractions dropped; 0 for an earlier instant.
    [[nodiscard]] std::uint64_t uptime_seconds(std::chrono::steady_clock::time_point now) const noexcept;

private:
    SessionStats(std::shared_ptr<PeerCounters> counters, std::chrono::steady_clock::time_point started);

    void wake_from_quiet();

    std::atomic<std::uint32_t> m_tick{1};
    std::atomic<std::uint32_t> m_moving{0};
    std::atomic<bool> m_quiet{false};
    std::mutex m_wake_mutex;
    std::function<void()> m_wake;  // under m_wake_mutex
};

// Whether the session's traffic wants more than one network thread, decided
// every k_tick: one fast connection runs best on one thread (no hand-offs),
// several busy ones gain from two. Busy as soon as at least two connections
// moved at least k_busy_bytes between them in a tick (64 MiB/s); then busy
// until k_quiet_ticks quiet ticks in a row (3 s). Quiet to begin with: the
// restore is over by the first tick, and a lone download is best off on one
// thread from its start.
class WorkerDemand {
public:
    static constexpr std::chrono::milliseconds k_tick{250};
    static constexpr std::uint64_t k_ticks_per_second = 4;
    static constexpr std::uint64_t k_busy_bytes = 16ULL << 20;
    static constexpr int k_quiet_ticks = 12;

    bool tick(std::uint32_t moving_connections, std::uint64_t bytes) noexcept {
        if (moving_connections >= 2 && bytes >= k_busy_bytes) {
            m_quiet = 0;
            m_busy = true;
        } else if (m_busy && ++m_quiet >= k_quiet_ticks) {
            m_busy = false;
        }
        return m_busy;
    }

private:
    bool m_busy = false;
    int m_quiet = 0;
};

}  // namespace swarmkeep::session_stats
