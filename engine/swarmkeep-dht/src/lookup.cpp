// Iterative lookup bookkeeping.
#include "swarmkeep/dht/detail/lookup.hpp"

#include <algorithm>

namespace swarmkeep_dht::detail {

Lookup::Lookup(NodeId target, LookupLimits limits) : m_target(target), m_limits(limits) {}

bool Lookup::knows(const SocketAddr& addr) const {
    return std::any_of(m_seeds.begin(), m_seeds.end(), [&](const Seed& s) { return s.addr == addr; }) ||
           std::any_of(m_nodes.begin(), m_nodes.end(), [&](const Candidate& c) { return c.addr == addr; });
}

void Lookup::add_seed(const SocketAddr& addr) {
    if (!knows(addr) && m_seeds.size() < m_limits.max_candidates) {
        m_seeds.push_back(Seed{addr});
    }
}

void Lookup::insert_sorted(Candidate c) {
    auto at = std::lower_bound(m_nodes.begin(), m_nodes.end(), c,
                               [&](const Candidate& a, const Candidate& b) { return closer_to(m_target, a.id, b.id); });
    m_nodes.insert(at, std::move(c));
}

void Lookup::trim() {
    // Far candidates that were never asked give way first; asked ones stay known.
    while (m_nodes.size() > m_limits.max_candidates) {
        auto far =
            std::find_if(m_nodes.rbegin(), m_nodes.rend(), [](const Candidate& c) { return c.state == State::fresh; });
        if (far == m_nodes.rend()) {
            return;
        }
        m_nodes.erase(std::next(far).base());
    }
}

void Lookup::add_nodes(std::span<const NodeInfo> nodes) {
    for (const NodeInfo& n : nodes) {
        if (knows(n.addr) ||
            std::any_of(m_nodes.begin(), m_nodes.end(), [&](const Candidate& c) { return c.id == n.id; })) {
            continue;
        }
        insert_sorted(Candidate{n.id, n.addr, State::fresh, {}});
    }
    trim();
}

Lookup::Candidate* Lookup::pick() { return const_cast<Candidate*>(std::as_const(*this).pick()); }

const Lookup::Candidate* Lookup::pick() const {
    std::size_t live = 0;
    for (const Candidate& c : m_nodes) {
        if (c.state == State::failed) {
            continue;
        }
        if (live++ >= m_limits.k) {
            break;
        }
        if (c.state == State::fresh) {
            return &c;
        }
    }
    return nullptr;
}

std::optional<SocketAddr> Lookup::next() {
    if (m_in_flight >= m_limits.alpha || m_sent >= m_limits.max_queries) {
        return std::nullopt;
    }
    for (Seed& s : m_seeds) {
        if (s.state == State::fresh) {
            s.state = State::in_flight;
            ++m_in_flight;
            ++m_sent;
            return s.addr;
        }
    }
    if (Candidate* c = pick()) {
        c->state = State::in_flight;
        ++m_in_flight;
        ++m_sent;
        return c->addr;
    }
    return std::nullopt;
}

void Lookup::responded(const SocketAddr& addr, const NodeId& id, std::optional<std::string> token) {
    for (auto it = m_seeds.begin(); it != m_seeds.end(); ++it) {
        if (it->addr == addr && it->state == State::in_flight) {
            --m_in_flight;
            it->state = State::responded;
            if (std::none_of(m_nodes.begin(), m_nodes.end(), [&](const Candidate& c) { return c.id == id; })) {
                insert_sorted(Candidate{id, addr, State::responded, token.value_or(std::string{})});
            }
            return;
        }
    }
    for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
        if (it->addr != addr || it->state != State::in_flight) {
            continue;
        }
        --m_in_flight;
        Candidate c = std::move(*it);
        m_nodes.erase(it);
        c.state = State::responded;
        c.token = token.value_or(std::string{});
        // The node may not have the id it was listed under; its own word counts.
        const bool clash =
            c.id != id && std::any_of(m_nodes.begin(), m_nodes.end(), [&](const Candidate& o) { return o.id == id; });
        if (clash) {
            c.state = State::failed;
        } else {
            c.id = id;
        }
        insert_sorted(std::move(c));
        return;
    }
}

void Lookup::failed(const SocketAddr& addr) {
    for (Seed& s : m_seeds) {
        if (s.addr == addr && s.state == State::in_flight) {
            s.state = State::failed;
            --m_in_flight;
            return;
        }
    }
    for (Candidate& c : m_nodes) {
        if (c.addr == addr && c.state == State::in_flight) {
            c.state = State::failed;
            --m_in_flight;
            return;
        }
    }
}

bool Lookup::done() const {
    if (m_in_flight > 0) {
        return false;
    }
    if (m_sent >= m_limits.max_queries) {
        return true;
    }
    const bool fresh_seed =
        std::any_of(m_seeds.begin(), m_seeds.end(), [](const Seed& s) { return s.state == State::fresh; });
    return !fresh_seed && pick() == nullptr;
}

std::vector<std::pair<NodeInfo, std::string>> Lookup::closest_responded(std::size_t count) const {
    std::vector<std::pair<NodeInfo, std::string>> out;
    for (const Candidate& c : m_nodes) {
        if (out.size() >= count) {
            break;
        }
        if (c.state == State::responded) {
            out.emplace_back(NodeInfo{c.id, c.addr}, c.token);
        }
    }
    return out;
}

}  // namespace swarmkeep_dht::detail
