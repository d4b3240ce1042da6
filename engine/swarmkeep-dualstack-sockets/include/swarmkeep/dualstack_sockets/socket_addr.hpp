// IP and socket addresses as plain values, free of any socket library: the engine
// keys peers by them, compares and hashes them, and prints them ("1.2.3.4:5",
// "[::1]:5", "[fe80::1%7]:5").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace swarmkeep_dualstack_sockets {

// IPv4 sorts before IPv6.
enum class Family : std::uint8_t { v4, v6 };

class IpAddr {
public:
    // 0.0.0.0
    IpAddr() = default;
    static IpAddr v4(std::array<std::uint8_t, 4> octets) noexcept;
    static IpAddr v6(const std::array<std::uint8_t, 16>& octets) noexcept;
    static IpAddr unspecified(Family family) noexcept;
    // Dotted IPv4 or RFC 4291 IPv6 text, no brackets, no scope.
    static std::optional<IpAddr> parse(std::string_view text);

    [[nodiscard]] Family family() const noexcept { return m_family; }
    [[nodiscard]] bool is_v4() const noexcept { return m_family == Family::v4; }
    [[nodiscard]] bool is_v6() const noexcept { return m_family == Family::v6; }
    // The first 4 bytes for IPv4, all 16 for IPv6.
    [[nodiscard]] std::array<std::uint8_t, 4> v4_octets() const noexcept;
    [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const noexcept { return m_bytes; }

    [[nodiscard]] bool is_unspecified() const noexcept;
    [[nodiscard]] std::string to_string() const;

    // Family first, then the address bytes.
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

private:
    Family m_family = Family::v4;
    std::array<std::uint8_t, 16> m_bytes{};  // IPv4 in the first 4, the rest 0
};

class SocketAddr {
public:
    SocketAddr() = default;
    SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0) noexcept;
    // "a.b.c.d:p" or "[v6]:p" or "[v6%scope]:p" (numeric scope).
    static std::optional<SocketAddr> parse(std::string_view text);

    [[nodiscard]] const IpAddr& ip() const noexcept { return m_ip; }
    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    [[nodiscard]] std::uint32_t flowinfo() const noexcept { return m_flowinfo; }
    [[nodiscard]] std::uint32_t scope_id() const noexcept { return m_scope_id; }
    [[nodiscard]] Family family() const noexcept { return m_ip.family(); }
    [[nodiscard]] bool is_v4() const noexcept { return m_ip.is_v4(); }
    [[nodiscard]] bool is_v6() const noexcept { return m_ip.is_v6(); }

    void set_scope_id(std::uint32_t scope_id) noexcept;

    [[nodiscard]] std::string to_string() const;

    // Family, address bytes, port, then flow info and scope id.
    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;

private:
    IpAddr m_ip;
    std::uint16_t m_port = 0;
    std::uint32_t m_flowinfo = 0;  // always 0 for IPv4
    std::uint32_t m_scope_id = 0;  // always 0 for IPv4
};

// An IPv4-mapped IPv6 address (::ffff:0:0/96) becomes the plain IPv4 address with the
// same port (flow info and scope dropped); every other address is returned unchanged.
[[nodiscard]] SocketAddr canonical_socket_addr(const SocketAddr& addr) noexcept;

// The IPv4-mapped form ::ffff:a.b.c.d of an IPv4 socket address (flow info and scope 0);
// an IPv6 address is returned unchanged.
[[nodiscard]] SocketAddr to_v4_mapped(const SocketAddr& addr) noexcept;

// Address classes the socket layer decides by.
[[nodiscard]] bool is_loopback(const IpAddr& ip) noexcept;      // 127.0.0.0/8 or ::1
[[nodiscard]] bool is_link_local(const IpAddr& ip) noexcept;    // 169.254.0.0/16 or fe80::/10
[[nodiscard]] bool is_unique_local(const IpAddr& ip) noexcept;  // fc00::/7 (false for IPv4)
[[nodiscard]] bool is_private_v4(const IpAddr& ip) noexcept;    // 10/8, 127/8, 172.16/12, 192.168/16

}  // namespace swarmkeep_dualstack_sockets

template <>
struct std::hash<swarmkeep_dualstack_sockets::IpAddr> {
    std::size_t operator()(const swarmkeep_dualstack_sockets::IpAddr& ip) const noexcept;
};

template <>
struct std::hash<swarmkeep_dualstack_sockets::SocketAddr> {
    std::size_t operator()(const swarmkeep_dualstack_sockets::SocketAddr& addr) const noexcept;
};
