// Strict base64 (RFC 4648, standard alphabet): the padding is required and the
// unused bits of the last symbol must be zero, so every byte string has exactly
// one accepted text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace webui::detail {

// The decoded bytes, or what is wrong: "invalid symbol 32, offset 4.",
// "invalid last symbol 66, offset 3.", "invalid padding", "invalid input length".
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

[[nodiscard]] std::string encode_base64(std::string_view bytes);

}  // namespace webui::detail
