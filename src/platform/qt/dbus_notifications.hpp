// Desktop notifications through the freedesktop.org notification service
// (org.freedesktop.Notifications) on the session bus. Needs the Qt application
// object to exist; usable from any thread.
#pragma once

#include <string>

#include "platform/notifications.hpp"

namespace platform::qt {

class DbusNotificationSender final : public NotificationSender {
public:
    // On the user's session bus.
    DbusNotificationSender();
    // On the bus at a D-Bus address ("unix:path=..."), a private one in tests.
    explicit DbusNotificationSender(const std::string& bus_address);
    ~DbusNotificationSender() override;
    DbusNotificationSender(const DbusNotificationSender&) = delete;
    DbusNotificationSender& operator=(const DbusNotificationSender&) = delete;

    // Asks the service for its capabilities, then sends the notification; the
    // body is escaped when the service reads markup in bodies, so that it shows
    // as the plain text it is. Each call waits at most a few seconds. Errors: no
    // bus, no notification service on it, or the service's refusal.
    swarmkeep::base::Status notify(const Notification& notification) override;

private:
    std::string m_connection_name;  // empty: the session bus
};

}  // namespace platform::qt
