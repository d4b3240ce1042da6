// A transfer speed over a sliding window of snapshots {progress total, optional
// bytes still to go, instant}: the growth of the total between the newest snapshot
// and the oldest one of the window, and from it the time left to finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace swarmkeep {

class SpeedEstimator {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // Keeps at most `window` snapshots (at least 2). No speed until the second one.
    explicit SpeedEstimator(std::size_t window);
    SpeedEstimator(const SpeedEstimator&) = delete;
    SpeedEstimator& operator=(const SpeedEstimator&) = delete;

    // Records one snapshot; `progress` is a total that only grows. With a full
    // window the oldest snapshot leaves and the speed is measured against it, so a
    // window of 5 fed once a second covers the last 5 seconds. The speed is whole
    // bytes per second, truncated; a result past the 64-bit range saturates, and no
    // growth in no time gives 0. Any thread; snapshots are serialized.
    void add_snapshot(std::uint64_t progress, std::optional<std::uint64_t> remaining, Instant at);

    // Readers take the latest values at any time without waiting for a writer.
    [[nodiscard]] std::uint64_t bps() const noexcept { return m_bps.load(std::memory_order_relaxed); }
    // Mebibytes per second: bytes per second / 1024 / 1024.
    [[nodiscard]] double mbps() const noexcept { return static_cast<double>(bps()) / 1024.0 / 1024.0; }
    // The newest snapshot's bytes still to go at the current speed, rounded up to
    // whole milliseconds; none when that snapshot gave no remaining bytes, nothing
    // remains, or the speed is 0.
    [[nodiscard]] std::optional<std::chrono::milliseconds> time_remaining() const noexcept;

private:
    struct Snapshot {
        std::uint64_t progress;
        Instant at;
    };

    std::mutex m_mutex;
    std::size_t m_window;
    std::deque<Snapshot> m_snapshots;  // oldest first
    std::atomic<std::uint64_t> m_bps{0};
    // Milliseconds left; 0 for none.
    std::atomic<std::uint64_t> m_remaining_ms{0};
};

}  // namespace swarmkeep
