// Small text helpers of the torrent service: lossy UTF-8 and its checks.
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

}  // namespace bittorrent::detail
