// Text helpers shared by the settings database units: Unicode white-space
// trimming and lossy UTF-8 repair.
#pragma once

#include <string>
#include <string_view>

namespace core::detail {

// `text` without the Unicode White_Space characters at both ends. Bytes that are
// not valid UTF-8 count as non-blank.
std::string_view trim_whitespace(std::string_view text) noexcept;

// `bytes` as valid UTF-8: every maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace core::detail
