// The stored window geometry.
#include "ui/main/geometry.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/core.h>

namespace ui {

namespace {

template <class T>
std::optional<T> number(std::string_view text, bool allow_minus) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return std::nullopt;
        }
    } else if (!allow_minus && !text.empty() && text.front() == '-') {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<WindowGeometry> parse_geometry(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    if (parts.size() != 5) {
        return std::nullopt;
    }
    const auto x = number<std::int32_t>(parts[0], true);
    const auto y = number<std::int32_t>(parts[1], true);
    const auto w = number<std::uint32_t>(parts[2], false);
    const auto h = number<std::uint32_t>(parts[3], false);
    if (!x || !y || !w || !h || (parts[4] != "true" && parts[4] != "false")) {
        return std::nullopt;
    }
    if (*w < 200 || *w > 16384 || *h < 150 || *h > 16384 || *x < -16384 || *x > 32768 || *y < -16384 || *y > 32768) {
        return std::nullopt;
    }
    return WindowGeometry{*x, *y, *w, *h, parts[4] == "true"};
}

std::string format_geometry(const WindowGeometry& g) {
    return fmt::format("{},{},{},{},{}", g.x, g.y, g.width, g.height, g.maximized ? "true" : "false");
}

WindowGeometry record_geometry(const std::optional<WindowGeometry>& held, WindowGeometry now) {
    if (now.maximized && held) {
        WindowGeometry kept = *held;
        kept.maximized = true;
        return kept;
    }
    return now;
}

QRect fit_in_area(const QRect& content, const QSize& minimum, const QMargins& frame, const QRect& available) {
    if (available.isEmpty()) {
        return content;
    }
    const int width =
        std::max(std::min(content.width(), available.width() - frame.left() - frame.right()), minimum.width());
    const int height =
        std::max(std::min(content.height(), available.height() - frame.top() - frame.bottom()), minimum.height());
    int x = std::min(content.x(), available.x() + available.width() - frame.right() - width);
    int y = std::min(content.y(), available.y() + available.height() - frame.bottom() - height);
    x = std::max(x, available.x() + frame.left());
    y = std::max(y, available.y() + frame.top());
    return {x, y, width, height};
}

}  // namespace ui
