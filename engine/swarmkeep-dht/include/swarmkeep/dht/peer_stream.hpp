// The peers a DHT search finds for one info hash come as the engine's stream of
// peer addresses, the same type the trackers and local service discovery give a
// torrent. The stream owns its search: dropping it stops the search and its
// announces.
#pragma once

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/runtime/item_stream.hpp"

namespace swarmkeep_dht {

using PeerStream = swarmkeep::runtime::ItemStream<swarmkeep_dualstack_sockets::SocketAddr>;

// Found peers queued before the search waits for the torrent to take some.
inline constexpr std::size_t peer_stream_capacity = 64;

}  // namespace swarmkeep_dht
