// UTF-8 helpers for strings counted in characters. Script strings are always valid
// UTF-8: the lexer checks the script text and every operation builds on whole
// characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rhai::detail {

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the character at byte `i` and advances `i` past it. On invalid input it
// yields U+FFFD and advances one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept;

void append_utf8(std::string& out, char32_t c);

inline std::string utf8_of(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

std::size_t count_chars(std::string_view s) noexcept;

// Byte offset of character `index` (0-based); s.size() when index >= count.
std::size_t byte_offset(std::string_view s, std::size_t index) noexcept;

// True when the whole text is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s) noexcept;

// Unicode White_Space.
bool is_space(char32_t c) noexcept;

// Full Unicode case mapping of a text, and the simple mapping of one character.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
char32_t char_upper(char32_t c) noexcept;
char32_t char_lower(char32_t c) noexcept;

// Whether a code point may be stored in a char: a Unicode scalar value.
inline bool is_scalar(std::uint32_t c) noexcept { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace rhai::detail
