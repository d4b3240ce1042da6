// XOR metric helpers and random ids.
#include "swarmkeep/dht/node_id.hpp"

#include <bit>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

namespace swarmkeep_dht {

NodeId distance(const NodeId& a, const NodeId& b) noexcept {
    std::array<std::byte, 20> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = a.array()[i] ^ b.array()[i];
    }
    return NodeId(out);
}

std::size_t common_prefix_bits(const NodeId& a, const NodeId& b) noexcept {
    for (std::size_t i = 0; i < 20; ++i) {
        const auto x = static_cast<std::uint8_t>(a.array()[i] ^ b.array()[i]);
        if (x != 0) {
            return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
        }
    }
    return 160;
}

bool closer_to(const NodeId& target, const NodeId& a, const NodeId& b) noexcept {
    for (std::size_t i = 0; i < 20; ++i) {
        const auto da = static_cast<std::uint8_t>(a.array()[i] ^ target.array()[i]);
        const auto db = static_cast<std::uint8_t>(b.array()[i] ^ target.array()[i]);
        if (da != db) {
            return da < db;
        }
    }
    return false;
}

NodeId random_node_id() {
    std::array<std::byte, 20> bytes{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
        // The system generator never fails on a working Linux; without it no id is safe.
        throw std::runtime_error("the system random generator failed");
    }
    return NodeId(bytes);
}

NodeId random_id_with_prefix(const NodeId& base, std::size_t bits) {
    std::array<std::byte, 20> out = random_node_id().array();
    if (bits >= 160) {
        return base;
    }
    const std::size_t full = bits / 8;
    for (std::size_t i = 0; i < full; ++i) {
        out[i] = base.array()[i];
    }
    // Within the byte that holds bit `bits`: keep the shared high bits, flip the next one.
    const unsigned rem = static_cast<unsigned>(bits % 8);
    const auto b = static_cast<std::uint8_t>(base.array()[full]);
    const auto r = static_cast<std::uint8_t>(out[full]);
    const auto keep = static_cast<std::uint8_t>(0xFF00u >> rem);        // the shared high bits
    const auto flip = static_cast<std::uint8_t>(0x80u >> rem);          // the first differing bit
    const auto low = static_cast<std::uint8_t>(~keep & ~flip & 0xFFu);  // free random bits
    const auto v = static_cast<std::uint8_t>((b & keep) | ((b ^ flip) & flip) | (r & low));
    out[full] = std::byte{v};
    return NodeId(out);
}

}  // namespace swarmkeep_dht
