// A window's colours in their light and dark values. The main window sets the
// colour scheme from its theme; the other windows follow the system's, which
// the window controller reports. `mix` is the weighted mix of two colours that
// also weighs their alphas, as the Sass and CSS mix functions do.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

namespace ui {

// The colour scheme of a palette: follow the system, dark, or light.
enum class ColorScheme : int { unknown = 0, dark = 1, light = 2 };

// "dark" and "light" exactly (letter case counts); anything else follows the system.
[[nodiscard]] ColorScheme scheme_of_theme(const QString& theme);

// The weighted mix: `weight` is the first colour's share, from 0 to 1.
[[nodiscard]] QColor mix_colors(const QColor& first, const QColor& second, double weight);

class WindowPalette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a window's globals make it")
    Q_PROPERTY(int color_scheme READ color_scheme WRITE set_color_scheme NOTIFY palette_changed)
    Q_PROPERTY(bool system_dark READ system_dark WRITE set_system_dark NOTIFY palette_changed)
    Q_PROPERTY(bool dark READ dark NOTIFY palette_changed)
    Q_PROPERTY(QColor background READ background NOTIFY palette_changed)
    Q_PROPERTY(QColor control READ control NOTIFY palette_changed)
    Q_PROPERTY(QColor border READ border NOTIFY palette_changed)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY palette_changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY palette_changed)
    Q_PROPERTY(QColor accent_foreground READ accent_foreground NOTIFY palette_changed)
    Q_PROPERTY(QColor selection READ selection NOTIFY palette_changed)
    Q_PROPERTY(QColor selection_foreground READ selection_foreground NOTIFY palette_changed)
    Q_PROPERTY(QColor popup_background READ control NOTIFY palette_changed)
    Q_PROPERTY(QColor secondary_text READ secondary_text CONSTANT)

public:
    explicit WindowPalette(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] int color_scheme() const { return static_cast<int>(m_scheme); }
    void set_color_scheme(int scheme);
    [[nodiscard]] bool system_dark() const { return m_system_dark; }
    void set_system_dark(bool dark);
    // The dark values are in use: the scheme says dark, or follows a dark system.
    [[nodiscard]] bool dark() const {
        return m_scheme == ColorScheme::dark || (m_scheme == ColorScheme::unknown && m_system_dark);
    }

    [[nodiscard]] QColor background() const;
    [[nodiscard]] QColor control() const;
    [[nodiscard]] QColor border() const;
    [[nodiscard]] QColor foreground() const;
    [[nodiscard]] QColor accent() const;
    [[nodiscard]] QColor accent_foreground() const;
    [[nodiscard]] QColor selection() const;
    [[nodiscard]] QColor selection_foreground() const;
    // The fixed grey of the shared components' secondary texts, in both schemes.
    [[nodiscard]] QColor secondary_text() const { return QColor(0x88, 0x88, 0x88); }

    Q_INVOKABLE QColor mix(const QColor& first, const QColor& second, double weight) const {
        return mix_colors(first, second, weight);
    }
    // The colour with its alpha multiplied by `factor`.
    Q_INVOKABLE QColor with_alpha(const QColor& color, double factor) const;

Q_SIGNALS:
    void palette_changed();

private:
    ColorScheme m_scheme = ColorScheme::unknown;
    bool m_system_dark = false;
};

}  // namespace ui
