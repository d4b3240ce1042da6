// Compact JSON writing with shortest round-trip reals.
#include "webui/server/json_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "swarmkeep/base/quote.hpp"

namespace webui::json {

namespace base = swarmkeep::base;

namespace {

// The shortest digits of the value and its decimal exponent, as
// value = 0.d1d2...dn x 10^kk, laid out the way the page's JSON readers print
// reals: plain decimals while the number has at most `max_int_digits` digits
// before the point and the first digit lies at most 5 places after it, else
// scientific with a bare exponent ("1e16", "1.5e-7").
template <class F>
std::string shortest(F value, int max_int_digits) {
    if (!std::isfinite(value)) {
        return "null";
    }
    std::string out;
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        return out + "0.0";
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e_pos + 1);
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;
    if (k >= 0 && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string real(double value) { return shortest(value, 16); }

std::string real(float value) { return shortest(value, 13); }

Object& Object::raw(std::string_view name, std::string json) {
    m_members.emplace_back(std::string(name), std::move(json));
    return *this;
}

Object& Object::string(std::string_view name, std::string_view value) { return raw(name, base::json_quoted(value)); }

Object& Object::optional_string(std::string_view name, const std::optional<std::string>& value) {
    return raw(name, value ? base::json_quoted(*value) : "null");
}

Object& Object::boolean(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }

Object& Object::integer(std::string_view name, std::int64_t value) { return raw(name, std::to_string(value)); }

Object& Object::unsigned_integer(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
}

Object& Object::real(std::string_view name, double value) { return raw(name, json::real(value)); }

Object& Object::real(std::string_view name, float value) { return raw(name, json::real(value)); }

namespace {

std::string join_members(const std::vector<const std::pair<std::string, std::string>*>& members) {
    std::string out = "{";
    bool first = true;
    for (const auto* m : members) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += base::json_quoted(m->first);
        out += ':';
        out += m->second;
    }
    out += '}';
    return out;
}

}  // namespace

std::string Object::text() const {
    std::vector<const std::pair<std::string, std::string>*> members;
    members.reserve(m_members.size());
    for (const auto& m : m_members) {
        members.push_back(&m);
    }
    return join_members(members);
}

std::string Object::sorted_text() const {
    std::vector<const std::pair<std::string, std::string>*> members;
    members.reserve(m_members.size());
    for (const auto& m : m_members) {
        members.push_back(&m);
    }
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return join_members(members);
}

std::string array(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += elements[i];
    }
    out += ']';
    return out;
}

std::string string_array(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += base::json_quoted(texts[i]);
    }
    out += ']';
    return out;
}

}  // namespace webui::json
