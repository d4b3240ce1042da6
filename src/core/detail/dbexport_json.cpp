// JSON tree, strict reader and normal-form writer of the settings export.
#include "core/detail/dbexport_json.hpp"

#include <cmath>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/core.h>

#include "swarmkeep/base/quote.hpp"

namespace core::detail {

namespace {

// Builds the tree from the parser's events.
class TreeBuilder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    // Deeper documents are refused by the parser's own depth limit first.

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        m_stack.push_back(JsonValue::make_array());
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) { return finish_container(); }
    bool on_object_begin(ec_t&) {
        m_stack.push_back(JsonValue::make_object());
        m_pending_keys.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        m_pending_keys.pop_back();
        return finish_container();
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        m_text.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        m_text.append(s.data(), s.size());
        JsonValue v = JsonValue::make_string(std::move(m_text));
        m_text.clear();
        return put(std::move(v));
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        m_key.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        m_key.append(s.data(), s.size());
        m_pending_keys.back() = std::move(m_key);
        m_key.clear();
        return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t i, sv, ec_t&) {
        JsonValue v;
        v.kind = JsonValue::Kind::int64;
        v.int64 = i;
        return put(std::move(v));
    }
    bool on_uint64(std::uint64_t u, sv, ec_t&) {
        JsonValue v;
        v.kind = JsonValue::Kind::uint64;
        v.uint64 = u;
        return put(std::move(v));
    }
    bool on_double(double d, sv, ec_t& ec) {
        if (!std::isfinite(d)) {
            // A number too large for a double has no text to write back.
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        JsonValue v;
        v.kind = JsonValue::Kind::real;
        v.real = d;
        return put(std::move(v));
    }
    bool on_bool(bool b, ec_t&) { return put(JsonValue::make_bool(b)); }
    bool on_null(ec_t&) { return put(JsonValue()); }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

    std::optional<JsonValue> result;

private:
    bool put(JsonValue v) {
        if (m_stack.empty()) {
            result = std::move(v);
            return true;
        }
        JsonValue& top = m_stack.back();
        if (top.kind == JsonValue::Kind::object) {
            top.keys.push_back(std::move(m_pending_keys.back()));
            m_pending_keys.back().clear();
        }
        top.items.push_back(std::move(v));
        return true;
    }
    bool finish_container() {
        JsonValue done = std::move(m_stack.back());
        m_stack.pop_back();
        return put(std::move(done));
    }

    std::vector<JsonValue> m_stack;
    std::vector<std::string> m_pending_keys;
    std::string m_text;
    std::string m_key;
};

std::string real_text(double d) {
    if (!std::isfinite(d)) {
        return "null";
    }
    std::string s = fmt::format("{}", d);
    if (const auto e = s.find('e'); e != std::string::npos) {
        // "1e+20" and "1e-05" become "1e20" and "1e-5".
        std::size_t digits = e + 1;
        if (digits < s.size() && s[digits] == '+') {
            s.erase(digits, 1);
        } else if (digits < s.size() && s[digits] == '-') {
            ++digits;
        }
        while (digits + 1 < s.size() && s[digits] == '0') {
            s.erase(digits, 1);
        }
        return s;
    }
    if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    return s;
}

void write(const JsonValue& v, bool pretty, int depth, std::string& out) {
    const auto newline = [&](int level) {
        if (pretty) {
            out.push_back('\n');
            out.append(static_cast<std::size_t>(level) * 2, ' ');
        }
    };
    switch (v.kind) {
        case JsonValue::Kind::null: out += "null"; return;
        case JsonValue::Kind::boolean: out += v.boolean ? "true" : "false"; return;
        case JsonValue::Kind::int64: out += std::to_string(v.int64); return;
        case JsonValue::Kind::uint64: out += std::to_string(v.uint64); return;
        case JsonValue::Kind::real: out += real_text(v.real); return;
        case JsonValue::Kind::string: out += swarmkeep::base::json_quoted(v.string); return;
        case JsonValue::Kind::array:
            if (v.items.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out.push_back(',');
                newline(depth + 1);
                write(v.items[i], pretty, depth + 1, out);
            }
            newline(depth);
            out.push_back(']');
            return;
        case JsonValue::Kind::object:
            if (v.items.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out.push_back(',');
                newline(depth + 1);
                out += swarmkeep::base::json_quoted(v.keys[i]);
                out += pretty ? ": " : ":";
                write(v.items[i], pretty, depth + 1, out);
            }
            newline(depth);
            out.push_back('}');
            return;
    }
}

}  // namespace

JsonValue JsonValue::make_string(std::string text) {
    JsonValue v;
    v.kind = Kind::string;
    v.string = std::move(text);
    return v;
}

JsonValue JsonValue::make_bool(bool value) {
    JsonValue v;
    v.kind = Kind::boolean;
    v.boolean = value;
    return v;
}

JsonValue JsonValue::make_object() {
    JsonValue v;
    v.kind = Kind::object;
    return v;
}

JsonValue JsonValue::make_array() {
    JsonValue v;
    v.kind = Kind::array;
    return v;
}

void JsonValue::add(std::string key, JsonValue value) {
    keys.push_back(std::move(key));
    items.push_back(std::move(value));
}

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
    boost::json::basic_parser<TreeBuilder> parser(boost::json::parse_options{});
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    if (used != text.size()) {
        return std::unexpected(std::string("trailing characters"));
    }
    if (!parser.handler().result) {
        return std::unexpected(std::string("EOF while parsing a value"));
    }
    return std::move(*parser.handler().result);
}

std::string write_json(const JsonValue& value, bool pretty) {
    std::string out;
    write(value, pretty, 0, out);
    return out;
}

std::string describe_json(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::null: return "null";
        case JsonValue::Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
        case JsonValue::Kind::int64: return fmt::format("integer `{}`", v.int64);
        case JsonValue::Kind::uint64: return fmt::format("integer `{}`", v.uint64);
        case JsonValue::Kind::real: return fmt::format("floating point `{}`", real_text(v.real));
        case JsonValue::Kind::string: return fmt::format("string {}", swarmkeep::base::json_quoted(v.string));
        case JsonValue::Kind::array: return "a sequence";
        case JsonValue::Kind::object: return "a map";
    }
    return "a value";
}

}  // namespace core::detail
