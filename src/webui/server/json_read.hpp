// Strict reading of the web API's JSON request bodies into records. The text is
// parsed into a tree that keeps every member in document order (a repeated
// member stays visible, so records can refuse it) and where each value ended,
// so that an error names its place ("... at line 1 column 17"). Records are
// then read from the tree with the rules every request record shares: exact,
// case-sensitive member names; unknown members ignored; a repeated member
// refused; optional members may be null; defaults only where a record names
// one; enumerations as their exact value names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webui::json {

// A place in the text: 1-based line, column in bytes of that line. Zero for a
// value that was built in memory rather than read from a text.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct ReadError {
    std::string message;
    Position at;

    // The message, followed by " at line L column C" when it has a place.
    [[nodiscard]] std::string text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
    // How a number was written: an integer that fits u64, a negative integer that
    // fits i64, or anything else (fraction, exponent, or too large), read as a double.
    enum class Number : std::uint8_t { unsigned_integer, signed_integer, real };

    Kind kind = Kind::null;
    bool boolean = false;
    Number number = Number::real;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
    std::string text;  // a string's decoded contents
    std::vector<Value> items;
    std::vector<Member> members;  // document order, repeats kept
    Position end;                 // just after the value

    [[nodiscard]] static Value make_string(std::string text);
    // The first member of that name, or null.
    [[nodiscard]] const Value* find(std::string_view name) const;
    [[nodiscard]] Value* find(std::string_view name);
};

struct Member {
    std::string name;
    Position key_end;  // just after the member's name
    Value value;
};

// Parses one JSON text (UTF-8, nesting at most 128 deep, nothing but white
// space after it). Errors: "EOF while parsing a value", "expected value",
// "trailing characters", "key must be a string", "expected `:`", "expected `,`
// or `}`", "trailing comma", "invalid escape", "invalid number", "number out of
// range", "control character (\u0000-\u001F) found while parsing a string",
// "invalid unicode code point", "recursion limit exceeded" and the like, each
// with its place.
[[nodiscard]] ReadResult<Value> parse(std::string_view text);

// What a reader found, as the "invalid type" message names it: `string "x"`,
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "a sequence",
// "a map".
[[nodiscard]] std::string describe(const Value& value);

// "invalid type: " + describe(value) + ", expected " + expected, at the value's end.
[[nodiscard]] ReadError invalid_type(const Value& value, std::string_view expected);

// Field readers: nothing on success (out set), else the error at the value.
using FieldResult = std::optional<ReadError>;

FieldResult read(const Value& v, bool& out);
FieldResult read(const Value& v, std::string& out);
FieldResult read(const Value& v, std::int32_t& out);
FieldResult read(const Value& v, std::int64_t& out);
FieldResult read(const Value& v, std::uint64_t& out);
// Any number.
FieldResult read(const Value& v, double& out);

// null gives none; anything else is read as T.
template <class T>
FieldResult read(const Value& v, std::optional<T>& out) {
    if (v.kind == Value::Kind::null) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto e = read(v, value)) {
        return e;
    }
    out = std::move(value);
    return std::nullopt;
}

// A JSON array whose every element reads as T.
template <class T>
FieldResult read(const Value& v, std::vector<T>& out) {
    if (v.kind != Value::Kind::array) {
        return invalid_type(v, "a sequence");
    }
    std::vector<T> list;
    list.reserve(v.items.size());
    for (const Value& item : v.items) {
        T element{};
        if (auto e = read(item, element)) {
            return e;
        }
        list.push_back(std::move(element));
    }
    out = std::move(list);
    return std::nullopt;
}

// An enumeration given by the exact name of one of its values (`names[n]` is
// value n), or as an object with exactly that one member whose value is null.
// `expecting` names the type for the invalid-type message ("enum QueueMove").
// Errors: "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`"
// for a single name).
FieldResult read_variant(const Value& v, std::span<const std::string_view> names, std::string_view expecting,
                         std::size_t& out);

// Reads the members of one JSON object into a record: each member whose name
// is a field of the record is handed to that field's reader the first time it
// appears; a second appearance is "duplicate field `name`"; other members are
// skipped. The first error, in document order, ends the reading.
class ObjectReader {
public:
    // `expecting` names the record for the invalid-type message ("struct AddRequest").
    ObjectReader(const Value& object, std::string expecting);

    void field(std::string_view name, std::function<FieldResult(const Value&)> reader);
    // Also takes the record as a JSON array of its fields in declaration
    // order; fields after the last element count as absent, and more elements
    // than fields are "invalid length N, expected <record> with K elements".
    void allow_sequence() { m_sequence = true; }
    // The reading; an error when the value is no object (nor an allowed
    // array) or a member fails.
    [[nodiscard]] FieldResult run();
    // Whether the member appeared (after run()).
    [[nodiscard]] bool seen(std::string_view name) const;
    // "missing field `name`", placed at the end of the object.
    [[nodiscard]] ReadError missing(std::string_view name) const;

private:
    struct Field {
        std::string name;
        std::function<FieldResult(const Value&)> reader;
        bool seen = false;
    };
    const Value& m_object;
    std::string m_expecting;
    std::vector<Field> m_fields;
    bool m_sequence = false;
};

}  // namespace webui::json
