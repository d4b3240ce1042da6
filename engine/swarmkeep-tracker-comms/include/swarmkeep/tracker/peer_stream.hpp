// The engine's stream of peer addresses: what a torrent's start path consumes from
// every peer source (trackers here; the DHT and local service discovery make the
// same type). It owns the tasks that feed it: dropping it stops them, wherever they
// wait. See swarmkeep/runtime/item_stream.hpp for the behaviour.
//
//   if (auto peers = TrackerComms::start(...)) {
//       while (auto addr = co_await peers->next()) { connect to *addr }
//   }
#pragma once

#include <cstddef>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/runtime/item_stream.hpp"

namespace swarmkeep_tracker_comms {

using PeerStream = swarmkeep::runtime::ItemStream<swarmkeep_dualstack_sockets::SocketAddr>;
using PeerSender = swarmkeep::runtime::ItemSender<swarmkeep_dualstack_sockets::SocketAddr>;
using PeerProducers = swarmkeep::runtime::ItemProducers<swarmkeep_dualstack_sockets::SocketAddr>;

// Addresses queued before the trackers wait for the torrent to take some.
inline constexpr std::size_t peer_channel_capacity = 16;

}  // namespace swarmkeep_tracker_comms
