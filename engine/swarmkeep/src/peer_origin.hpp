// Where a peer address came from. It travels with every address of a torrent's
// peer stream and is kept with the peer; the numbers are the stored values.
#pragma once

#include <cstdint>
#include <string_view>

namespace swarmkeep {

enum class PeerOrigin : std::uint8_t {
    Dht = 0,
    Tracker = 1,
    Lsd = 2,
    Pex = 3,
    Initial = 4,
    Incoming = 5,
    Manual = 6,
};

[[nodiscard]] constexpr std::string_view peer_origin_name(PeerOrigin origin) noexcept {
    switch (origin) {
    case PeerOrigin::Dht:
        return "Dht";
    case PeerOrigin::Tracker:
        return "Tracker";
    case PeerOrigin::Lsd:
        return "Lsd";
    case PeerOrigin::Pex:
        return "Pex";
    case PeerOrigin::Initial:
        return "Initial";
    case PeerOrigin::Incoming:
        return "Incoming";
    case PeerOrigin::Manual:
        return "Manual";
    }
    return "Unknown";
}

}  // namespace swarmkeep
