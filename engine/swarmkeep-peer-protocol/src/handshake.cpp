// The 68-byte handshake: fixed layout, so reading checks only the protocol text.
#include "swarmkeep/peer_protocol/handshake.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

#include "detail/big_endian.hpp"
#include "detail/hex.hpp"

namespace swarmkeep_peer_protocol {

namespace {

constexpr std::string_view pstr = "BitTorrent protocol";

}  // namespace

std::size_t Handshake::serialize(std::span<std::byte, handshake_len> out) const noexcept {
    out[0] = static_cast<std::byte>(pstr.size());
    std::memcpy(out.data() + 1, pstr.data(), pstr.size());
    detail::put_u64(out.data() + 20, reserved);
    std::memcpy(out.data() + 28, info_hash.data(), info_hash.size());
    std::memcpy(out.data() + 48, peer_id.data(), peer_id.size());
    return handshake_len;
}

DeserializeResult<Decoded<Handshake>> Handshake::deserialize(ByteView input) {
    if (input.size() < handshake_len) {
        return std::unexpected(MessageDeserializeError::NotEnoughData{handshake_len - input.size(), std::nullopt});
    }
    const auto len = std::to_integer<std::uint8_t>(input[0]);
    if (len != pstr.size()) {
        return std::unexpected(MessageDeserializeError::HandshakePstrWrongLength{len});
    }
    if (std::memcmp(input.data() + 1, pstr.data(), pstr.size()) != 0) {
        return std::unexpected(MessageDeserializeError::HandshakePstrWrongContent{});
    }
    Handshake h;
    h.reserved = detail::get_u64(input.data() + 20);
    std::copy_n(input.begin() + 28, 20, h.info_hash.begin());
    std::copy_n(input.begin() + 48, 20, h.peer_id.begin());
    return Decoded<Handshake>{h, handshake_len};
}

std::string Handshake::to_string() const {
    return fmt::format("Handshake {{ reserved: {:#018x}, info_hash: {}, peer_id: {} }}", reserved,
                       detail::hex(info_hash), detail::hex(peer_id));
}

}  // namespace swarmkeep_peer_protocol
