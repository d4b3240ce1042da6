// The strict bencode reader: one recursive-descent pass that validates and builds
// views into the input. Errors that more input could not mend (a leading zero, a
// bad byte) are reported before "unexpected end of input", so a streaming caller
// only waits for data when waiting can help.
#include "swarmkeep/bencode/decode.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "detail/escape.hpp"
#include "swarmkeep/bencode/errc.hpp"

namespace swarmkeep_bencode {

namespace {

bool is_digit(std::byte b) noexcept { return b >= std::byte{'0'} && b <= std::byte{'9'}; }

std::size_t decimal_digits(std::size_t v) noexcept {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

}  // namespace

class Parser {
public:
    explicit Parser(ByteView input) noexcept : m_in(input) {}

    bool value(Value& out, std::size_t depth);

    [[nodiscard]] std::size_t pos() const noexcept { return m_pos; }
    [[nodiscard]] swarmkeep::base::Error take_error() { return std::move(*m_error); }

private:
    bool integer(Value& out);
    bool string(ByteView& out);
    bool list(Value& out, std::size_t depth);
    bool dict(Value& out, std::size_t depth);

    bool fail(Errc code, std::string what, std::size_t at) {
        m_error = make_error(code, fmt::format("{} at byte {}", what, at));
        return false;
    }
    bool end_of_input() { return fail(Errc::truncated, "unexpected end of input", m_in.size()); }

    [[nodiscard]] char at(std::size_t i) const noexcept { return static_cast<char>(m_in[i]); }

    ByteView m_in;
    std::size_t m_pos = 0;
    std::optional<swarmkeep::base::Error> m_error;
};

bool Parser::value(Value& out, std::size_t depth) {
    if (m_pos >= m_in.size()) {
        return end_of_input();
    }
    const std::size_t start = m_pos;
    bool ok = false;
    switch (at(m_pos)) {
    case 'i':
        ok = integer(out);
        break;
    case 'l':
        ok = list(out, depth);
        break;
    case 'd':
        ok = dict(out, depth);
        break;
    default:
        if (is_digit(m_in[m_pos])) {
            ByteView s;
            ok = string(s);
            if (ok) {
                out.m_data = s;
            }
        } else {
            return fail(Errc::unexpected_byte,
                        fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned>(m_in[m_pos])), m_pos);
        }
    }
    if (ok) {
        out.m_raw = m_in.subspan(start, m_pos - start);
    }
    return ok;
}

bool Parser::integer(Value& out) {
    const std::size_t start = m_pos;
    std::size_t p = m_pos + 1;
    bool negative = false;
    if (p < m_in.size() && at(p) == '-') {
        negative = true;
        ++p;
    }
    const std::size_t digits_start = p;
    // Magnitude limit: 2^63 for a negative value, 2^63 - 1 otherwise.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    while (p < m_in.size() && is_digit(m_in[p])) {
        if (p > digits_start && at(digits_start) == '0') {
            return fail(Errc::leading_zero, "integer with a leading zero", start);
        }
        const auto d = static_cast<std::uint64_t>(at(p) - '0');
        if (magnitude > (limit - d) / 10) {
            return fail(Errc::integer_overflow, "integer out of the 64-bit range", start);
        }
        magnitude = magnitude * 10 + d;
        ++p;
    }
    const std::size_t digits = p - digits_start;
    if (negative && digits >= 1 && at(digits_start) == '0') {
        return fail(Errc::negative_zero, "negative zero", start);
    }
    if (p >= m_in.size()) {
        return end_of_input();
    }
    if (at(p) != 'e' || digits == 0) {
        return fail(Errc::invalid_integer, "invalid integer", start);
    }
    m_pos = p + 1;
    if (negative) {
        // magnitude <= 2^63; negate in unsigned arithmetic to reach INT64_MIN safely.
        out.m_data = static_cast<std::int64_t>(~magnitude + 1);
    } else {
        out.m_data = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

bool Parser::string(ByteView& out) {
    const std::size_t start = m_pos;
    std::size_t p = m_pos;
    std::size_t length = 0;
    while (p < m_in.size() && is_digit(m_in[p])) {
        if (p > start && at(start) == '0') {
            return fail(Errc::leading_zero, "string length with a leading zero", start);
        }
        // 18 digits are more than any input can hold, and keep the sum from overflowing.
        if (p - start >= 18) {
            return fail(Errc::invalid_length, "string length out of range", start);
        }
        length = length * 10 + static_cast<std::size_t>(at(p) - '0');
        ++p;
    }
    if (p >= m_in.size()) {
        return end_of_input();
    }
    if (at(p) != ':') {
        return fail(Errc::invalid_length, "invalid string length", start);
    }
    ++p;
    const std::size_t left = m_in.size() - p;
    if (length > left) {
        return fail(Errc::truncated, fmt::format("byte string of length {} runs past the end of the input", length),
                    start);
    }
    out = m_in.subspan(p, length);
    m_pos = p + length;
    return true;
}

bool Parser::list(Value& out, std::size_t depth) {
    if (depth + 1 > max_depth) {
        return fail(Errc::too_deep, fmt::format("nesting deeper than {} levels", max_depth), m_pos);
    }
    ++m_pos;
    List list;
    for (;;) {
        if (m_pos >= m_in.size()) {
            return end_of_input();
        }
        if (at(m_pos) == 'e') {
            ++m_pos;
            break;
        }
        list.m_items.emplace_back();
        if (!value(list.m_items.back(), depth + 1)) {
            return false;
        }
    }
    out.m_data = std::move(list);
    return true;
}

bool Parser::dict(Value& out, std::size_t depth) {
    if (depth + 1 > max_depth) {
        return fail(Errc::too_deep, fmt::format("nesting deeper than {} levels", max_depth), m_pos);
    }
    ++m_pos;
    Dict dict;
    bool sorted = true;
    for (;;) {
        if (m_pos >= m_in.size()) {
            return end_of_input();
        }
        if (at(m_pos) == 'e') {
            ++m_pos;
            break;
        }
        const std::size_t key_start = m_pos;
        if (!is_digit(m_in[m_pos])) {
            return fail(Errc::key_not_string, "dictionary key is not a byte string", key_start);
        }
        ByteView key;
        if (!string(key)) {
            return false;
        }
        if (!dict.m_entries.empty()) {
            const int c = compare_bytes(key, dict.m_entries.back().key);
            if (c == 0) {
                return fail(Errc::duplicate_key,
                            fmt::format("duplicate dictionary key \"{}\"", detail::escape_bytes(key)), key_start);
            }
            sorted = sorted && c > 0;
        }
        dict.m_entries.push_back(DictEntry{key, Value{}});
        if (!value(dict.m_entries.back().value, depth + 1)) {
            return false;
        }
    }
    if (!sorted) {
        std::stable_sort(dict.m_entries.begin(), dict.m_entries.end(),
                         [](const DictEntry& a, const DictEntry& b) { return compare_bytes(a.key, b.key) < 0; });
        for (std::size_t i = 1; i < dict.m_entries.size(); ++i) {
            const ByteView key = dict.m_entries[i].key;
            if (equal_bytes(dict.m_entries[i - 1].key, key)) {
                // Stable sort: the later of the two in the input comes second.
                const auto payload = static_cast<std::size_t>(key.data() - m_in.data());
                return fail(Errc::duplicate_key,
                            fmt::format("duplicate dictionary key \"{}\"", detail::escape_bytes(key)),
                            payload - decimal_digits(key.size()) - 1);
            }
        }
    }
    out.m_data = std::move(dict);
    return true;
}

Result<Prefix> decode_prefix(ByteView input) {
    Parser parser(input);
    Prefix prefix;
    if (!parser.value(prefix.value, 0)) {
        return std::unexpected(parser.take_error());
    }
    prefix.consumed = parser.pos();
    return prefix;
}

Result<Prefix> decode_prefix(std::string_view input) { return decode_prefix(as_bytes(input)); }

Result<Value> decode(ByteView input) {
    auto prefix = decode_prefix(input);
    if (!prefix) {
        return std::unexpected(std::move(prefix.error()));
    }
    if (prefix->consumed != input.size()) {
        return std::unexpected(make_error(Errc::trailing_bytes,
                                          fmt::format("trailing bytes after the value at byte {}", prefix->consumed)));
    }
    return std::move(prefix->value);
}

Result<Value> decode(std::string_view input) { return decode(as_bytes(input)); }

}  // namespace swarmkeep_bencode
