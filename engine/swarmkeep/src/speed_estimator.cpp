// The sliding-window speed estimator.
#include "speed_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace swarmkeep {

namespace {

// A float turned into bytes per second the way a saturating cast does it:
// NaN and negatives give 0, values past the range the largest value.
std::uint64_t saturate(double value) noexcept {
    if (!(value > 0.0)) {
        return 0;
    }
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

std::uint64_t millis_left(std::uint64_t remaining, std::uint64_t bps) noexcept {
    if (remaining == 0 || bps == 0) {
        return 0;
    }
    // ceil(remaining * 1000 / bps) without overflowing the product.
    __extension__ using Wide = unsigned __int128;
    const Wide ms = (static_cast<Wide>(remaining) * 1000 + bps - 1) / bps;
    return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms);
}

}  // namespace

SpeedEstimator::SpeedEstimator(std::size_t window) : m_window(std::max<std::size_t>(window, 2)) {}

void SpeedEstimator::add_snapshot(std::uint64_t progress, std::optional<std::uint64_t> remaining, Instant at) {
    std::lock_guard lock(m_mutex);
    std::optional<Snapshot> base;
    if (m_snapshots.size() >= m_window) {
        base = m_snapshots.front();
        m_snapshots.pop_front();
    } else if (!m_snapshots.empty()) {
        base = m_snapshots.front();
    }
    m_snapshots.push_back(Snapshot{progress, at});
    if (!base) {
        m_remaining_ms.store(0, std::memory_order_relaxed);
        return;  // the first snapshot gives no speed yet
    }
    // A total that went down counts as no growth.
    const double grown = progress >= base->progress ? static_cast<double>(progress - base->progress) : 0.0;
    const double seconds = std::chrono::duration<double>(at - base->at).count();
    const std::uint64_t bps = saturate(grown / seconds);
    m_bps.store(bps, std::memory_order_relaxed);
    m_remaining_ms.store(remaining ? millis_left(*remaining, bps) : 0, std::memory_order_relaxed);
}

std::optional<std::chrono::milliseconds> SpeedEstimator::time_remaining() const noexcept {
    const std::uint64_t ms = m_remaining_ms.load(std::memory_order_relaxed);
    if (ms == 0) {
        return std::nullopt;
    }
    const auto capped =
        std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(capped));
}

}  // namespace swarmkeep
