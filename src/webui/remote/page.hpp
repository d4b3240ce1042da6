// Small helpers of the web remote's handlers: the page rendered in the user's
// language, the Range header of the file-stream route and the media types of
// streamed files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/i18n.hpp"

namespace webui {

// The page template with its placeholders filled in: "{{__T__}}" becomes the
// JSON object of every key the page uses (the placeholder keys and the keys its
// script reads as "T.key"), sorted by key, each with its translation, every "<"
// in it written as \u003c so that no text can end the script element; any other
// "{{key}}" becomes the key's translation escaped for HTML. A "{{" without a
// closing "}}" and everything after it are copied unchanged.
[[nodiscard]] std::string index_page(std::string_view page_template, const i18n::Translations& translations);

// The first and last byte (both inclusive) of a Range value on a file of
// `length` bytes: "bytes=" (this case) with one satisfiable range "a-b", "a-" or
// "-n"; none for several ranges, an empty file or anything unsatisfiable.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value,
                                                                                 std::uint64_t length);

// The media type of a file name by its extension (the text after the last ".",
// ASCII case ignored); "application/octet-stream" for any other.
[[nodiscard]] std::string_view mime_for_extension(std::string_view name);

}  // namespace webui
