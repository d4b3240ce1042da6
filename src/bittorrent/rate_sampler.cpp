// The service's rate sampler.
#include "bittorrent/rate_sampler.hpp"

#include <algorithm>
#include <limits>

namespace bittorrent::session {

namespace {

// Bytes over a span as whole bytes per second, truncated; no time gives 0.
std::uint64_t per_second(std::uint64_t bytes, std::chrono::steady_clock::duration span) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    if (nanos <= 0 || bytes == 0) {
        return 0;
    }
    __extension__ using Wide = unsigned __int128;
    const Wide rate = static_cast<Wide>(bytes) * 1'000'000'000U / static_cast<Wide>(nanos);
    return rate > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(rate);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

RateSampler::RateSampler(std::chrono::milliseconds window) : m_window(std::max(window, std::chrono::milliseconds(1))) {}

void RateSampler::record(const std::vector<RateSample>& samples, Instant now) {
    const std::lock_guard lock(m_lock);
    std::unordered_map<std::string, Track> tracks;
    tracks.reserve(samples.size());
    TransferRates total;
    for (const auto& sample : samples) {
        Track track;
        if (auto it = m_tracks.find(sample.info_hash); it != m_tracks.end()) {
            track = std::move(it->second);
        }
        // The engine's counters start again with each live period; one that went
        // down belongs to a period this one did not see begin.
        if (track.period != sample.period ||
            (!track.points.empty() &&
             (sample.received_bytes < track.points.back().received ||
              sample.uploaded_bytes < track.points.back().uploaded || now < track.points.back().at))) {
            track.points.clear();
        }
        track.period = sample.period;
        track.points.push_back(Point{now, sample.received_bytes, sample.uploaded_bytes});
        // Keep the newest sample at or before the window's start: the window then
        // spans the whole of it once enough samples came.
        while (track.points.size() > 2 && track.points[1].at <= now - m_window) {
            track.points.pop_front();
        }
        const Point& first = track.points.front();
        const Point& last = track.points.back();
        const auto span = last.at - first.at;
        track.rates.download = sample.finished ? 0 : per_second(last.received - first.received, span);
        track.rates.upload = per_second(last.uploaded - first.uploaded, span);
        total.download = saturating_add(total.download, track.rates.download);
        total.upload = saturating_add(total.upload, track.rates.upload);
        tracks.insert_or_assign(sample.info_hash, std::move(track));
    }
    m_tracks = std::move(tracks);
    m_total = total;
}

TransferRates RateSampler::rates(const std::string& info_hash) const {
    const std::lock_guard lock(m_lock);
    const auto it = m_tracks.find(info_hash);
    return it == m_tracks.end() ? TransferRates{} : it->second.rates;
}

TransferRates RateSampler::total() const {
    const std::lock_guard lock(m_lock);
    return m_total;
}

}  // namespace bittorrent::session
