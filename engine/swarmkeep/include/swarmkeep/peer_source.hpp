// Where the engine learned of a peer.
#pragma once

#include <cstdint>

namespace swarmkeep {

enum class PeerSource : std::uint8_t { Dht, Tracker, Lsd, Pex, Initial, Incoming, Manual };

}  // namespace swarmkeep
