#include "core/bencode_scan.hpp"

#include <limits>

#include "core/utils.hpp"

namespace core::bencode_scan {

namespace {

char at(ByteView bytes, std::size_t pos) noexcept { return static_cast<char>(bytes[pos]); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Decimal digits only, no sign; nothing on overflow or an empty run.
std::optional<std::uint64_t> parse_digits(std::string_view digits) noexcept {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::optional<StringAt> read_string(ByteView bytes, std::size_t end, std::size_t start) noexcept {
    end = std::min(end, bytes.size());
    if (start >= end) {
        return std::nullopt;
    }
    std::size_t colon = start;
    while (colon < end && at(bytes, colon) != ':') {
        ++colon;
    }
    if (colon == end) {
        return std::nullopt;
    }
    std::string_view length_text = swarmkeep_bencode::as_text(bytes.subspan(start, colon - start));
    if (!length_text.empty() && length_text.front() == '+') {
        length_text.remove_prefix(1);
    }
    // Digits are ASCII, so a run of digits is valid UTF-8 by construction.
    const auto length = parse_digits(length_text);
    if (!length) {
        return std::nullopt;
    }
    const std::size_t first = colon + 1;
    if (*length > end - first) {
        return std::nullopt;
    }
    const auto n = static_cast<std::size_t>(*length);
    return StringAt{bytes.subspan(first, n), first + n};
}

std::optional<std::size_t> skip_value(ByteView bytes, std::size_t pos, std::size_t depth) noexcept {
    if (depth > max_depth || pos >= bytes.size()) {
        return std::nullopt;
    }
    const char c = at(bytes, pos);
    if (c == 'd' || c == 'l') {
        ++pos;
        for (;;) {
            if (pos >= bytes.size()) {
                return std::nullopt;
            }
            if (at(bytes, pos) == 'e') {
                return pos + 1;
            }
            if (c == 'd') {
                const auto key = read_string(bytes, pos);
                if (!key) {
                    return std::nullopt;
                }
                pos = key->end;
            }
            const auto next = skip_value(bytes, pos, depth + 1);
            if (!next) {
                return std::nullopt;
            }
            pos = *next;
        }
    }
    if (c == 'i') {
        for (std::size_t i = pos + 1; i < bytes.size(); ++i) {
            if (at(bytes, i) == 'e') {
                return i + 1;
            }
        }
        return std::nullopt;
    }
    if (is_digit(c)) {
        const auto s = read_string(bytes, pos);
        if (!s) {
            return std::nullopt;
        }
        return s->end;
    }
    return std::nullopt;
}

std::optional<ByteView> dict_value(ByteView dict, ByteView key) noexcept {
    if (dict.size() < 2 || at(dict, 0) != 'd') {
        return std::nullopt;
    }
    DictWalker walker(dict);
    while (const auto entry = walker.next()) {
        if (swarmkeep_bencode::equal_bytes(entry->key, key)) {
            return entry->value;
        }
    }
    return std::nullopt;
}

std::optional<ByteView> dict_value(ByteView dict, std::string_view key) noexcept {
    return dict_value(dict, swarmkeep_bencode::as_bytes(key));
}

std::optional<std::int64_t> read_int(ByteView raw) noexcept {
    if (raw.size() < 2 || at(raw, 0) != 'i' || at(raw, raw.size() - 1) != 'e') {
        return std::nullopt;
    }
    std::string_view text = swarmkeep_bencode::as_text(raw.subspan(1, raw.size() - 2));
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_digits(text);
    if (!magnitude) {
        return std::nullopt;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > max + 1) {
            return std::nullopt;
        }
        return *magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::string> read_text(ByteView bytes) {
    const auto s = read_string(bytes, 0);
    if (!s || s->bytes.empty()) {
        return std::nullopt;
    }
    return utils::lossy_text(swarmkeep_bencode::as_text(s->bytes));
}

std::optional<ByteView> read_bytes(ByteView bytes) noexcept {
    const auto s = read_string(bytes, 0);
    if (!s) {
        return std::nullopt;
    }
    return s->bytes;
}

DictWalker::DictWalker(ByteView dict) noexcept : m_bytes(dict) { m_done = dict.empty() || at(dict, 0) != 'd'; }

std::optional<Entry> DictWalker::next() noexcept {
    if (m_done) {
        return std::nullopt;
    }
    if (m_pos >= m_bytes.size()) {
        m_done = true;
        return std::nullopt;
    }
    if (at(m_bytes, m_pos) == 'e') {
        m_done = true;
        m_closed = true;
        return std::nullopt;
    }
    // The key is scanned as a value first, so a list or dictionary in key position
    // ends the walk instead of being misread as a string.
    const auto key_end = skip_value(m_bytes, m_pos, 0);
    const auto key = key_end ? read_string(m_bytes, *key_end, m_pos) : std::nullopt;
    if (!key || key->end != *key_end) {
        m_done = true;
        return std::nullopt;
    }
    const auto value_end = skip_value(m_bytes, key->end, 0);
    if (!value_end) {
        m_done = true;
        return std::nullopt;
    }
    Entry entry{key->bytes, m_bytes.subspan(key->end, *value_end - key->end)};
    m_pos = *value_end;
    return entry;
}

}  // namespace core::bencode_scan
