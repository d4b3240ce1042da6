// The Notify call of the desktop notification service, through Qt D-Bus.
#include "platform/qt/dbus_notifications.hpp"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>

#include <atomic>

namespace platform::qt {

namespace {

using swarmkeep::base::Error;
using swarmkeep::base::fail;

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString object_path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface_name = QStringLiteral("org.freedesktop.Notifications");

// A stuck service must not hold the window for long; starting a service on
// demand takes well under this.
constexpr int call_timeout_ms = 5000;

std::atomic<unsigned> next_connection{0};

QString text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

Error reply_error(const QDBusMessage& reply) {
    return Error((reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
}

bool no_such_service(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

QDBusMessage call(const QDBusConnection& bus, const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, object_path, interface_name, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, call_timeout_ms);
}

}  // namespace

DbusNotificationSender::DbusNotificationSender() = default;

DbusNotificationSender::DbusNotificationSender(const std::string& bus_address)
    : m_connection_name("ferrowisp-notifications-" + std::to_string(next_connection++)) {
    QDBusConnection::connectToBus(text(bus_address), text(m_connection_name));
}

DbusNotificationSender::~DbusNotificationSender() {
    if (!m_connection_name.empty()) {
        QDBusConnection::disconnectFromBus(text(m_connection_name));
    }
}

swarmkeep::base::Status DbusNotificationSender::notify(const Notification& notification) {
    const QDBusConnection bus =
        m_connection_name.empty() ? QDBusConnection::sessionBus() : QDBusConnection(text(m_connection_name));
    if (!bus.isConnected()) {
        const QString why = bus.lastError().message();
        if (why.isEmpty()) {
            return fail("cannot connect to the session bus");
        }
        return fail(Error("cannot connect to the session bus", Error(why.toStdString())));
    }

    // Bodies may carry markup only where the service says it reads it; elsewhere
    // the text is shown as it is anyway.
    bool body_markup = false;
    const QDBusMessage capabilities = call(bus, QStringLiteral("GetCapabilities"));
    if (capabilities.type() == QDBusMessage::ErrorMessage) {
        if (no_such_service(capabilities)) {
            return fail(Error("no notification service is available", reply_error(capabilities)));
        }
        // A service without the method reads no markup; any other failure (a
        // service that does not answer) would only repeat itself for Notify.
        if (capabilities.errorName() != QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
            return fail(Error("the notification service did not answer", reply_error(capabilities)));
        }
    } else if (!capabilities.arguments().isEmpty()) {
        body_markup = capabilities.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
    }

    QVariantMap hints;
    if (!notification.desktop_entry.empty()) {
        hints.insert(QStringLiteral("desktop-entry"), text(notification.desktop_entry));
    }
    const std::string body = body_markup ? escape_body_markup(notification.body) : notification.body;
    const QDBusMessage reply =
        call(bus, QStringLiteral("Notify"),
             {text(notification.app_name), QVariant::fromValue(0u), text(notification.app_icon),
              text(notification.summary), text(body), QStringList(), hints, QVariant::fromValue(-1)});
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (no_such_service(reply)) {
            return fail(Error("no notification service is available", reply_error(reply)));
        }
        return fail(Error("the notification service refused the notification", reply_error(reply)));
    }
    return {};
}

}  // namespace platform::qt
