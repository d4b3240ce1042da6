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

bool by_hash(const RateSample& a, const RateSample& b) { return a.info_hash < b.info_hash; }

// Two samples of one torrent in one pass (read while its round turned): the
// newer one, which is the one of a later period or with the larger counters, and
// the earlier of their starting points.
RateSample merged(const RateSample& a, const RateSample& b) {
    if (a.period != b.period) {
        // A pause and a start came in between: only the later period counts.
        return a.period > b.period ? a : b;
    }
    RateSample out = a;
    out.received_bytes = std::max(a.received_bytes, b.received_bytes);
    out.uploaded_bytes = std::max(a.uploaded_bytes, b.uploaded_bytes);
    out.finished = a.finished || b.finished;
    if (a.before && b.before) {
        out.before = RateCounters{std::min(a.before->received, b.before->received),
                                  std::min(a.before->uploaded, b.before->uploaded)};
    } else {
        out.before = a.before ? a.before : b.before;
    }
    return out;
}

}  // namespace

void RateSampler::Track::push(const Point& point) {
    if (count == k_points) {
        drop_oldest();
    }
    points[(first + count) % k_points] = point;
    ++count;
}

void RateSampler::Track::drop_oldest() {
    first = static_cast<std::uint8_t>((first + 1U) % k_points);
    --count;
}

RateSampler::RateSampler(std::chrono::milliseconds window) : m_window(std::max(window, std::chrono::milliseconds(1))) {}

RateSampler::Track RateSampler::advance(const RateSample& sample, Instant now) const {
    const RateCounters counters{sample.received_bytes, sample.uploaded_bytes};
    Track track;
    track.info_hash = sample.info_hash;
    const auto old = std::ranges::lower_bound(m_tracks, sample.info_hash, {}, &Track::info_hash);
    // The engine's counters start again with each live period; one that went
    // down belongs to a period this one did not see begin.
    if (old != m_tracks.end() && old->info_hash == sample.info_hash && old->period == sample.period && old->count > 0 &&
        counters.received >= old->newest().counters.received && counters.uploaded >= old->newest().counters.uploaded &&
        now >= old->newest().at) {
        track = *old;
    } else if (sample.before && m_last_pass && *m_last_pass < now && sample.before->received <= counters.received &&
               sample.before->uploaded <= counters.uploaded) {
        // New to the sampler, it stood at `before` when the last pass ran.
        track.push(Point{*m_last_pass, *sample.before});
    }
    track.period = sample.period;
    track.push(Point{now, counters});
    // Keep the newest sample at or before the window's start: the window then
    // spans the whole of it once enough samples came.
    while (track.count > 2 && track.at(1).at <= now - m_window) {
        track.drop_oldest();
    }
    const Point& first = track.oldest();
    const Point& last = track.newest();
    const auto span = last.at - first.at;
    track.rates.download = sample.finished ? 0 : per_second(last.counters.received - first.counters.received, span);
    track.rates.upload = per_second(last.counters.uploaded - first.counters.uploaded, span);
    return track;
}

void RateSampler::record(std::span<const RateSample> samples, Instant now) {
    const std::lock_guard lock(m_lock);
    m_sorted.assign(samples.begin(), samples.end());
    std::ranges::sort(m_sorted, by_hash);
    m_next.clear();
    TransferRates total;
    for (std::size_t i = 0; i < m_sorted.size();) {
        RateSample sample = m_sorted[i];
        for (++i; i < m_sorted.size() && m_sorted[i].info_hash == sample.info_hash; ++i) {
            sample = merged(sample, m_sorted[i]);
        }
        Track track = advance(sample, now);
        // Still for the whole window: nothing to show, nothing to keep.
        if (track.count >= 2 && track.oldest().counters == track.newest().counters) {
            continue;
        }
        total.download = saturating_add(total.download, track.rates.download);
        total.upload = saturating_add(total.upload, track.rates.upload);
        m_next.push_back(track);
    }
    m_tracks.swap(m_next);
    m_total = total;
    m_last_pass = now;
}

void RateSampler::tracked(std::vector<swarmkeep_bencode::Id20>& out) const {
    out.clear();
    const std::lock_guard lock(m_lock);
    for (const auto& track : m_tracks) {
        out.push_back(track.info_hash);
    }
}

TransferRates RateSampler::rates(const swarmkeep_bencode::Id20& info_hash) const {
    const std::lock_guard lock(m_lock);
    const auto it = std::ranges::lower_bound(m_tracks, info_hash, {}, &Track::info_hash);
    return it == m_tracks.end() || it->info_hash != info_hash ? TransferRates{} : it->rates;
}

TransferRates RateSampler::total() const {
    const std::lock_guard lock(m_lock);
    return m_total;
}

}  // namespace bittorrent::session
