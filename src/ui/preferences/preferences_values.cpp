// The Preferences dialog's conversions.
#include "ui/preferences/preferences_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace ui::prefs {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Decimal digits only, with one optional leading sign.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a "-" but no "+".
    const std::string_view number = text.starts_with('+') ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parse_integer_text(std::string_view text) { return parse_decimal(trimmed(text)); }

std::string clock_text(std::int64_t minutes) {
    const std::int64_t m = std::clamp<std::int64_t>(minutes, 0, 1439);
    return fmt::format("{:02}:{:02}", m / 60, m % 60);
}

std::optional<std::int64_t> parse_clock_text(std::string_view text) {
    const std::string_view whole = trimmed(text);
    const auto colon = whole.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto hours = parse_decimal(trimmed(whole.substr(0, colon)));
    const auto minutes = parse_decimal(trimmed(whole.substr(colon + 1)));
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) {
        return std::nullopt;
    }
    return *hours * 60 + *minutes;
}

std::string ratio_text(std::int64_t hundredths) { return fmt::format("{:.2f}", double(hundredths) / 100.0); }

std::optional<std::int64_t> parse_ratio_text(std::string_view text) {
    std::string_view number = trimmed(text);
    if (number.starts_with('+')) {
        number.remove_prefix(1);
    }
    // Only the plain decimal forms: no "inf", "nan" or hexadecimal.
    if (number.empty() || !std::ranges::all_of(number, [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+';
        })) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    const double scaled = std::round(value * 100.0);
    if (scaled >= 9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return std::int64_t(scaled);
}

int choice_index(std::span<const std::string_view> values, std::string_view stored) {
    const auto found = std::ranges::find(values, stored);
    return found == values.end() ? 0 : int(found - values.begin());
}

std::string_view choice_value(std::span<const std::string_view> values, int index) {
    return index >= 0 && std::size_t(index) < values.size() ? values[std::size_t(index)] : values.front();
}

std::vector<bool> day_flags(std::int64_t mask) {
    std::vector<bool> days(7);
    for (std::size_t i = 0; i < days.size(); ++i) {
        days[i] = ((mask >> i) & 1) != 0;
    }
    return days;
}

std::int64_t day_mask(const std::vector<bool>& days) {
    std::int64_t mask = 0;
    for (std::size_t i = 0; i < days.size() && i < 7; ++i) {
        if (days[i]) {
            mask |= std::int64_t{1} << i;
        }
    }
    return mask;
}

int language_index(std::span<const i18n::Language> languages, std::string_view locale) {
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (i18n::same_code(languages[i].code, locale)) {
            return int(i);
        }
    }
    return 0;
}

std::string_view web_problem_key(const WebPage& page) {
    if (!page.enabled) {
        return {};
    }
    if (!page.password_stored && page.password.empty()) {
        return "web_needs_password";
    }
    const bool local = page.bind_address.empty() || page.bind_address == "127.0.0.1" ||
                       page.bind_address == "localhost" || page.bind_address == "::1";
    // A position outside the list counts as self-signed.
    const int mode = page.tls_mode >= 0 && page.tls_mode <= 2 ? page.tls_mode : 0;
    if (mode == 2 && !local) {
        return "web_needs_tls";
    }
    if (mode == 1 && (page.cert_path.empty() || page.key_path.empty())) {
        return "web_needs_cert";
    }
    return {};
}

std::optional<LockoutProblem> lockout_problem(std::string_view max_failures, std::string_view window,
                                              std::string_view block) {
    namespace webui = core::settings::webui;
    const struct {
        std::string_view text;
        const core::settings::IntSetting& setting;
        std::string_view caption_key;
    } limits[] = {
        {max_failures, webui::auth_max_failures, "auth_max_failures"},
        {window, webui::auth_window, "auth_window"},
        {block, webui::auth_block, "auth_block"},
    };
    for (const auto& limit : limits) {
        const auto value = parse_integer_text(limit.text);
        const auto range = limit.setting.range();
        if (value && range && !range->contains(*value)) {
            return LockoutProblem{limit.caption_key, *range};
        }
    }
    return std::nullopt;
}

std::optional<NumberProblem> number_problem(std::span<const NumberField> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const NumberField& field = fields[i];
        if (field.empty_allowed && trimmed(field.text).empty()) {
            continue;
        }
        const auto value = parse_integer_text(field.text);
        if (!value || !field.range.contains(*value)) {
            return NumberProblem{i, field.caption_key, field.range};
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> clock_problem(
    std::span<const std::pair<std::string_view, std::string_view>> texts_and_captions) {
    for (const auto& [text, caption] : texts_and_captions) {
        if (!parse_clock_text(text)) {
            return caption;
        }
    }
    return std::nullopt;
}

std::string lockout_text(const core::settings::IntSetting& setting, std::optional<std::int64_t> stored) {
    if (!stored) {
        return std::to_string(setting.fallback());
    }
    const auto range = setting.range();
    return std::to_string(range ? std::clamp(*stored, range->min, range->max) : *stored);
}

}  // namespace ui::prefs
