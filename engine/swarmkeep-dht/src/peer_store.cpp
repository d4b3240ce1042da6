// Announced peers by info hash.
#include "swarmkeep/dht/detail/peer_store.hpp"

#include <algorithm>

namespace swarmkeep_dht::detail {

PeerStore::PeerStore(PeerStoreLimits limits) : m_limits(limits), m_random(std::random_device{}()) {}

void PeerStore::announce(const NodeId& info_hash, const SocketAddr& peer, TimePoint now) {
    auto it = m_swarms.find(info_hash);
    if (it == m_swarms.end()) {
        if (m_swarms.size() >= m_limits.max_info_hashes) {
            expire(now);
        }
        if (m_swarms.size() >= m_limits.max_info_hashes) {
            auto oldest = std::min_element(m_swarms.begin(), m_swarms.end(), [](const auto& a, const auto& b) {
                return a.second.last_announce < b.second.last_announce;
            });
            m_swarms.erase(oldest);
        }
        it = m_swarms.emplace(info_hash, Swarm{}).first;
    }
    Swarm& swarm = it->second;
    swarm.last_announce = now;
    for (Announced& a : swarm.peers) {
        if (a.addr == peer) {
            a.at = now;
            return;
        }
    }
    if (swarm.peers.size() >= m_limits.max_peers) {
        auto oldest = std::min_element(swarm.peers.begin(), swarm.peers.end(),
                                       [](const Announced& a, const Announced& b) { return a.at < b.at; });
        *oldest = Announced{peer, now};
        return;
    }
    swarm.peers.push_back(Announced{peer, now});
}

std::vector<SocketAddr> PeerStore::peers(const NodeId& info_hash, Family family, std::size_t count, TimePoint now) {
    std::vector<SocketAddr> out;
    auto it = m_swarms.find(info_hash);
    if (it == m_swarms.end()) {
        return out;
    }
    for (const Announced& a : it->second.peers) {
        if (a.addr.family() == family && now - a.at < m_limits.peer_lifetime) {
            out.push_back(a.addr);
        }
    }
    if (out.size() > count) {
        std::shuffle(out.begin(), out.end(), m_random);
        out.resize(count);
    }
    return out;
}

void PeerStore::expire(TimePoint now) {
    for (auto it = m_swarms.begin(); it != m_swarms.end();) {
        std::erase_if(it->second.peers, [&](const Announced& a) { return now - a.at >= m_limits.peer_lifetime; });
        if (it->second.peers.empty()) {
            it = m_swarms.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t PeerStore::peer_count() const noexcept {
    std::size_t n = 0;
    for (const auto& [hash, swarm] : m_swarms) {
        n += swarm.peers.size();
    }
    return n;
}

}  // namespace swarmkeep_dht::detail
