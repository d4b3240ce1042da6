// Big-endian integers in byte buffers, as every peer wire field is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace swarmkeep_peer_protocol::detail {

inline void put_u32(std::byte* out, std::uint32_t v) noexcept {
    out[0] = static_cast<std::byte>(v >> 24);
    out[1] = static_cast<std::byte>(v >> 16);
    out[2] = static_cast<std::byte>(v >> 8);
    out[3] = static_cast<std::byte>(v);
}

inline void put_u64(std::byte* out, std::uint64_t v) noexcept {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out + 4, static_cast<std::uint32_t>(v));
}

inline std::uint32_t get_u32(const std::byte* in) noexcept {
    return (std::to_integer<std::uint32_t>(in[0]) << 24) | (std::to_integer<std::uint32_t>(in[1]) << 16) |
           (std::to_integer<std::uint32_t>(in[2]) << 8) | std::to_integer<std::uint32_t>(in[3]);
}

inline std::uint64_t get_u64(const std::byte* in) noexcept {
    return (std::uint64_t{get_u32(in)} << 32) | get_u32(in + 4);
}

inline std::uint16_t get_u16(const std::byte* in) noexcept {
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(in[0]) << 8) | std::to_integer<unsigned>(in[1]));
}

}  // namespace swarmkeep_peer_protocol::detail
