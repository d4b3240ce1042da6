// JSON tree, strict reader and normal-form writer of the settings export.
#include "core/detail/dbexport_json.hpp"

#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "swarmkeep/base/quote.hpp"

namespace core::detail {

namespace {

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
    case JsonValue::Kind::null:
        out += "null";
        return;
    case JsonValue::Kind::boolean:
        out += v.boolean ? "true" : "false";
        return;
    case JsonValue::Kind::int64:
        out += std::to_string(v.int64);
        return;
    case JsonValue::Kind::uint64:
        out += std::to_string(v.uint64);
        return;
    case JsonValue::Kind::real:
        out += real_text(v.real);
        return;
    case JsonValue::Kind::string:
        out += swarmkeep::base::json_quoted(v.string);
        return;
    case JsonValue::Kind::array:
        if (v.items.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0)
                out.push_back(',');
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
            if (i > 0)
                out.push_back(',');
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

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
    auto tree = swarmkeep::base::parse_json_tree(text, swarmkeep::base::JsonInfinity::refuse);
    if (!tree) {
        return std::unexpected(std::move(tree.error().message));
    }
    return std::move(*tree);
}

std::string write_json(const JsonValue& value, bool pretty) {
    std::string out;
    write(value, pretty, 0, out);
    return out;
}

std::string describe_json(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::null:
        return "null";
    case JsonValue::Kind::boolean:
        return fmt::format("boolean `{}`", v.boolean);
    case JsonValue::Kind::int64:
        return fmt::format("integer `{}`", v.int64);
    case JsonValue::Kind::uint64:
        return fmt::format("integer `{}`", v.uint64);
    case JsonValue::Kind::real:
        return fmt::format("floating point `{}`", real_text(v.real));
    case JsonValue::Kind::string:
        return fmt::format("string {}", swarmkeep::base::json_quoted(v.string));
    case JsonValue::Kind::array:
        return "a sequence";
    case JsonValue::Kind::object:
        return "a map";
    }
    return "a value";
}

}  // namespace core::detail
