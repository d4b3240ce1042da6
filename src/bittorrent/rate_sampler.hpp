// The one place transfer rates are worked out: the service samples the byte
// counters of the live torrents that moved about once a second and keeps a few
// seconds of samples for each; a rate is the bytes the counter grew over that
// window divided by the window's time. Every front end reads the same figures, and
// the session's rate is the sum of the torrents'. A torrent whose counters stood
// still for a whole window is let go: it shows no rate, and the sampler keeps and
// visits nothing of it until it moves again, so a large collection that mostly
// waits costs next to nothing here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bittorrent/torrent_summary.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace bittorrent::session {

// A torrent's two payload counters.
struct RateCounters {
    std::uint64_t received = 0;
    std::uint64_t uploaded = 0;

    friend bool operator==(const RateCounters&, const RateCounters&) = default;
};

// One torrent's counters at one pass of the sampler.
struct RateSample {
    swarmkeep_bencode::Id20 info_hash;
    // Tells one live period from the next: the engine's counters start again at 0
    // with each, so samples of an earlier period are dropped.
    std::uint64_t period = 0;
    std::uint64_t received_bytes = 0;  // payload as it arrives
    std::uint64_t uploaded_bytes = 0;
    // Nothing more to download: its download rate is 0 whatever still arrives
    // (late blocks, a piece checked again).
    bool finished = false;
    // For a torrent that started moving since the last pass: its counters as they
    // stood then (the engine notes them with its first growth), so that its first
    // rate covers the whole pass instead of waiting for a second sample.
    std::optional<RateCounters> before;
};

// Thread-safe: one writer (the service's sampling task, or a test), readers from
// every front end at any time.
class RateSampler {
public:
    using Instant = std::chrono::steady_clock::time_point;
    // Samples kept per torrent; with a pass a second and a 5 s window, 7 at most.
    // Passes closer together than the window over this many shorten the window.
    static constexpr std::size_t k_points = 8;

    // `window` is the span of time a rate covers once enough samples came; samples
    // older than it (counted from the newest) are let go, except the one the window
    // starts from.
    explicit RateSampler(std::chrono::milliseconds window = std::chrono::seconds(5));

    // One pass at `now` over the live torrents that moved since the last pass and
    // those the sampler still tracks (see tracked); one torrent may come twice (its
    // larger counters count). A tracked torrent missing from `samples` is no longer
    // live (paused, stopped, failed, removed): its samples and rates go. A counter
    // that went down, or a new period, starts that torrent afresh. Allocates nothing
    // once the torrents moving at once are no more than at an earlier pass.
    void record(std::span<const RateSample> samples, Instant now);

    // The torrents that moved within the window, in ascending order, into `out`
    // (its earlier content dropped): the next pass must sample each of them that is
    // still live, moved or not.
    void tracked(std::vector<swarmkeep_bencode::Id20>& out) const;

    // The torrent's rates as of the last pass; zero for a torrent not tracked, or
    // with fewer than two samples.
    [[nodiscard]] TransferRates rates(const swarmkeep_bencode::Id20& info_hash) const;
    // The sum of every torrent's rates as of the last pass.
    [[nodiscard]] TransferRates total() const;

private:
    struct Point {
        Instant at;
        RateCounters counters;
    };
    // A ring of the newest samples, oldest first from `first`.
    struct Track {
        swarmkeep_bencode::Id20 info_hash;
        std::uint64_t period = 0;
        std::array<Point, k_points> points{};
        std::uint8_t first = 0;
        std::uint8_t count = 0;
        TransferRates rates;

        [[nodiscard]] const Point& at(std::size_t i) const { return points[(first + i) % k_points]; }
        [[nodiscard]] const Point& oldest() const { return at(0); }
        [[nodiscard]] const Point& newest() const { return at(count - 1U); }
        void push(const Point& point);
        void drop_oldest();
    };

    // The sample of `info_hash` taken into its track: the old one, or a new one.
    [[nodiscard]] Track advance(const RateSample& sample, Instant now) const;

    std::chrono::milliseconds m_window;
    mutable std::mutex m_lock;
    std::vector<Track> m_tracks;  // by info hash, ascending
    TransferRates m_total;
    std::optional<Instant> m_last_pass;
    // Kept between passes so that their storage is reused.
    std::vector<RateSample> m_sorted;
    std::vector<Track> m_next;
};

}  // namespace bittorrent::session
