// Desktop notifications: what one notification carries and the interface of
// whatever delivers it (the desktop's notification service over D-Bus, or a fake
// in tests).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "swarmkeep/base/error.hpp"

namespace platform {

struct Notification {
    std::string app_name;       // the sender's name as the desktop shows it
    std::string app_icon;       // a file:// URI or an icon name; empty for none
    std::string summary;        // the heading, plain text
    std::string body;           // plain text; a sender marks it up safely where needed
    std::string desktop_entry;  // the sender's desktop entry without ".desktop"; empty for none
};

class NotificationSender {
public:
    virtual ~NotificationSender() = default;

    // Shows the notification. May be called from any thread; blocks until the
    // service has answered or a bounded wait is over. Error: no notification
    // service, or the service refused.
    virtual swarmkeep::base::Status notify(const Notification& notification) = 0;
};

// The text with "&", "<" and ">" written as entities, so that a service that
// reads markup in bodies shows it as it is.
[[nodiscard]] std::string escape_body_markup(std::string_view text);

// "file://" and the absolute path, each byte outside the unreserved characters
// and "/" percent-encoded.
[[nodiscard]] std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace platform
