// Desktop notifications ("toasts") for finished downloads and for plugins,
// delivered by the sender that start-up registers (the desktop's notification
// service over D-Bus in a window run). Log target ferrowisp_gui::core::toast.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/notifications.hpp"
#include "platform/program.hpp"
#include "swarmkeep/base/error.hpp"

namespace core::toast {

// The sender's name in every notification.
inline constexpr std::string_view display_name = "Ferrowisp";

// The identity notifications are sent under: the program's desktop entry name
// ("ferrowisp", of ferrowisp.desktop), which desktops use to show its name and
// icon and to group its notifications.
[[nodiscard]] std::string app_id();

// toast_icon.png in the Ferrowisp folder of the local application data
// (LOCALAPPDATA, else $XDG_DATA_HOME when absolute, else ~/.local/share),
// whatever profile is in use. None when none of these is known.
[[nodiscard]] std::optional<std::filesystem::path> icon_path();

enum class Crop : unsigned char { none, circle };

struct Image {
    std::filesystem::path source;
    std::string alt;
    std::optional<std::string> placement;
    Crop crop = Crop::none;
};

// What one toast shows, built before it is sent.
class ToastContent {
public:
    explicit ToastContent(std::string app_id);

    // The heading, replacing an earlier one.
    ToastContent& title(std::string text);
    // The first text line, replacing an earlier one.
    ToastContent& text(std::string text);
    // The program's logo in the toast ("appLogoOverride"), replacing an earlier one.
    ToastContent& icon(std::filesystem::path path, Crop crop, std::string alt);

    [[nodiscard]] const std::string& app_id() const { return m_app_id; }
    [[nodiscard]] const std::optional<std::string>& title_text() const { return m_title; }
    [[nodiscard]] const std::optional<std::string>& first_line() const { return m_line; }
    [[nodiscard]] const std::optional<Image>& logo() const { return m_icon; }

    // The notification the content becomes: title as summary, first line as
    // body (both plain text), the logo as the app icon.
    [[nodiscard]] platform::Notification notification() const;
    // Sends it. Error: the sender's.
    swarmkeep::base::Status show(platform::NotificationSender& sender) const;

private:
    std::string m_app_id;
    std::optional<std::string> m_title;
    std::optional<std::string> m_line;
    std::optional<Image> m_icon;
};

struct Registration {
    // Delivers every later toast; none makes every toast fail (and be logged).
    std::shared_ptr<platform::NotificationSender> sender;
    // The built-in 256 x 256 icon written to the icon file when it is missing.
    std::span<const std::byte> icon_png;
    std::optional<std::filesystem::path> icon_path = toast::icon_path();
    std::optional<std::string> package_family_name = platform::package_family_name();
};

// Sets up the program's identity for toasts, once per window run before any toast
// is shown: installs the sender and writes the icon file when it is missing. A
// packaged install keeps its package's identity and writes nothing. Failures are
// ignored; nothing here stops the program.
void register_app_id(Registration registration);

// Shows a toast with the title and the body as plain text, with the icon when the
// icon file exists. A failure is logged at warn; nothing is returned. Any thread.
void show(std::string_view title, std::string_view body);

}  // namespace core::toast
