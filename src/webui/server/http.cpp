// Request and answer values.
#include "webui/server/http.hpp"

#include <algorithm>
#include <charconv>

#include "swarmkeep/base/hex.hpp"

namespace webui {

namespace {

bool same_name(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t n = 0; n < a.size(); ++n) {
        char x = a[n];
        char y = b[n];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
    m_fields.push_back(Field{std::string(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::remove(std::string_view name) {
    std::erase_if(m_fields, [&](const Field& f) { return same_name(f.name, name); });
}

const std::string* Headers::find(std::string_view name) const {
    for (const Field& f : m_fields) {
        if (same_name(f.name, name)) {
            return &f.value;
        }
    }
    return nullptr;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Field& f : m_fields) {
        if (same_name(f.name, name)) {
            out.emplace_back(f.value);
        }
    }
    return out;
}

bool is_visible_ascii(std::string_view text) noexcept {
    return std::ranges::all_of(text, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7f);
    });
}

void Request::set_target(std::string_view request_target) {
    target = std::string(request_target);
    const auto q = request_target.find('?');
    path = std::string(request_target.substr(0, q));
    query = q == std::string_view::npos ? std::string() : std::string(request_target.substr(q + 1));
}

Response text_response(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", k_text_plain);
    r.body = std::move(text);
    return r;
}

Response json_response(unsigned status, std::string json) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", k_application_json);
    r.body = std::move(json);
    return r;
}

Response empty_response(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t n = 0; n < text.size(); ++n) {
        const char c = text[n];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%') {
            if (n + 2 >= text.size()) {
                return std::nullopt;
            }
            const int hi = swarmkeep::base::hex_digit_value(text[n + 1]);
            const int lo = swarmkeep::base::hex_digit_value(text[n + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(hi * 16 + lo);
            n += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        const auto eq = pair.find('=');
        const auto key = percent_decode(pair.substr(0, eq), true);
        if (key && *key == name && !pair.empty()) {
            return percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace webui
