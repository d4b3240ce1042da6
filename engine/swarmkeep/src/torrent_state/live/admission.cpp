// Per-address limits and the choice of a useless peer.
#include "torrent_state/live/admission.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace swarmkeep::torrent_state::live {

bool limited_per_address(const swarmkeep_dualstack_sockets::IpAddr& ip) noexcept {
    if (ip.is_v4()) {
        return ip.v4_octets()[0] != 127;
    }
    static constexpr std::array<std::uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto& b = ip.bytes();
    if (b == v6_loopback) {
        return false;
    }
    if (std::equal(mapped.begin(), mapped.end(), b.begin()) && b[12] == 127) {
        return false;
    }
    return true;
}

bool has_needed_piece(const Bitfield& peer_pieces, const Bitfield& needed) noexcept {
    const auto theirs = peer_pieces.bytes();
    const auto ours = needed.bytes();
    const std::size_t n = std::min(theirs.size(), ours.size());
    for (std::size_t i = 0; i < n; ++i) {
        if ((theirs[i] & ours[i]) != 0) {
            return true;
        }
    }
    return false;
}

std::optional<swarmkeep_dualstack_sockets::SocketAddr> pick_useless_peer(std::span<const PeerActivity> peers,
                                                                         std::chrono::steady_clock::time_point now,
                                                                         std::chrono::nanoseconds useless_after) {
    const PeerActivity* oldest = nullptr;
    for (const auto& p : peers) {
        if (p.interesting || now - p.active_at < useless_after) {
            continue;
        }
        if (oldest == nullptr || p.active_at < oldest->active_at) {
            oldest = &p;
        }
    }
    if (oldest == nullptr) {
        return std::nullopt;
    }
    return oldest->addr;
}

}  // namespace swarmkeep::torrent_state::live
