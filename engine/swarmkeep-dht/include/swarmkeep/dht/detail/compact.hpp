// Compact node and peer info (BEP 5, BEP 32): a node is its 20-byte id followed
// by the address in network order, 26 bytes for IPv4 and 38 for IPv6; a peer is
// the address alone, 6 or 18 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/dht/node_id.hpp"

namespace swarmkeep_dht::detail {

using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::ByteView;

inline constexpr std::size_t compact_node_v4_size = 26;
inline constexpr std::size_t compact_node_v6_size = 38;
inline constexpr std::size_t compact_peer_v4_size = 6;
inline constexpr std::size_t compact_peer_v6_size = 18;

// A "nodes" (IPv4) or "nodes6" (IPv6) string; nullopt when its length is not a
// whole number of entries. Entries whose address cannot be used are left out.
[[nodiscard]] std::optional<std::vector<NodeInfo>> parse_compact_nodes(ByteView bytes, Family family);

// One node in compact form, of its address's family.
void append_compact_node(ByteBuffer& out, const NodeInfo& node);

// One 6- or 18-byte peer; nullopt for any other length.
[[nodiscard]] std::optional<SocketAddr> parse_compact_peer(ByteView bytes);

void append_compact_peer(ByteBuffer& out, const SocketAddr& addr);

// Whether datagrams may be sent to the address: a port, and a unicast address
// that is neither unspecified, broadcast nor multicast.
[[nodiscard]] bool is_usable_address(const SocketAddr& addr) noexcept;

}  // namespace swarmkeep_dht::detail
