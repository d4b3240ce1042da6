// Parsing, printing and classifying addresses.
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace swarmkeep_dualstack_sockets {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) noexcept {
    IpAddr ip;
    ip.m_family = Family::v4;
    std::memcpy(ip.m_bytes.data(), octets.data(), 4);
    return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& octets) noexcept {
    IpAddr ip;
    ip.m_family = Family::v6;
    ip.m_bytes = octets;
    return ip;
}

IpAddr IpAddr::unspecified(Family family) noexcept {
    IpAddr ip;
    ip.m_family = family;
    return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    const std::string s(text);
    std::array<std::uint8_t, 16> buf{};
    if (::inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
        return v4({buf[0], buf[1], buf[2], buf[3]});
    }
    if (::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
        return v6(buf);
    }
    return std::nullopt;
}

std::array<std::uint8_t, 4> IpAddr::v4_octets() const noexcept {
    return {m_bytes[0], m_bytes[1], m_bytes[2], m_bytes[3]};
}

bool IpAddr::is_unspecified() const noexcept {
    for (std::uint8_t b : m_bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(is_v4() ? AF_INET : AF_INET6, m_bytes.data(), buf, sizeof buf);
    return buf;
}

SocketAddr::SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope_id) noexcept
    : m_ip(ip), m_port(port) {
    if (ip.is_v6()) {
        m_flowinfo = flowinfo;
        m_scope_id = scope_id;
    }
}

void SocketAddr::set_scope_id(std::uint32_t scope_id) noexcept {
    if (m_ip.is_v6()) {
        m_scope_id = scope_id;
    }
}

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_u32(text.substr(colon + 1));
    if (!port || *port > 0xffff) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) {
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
        std::uint32_t scope = 0;
        if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
            const auto s = parse_u32(host.substr(pct + 1));
            if (!s) {
                return std::nullopt;
            }
            scope = *s;
            host = host.substr(0, pct);
        }
        const auto ip = IpAddr::parse(host);
        if (!ip || !ip->is_v6()) {
            return std::nullopt;
        }
        return SocketAddr(*ip, static_cast<std::uint16_t>(*port), 0, scope);
    }
    const auto ip = IpAddr::parse(host);
    if (!ip || !ip->is_v4()) {
        return std::nullopt;
    }
    return SocketAddr(*ip, static_cast<std::uint16_t>(*port));
}

std::string SocketAddr::to_string() const {
    if (is_v4()) {
        return m_ip.to_string() + ":" + std::to_string(m_port);
    }
    std::string out = "[" + m_ip.to_string();
    if (m_scope_id != 0) {
        out += "%" + std::to_string(m_scope_id);
    }
    return out + "]:" + std::to_string(m_port);
}

SocketAddr canonical_socket_addr(const SocketAddr& addr) noexcept {
    if (!addr.is_v6()) {
        return addr;
    }
    const auto& b = addr.ip().bytes();
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) {
            return addr;
        }
    }
    if (b[10] != 0xff || b[11] != 0xff) {
        return addr;
    }
    return SocketAddr(IpAddr::v4({b[12], b[13], b[14], b[15]}), addr.port());
}

SocketAddr to_v4_mapped(const SocketAddr& addr) noexcept {
    if (!addr.is_v4()) {
        return addr;
    }
    std::array<std::uint8_t, 16> b{};
    b[10] = 0xff;
    b[11] = 0xff;
    const auto v4 = addr.ip().v4_octets();
    std::memcpy(&b[12], v4.data(), 4);
    return SocketAddr(IpAddr::v6(b), addr.port());
}

bool is_loopback(const IpAddr& ip) noexcept {
    const auto& b = ip.bytes();
    if (ip.is_v4()) {
        return b[0] == 127;
    }
    for (int i = 0; i < 15; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return b[15] == 1;
}

bool is_link_local(const IpAddr& ip) noexcept {
    const auto& b = ip.bytes();
    if (ip.is_v4()) {
        return b[0] == 169 && b[1] == 254;
    }
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_unique_local(const IpAddr& ip) noexcept { return ip.is_v6() && (ip.bytes()[0] & 0xfe) == 0xfc; }

bool is_private_v4(const IpAddr& ip) noexcept {
    if (!ip.is_v4()) {
        return false;
    }
    const auto& b = ip.bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace swarmkeep_dualstack_sockets

std::size_t std::hash<swarmkeep_dualstack_sockets::IpAddr>::operator()(
    const swarmkeep_dualstack_sockets::IpAddr& ip) const noexcept {
    // FNV-1a over the family and the bytes.
    std::size_t h = 1469598103934665603ULL;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ULL;
    };
    mix(static_cast<std::uint8_t>(ip.family()));
    for (std::uint8_t b : ip.bytes()) {
        mix(b);
    }
    return h;
}

std::size_t std::hash<swarmkeep_dualstack_sockets::SocketAddr>::operator()(
    const swarmkeep_dualstack_sockets::SocketAddr& addr) const noexcept {
    std::size_t h = std::hash<swarmkeep_dualstack_sockets::IpAddr>()(addr.ip());
    auto combine = [&h](std::uint64_t v) {
        h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    combine(addr.port());
    combine(addr.flowinfo());
    combine(addr.scope_id());
    return h;
}
