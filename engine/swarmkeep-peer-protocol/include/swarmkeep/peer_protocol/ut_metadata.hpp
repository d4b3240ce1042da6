// ut_metadata (BEP 9): the extension message with which a peer that only knows
// an info hash fetches the info dictionary in 16384-byte pieces, and serves it.
// The body is a small bencoded dictionary, followed by the raw piece bytes for a
// data message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "swarmkeep/peer_protocol/errors.hpp"
#include "swarmkeep/peer_protocol/split_bytes.hpp"

namespace swarmkeep_peer_protocol {

// Size of one metadata piece; the last piece holds the rest.
inline constexpr std::uint32_t metadata_piece_len = 16384;
// The largest info dictionary the engine fetches (32 MiB); a data message that
// announces a larger total_size is refused.
inline constexpr std::uint32_t max_metadata_size = 33554432;

// A received (or outgoing) piece of the info dictionary. The bytes are two views,
// data_0 then data_1, into the caller's buffer; data_0 may hold all of them.
struct UtMetadataData {
    std::uint32_t piece = 0;
    std::uint32_t total_size = 0;  // size of the whole info dictionary in bytes
    ByteView data_0;
    ByteView data_1;

    [[nodiscard]] std::size_t len() const noexcept { return data_0.size() + data_1.size(); }
    // Copies data_0 then data_1 to dest, which must hold len() bytes (the piece's
    // place in the caller's info buffer); a shorter dest gets only what fits.
    void copy_to(std::span<std::byte> dest) const noexcept;
};

class UtMetadata {
public:
    struct Request {
        std::uint32_t piece = 0;
    };
    using Data = UtMetadataData;
    struct Reject {
        std::uint32_t piece = 0;
    };

    using Variant = std::variant<Request, Data, Reject>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> UtMetadata(T&& value)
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

    // Writes the body (dictionary keys msg_type, piece, total_size; then the data
    // bytes) at the start of out. NoSpaceInBuffer when the data bytes do not fit,
    // Bencode when the dictionary does not.
    [[nodiscard]] SerializeResult serialize(std::span<std::byte> out) const;

    // Reads a body (the bytes after the extended id) held in two parts. A data
    // message's bytes may straddle the parts and refer into them. The dictionary is
    // looked for in the first 55 bytes only; NeedContiguous when it may straddle.
    [[nodiscard]] static DeserializeResult<UtMetadata> deserialize(SplitBytes body);

    // Debug form for logs; never shows the piece bytes.
    [[nodiscard]] std::string to_string() const;

private:
    Variant m_value;
};

}  // namespace swarmkeep_peer_protocol
