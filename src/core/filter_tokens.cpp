// Filter expression tokenizer: ASCII words, quoted texts without escapes, numbers
// with byte and rate units, comparison signs and the keywords and/or/contains.
#include "core/filter_tokens.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "core/utils.hpp"

namespace core::filter_expr {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

std::optional<double> unit_multiplier(std::string_view unit) {
    struct Unit {
        std::string_view name;
        double multiplier;
    };
    static constexpr Unit units[] = {
        {"", 1.0},
        {"b", 1.0},
        {"kb", 1024.0},
        {"mb", 1048576.0},
        {"gb", 1073741824.0},
        {"tb", 1099511627776.0},
        {"bps", 1.0},
        {"kbps", 1024.0},
        {"mbps", 1048576.0},
        {"gbps", 1073741824.0},
    };
    for (const auto& u : units) {
        if (u.name == unit) {
            return u.multiplier;
        }
    }
    return std::nullopt;
}

// A numeral of digits and dots as a decimal float. Out-of-range numerals have no
// exponent, so they are either huge (infinity) or tiny (zero).
std::optional<double> parse_numeral(std::string_view numeral) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(numeral.data(), numeral.data() + numeral.size(), value);
    if (end != numeral.data() + numeral.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        const auto dot = numeral.find('.');
        const auto whole = numeral.substr(0, dot);
        const bool nonzero_whole = whole.find_first_not_of('0') != std::string_view::npos;
        return nonzero_whole ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// The byte length of the UTF-8 character at the start (1 for an ill-formed byte).
std::size_t character_length(std::string_view s) {
    const auto c = static_cast<unsigned char>(s.front());
    std::size_t n = 1;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4;
    if (n > s.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return n;
}

}  // namespace

std::string unexpected_token_error(std::size_t position) {
    return "unexpected token at position " + std::to_string(position);
}

std::expected<std::vector<FilterToken>, std::string> tokenize(std::string_view s) {
    std::vector<FilterToken> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        const bool next_is_eq = i + 1 < s.size() && s[i + 1] == '=';
        switch (c) {
        case '(':
            tokens.push_back(FilterToken::of(FilterToken::Kind::Open));
            ++i;
            continue;
        case ')':
            tokens.push_back(FilterToken::of(FilterToken::Kind::Close));
            ++i;
            continue;
        case '=':
            tokens.push_back(FilterToken::compare(FilterOp::Equal));
            ++i;
            continue;
        case '!':
            if (next_is_eq) {
                tokens.push_back(FilterToken::compare(FilterOp::NotEqual));
                i += 2;
                continue;
            }
            return std::unexpected(std::string("unexpected character: !"));
        case '>':
            tokens.push_back(FilterToken::compare(next_is_eq ? FilterOp::GreaterOrEqual : FilterOp::Greater));
            i += next_is_eq ? 2 : 1;
            continue;
        case '<':
            tokens.push_back(FilterToken::compare(next_is_eq ? FilterOp::LessOrEqual : FilterOp::Less));
            i += next_is_eq ? 2 : 1;
            continue;
        case '"': {
            const std::size_t close = s.find('"', i + 1);
            if (close == std::string_view::npos) {
                return std::unexpected(std::string("unterminated string"));
            }
            tokens.push_back(FilterToken::quoted(std::string(s.substr(i + 1, close - i - 1))));
            i = close + 1;
            continue;
        }
        default:
            break;
        }
        if (is_ascii_letter(c) || c == '_') {
            const std::size_t start = i;
            while (i < s.size() && (is_ascii_letter(s[i]) || is_ascii_digit(s[i]) || s[i] == '.' || s[i] == '_')) {
                ++i;
            }
            std::string word = ascii_lowered(s.substr(start, i - start));
            if (word == "or") {
                tokens.push_back(FilterToken::of(FilterToken::Kind::Or));
            } else if (word == "and") {
                tokens.push_back(FilterToken::of(FilterToken::Kind::And));
            } else if (word == "contains") {
                tokens.push_back(FilterToken::compare(FilterOp::Contains));
            } else {
                tokens.push_back(FilterToken::word(std::move(word)));
            }
            continue;
        }
        if (is_ascii_digit(c)) {
            const std::size_t start = i;
            while (i < s.size() && (is_ascii_digit(s[i]) || s[i] == '.')) {
                ++i;
            }
            const std::string_view numeral = s.substr(start, i - start);
            const std::size_t unit_start = i;
            while (i < s.size() && is_ascii_letter(s[i])) {
                ++i;
            }
            const auto value = parse_numeral(numeral);
            if (!value) {
                return std::unexpected("bad number: " + std::string(numeral));
            }
            const std::string unit = ascii_lowered(s.substr(unit_start, i - unit_start));
            const auto multiplier = unit_multiplier(unit);
            if (!multiplier) {
                return std::unexpected("unknown unit: " + unit);
            }
            tokens.push_back(FilterToken::value(*value * *multiplier));
            continue;
        }
        const std::string character = utils::lossy_text(s.substr(i, character_length(s.substr(i))));
        return std::unexpected("unexpected character: " + character);
    }
    return tokens;
}

}  // namespace core::filter_expr
