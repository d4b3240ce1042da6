// Per-source and global token buckets.
#include "swarmkeep/dht/detail/rate_limiter.hpp"

#include <algorithm>

namespace swarmkeep_dht::detail {

RateLimiter::RateLimiter(RateLimits limits, TimePoint now) : m_limits(limits), m_global{limits.global_burst, now} {}

void RateLimiter::refill(Bucket& b, double rate, double burst, TimePoint now) {
    if (now > b.updated) {
        const double seconds = std::chrono::duration<double>(now - b.updated).count();
        b.tokens = std::min(burst, b.tokens + seconds * rate);
        b.updated = now;
    }
}

void RateLimiter::prune(TimePoint now) {
    // A source whose bucket has filled up again carries no information any more.
    for (auto it = m_sources.begin(); it != m_sources.end();) {
        refill(it->second, m_limits.per_source_rate, m_limits.per_source_burst, now);
        if (it->second.tokens >= m_limits.per_source_burst) {
            it = m_sources.erase(it);
        } else {
            ++it;
        }
    }
}

bool RateLimiter::allow(const IpAddr& source, TimePoint now) {
    refill(m_global, m_limits.global_rate, m_limits.global_burst, now);
    auto it = m_sources.find(source);
    if (it == m_sources.end()) {
        if (m_sources.size() >= m_limits.max_sources) {
            prune(now);
            if (m_sources.size() >= m_limits.max_sources) {
                return false;
            }
        }
        it = m_sources.emplace(source, Bucket{m_limits.per_source_burst, now}).first;
    }
    Bucket& b = it->second;
    refill(b, m_limits.per_source_rate, m_limits.per_source_burst, now);
    if (b.tokens < 1.0 || m_global.tokens < 1.0) {
        return false;
    }
    b.tokens -= 1.0;
    m_global.tokens -= 1.0;
    return true;
}

}  // namespace swarmkeep_dht::detail
