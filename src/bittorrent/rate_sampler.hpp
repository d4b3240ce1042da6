// The one place transfer rates are worked out: the service samples every live
// torrent's byte counters about once a second and keeps a few seconds of samples
// per torrent; a rate is the bytes the counter grew over that window divided by
// the window's time. Every front end reads the same figures, and the session's
// rate is the sum of the torrents'.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bittorrent/torrent_summary.hpp"

namespace bittorrent::session {

// One torrent's counters at one pass of the sampler.
struct RateSample {
    std::string info_hash;
    // Tells one live period from the next: the engine's counters start again at 0
    // with each, so samples of an earlier period are dropped.
    std::uint64_t period = 0;
    std::uint64_t received_bytes = 0;  // payload as it arrives
    std::uint64_t uploaded_bytes = 0;
    // Nothing more to download: its download rate is 0 whatever still arrives
    // (late blocks, a piece checked again).
    bool finished = false;
};

// Thread-safe: one writer (the service's sampling task, or a test), readers from
// every front end at any time.
class RateSampler {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // `window` is the span of time a rate covers once enough samples came; samples
    // older than it (counted from the newest) are let go, except the one the window
    // starts from.
    explicit RateSampler(std::chrono::milliseconds window = std::chrono::seconds(5));

    // One pass over every live torrent at `now`. A torrent missing from `samples`
    // is no longer live (paused, stopped, failed, removed): its samples and rates
    // go. A counter that went down, or a new period, starts that torrent afresh.
    void record(const std::vector<RateSample>& samples, Instant now);

    // The torrent's rates as of the last pass; zero for a torrent not sampled live,
    // or with fewer than two samples.
    [[nodiscard]] TransferRates rates(const std::string& info_hash) const;
    // The sum of every torrent's rates as of the last pass.
    [[nodiscard]] TransferRates total() const;

private:
    struct Point {
        Instant at;
        std::uint64_t received;
        std::uint64_t uploaded;
    };
    struct Track {
        std::uint64_t period = 0;
        std::deque<Point> points;  // oldest first
        TransferRates rates;
    };

    std::chrono::milliseconds m_window;
    mutable std::mutex m_lock;
    std::unordered_map<std::string, Track> m_tracks;
    TransferRates m_total;
};

}  // namespace bittorrent::session
