// Token buckets per sender and for all senders.
#include "swarmkeep/lsd/rate_limit.hpp"

#include <algorithm>

namespace swarmkeep::lsd {

// Admits a datagram by taking one token from its sender's bucket and then one from the bucket
// shared by all. Buckets start full on first use and refill by elapsed time whenever take runs.
// Nothing here locks, so calls must not overlap.
SenderRateLimit::SenderRateLimit(RateLimits limits) : m_limits(limits) {}

bool SenderRateLimit::take(Bucket& bucket, double burst, double per_second, Clock::time_point now) {
    // With 3 tokens, 2.5 seconds at 1 per second give 5.5, capped at burst. An equal or earlier
    // time adds nothing.
    if (now > bucket.last) {
        const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * per_second);
        bucket.last = now;
    }
    if (bucket.tokens < 1) {
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

void SenderRateLimit::evict_oldest() {
    // Refused datagrams also advance last, so a sender still flooding counts as recently heard.
    auto oldest = m_senders.begin();
    for (auto it = m_senders.begin(); it != m_senders.end(); ++it) {
        if (it->second.last < oldest->second.last) {
            oldest = it;
        }
    }
    if (oldest != m_senders.end()) {
        m_senders.erase(oldest);
    }
}

bool SenderRateLimit::allow(const swarmkeep_dualstack_sockets::IpAddr& sender, Clock::time_point now) {
    if (!m_started) {
        m_total = Bucket{m_limits.total_burst, now};
        m_started = true;
    }
    auto it = m_senders.find(sender);
    if (it == m_senders.end()) {
        if (m_senders.size() >= m_limits.max_senders && m_limits.max_senders > 0) {
            evict_oldest();
        }
        it = m_senders.emplace(sender, Bucket{m_limits.per_sender_burst, now}).first;
    }
    // The sender's own bucket first: a flooding host must not drain the shared one.
    if (!take(it->second, m_limits.per_sender_burst, m_limits.per_sender_per_second, now)) {
        return false;
    }
    // If this refuses, the sender's own token stays spent.
    return take(m_total, m_limits.total_burst, m_limits.total_per_second, now);
}

}  // namespace swarmkeep::lsd
