// The palette's colours.
#include "ui/runtime/window_palette.hpp"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

QColor rgba(unsigned rgb, int alpha = 255) {
    QColor c = QColor::fromRgb(QRgb(rgb));
    c.setAlpha(alpha);
    return c;
}

}  // namespace

ColorScheme scheme_of_theme(const QString& theme) {
    if (theme == QLatin1String("dark")) {
        return ColorScheme::dark;
    }
    if (theme == QLatin1String("light")) {
        return ColorScheme::light;
    }
    return ColorScheme::unknown;
}

QColor mix_colors(const QColor& first, const QColor& second, double weight) {
    const double p = std::clamp(weight, 0.0, 1.0);
    const double w = 2 * p - 1;
    const double a = first.alphaF() - second.alphaF();
    const double q = (w * a == -1) ? w : (w + a) / (1 + w * a);
    const double w1 = (q + 1) / 2;
    const double w2 = 1 - w1;
    const auto channel = [&](int x, int y) { return int(std::lround(x * w1 + y * w2)); };
    QColor out(channel(first.red(), second.red()), channel(first.green(), second.green()),
               channel(first.blue(), second.blue()));
    out.setAlphaF(float(first.alphaF() * p + second.alphaF() * (1 - p)));
    return out;
}

void WindowPalette::set_color_scheme(int scheme) {
    const auto next = (scheme == 1 || scheme == 2) ? ColorScheme(scheme) : ColorScheme::unknown;
    if (next == m_scheme) {
        return;
    }
    m_scheme = next;
    Q_EMIT palette_changed();
}

void WindowPalette::set_system_dark(bool dark) {
    if (dark == m_system_dark) {
        return;
    }
    m_system_dark = dark;
    Q_EMIT palette_changed();
}

QColor WindowPalette::background() const { return dark() ? rgba(0x1c1c1c) : rgba(0xfafafa); }
QColor WindowPalette::control() const { return dark() ? rgba(0x2c2c2c) : rgba(0xf0f0f0); }
QColor WindowPalette::border() const { return dark() ? rgba(0xffffff, 0x14) : rgba(0x000000, 0x73); }
QColor WindowPalette::foreground() const { return dark() ? rgba(0xffffff) : rgba(0x000000, 0xe6); }
QColor WindowPalette::accent() const { return dark() ? rgba(0x60cdff) : rgba(0x005fb8); }
QColor WindowPalette::accent_foreground() const { return dark() ? rgba(0x000000) : rgba(0xffffff); }
QColor WindowPalette::selection() const { return rgba(0x0078d4); }
QColor WindowPalette::selection_foreground() const { return dark() ? rgba(0x000000) : rgba(0xffffff); }

QColor WindowPalette::with_alpha(const QColor& color, double factor) const {
    QColor out = color;
    out.setAlphaF(float(std::clamp(color.alphaF() * factor, 0.0, 1.0)));
    return out;
}

}  // namespace ui
