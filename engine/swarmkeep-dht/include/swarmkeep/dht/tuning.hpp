// Timings and bounds of a DHT node. The defaults are those of a node on the
// Internet; tests shorten the timings.
#pragma once

#include <chrono>
#include <cstddef>

namespace swarmkeep_dht {

// Incoming queries (and malformed datagrams) allowed per source IP address and
// from all sources together, as token buckets.
struct RateLimits {
    double per_source_rate = 25.0;  // per second
    double per_source_burst = 100.0;
    double global_rate = 2000.0;  // per second
    double global_burst = 4000.0;
    std::size_t max_sources = 8192;  // addresses tracked at once
};

// What the node keeps of other peers' announces.
struct PeerStoreLimits {
    std::size_t max_info_hashes = 2000;
    std::size_t max_peers = 100;  // per info hash
    std::chrono::seconds peer_lifetime{30 * 60};
};

struct DhtTuning {
    // How long a query waits for its answer.
    std::chrono::milliseconds query_timeout{3000};
    // Liveness pings, bucket refreshes, expiry of announces.
    std::chrono::milliseconds maintenance_interval{10'000};
    // A bucket that nothing touched for this long is refreshed with a lookup.
    std::chrono::milliseconds bucket_refresh{15 * 60 * 1000};
    // A peer search (and its announce) repeats after this.
    std::chrono::milliseconds search_interval{10 * 60 * 1000};
    // While a search finds nothing it repeats sooner: after this, doubling up to search_interval.
    std::chrono::milliseconds search_retry{5000};
    // While the routing table stays empty, bootstrapping is retried after this, doubling up to 5 minutes.
    std::chrono::milliseconds bootstrap_retry{5000};
    // Queries one lookup keeps in flight (alpha).
    std::size_t alpha = 4;
    // Queries of the whole node in flight at once.
    std::size_t max_outstanding_queries = 256;
    RateLimits rate_limits;
    PeerStoreLimits peer_store;
};

}  // namespace swarmkeep_dht
