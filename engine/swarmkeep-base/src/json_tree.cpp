// The JSON tree, built from the events of Boost.JSON's parser.
#include "swarmkeep/base/json_tree.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

namespace swarmkeep::base {

namespace {

class TreeBuilder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    // Deeper documents are refused by the parser's own depth limit first.

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    explicit TreeBuilder(JsonInfinity infinity) : m_infinity(infinity) {}

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        m_stack.push_back(JsonValue::make_array());
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) { return finish_container(); }
    bool on_object_begin(ec_t&) {
        m_stack.push_back(JsonValue::make_object());
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { return finish_container(); }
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
        m_stack.back().keys.push_back(std::move(m_key));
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
        if (m_infinity == JsonInfinity::refuse && !std::isfinite(d)) {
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
    // An object's key was stored by on_key, so a value only joins the items.
    bool put(JsonValue v) {
        if (m_stack.empty()) {
            result = std::move(v);
        } else {
            m_stack.back().items.push_back(std::move(v));
        }
        return true;
    }
    bool finish_container() {
        JsonValue done = std::move(m_stack.back());
        m_stack.pop_back();
        return put(std::move(done));
    }

    JsonInfinity m_infinity;
    std::vector<JsonValue> m_stack;
    std::string m_text;
    std::string m_key;
};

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

std::expected<JsonValue, JsonSyntaxError> parse_json_tree(std::string_view text, JsonInfinity infinity) {
    boost::json::basic_parser<TreeBuilder> parser(boost::json::parse_options{}, infinity);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        return std::unexpected(JsonSyntaxError{ec.message(), used});
    }
    if (used != text.size()) {
        return std::unexpected(JsonSyntaxError{"trailing characters", used});
    }
    if (!parser.handler().result) {
        return std::unexpected(JsonSyntaxError{"EOF while parsing a value", text.size()});
    }
    return std::move(*parser.handler().result);
}

}  // namespace swarmkeep::base
