// A JSON document as a tree for strict readers: object members keep the order
// and the repetitions the text had (so that a reader can refuse a repeated
// field), and numbers keep the type they were written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace swarmkeep::base {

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

struct JsonSyntaxError {
    // The parser's message ("syntax error", "incomplete JSON") or "trailing
    // characters".
    std::string message;
    // How many bytes of the text were read when it failed.
    std::size_t offset = 0;
};

// What to do with a number too large for a double.
enum class JsonInfinity : unsigned char {
    keep,    // read as an infinite real
    refuse,  // a syntax error, for readers that write the document back
};

// Parses exactly one JSON value, white space around it allowed.
[[nodiscard]] std::expected<JsonValue, JsonSyntaxError> parse_json_tree(std::string_view text, JsonInfinity infinity);

}  // namespace swarmkeep::base
