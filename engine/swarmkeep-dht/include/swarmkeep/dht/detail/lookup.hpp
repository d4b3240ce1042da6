// The bookkeeping of one iterative lookup (BEP 5, after Kademlia): candidates
// sorted by distance to the target, at most alpha queries in flight, and done
// once the k closest candidates that did not fail have all answered. Seeds are
// addresses without a known id (bootstrap nodes); they are asked first.
// Candidates and queries are both bounded, so a lookup ends whatever the
// answers claim.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "swarmkeep/dht/node_id.hpp"

namespace swarmkeep_dht::detail {

struct LookupLimits {
    std::size_t k = 8;
    std::size_t alpha = 4;
    std::size_t max_candidates = 128;
    std::size_t max_queries = 200;
};

class Lookup {
public:
    Lookup(NodeId target, LookupLimits limits = {});

    [[nodiscard]] const NodeId& target() const noexcept { return m_target; }
    [[nodiscard]] const LookupLimits& limits() const noexcept { return m_limits; }

    void add_seed(const SocketAddr& addr);
    void add_nodes(std::span<const NodeInfo> nodes);

    // The next address to query (now marked in flight), or nullopt when none may be
    // sent now: alpha in flight, the window exhausted, or the query budget spent.
    [[nodiscard]] std::optional<SocketAddr> next();
    void responded(const SocketAddr& addr, const NodeId& id, std::optional<std::string> token);
    void failed(const SocketAddr& addr);

    [[nodiscard]] std::size_t in_flight() const noexcept { return m_in_flight; }
    [[nodiscard]] std::size_t queries_sent() const noexcept { return m_sent; }
    [[nodiscard]] bool done() const;

    // The closest nodes that answered, with the token each gave (empty when none).
    [[nodiscard]] std::vector<std::pair<NodeInfo, std::string>> closest_responded(std::size_t count) const;

private:
    enum class State { fresh, in_flight, responded, failed };
    struct Candidate {
        NodeId id;
        SocketAddr addr;
        State state = State::fresh;
        std::string token;
    };
    struct Seed {
        SocketAddr addr;
        State state = State::fresh;
    };

    [[nodiscard]] bool knows(const SocketAddr& addr) const;
    [[nodiscard]] Candidate* pick();
    [[nodiscard]] const Candidate* pick() const;
    void insert_sorted(Candidate c);
    void trim();

    NodeId m_target;
    LookupLimits m_limits;
    std::vector<Seed> m_seeds;
    std::vector<Candidate> m_nodes;  // closest first
    std::size_t m_in_flight = 0;
    std::size_t m_sent = 0;
};

}  // namespace swarmkeep_dht::detail
