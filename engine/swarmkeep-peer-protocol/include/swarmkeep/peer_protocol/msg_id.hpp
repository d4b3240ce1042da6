// The one-byte id of a peer wire message and its name in error texts and logs
// ("have", "hash_request", "<unknown msg_id 18>").
#pragma once

#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "swarmkeep/peer_protocol/display.hpp"

namespace swarmkeep_peer_protocol {

// The ids of the messages this codec reads and writes (BEP 3, 6, 10, 52).
namespace msg_ids {
inline constexpr std::uint8_t choke = 0;
inline constexpr std::uint8_t unchoke = 1;
inline constexpr std::uint8_t interested = 2;
inline constexpr std::uint8_t not_interested = 3;
inline constexpr std::uint8_t have = 4;
inline constexpr std::uint8_t bitfield = 5;
inline constexpr std::uint8_t request = 6;
inline constexpr std::uint8_t piece = 7;
inline constexpr std::uint8_t cancel = 8;
inline constexpr std::uint8_t suggest_piece = 13;
inline constexpr std::uint8_t have_all = 14;
inline constexpr std::uint8_t have_none = 15;
inline constexpr std::uint8_t reject_request = 16;
inline constexpr std::uint8_t allowed_fast = 17;
inline constexpr std::uint8_t extended = 20;
inline constexpr std::uint8_t hash_request = 21;
inline constexpr std::uint8_t hashes = 22;
inline constexpr std::uint8_t hash_reject = 23;
}  // namespace msg_ids

struct MsgId {
    std::uint8_t value = 0;

    friend bool operator==(MsgId, MsgId) = default;

    // The display form: the message's name, or "<unknown msg_id N>".
    [[nodiscard]] std::string to_string() const;
};

}  // namespace swarmkeep_peer_protocol

template <>
struct fmt::formatter<swarmkeep_peer_protocol::MsgId> : swarmkeep_peer_protocol::detail::ToStringFormatter {};
