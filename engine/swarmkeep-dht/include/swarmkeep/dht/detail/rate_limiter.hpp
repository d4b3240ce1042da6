// Token buckets for incoming queries: one per source IP address and one for all
// sources together, so that one flooding address neither starves the others nor
// the node. The table of sources is bounded; idle sources are forgotten first,
// and while it is full of busy ones, new sources are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "swarmkeep/dht/node_id.hpp"
#include "swarmkeep/dht/tuning.hpp"

namespace swarmkeep_dht::detail {

class RateLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    RateLimiter(RateLimits limits, TimePoint now);

    // Takes one token for the source; false when it (or everybody) is over the limit.
    [[nodiscard]] bool allow(const IpAddr& source, TimePoint now);
    [[nodiscard]] std::size_t tracked_sources() const noexcept { return m_sources.size(); }

private:
    struct Bucket {
        double tokens;
        TimePoint updated;
    };

    static void refill(Bucket& b, double rate, double burst, TimePoint now);
    void prune(TimePoint now);

    RateLimits m_limits;
    Bucket m_global;
    std::unordered_map<IpAddr, Bucket> m_sources;
};

}  // namespace swarmkeep_dht::detail
