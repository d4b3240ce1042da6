// Node ids and the XOR metric of the DHT (BEP 5): ids and info hashes share one
// 160-bit space, and "closer" always means a smaller XOR distance.
#pragma once

#include <cstddef>

#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dht {

using NodeId = swarmkeep_bencode::Id20;
using swarmkeep_dualstack_sockets::Family;
using swarmkeep_dualstack_sockets::IpAddr;
using swarmkeep_dualstack_sockets::SocketAddr;

// A node as the network describes it: its id and where it answers.
struct NodeInfo {
    NodeId id;
    SocketAddr addr;

    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// The XOR of two ids.
[[nodiscard]] NodeId distance(const NodeId& a, const NodeId& b) noexcept;

// How many leading bits a and b have in common (160 when they are equal).
[[nodiscard]] std::size_t common_prefix_bits(const NodeId& a, const NodeId& b) noexcept;

// Whether a is strictly closer to target than b.
[[nodiscard]] bool closer_to(const NodeId& target, const NodeId& a, const NodeId& b) noexcept;

// A uniformly random id from the system's secure generator.
[[nodiscard]] NodeId random_node_id();

// A random id that shares exactly `bits` leading bits with base (bits < 160).
[[nodiscard]] NodeId random_id_with_prefix(const NodeId& base, std::size_t bits);

}  // namespace swarmkeep_dht
