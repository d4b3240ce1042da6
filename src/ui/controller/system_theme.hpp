// Whether the desktop prefers dark colours: the desktop portal's
// "color-scheme" (org.freedesktop.appearance) over D-Bus, followed while the
// run lasts; without a portal, the lightness of the platform's window colour.
#pragma once

#include <QDBusVariant>
#include <QObject>

namespace ui {

class SystemTheme : public QObject {
    Q_OBJECT

public:
    explicit SystemTheme(QObject* parent = nullptr);

    [[nodiscard]] bool dark() const { return m_dark; }

Q_SIGNALS:
    void dark_changed(bool dark);

private Q_SLOTS:
    void on_setting_changed(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void set_dark(bool dark);
    bool m_dark = false;
};

// The portal's value: 1 prefers dark, 2 prefers light, 0 no preference.
[[nodiscard]] bool portal_scheme_is_dark(unsigned value, bool fallback_dark);

}  // namespace ui
