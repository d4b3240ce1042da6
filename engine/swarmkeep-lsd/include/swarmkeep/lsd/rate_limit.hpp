// How many announces each LAN host may have read: a token bucket per sender
// address, and one for all senders together, so that a host that floods the
// group costs a few table lookups per datagram and nothing more.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep::lsd {

struct RateLimits {
    double per_sender_burst = 16;
    double per_sender_per_second = 1;
    double total_burst = 128;
    double total_per_second = 32;
    // Senders remembered; a new one past this evicts the one heard longest ago.
    std::size_t max_senders = 512;
};

class SenderRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit SenderRateLimit(RateLimits limits = {});

    // Whether a datagram from this address, arriving now, may be read.
    [[nodiscard]] bool allow(const swarmkeep_dualstack_sockets::IpAddr& sender, Clock::time_point now);

    [[nodiscard]] std::size_t senders() const noexcept { return m_senders.size(); }

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point last;
    };
    static bool take(Bucket& bucket, double burst, double per_second, Clock::time_point now);
    void evict_oldest();

    RateLimits m_limits;
    Bucket m_total;
    bool m_started = false;
    std::map<swarmkeep_dualstack_sockets::IpAddr, Bucket> m_senders;
};

}  // namespace swarmkeep::lsd
