// The JSON tree of the settings export: read strictly, and written in a fixed
// normal form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "swarmkeep/base/json_tree.hpp"

namespace core::detail {

using JsonValue = swarmkeep::base::JsonValue;

// Parses exactly one JSON value (white space around it allowed); the error is
// the parser's message. A number too large for a double is refused, as it has
// no text to be written back with.
std::expected<JsonValue, std::string> parse_json(std::string_view text);

// Compact (no blanks) or pretty (two blanks per level, one member or element a
// line, a blank after each colon, empty containers as {} and []). Numbers keep
// their type: a real is written in its shortest round-trip form with a ".0"
// when it has no fraction or exponent.
std::string write_json(const JsonValue& value, bool pretty);

// How a value is named in a type error ("integer `5`", "string \"x\"", ...).
std::string describe_json(const JsonValue& value);

}  // namespace core::detail
