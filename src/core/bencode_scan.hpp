// A forward scanner over bencoded bytes: finds one value of a dictionary without
// decoding the rest, and hands back sub-ranges of the input, so a value (an info
// dictionary) is exactly its stored encoding. Lenient where strict decoding is
// not needed: keys need not be sorted or unique, lengths may carry a "+" or
// leading zeros. Nothing is reported: malformed input gives nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "swarmkeep/bencode/bytes.hpp"

namespace core::bencode_scan {

using swarmkeep_bencode::ByteView;

// Deepest nesting below the value a scan starts at.
inline constexpr std::size_t max_depth = 32;

struct StringAt {
    ByteView bytes;
    std::size_t end = 0;  // position just after the string
};

// The byte string starting at `start` (decimal length, ":", bytes), reading no
// further than `end`.
[[nodiscard]] std::optional<StringAt> read_string(ByteView bytes, std::size_t end, std::size_t start) noexcept;
[[nodiscard]] inline std::optional<StringAt> read_string(ByteView bytes, std::size_t start) noexcept {
    return read_string(bytes, bytes.size(), start);
}

// The position just after the one complete value starting at `pos`.
[[nodiscard]] std::optional<std::size_t> skip_value(ByteView bytes, std::size_t pos, std::size_t depth = 0) noexcept;

// The whole encoding of the value of the first top-level entry with that key.
[[nodiscard]] std::optional<ByteView> dict_value(ByteView dict, ByteView key) noexcept;
[[nodiscard]] std::optional<ByteView> dict_value(ByteView dict, std::string_view key) noexcept;

// The bytes must be exactly one integer: "i", optional sign, digits, "e".
[[nodiscard]] std::optional<std::int64_t> read_int(ByteView raw) noexcept;

// The string at position 0 as text, invalid UTF-8 replaced; nothing when it is
// empty or unreadable.
[[nodiscard]] std::optional<std::string> read_text(ByteView bytes);
// The string's bytes at position 0 (possibly empty).
[[nodiscard]] std::optional<ByteView> read_bytes(ByteView bytes) noexcept;

// One pair of a dictionary walk.
struct Entry {
    ByteView key;    // the key's bytes
    ByteView value;  // the value's whole encoding
};

// Walks the pairs of a dictionary in stored order. next() gives nothing at the
// closing "e" and when a key or value cannot be scanned (ended() then tells which).
class DictWalker {
public:
    // The bytes must start with "d"; otherwise the walk is over at once.
    explicit DictWalker(ByteView dict) noexcept;
    [[nodiscard]] std::optional<Entry> next() noexcept;
    // True once the closing "e" was reached (a clean end).
    [[nodiscard]] bool closed() const noexcept { return m_closed; }

private:
    ByteView m_bytes;
    std::size_t m_pos = 1;
    bool m_done = false;
    bool m_closed = false;
};

}  // namespace core::bencode_scan
