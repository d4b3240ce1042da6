// A notification service for the tests' private bus.
//
//   fake_notification_service BUS_ADDRESS RECORD_FOLDER CAPABILITIES [refuse]
//
// CAPABILITIES is a comma-separated list for GetCapabilities, or "-" to answer it
// as an unknown method; "refuse" answers Notify with an error. Each Notify is
// written to RECORD_FOLDER/notify-N (N from 1) before it is answered, one field a
// line as "<name> <length> <bytes>": signature, app_name, replaces_id, app_icon,
// summary, body, action (each), hint (each, "key=value"), expire_timeout.
// Prints "ready" once the service name is owned, then runs until it is killed.
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

#include <cstdio>
#include <string>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString object_path = QStringLiteral("/org/freedesktop/Notifications");

void field(QByteArray& out, const char* name, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    out += name;
    out += ' ';
    out += QByteArray::number(bytes.size());
    out += ' ';
    out += bytes;
    out += '\n';
}

class Service final : public QDBusVirtualObject {
public:
    Service(QString folder, QStringList capabilities, bool unknown_capabilities, bool refuse)
        : m_folder(std::move(folder)),
          m_capabilities(std::move(capabilities)),
          m_unknown_capabilities(unknown_capabilities),
          m_refuse(refuse) {}

    QString introspect(const QString& /*path*/) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (member == QStringLiteral("GetCapabilities")) {
            if (m_unknown_capabilities) {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                         QStringLiteral("no such method")));
            } else {
                connection.send(message.createReply(QVariant(m_capabilities)));
            }
            return true;
        }
        if (member == QStringLiteral("GetServerInformation")) {
            connection.send(message.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("ferrowisp tests"),
                                                             QStringLiteral("1"), QStringLiteral("1.2")}));
            return true;
        }
        if (member == QStringLiteral("Notify")) {
            record(message);
            if (m_refuse) {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                         QStringLiteral("notifications are off")));
            } else {
                connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(m_count))));
            }
            return true;
        }
        return false;
    }

private:
    void record(const QDBusMessage& message) {
        ++m_count;
        const QVariantList args = message.arguments();
        QByteArray out;
        field(out, "signature", message.signature());
        if (args.size() == 8) {
            field(out, "app_name", args[0].toString());
            field(out, "replaces_id", QString::number(args[1].toUInt()));
            field(out, "app_icon", args[2].toString());
            field(out, "summary", args[3].toString());
            field(out, "body", args[4].toString());
            for (const QString& action : args[5].toStringList()) {
                field(out, "action", action);
            }
            const QVariantMap hints = qdbus_cast<QVariantMap>(args[6]);
            for (auto it = hints.constBegin(); it != hints.constEnd(); ++it) {
                field(out, "hint", it.key() + QStringLiteral("=") + it.value().toString());
            }
            field(out, "expire_timeout", QString::number(args[7].toInt()));
        }
        const QString path = m_folder + QStringLiteral("/notify-") + QString::number(m_count);
        QFile file(path + QStringLiteral(".part"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(out);
            file.close();
            QFile::rename(path + QStringLiteral(".part"), path);
        }
    }

    QString m_folder;
    QStringList m_capabilities;
    bool m_unknown_capabilities;
    bool m_refuse;
    int m_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fputs("usage: fake_notification_service BUS_ADDRESS RECORD_FOLDER CAPABILITIES [refuse]\n", stderr);
        return 2;
    }
    const bool unknown = args[3] == QStringLiteral("-");
    Service object(args[2], unknown ? QStringList() : args[3].split(QLatin1Char(','), Qt::SkipEmptyParts), unknown,
                   args.size() > 4 && args[4] == QStringLiteral("refuse"));

    QDBusConnection bus = QDBusConnection::connectToBus(args[1], QStringLiteral("fake-notification-service"));
    if (!bus.isConnected() || !bus.registerVirtualObject(object_path, &object) || !bus.registerService(service)) {
        std::fprintf(stderr, "cannot serve on %s\n", qPrintable(args[1]));
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
