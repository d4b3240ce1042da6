// The 68-byte BitTorrent handshake (BEP 3) that opens every peer connection in
// both directions, before any length-prefixed message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/core.h>

#include "swarmkeep/peer_protocol/display.hpp"

#include "swarmkeep/peer_protocol/errors.hpp"
#include "swarmkeep/peer_protocol/split_bytes.hpp"

namespace swarmkeep_peer_protocol {

// Bits of Handshake::reserved (the eight reserved bytes read big-endian).
namespace reserved_bits {
inline constexpr std::uint64_t extension_protocol = 0x100000;  // BEP 10: byte 25, 0x10
inline constexpr std::uint64_t fast_extension = 0x000004;      // BEP 6: byte 27, 0x04
inline constexpr std::uint64_t bittorrent_v2 = 0x000010;       // BEP 52: byte 27, 0x10
}  // namespace reserved_bits

inline constexpr std::size_t handshake_len = 68;

struct Handshake {
    // Every bit as received; the codec gives none of them a meaning.
    std::uint64_t reserved = 0;
    std::array<std::byte, 20> info_hash{};
    std::array<std::byte, 20> peer_id{};

    friend bool operator==(const Handshake&, const Handshake&) = default;

    [[nodiscard]] bool supports_extension_protocol() const noexcept {
        return (reserved & reserved_bits::extension_protocol) != 0;
    }
    [[nodiscard]] bool supports_fast_extension() const noexcept {
        return (reserved & reserved_bits::fast_extension) != 0;
    }
    [[nodiscard]] bool supports_v2() const noexcept { return (reserved & reserved_bits::bittorrent_v2) != 0; }

    // Writes the wire form into the first 68 bytes of out; returns 68.
    std::size_t serialize(std::span<std::byte, handshake_len> out) const noexcept;

    // Reads a handshake from the start of a contiguous range; bytes after the first
    // 68 are not looked at. Fails with NotEnoughData (68 minus what is there, no
    // id) before inspecting anything, HandshakePstrWrongLength or
    // HandshakePstrWrongContent. Judging the info hash and peer id is the caller's.
    [[nodiscard]] static DeserializeResult<Decoded<Handshake>> deserialize(ByteView input);

    // Debug form for trace logs: reserved bits in hex, info hash and peer id.
    [[nodiscard]] std::string to_string() const;
};

}  // namespace swarmkeep_peer_protocol

template <>
struct fmt::formatter<swarmkeep_peer_protocol::Handshake> : swarmkeep_peer_protocol::detail::ToStringFormatter {};
