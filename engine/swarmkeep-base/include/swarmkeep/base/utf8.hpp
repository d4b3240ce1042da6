// The one UTF-8 decoder of the program: strict checks, and decoding where each
// maximal ill-formed subsequence becomes one U+FFFD (the WHATWG decoder's rule,
// which is also what torrent names, paths and peer texts are shown with).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace swarmkeep::base {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::span<const std::byte> bytes) noexcept {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text with each maximal ill-formed subsequence replaced by one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);
[[nodiscard]] inline std::string utf8_lossy(std::span<const std::byte> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// What decoding does with bytes that are not UTF-8.
enum class BadUtf8 {
    replace,  // each malformed sequence becomes U+FFFD
    refuse,   // the text does not decode
};

// The bytes as UTF-8 text; with BadUtf8::refuse none when they are not valid.
[[nodiscard]] std::optional<std::string> decode_utf8(std::string_view bytes, BadUtf8 bad);

// Appends the code point as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace swarmkeep::base
