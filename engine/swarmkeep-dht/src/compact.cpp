// Compact node and peer info.
#include "swarmkeep/dht/detail/compact.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace swarmkeep_dht::detail {

namespace {

std::uint8_t byte_at(ByteView bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

SocketAddr read_addr(ByteView bytes, Family family) {
    if (family == Family::v4) {
        const IpAddr ip = IpAddr::v4({byte_at(bytes, 0), byte_at(bytes, 1), byte_at(bytes, 2), byte_at(bytes, 3)});
        const auto port = static_cast<std::uint16_t>((byte_at(bytes, 4) << 8) | byte_at(bytes, 5));
        return SocketAddr(ip, port);
    }
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), bytes.data(), 16);
    const auto port = static_cast<std::uint16_t>((byte_at(bytes, 16) << 8) | byte_at(bytes, 17));
    return SocketAddr(IpAddr::v6(octets), port);
}

void put_u8(ByteBuffer& out, std::uint8_t v) { out.push_back(std::byte{v}); }

}  // namespace

bool is_usable_address(const SocketAddr& addr) noexcept {
    if (addr.port() == 0 || addr.ip().is_unspecified()) {
        return false;
    }
    const auto& b = addr.ip().bytes();
    if (addr.is_v4()) {
        if (b[0] >= 224) {  // multicast and the reserved range with broadcast
            return false;
        }
        return b[0] != 0;
    }
    return b[0] != 0xFF;  // IPv6 multicast
}

std::optional<std::vector<NodeInfo>> parse_compact_nodes(ByteView bytes, Family family) {
    const std::size_t entry = family == Family::v4 ? compact_node_v4_size : compact_node_v6_size;
    if (bytes.size() % entry != 0) {
        return std::nullopt;
    }
    std::vector<NodeInfo> nodes;
    nodes.reserve(bytes.size() / entry);
    for (std::size_t at = 0; at < bytes.size(); at += entry) {
        const ByteView one = bytes.subspan(at, entry);
        NodeInfo node{*NodeId::from_bytes(one.first(20)), read_addr(one.subspan(20), family)};
        if (is_usable_address(node.addr)) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

void append_compact_node(ByteBuffer& out, const NodeInfo& node) {
    const ByteView id = node.id.bytes();
    out.insert(out.end(), id.begin(), id.end());
    append_compact_peer(out, node.addr);
}

std::optional<SocketAddr> parse_compact_peer(ByteView bytes) {
    if (bytes.size() == compact_peer_v4_size) {
        return read_addr(bytes, Family::v4);
    }
    if (bytes.size() == compact_peer_v6_size) {
        return read_addr(bytes, Family::v6);
    }
    return std::nullopt;
}

void append_compact_peer(ByteBuffer& out, const SocketAddr& addr) {
    if (addr.is_v4()) {
        for (std::uint8_t o : addr.ip().v4_octets()) {
            put_u8(out, o);
        }
    } else {
        for (std::uint8_t o : addr.ip().bytes()) {
            put_u8(out, o);
        }
    }
    put_u8(out, static_cast<std::uint8_t>(addr.port() >> 8));
    put_u8(out, static_cast<std::uint8_t>(addr.port() & 0xFF));
}

}  // namespace swarmkeep_dht::detail
