// The errors of the peer wire codec: what a reader reports about its input
// (including "read more" and "make the input contiguous") and what a writer
// reports about its output. Both are plain values with fixed display texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "swarmkeep/peer_protocol/display.hpp"

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/peer_protocol/msg_id.hpp"

namespace swarmkeep_peer_protocol {

class MessageDeserializeError {
public:
    // More bytes are needed; read them and decode again. msg_id is set once the id
    // byte was read.
    struct NotEnoughData {
        std::uint64_t needed = 0;
        std::optional<MsgId> msg_id;
    };
    // The payload must lie in one part; make the buffer contiguous and decode again.
    struct NeedContiguous {};
    // A complete frame with an id this codec has no message for.
    struct UnsupportedMessageId {
        std::uint8_t id = 0;
    };
    // A bencoded body that does not decode; carries the bencode reader's error.
    struct Bencode {
        swarmkeep::base::Error error;
    };
    // A payload length that breaks the message's length rule (lengths without the id byte).
    struct IncorrectMsgLen {
        std::uint32_t received = 0;
        std::uint32_t expected = 0;
        MsgId msg_id;
    };
    // Kept for the engine's error texts; no reader of this codec returns it.
    struct UtMetadataBufLargerThanTotalSize {
        std::uint32_t total_size = 0;
        std::uint64_t received_len = 0;
    };
    // A ut_metadata data message with more than one metadata piece of data.
    struct UtMetadataTooLarge {
        std::uint64_t received_len = 0;
    };
    // A ut_metadata request or reject with bytes after its dictionary.
    struct UtMetadataTrailingBytes {};
    // A ut_metadata data message without a (non-zero) total_size.
    struct UtMetadataMissingTotalSize {};
    // A ut_metadata msg_type other than 0, 1 and 2.
    struct UtMetadataTypeUnknown {
        std::int64_t msg_type = 0;
    };
    // A ut_metadata data message for a piece beyond the metadata's last piece.
    struct UtMetadataPieceOutOfBounds {
        std::uint32_t total_pieces = 0;
        std::uint32_t received_piece = 0;
    };
    // A ut_metadata data message whose data length is not that of its piece.
    struct UtMetadataSizeMismatch {
        std::uint64_t expected_size = 0;
        std::uint64_t received_size = 0;
    };
    // A handshake whose protocol text is not "BitTorrent protocol".
    struct HandshakePstrWrongContent {};
    // A handshake whose first byte (the protocol text's length) is not 19.
    struct HandshakePstrWrongLength {
        std::uint8_t received = 0;
    };
    // A frame longer than the caller's buffer can ever hold; waiting cannot help.
    struct MessageTooLong {
        std::uint64_t frame_len = 0;      // length prefix included
        std::uint64_t max_frame_len = 0;  // the caller's limit
    };
    // A ut_metadata data message announcing metadata larger than the engine accepts.
    struct UtMetadataTotalSizeTooLarge {
        std::uint32_t total_size = 0;
    };

    using Variant = std::variant<NotEnoughData, NeedContiguous, UnsupportedMessageId, Bencode, IncorrectMsgLen,
                                 UtMetadataBufLargerThanTotalSize, UtMetadataTooLarge, UtMetadataTrailingBytes,
                                 UtMetadataMissingTotalSize, UtMetadataTypeUnknown, UtMetadataPieceOutOfBounds,
                                 UtMetadataSizeMismatch, HandshakePstrWrongContent, HandshakePstrWrongLength,
                                 MessageTooLong, UtMetadataTotalSizeTooLarge>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> MessageDeserializeError(T&& value)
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

    // The display text ("unsupported message id 9").
    [[nodiscard]] std::string to_string() const;
    // As the program's error value (kind protocol) with the same text; Bencode
    // gives the wrapped reader error itself.
    [[nodiscard]] swarmkeep::base::Error to_error() const;

private:
    Variant m_value;
};

class SerializeError {
public:
    // The output buffer is smaller than the message.
    struct NoSpaceInBuffer {};
    // The bencode writer failed (a body outgrew the buffer, or a value was absent).
    struct Bencode {
        swarmkeep::base::Error error;
    };
    // A ut_metadata message for a peer that has not announced a ut_metadata id.
    struct NeedUtMetadata {};
    // A ut_pex message for a peer that has not announced a ut_pex id.
    struct NeedPex {};

    using Variant = std::variant<NoSpaceInBuffer, Bencode, NeedUtMetadata, NeedPex>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> SerializeError(T&& value)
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

    // The display text ("not enough space in buffer"); for Bencode the wrapped
    // error's own message.
    [[nodiscard]] std::string to_string() const;
    // For Bencode the wrapped error's cause (so this error adds no link of its own
    // to a chain); null for every other variant.
    [[nodiscard]] const swarmkeep::base::Error* cause() const noexcept;
    // As the program's error value with the same message and cause.
    [[nodiscard]] swarmkeep::base::Error to_error() const;

private:
    Variant m_value;
};

// A decoded record and the number of input bytes it occupied.
template <class T>
struct Decoded {
    T value;
    std::size_t len = 0;
};

template <class T>
using DeserializeResult = std::expected<T, MessageDeserializeError>;
// The number of bytes written, or why nothing may be sent.
using SerializeResult = std::expected<std::size_t, SerializeError>;

}  // namespace swarmkeep_peer_protocol

template <>
struct fmt::formatter<swarmkeep_peer_protocol::MessageDeserializeError>
    : swarmkeep_peer_protocol::detail::ToStringFormatter {};

template <>
struct fmt::formatter<swarmkeep_peer_protocol::SerializeError> : swarmkeep_peer_protocol::detail::ToStringFormatter {};
