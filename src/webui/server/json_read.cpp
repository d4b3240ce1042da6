// The strict JSON parser and the record-reading helpers.
#include "webui/server/json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "swarmkeep/base/quote.hpp"
#include "webui/server/json_write.hpp"

namespace webui::json {

namespace {

constexpr int k_max_depth = 128;

class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    ReadResult<Value> document() {
        Value v;
        if (auto e = value(v, 0)) {
            return std::unexpected(std::move(*e));
        }
        skip_space();
        if (!at_end()) {
            bump();
            return std::unexpected(error("trailing characters"));
        }
        return v;
    }

private:
    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
    [[nodiscard]] char peek() const { return m_text[m_pos]; }
    void bump() {
        if (m_text[m_pos] == '\n') {
            ++m_line;
            m_column = 0;
        } else {
            ++m_column;
        }
        ++m_pos;
    }
    [[nodiscard]] Position here() const { return {m_line, m_column}; }
    [[nodiscard]] ReadError error(std::string message) const { return {std::move(message), here()}; }

    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            bump();
        }
    }

    std::optional<ReadError> literal(std::string_view rest) {
        for (const char want : rest) {
            if (at_end()) {
                return error("EOF while parsing a value");
            }
            const char got = peek();
            bump();
            if (got != want) {
                return error("expected ident");
            }
        }
        return std::nullopt;
    }

    std::optional<ReadError> value(Value& out, int depth) {
        skip_space();
        if (at_end()) {
            return error("EOF while parsing a value");
        }
        const char c = peek();
        switch (c) {
        case 'n':
            bump();
            if (auto e = literal("ull")) {
                return e;
            }
            out.kind = Value::Kind::null;
            break;
        case 't':
            bump();
            if (auto e = literal("rue")) {
                return e;
            }
            out.kind = Value::Kind::boolean;
            out.boolean = true;
            break;
        case 'f':
            bump();
            if (auto e = literal("alse")) {
                return e;
            }
            out.kind = Value::Kind::boolean;
            out.boolean = false;
            break;
        case '"':
            bump();
            out.kind = Value::Kind::string;
            if (auto e = string(out.text)) {
                return e;
            }
            break;
        case '[':
            if (depth + 1 > k_max_depth) {
                bump();
                return error("recursion limit exceeded");
            }
            bump();
            if (auto e = array(out, depth + 1)) {
                return e;
            }
            break;
        case '{':
            if (depth + 1 > k_max_depth) {
                bump();
                return error("recursion limit exceeded");
            }
            bump();
            if (auto e = object(out, depth + 1)) {
                return e;
            }
            break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                if (auto e = number(out)) {
                    return e;
                }
                break;
            }
            bump();
            return error("expected value");
        }
        out.end = here();
        return std::nullopt;
    }

    std::optional<ReadError> array(Value& out, int depth) {
        out.kind = Value::Kind::array;
        skip_space();
        if (!at_end() && peek() == ']') {
            bump();
            return std::nullopt;
        }
        for (;;) {
            Value item;
            if (auto e = value(item, depth)) {
                return e;
            }
            out.items.push_back(std::move(item));
            skip_space();
            if (at_end()) {
                return error("EOF while parsing a list");
            }
            const char c = peek();
            bump();
            if (c == ']') {
                return std::nullopt;
            }
            if (c != ',') {
                return error("expected `,` or `]`");
            }
            skip_space();
            if (!at_end() && peek() == ']') {
                bump();
                return error("trailing comma");
            }
        }
    }

    std::optional<ReadError> object(Value& out, int depth) {
        out.kind = Value::Kind::object;
        skip_space();
        if (!at_end() && peek() == '}') {
            bump();
            return std::nullopt;
        }
        for (;;) {
            skip_space();
            if (at_end()) {
                return error("EOF while parsing an object");
            }
            if (peek() != '"') {
                bump();
                return error("key must be a string");
            }
            bump();
            Member member;
            if (auto e = string(member.name)) {
                return e;
            }
            member.key_end = here();
            skip_space();
            if (at_end()) {
                return error("EOF while parsing an object");
            }
            if (peek() != ':') {
                bump();
                return error("expected `:`");
            }
            bump();
            if (auto e = value(member.value, depth)) {
                return e;
            }
            out.members.push_back(std::move(member));
            skip_space();
            if (at_end()) {
                return error("EOF while parsing an object");
            }
            const char c = peek();
            bump();
            if (c == '}') {
                return std::nullopt;
            }
            if (c != ',') {
                return error("expected `,` or `}`");
            }
            skip_space();
            if (!at_end() && peek() == '}') {
                bump();
                return error("trailing comma");
            }
        }
    }

    std::optional<ReadError> hex4(std::uint32_t& out) {
        out = 0;
        for (int n = 0; n < 4; ++n) {
            if (at_end()) {
                return error("EOF while parsing a string");
            }
            const char c = peek();
            bump();
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return error("invalid escape");
            }
            out = out * 16 + digit;
        }
        return std::nullopt;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // One UTF-8 sequence starting at the current byte (already known to be >= 0x80).
    std::optional<ReadError> utf8_sequence(std::string& out) {
        const auto lead = static_cast<unsigned char>(peek());
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            cp = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            cp = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            bump();
            return error("invalid unicode code point");
        }
        if (m_pos + length > m_text.size()) {
            bump();
            return error("invalid unicode code point");
        }
        for (std::size_t n = 1; n < length; ++n) {
            const auto c = static_cast<unsigned char>(m_text[m_pos + n]);
            if ((c & 0xc0) != 0x80) {
                bump();
                return error("invalid unicode code point");
            }
            cp = (cp << 6) | (c & 0x3f);
        }
        const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            bump();
            return error("invalid unicode code point");
        }
        out.append(m_text.substr(m_pos, length));
        for (std::size_t n = 0; n < length; ++n) {
            bump();
        }
        return std::nullopt;
    }

    std::optional<ReadError> string(std::string& out) {
        for (;;) {
            if (at_end()) {
                return error("EOF while parsing a string");
            }
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                bump();
                return std::nullopt;
            }
            if (c < 0x20) {
                bump();
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                if (auto e = utf8_sequence(out)) {
                    return e;
                }
                continue;
            }
            bump();
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) {
                return error("EOF while parsing a string");
            }
            const char esc = peek();
            bump();
            switch (esc) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (auto e = hex4(cp)) {
                    return e;
                }
                if (cp >= 0xdc00 && cp <= 0xdfff) {
                    return error("lone leading surrogate in hex escape");
                }
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u') {
                        return error("unexpected end of hex escape");
                    }
                    bump();
                    bump();
                    std::uint32_t low = 0;
                    if (auto e = hex4(low)) {
                        return e;
                    }
                    if (low < 0xdc00 || low > 0xdfff) {
                        return error("lone leading surrogate in hex escape");
                    }
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return error("invalid escape");
            }
        }
    }

    std::optional<ReadError> digits(bool& any) {
        any = false;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            any = true;
            bump();
        }
        return std::nullopt;
    }

    std::optional<ReadError> number(Value& out) {
        const std::size_t start = m_pos;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            bump();
        }
        if (at_end()) {
            return error("EOF while parsing a value");
        }
        if (peek() == '0') {
            bump();
        } else if (peek() >= '1' && peek() <= '9') {
            bool any = false;
            digits(any);
        } else {
            bump();
            return error("invalid number");
        }
        bool is_integer = true;
        if (!at_end() && peek() == '.') {
            is_integer = false;
            bump();
            bool any = false;
            digits(any);
            if (!any) {
                if (at_end()) {
                    return error("EOF while parsing a value");
                }
                bump();
                return error("invalid number");
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_integer = false;
            bump();
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                bump();
            }
            bool any = false;
            digits(any);
            if (!any) {
                if (at_end()) {
                    return error("EOF while parsing a value");
                }
                bump();
                return error("invalid number");
            }
        }
        const std::string_view lexeme = m_text.substr(start, m_pos - start);
        out.kind = Value::Kind::number;
        if (is_integer) {
            if (!negative) {
                std::uint64_t u = 0;
                const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), u);
                if (r.ec == std::errc{}) {
                    out.number = Value::Number::unsigned_integer;
                    out.u = u;
                    return std::nullopt;
                }
            } else {
                std::int64_t i = 0;
                const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), i);
                if (r.ec == std::errc{}) {
                    out.number = Value::Number::signed_integer;
                    out.i = i;
                    return std::nullopt;
                }
            }
        }
        // Integers too large for 64 bits are read as reals, as fractions are.
        const std::string copy(lexeme);
        char* end = nullptr;
        const double d = std::strtod(copy.c_str(), &end);
        if (!std::isfinite(d)) {
            return error("number out of range");
        }
        out.number = Value::Number::real;
        out.d = d;
        return std::nullopt;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_column = 0;
};

std::string join_names(std::span<const std::string_view> names) {
    if (names.empty()) {
        return "there are no variants";
    }
    if (names.size() == 1) {
        return "expected `" + std::string(names[0]) + "`";
    }
    if (names.size() == 2) {
        return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    std::string out = "expected one of ";
    for (std::size_t n = 0; n < names.size(); ++n) {
        if (n > 0) {
            out += ", ";
        }
        out += '`';
        out += names[n];
        out += '`';
    }
    return out;
}

std::string real_text(double d) {
    // Written with a point, as the reader's messages quote reals ("1.0").
    std::string text = json::real(d);
    return text == "null" ? "NaN" : text;
}

}  // namespace

std::string ReadError::text() const {
    if (at.line == 0) {
        return message;
    }
    return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

Value Value::make_string(std::string text) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(text);
    return v;
}

const Value* Value::find(std::string_view name) const {
    for (const Member& m : members) {
        if (m.name == name) {
            return &m.value;
        }
    }
    return nullptr;
}

Value* Value::find(std::string_view name) {
    for (Member& m : members) {
        if (m.name == name) {
            return &m.value;
        }
    }
    return nullptr;
}

ReadResult<Value> parse(std::string_view text) { return Parser(text).document(); }

std::string describe(const Value& value) {
    switch (value.kind) {
    case Value::Kind::null:
        return "null";
    case Value::Kind::boolean:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number:
        switch (value.number) {
        case Value::Number::unsigned_integer:
            return "integer `" + std::to_string(value.u) + "`";
        case Value::Number::signed_integer:
            return "integer `" + std::to_string(value.i) + "`";
        case Value::Number::real:
            break;
        }
        return "floating point `" + real_text(value.d) + "`";
    case Value::Kind::string:
        return "string " + swarmkeep::base::debug_quoted(value.text);
    case Value::Kind::array:
        return "sequence";
    case Value::Kind::object:
        return "map";
    }
    return "value";
}

ReadError invalid_type(const Value& value, std::string_view expected) {
    return {"invalid type: " + describe(value) + ", expected " + std::string(expected), value.end};
}

namespace {

ReadError invalid_value(const Value& value, std::string_view expected) {
    return {"invalid value: " + describe(value) + ", expected " + std::string(expected), value.end};
}

template <class T>
FieldResult read_integer(const Value& v, T& out, std::string_view name) {
    if (v.kind != Value::Kind::number || v.number == Value::Number::real) {
        return invalid_type(v, name);
    }
    if (v.number == Value::Number::unsigned_integer) {
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return invalid_value(v, name);
        }
        out = static_cast<T>(v.u);
        return std::nullopt;
    }
    if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(v, name);
    } else {
        if (v.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
            return invalid_value(v, name);
        }
        out = static_cast<T>(v.i);
        return std::nullopt;
    }
}

}  // namespace

FieldResult read(const Value& v, bool& out) {
    if (v.kind != Value::Kind::boolean) {
        return invalid_type(v, "a boolean");
    }
    out = v.boolean;
    return std::nullopt;
}

FieldResult read(const Value& v, std::string& out) {
    if (v.kind != Value::Kind::string) {
        return invalid_type(v, "a string");
    }
    out = v.text;
    return std::nullopt;
}

FieldResult read(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }

FieldResult read(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

FieldResult read(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }

FieldResult read(const Value& v, double& out) {
    if (v.kind != Value::Kind::number) {
        return invalid_type(v, "f64");
    }
    switch (v.number) {
    case Value::Number::unsigned_integer:
        out = static_cast<double>(v.u);
        break;
    case Value::Number::signed_integer:
        out = static_cast<double>(v.i);
        break;
    case Value::Number::real:
        out = v.d;
        break;
    }
    return std::nullopt;
}

FieldResult read_variant(const Value& v, std::span<const std::string_view> names, std::string_view expecting,
                         std::size_t& out) {
    const auto pick = [&](const std::string& name, Position at) -> FieldResult {
        for (std::size_t n = 0; n < names.size(); ++n) {
            if (names[n] == name) {
                out = n;
                return std::nullopt;
            }
        }
        return ReadError{"unknown variant `" + name + "`, " + join_names(names), at};
    };
    if (v.kind == Value::Kind::string) {
        return pick(v.text, v.end);
    }
    if (v.kind == Value::Kind::object && v.members.size() == 1) {
        const Member& only = v.members.front();
        if (auto e = pick(only.name, only.key_end)) {
            return e;
        }
        if (only.value.kind != Value::Kind::null) {
            return invalid_type(only.value, "unit variant");
        }
        return std::nullopt;
    }
    return invalid_type(v, expecting);
}

ObjectReader::ObjectReader(const Value& object, std::string expecting)
    : m_object(object), m_expecting(std::move(expecting)) {}

void ObjectReader::field(std::string_view name, std::function<FieldResult(const Value&)> reader) {
    m_fields.push_back(Field{std::string(name), std::move(reader), false});
}

FieldResult ObjectReader::run() {
    if (m_sequence && m_object.kind == Value::Kind::array) {
        if (m_object.items.size() > m_fields.size()) {
            return ReadError{"invalid length " + std::to_string(m_object.items.size()) + ", expected " + m_expecting +
                                 " with " + std::to_string(m_fields.size()) + " elements",
                             m_object.end};
        }
        for (std::size_t n = 0; n < m_object.items.size(); ++n) {
            m_fields[n].seen = true;
            if (auto e = m_fields[n].reader(m_object.items[n])) {
                return e;
            }
        }
        return std::nullopt;
    }
    if (m_object.kind != Value::Kind::object) {
        return invalid_type(m_object, m_expecting);
    }
    for (const Member& member : m_object.members) {
        for (Field& f : m_fields) {
            if (f.name != member.name) {
                continue;
            }
            if (f.seen) {
                return ReadError{"duplicate field `" + f.name + "`", member.key_end};
            }
            f.seen = true;
            if (auto e = f.reader(member.value)) {
                return e;
            }
            break;
        }
    }
    return std::nullopt;
}

bool ObjectReader::seen(std::string_view name) const {
    for (const Field& f : m_fields) {
        if (f.name == name) {
            return f.seen;
        }
    }
    return false;
}

ReadError ObjectReader::missing(std::string_view name) const {
    return {"missing field `" + std::string(name) + "`", m_object.end};
}

}  // namespace webui::json
