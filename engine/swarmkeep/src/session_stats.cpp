// The session statistics record.
#include "session_stats.hpp"

namespace swarmkeep::session_stats {

// The loads are separate and relaxed, so the fields may stem from different moments: a peer
// changing state meanwhile can leave live out of step with its per-transport counts.
PeerCounterValues PeerCounters::snapshot() const noexcept {
    constexpr auto r = std::memory_order_relaxed;
    return PeerCounterValues{
        .queued = queued.load(r),
        .connecting = connecting.load(r),
        .live = live.load(r),
        .live_tcp = live_tcp.load(r),
        .live_utp = live_utp.load(r),
        .live_socks = live_socks.load(r),
        .seeders = seeders.load(r),
        .seen = seen.load(r),
        .dead = dead.load(r),
        .not_needed = not_needed.load(r),
        .steals = steals.load(r),
    };
}

SessionStats::SessionStats(std::shared_ptr<PeerCounters> counters, std::chrono::steady_clock::time_point started)
    : peer_counters(std::move(counters)), started_at(started) {}

// The constructor is private, out of reach of std::make_shared, hence the plain new.
std::shared_ptr<SessionStats> SessionStats::create() {
    auto counters = std::make_shared<PeerCounters>();
    // The estimators are members, made empty before the start instant is taken.
    return std::shared_ptr<SessionStats>(new SessionStats(std::move(counters), std::chrono::steady_clock::now()));
}

void SessionStats::feed_speed_estimators(std::chrono::steady_clock::time_point now) {
    down_speed_estimator.add_snapshot(received_bytes.load(std::memory_order_relaxed), std::nullopt, now);
    up_speed_estimator.add_snapshot(uploaded_bytes.load(std::memory_order_relaxed), std::nullopt, now);
}

void SessionStats::set_quiet_wake(std::function<void()> wake) {
    const std::lock_guard lock(m_wake_mutex);
    m_wake = std::move(wake);
}

// The wake runs with the mutex held, so once set_quiet_wake returns, the previous wake is neither
// running nor called again. The wake itself must not call set_quiet_wake, which would lock the
// same mutex twice, nor throw, as note_moving is noexcept.
void SessionStats::wake_from_quiet() {
    const std::lock_guard lock(m_wake_mutex);
    if (m_wake) {
        m_wake();
    }
}

std::uint64_t SessionStats::uptime_seconds(std::chrono::steady_clock::time_point now) const noexcept {
    // Without this test, an instant one second before the start would give -1, which the unsigned
    // cast turns into a huge uptime.
    if (now <= started_at) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count());
}

}  // namespace swarmkeep::session_stats
