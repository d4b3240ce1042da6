// The desktop's colour preference.
#include "ui/controller/system_theme.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace ui {

namespace {

constexpr const char* k_service = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";

bool palette_is_dark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

// The portal wraps the value in one or two variants.
std::optional<unsigned> unwrap(QVariant value) {
    for (int i = 0; i < 3 && value.canConvert<QDBusVariant>(); ++i) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const unsigned v = value.toUInt(&ok);
    return ok ? std::optional<unsigned>(v) : std::nullopt;
}

}  // namespace

bool portal_scheme_is_dark(unsigned value, bool fallback_dark) {
    if (value == 1) {
        return true;
    }
    if (value == 2) {
        return false;
    }
    return fallback_dark;
}

SystemTheme::SystemTheme(QObject* parent) : QObject(parent) {
    m_dark = palette_is_dark();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    QDBusInterface settings(k_service, k_path, k_interface, bus);
    settings.setTimeout(500);
    const QDBusMessage reply = settings.call(QStringLiteral("Read"), QStringLiteral("org.freedesktop.appearance"),
                                             QStringLiteral("color-scheme"));
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        if (const auto value = unwrap(reply.arguments().front())) {
            m_dark = portal_scheme_is_dark(*value, m_dark);
        }
    }
    bus.connect(k_service, k_path, k_interface, QStringLiteral("SettingChanged"), this,
                SLOT(on_setting_changed(QString, QString, QDBusVariant)));
}

void SystemTheme::on_setting_changed(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
        return;
    }
    if (const auto v = unwrap(QVariant::fromValue(value))) {
        set_dark(portal_scheme_is_dark(*v, palette_is_dark()));
    }
}

void SystemTheme::set_dark(bool dark) {
    if (dark == m_dark) {
        return;
    }
    m_dark = dark;
    Q_EMIT dark_changed(dark);
}

}  // namespace ui
