// Small text helpers of the torrent service: lossy UTF-8 and the quoted form of
// a name inside an error message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "swarmkeep/bencode/bytes.hpp"

namespace bittorrent::detail {

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the WHATWG UTF-8 decoder).
[[nodiscard]] std::string utf8_lossy(swarmkeep_bencode::ByteView bytes);
[[nodiscard]] inline std::string utf8_lossy(std::string_view bytes) {
    return utf8_lossy(swarmkeep_bencode::as_bytes(bytes));
}

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Appends the code point as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, std::uint32_t code_point);

// Valid UTF-8 text in double quotes: `"` and `\` escaped, tab, line feed,
// carriage return and NUL as \t \n \r \0, other control characters as \u{hex}.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace bittorrent::detail
