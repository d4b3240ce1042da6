// Fair shares of a live torrent's peer slots: how many connections one remote
// address may hold, and which connected peer gives its slot up when the slots
// are all taken and a new peer asks for one. Pure decisions; the live state
// applies them in its incoming admission.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "bitfield.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep::torrent_state::live {

// Live or connecting peers of one torrent that one remote address may hold.
inline constexpr std::size_t k_max_peers_per_address = 4;
// A peer that has moved no payload either way for this long, and has nothing we
// need, is useless: it is the first to go when a new peer finds no free slot.
inline constexpr std::chrono::seconds k_useless_peer_after{120};
// Peers told to go whose slots are lent out before they are gone; no more are
// evicted until they have ended.
inline constexpr std::size_t k_max_pending_evictions = 4;

// Whether the address is held to k_max_peers_per_address. Loopback addresses
// (127.0.0.0/8, ::1 and the IPv4-mapped loopback) are not: several clients of
// one machine may well swarm together.
[[nodiscard]] bool limited_per_address(const swarmkeep_dualstack_sockets::IpAddr& ip) noexcept;

// Whether the peer has a piece that we still need.
[[nodiscard]] bool has_needed_piece(const Bitfield& peer_pieces, const Bitfield& needed) noexcept;

// What admission knows of one connected peer.
struct PeerActivity {
    swarmkeep_dualstack_sockets::SocketAddr addr;
    // When it last moved payload either way, or connected when it never has.
    std::chrono::steady_clock::time_point active_at;
    // It has a piece we need.
    bool interesting = false;
};

// The peer that has been useless longest: idle (no payload) for at least
// `useless_after` and not interesting; none when no peer is.
[[nodiscard]] std::optional<swarmkeep_dualstack_sockets::SocketAddr> pick_useless_peer(
    std::span<const PeerActivity> peers, std::chrono::steady_clock::time_point now,
    std::chrono::nanoseconds useless_after);

}  // namespace swarmkeep::torrent_state::live
