// Text helpers shared by the settings database units: Unicode white-space
// trimming, lossy UTF-8 repair and JSON string quoting.
#pragma once

#include <string>
#include <string_view>

namespace core::detail {

// `text` without the Unicode White_Space characters at both ends. Bytes that are
// not valid UTF-8 count as non-blank.
std::string_view trim_whitespace(std::string_view text) noexcept;

// `bytes` as valid UTF-8: every maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` as a compact JSON string: quotes, `"` and `\` escaped with a backslash,
// \n \r \t \b \f as their short escapes, other characters below 0x20 as \u00XX;
// everything else is kept as it is.
std::string json_string(std::string_view text);

}  // namespace core::detail
