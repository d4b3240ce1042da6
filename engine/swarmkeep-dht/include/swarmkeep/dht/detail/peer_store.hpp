// The peers other nodes announced to us (announce_peer), by info hash. Bounded
// twice: at most max_peers per info hash (the oldest announce gives way) and at
// most max_info_hashes in total (the info hash announced least recently gives
// way). Announces expire after the peer lifetime.
#pragma once

#include <chrono>
#include <cstddef>
#include <random>
#include <unordered_map>
#include <vector>

#include "swarmkeep/dht/node_id.hpp"
#include "swarmkeep/dht/tuning.hpp"

namespace swarmkeep_dht::detail {

class PeerStore {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit PeerStore(PeerStoreLimits limits = {});

    void announce(const NodeId& info_hash, const SocketAddr& peer, TimePoint now);
    // Up to `count` live peers of the family, a random choice when there are more.
    [[nodiscard]] std::vector<SocketAddr> peers(const NodeId& info_hash, Family family, std::size_t count,
                                                TimePoint now);
    void expire(TimePoint now);

    [[nodiscard]] std::size_t info_hash_count() const noexcept { return m_swarms.size(); }
    [[nodiscard]] std::size_t peer_count() const noexcept;

private:
    struct Announced {
        SocketAddr addr;
        TimePoint at;
    };
    struct Swarm {
        std::vector<Announced> peers;
        TimePoint last_announce;
    };

    PeerStoreLimits m_limits;
    std::unordered_map<NodeId, Swarm> m_swarms;
    std::minstd_rand m_random;
};

}  // namespace swarmkeep_dht::detail
