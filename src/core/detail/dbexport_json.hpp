// A small JSON tree for the settings export: objects keep their members in the
// order and with the repetitions the text had, so that a document can be
// checked strictly, and the writer lays values out in a fixed normal form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace core::detail {

struct JsonValue {
    enum class Kind : unsigned char { null, boolean, int64, uint64, real, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double real = 0;
    std::string string;
    std::vector<JsonValue> items;   // array elements, or object member values
    std::vector<std::string> keys;  // object member names, parallel to items

    static JsonValue make_string(std::string text);
    static JsonValue make_bool(bool value);
    static JsonValue make_object();
    static JsonValue make_array();
    void add(std::string key, JsonValue value);  // object member
};

// Parses exactly one JSON value (white space around it allowed); the error is
// the parser's message.
std::expected<JsonValue, std::string> parse_json(std::string_view text);

// Compact (no blanks) or pretty (two blanks per level, one member or element a
// line, a blank after each colon, empty containers as {} and []). Numbers keep
// their type: a real is written in its shortest round-trip form with a ".0"
// when it has no fraction or exponent.
std::string write_json(const JsonValue& value, bool pretty);

// How a value is named in a type error ("integer `5`", "string \"x\"", ...).
std::string describe_json(const JsonValue& value);

}  // namespace core::detail
