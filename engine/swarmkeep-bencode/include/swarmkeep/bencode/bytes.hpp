// Byte views and buffers shared by the bencode reader, writer and metainfo code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace swarmkeep_bencode {

// Borrowed bytes; whoever holds one keeps the underlying buffer alive.
using ByteView = std::span<const std::byte>;
// Owned bytes.
using ByteBuffer = std::vector<std::byte>;

[[nodiscard]] inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

[[nodiscard]] inline std::string_view as_text(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

[[nodiscard]] inline ByteBuffer to_buffer(std::string_view text) {
    const ByteView b = as_bytes(text);
    return {b.begin(), b.end()};
}

[[nodiscard]] inline std::string to_string(ByteView bytes) { return std::string(as_text(bytes)); }

// Bytewise comparison (unsigned), a prefix ordering before the longer string:
// the order of dictionary keys in bencoding.
[[nodiscard]] int compare_bytes(ByteView a, ByteView b) noexcept;

[[nodiscard]] inline bool equal_bytes(ByteView a, ByteView b) noexcept { return compare_bytes(a, b) == 0; }

}  // namespace swarmkeep_bencode
