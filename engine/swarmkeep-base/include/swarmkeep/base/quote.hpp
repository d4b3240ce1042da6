// The quoted forms of outside text inside messages, each written once: the
// debug form that error and log texts show a value in, the JSON string, and the
// escaped form of raw bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace swarmkeep::base {

// The text in double quotes: `"` and `\` escaped with a backslash; tab, line
// feed, carriage return and NUL as \t \n \r \0; characters that do not print
// (controls, format characters, separators other than the blank, private use,
// unassigned, combining marks) as \u{hex}; bytes that are not UTF-8 as \xHH.
// A single quote stays as it is.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// A path's bytes in the same form (a name that is not UTF-8 keeps its bytes
// visible as \xHH).
[[nodiscard]] std::string debug_quoted_path(const std::filesystem::path& path);

// A JSON string literal: `"` and `\` escaped; backspace, form feed, line feed,
// carriage return and tab as \b \f \n \r \t; other characters below U+0020 as
// \u00hh (lower-case hex); everything else, DEL and non-ASCII included, as it is.
[[nodiscard]] std::string json_quoted(std::string_view text);
// The same literal appended to `out`: lists write thousands of texts, each
// without a string of its own.
void append_json_quoted(std::string& out, std::string_view text);

// Raw bytes without the surrounding quotes: printable ASCII as it is, `"` and
// `\` escaped with a backslash, any other byte as \xhh (lower-case hex). Only
// the first `max_bytes` are shown; a longer input ends in "...".
[[nodiscard]] std::string escaped_bytes(std::span<const std::byte> bytes,
                                        std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace swarmkeep::base
