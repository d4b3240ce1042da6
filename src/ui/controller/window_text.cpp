// Window texts and layout numbers.
#include "ui/controller/window_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/records.hpp"

namespace ui {

std::string window_form(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += c;
    }
    return out;
}

QString ui_text(const i18n::Translations& translations, std::string_view key) {
    return QString::fromStdString(window_form(i18n::translate(translations, key)));
}

std::optional<float> parse_layout_value(std::string_view text, float minimum, float maximum) {
    if (text.empty()) {
        return std::nullopt;
    }
    // from_chars takes no leading "+"; a sign is allowed here.
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            return std::nullopt;
        }
    }
    float value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value) || value < minimum || value > maximum) {
        return std::nullopt;
    }
    return value;
}

std::optional<float> read_layout_value(const core::DatabaseHandle& database, std::string_view key, float minimum,
                                       float maximum) {
    const auto stored = core::database::get_persistent_object(database, key);
    if (!stored || !*stored) {
        return std::nullopt;
    }
    return parse_layout_value(**stored, minimum, maximum);
}

std::string format_layout_value(float value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::optional<double> screen_limit_from(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) {
        return std::nullopt;
    }
    return std::clamp(value, 200.0, 100000.0);
}

}  // namespace ui
