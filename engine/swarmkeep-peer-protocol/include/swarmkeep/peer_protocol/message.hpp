// The length-prefixed peer wire messages that follow the handshake: BEP 3, the
// Fast Extension (BEP 6), the Extension Protocol envelope (BEP 10) and the
// BitTorrent v2 hash messages (BEP 52). Frame: 4-byte big-endian length N, then
// (when N > 0) the id byte and N - 1 payload bytes.
//
// The reader decodes one message from the unread bytes of a ring buffer given as
// two parts and says how many bytes it occupied; variable payloads (bitfield,
// block, hashes, extension bodies) refer into the input, so the caller consumes
// the bytes only once it is done with the message. The writer encodes into a
// caller-supplied buffer of fixed capacity and never allocates for base messages.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "swarmkeep/peer_protocol/display.hpp"

#include "swarmkeep/peer_protocol/errors.hpp"
#include "swarmkeep/peer_protocol/extended.hpp"
#include "swarmkeep/peer_protocol/msg_id.hpp"
#include "swarmkeep/peer_protocol/split_bytes.hpp"

namespace swarmkeep_peer_protocol {

// The index/begin/length triple of Request, Cancel and RejectRequest.
struct Request {
    std::uint32_t index = 0;
    std::uint32_t begin = 0;
    std::uint32_t length = 0;

    friend bool operator==(const Request&, const Request&) = default;

    static constexpr std::size_t wire_len = 12;
    std::size_t serialize(std::span<std::byte, wire_len> out) const noexcept;
    // Reads 12 bytes and advances input past them; fails with the missing count.
    [[nodiscard]] static std::expected<Request, std::size_t> deserialize(SplitBytes& input) noexcept;
};

// A received or outgoing block; the bytes are a two-part view.
struct Piece {
    std::uint32_t index = 0;
    std::uint32_t begin = 0;
    SplitBytes block;
};

// The BEP 52 hash request header.
struct HashRequest {
    std::array<std::byte, 32> pieces_root{};
    std::uint32_t base_layer = 0;
    std::uint32_t index = 0;
    std::uint32_t length = 0;
    std::uint32_t proof_layers = 0;

    friend bool operator==(const HashRequest&, const HashRequest&) = default;

    static constexpr std::size_t wire_len = 48;
    std::size_t serialize(std::span<std::byte, wire_len> out) const noexcept;
    // Reads 48 bytes and advances input past them; fails with the missing count.
    [[nodiscard]] static std::expected<HashRequest, std::size_t> deserialize(SplitBytes& input) noexcept;
};

// The BEP 52 hashes answer: the request header and the concatenated 32-byte hashes.
struct Hashes {
    HashRequest request;
    ByteView hashes;  // a whole multiple of 32 bytes, possibly empty
};

// No limit on the frame length in Message::deserialize.
inline constexpr std::size_t no_frame_limit = std::numeric_limits<std::size_t>::max();

class Message {
public:
    struct Request : swarmkeep_peer_protocol::Request {};
    struct Cancel : swarmkeep_peer_protocol::Request {};
    struct Bitfield {
        ByteView bytes;  // as received, uninterpreted
    };
    struct KeepAlive {};
    struct Have {
        std::uint32_t index = 0;
    };
    struct Choke {};
    struct Unchoke {};
    struct Interested {};
    struct NotInterested {};
    struct Piece : swarmkeep_peer_protocol::Piece {};
    struct Extended {
        ExtendedMessage message;
    };
    struct SuggestPiece {
        std::uint32_t index = 0;
    };
    struct HaveAll {};
    struct HaveNone {};
    struct RejectRequest : swarmkeep_peer_protocol::Request {};
    struct AllowedFast {
        std::uint32_t index = 0;
    };
    struct HashRequest : swarmkeep_peer_protocol::HashRequest {};
    struct Hashes : swarmkeep_peer_protocol::Hashes {};
    struct HashReject : swarmkeep_peer_protocol::HashRequest {};

    using Variant = std::variant<Request, Cancel, Bitfield, KeepAlive, Have, Choke, Unchoke, Interested, NotInterested,
                                 Piece, Extended, SuggestPiece, HaveAll, HaveNone, RejectRequest, AllowedFast,
                                 HashRequest, Hashes, HashReject>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> Message(T&& value)
        : m_value(std::forward<T>(value)) {}  // NOLINT: implicit by design

    [[nodiscard]] const Variant& value() const noexcept { return m_value; }
    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(m_value);
    }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&m_value);
    }

    // The id byte on the wire; none for KeepAlive.
    [[nodiscard]] std::optional<MsgId> id() const noexcept;

    // Decodes the first message of first followed by second (the unread bytes of a
    // ring buffer, in order). Returns the message and its length N + 4; nothing is
    // consumed. NotEnoughData asks for more bytes, NeedContiguous for the bytes in
    // one part; every other error is a malformed frame. A caller whose buffer can
    // never hold more than max_frame_len bytes passes that, and a longer frame is
    // refused with MessageTooLong as soon as its length prefix is read, instead of
    // asking for bytes that can never fit.
    [[nodiscard]] static DeserializeResult<Decoded<Message>> deserialize(ByteView first, ByteView second = {},
                                                                         std::size_t max_frame_len = no_frame_limit);
    [[nodiscard]] static DeserializeResult<Decoded<Message>> deserialize(SplitBytes input,
                                                                         std::size_t max_frame_len = no_frame_limit);

    // Writes the frame at the start of out; returns the bytes written. Only
    // Extended ut_metadata and ut_pex messages ask peer_extended_ids. On error the
    // contents of out are undefined and nothing may be sent.
    [[nodiscard]] SerializeResult serialize(std::span<std::byte> out, PeerExtendedIds peer_extended_ids = {}) const;

    // Debug form for logs; never shows block, bitfield or hash bytes.
    [[nodiscard]] std::string to_string() const;

private:
    Variant m_value;
};

inline constexpr std::size_t piece_preamble_len = 13;

// Writes the 13-byte head of a piece message for a block (length size + 9, id 7,
// piece index, offset); the caller sends the size block bytes right after it.
std::size_t serialize_piece_preamble(std::uint32_t piece_index, std::uint32_t offset, std::uint32_t size,
                                     std::span<std::byte, piece_preamble_len> out) noexcept;

// The same for the engine's block descriptor (its piece_index, offset and size),
// which lives above this codec.
template <class Chunk>
requires requires(const Chunk& c) {
    { c.piece_index } -> std::convertible_to<std::uint32_t>;
    { c.offset } -> std::convertible_to<std::uint32_t>;
    { c.size } -> std::convertible_to<std::uint32_t>;
}
std::size_t serialize_piece_preamble(const Chunk& chunk, std::span<std::byte, piece_preamble_len> out) noexcept {
    return serialize_piece_preamble(chunk.piece_index, chunk.offset, chunk.size, out);
}

}  // namespace swarmkeep_peer_protocol

template <>
struct fmt::formatter<swarmkeep_peer_protocol::Message> : swarmkeep_peer_protocol::detail::ToStringFormatter {};
