// The IP and socket addresses that peer wire bodies carry (the extended
// handshake's "yourip", "ipv4" and "ipv6", ut_pex's compact peers), kept as
// network-order bytes so that this header needs no socket library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "swarmkeep/peer_protocol/display.hpp"

namespace swarmkeep_peer_protocol {

struct Ipv4Addr {
    std::array<std::uint8_t, 4> octets{};
    friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
    // Dotted decimal ("10.0.0.1").
    [[nodiscard]] std::string to_string() const;
};

struct Ipv6Addr {
    std::array<std::uint8_t, 16> octets{};
    friend bool operator==(const Ipv6Addr&, const Ipv6Addr&) = default;
    // RFC 5952 text ("::1", "2001:db8::5").
    [[nodiscard]] std::string to_string() const;
};

using IpAddr = std::variant<Ipv4Addr, Ipv6Addr>;

[[nodiscard]] std::string to_string(const IpAddr& ip);

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    // "10.0.0.1:6881", or "[::1]:6881" for IPv6.
    [[nodiscard]] std::string to_string() const;
};

}  // namespace swarmkeep_peer_protocol

template <>
struct fmt::formatter<swarmkeep_peer_protocol::SocketAddr> : swarmkeep_peer_protocol::detail::ToStringFormatter {};
