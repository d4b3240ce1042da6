// The parameters of a compatibility API request: the query string and the body
// (a form or a multipart/form-data body with uploaded files) read into one map
// of names to texts and one list of uploaded files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "webui/server/http.hpp"

namespace webui::qbt {

struct Params {
    // One value per name; a later assignment replaces an earlier one.
    std::unordered_map<std::string, std::string> values;
    // The names whose value was not UTF-8 (and so holds U+FFFD in its place).
    std::unordered_set<std::string> not_utf8;
    // The bytes of every part that carries a file name, in body order.
    std::vector<std::string> files;

    // The value, or "" when the parameter is missing.
    [[nodiscard]] const std::string& get(const std::string& name) const;
    [[nodiscard]] bool has(const std::string& name) const { return values.contains(name); }
};

// Decodes an application/x-www-form-urlencoded text ("+" is a blank, broken
// escapes stay as written, ill-formed UTF-8 becomes U+FFFD) into the map, in
// order; the names whose value was not UTF-8 go into `not_utf8` when given.
void parse_form(std::unordered_map<std::string, std::string>& map, std::string_view text,
                std::unordered_set<std::string>* not_utf8 = nullptr);

// Where a request's parameters may come from.
enum class Sources : std::uint8_t { query_and_body, body_only };

// The query string (unless body_only), then the body: multipart/form-data when
// the Content-Type says so and names a boundary, else a form. None when a
// multipart body is malformed.
[[nodiscard]] std::optional<Params> parse_multipart(const Request& request, Sources sources = Sources::query_and_body);

// A signed decimal with at most one leading "+" or "-"; none for anything
// else, a lone sign and values beyond 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_signed(std::string_view text);

// The text split at every separator, each piece trimmed, empty pieces dropped.
[[nodiscard]] std::vector<std::string> split_list(std::string_view text, char separator);

// The text without leading and trailing white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
// ASCII letters lower-cased.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Whether the value is "true" in any letter case.
[[nodiscard]] bool is_true(std::string_view value) noexcept;

}  // namespace webui::qbt
