// Toast content, registration and sending.
#include "core/toast.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/desktop.hpp"
#include "swarmkeep/base/log.hpp"

namespace core::toast {

namespace {

constexpr std::string_view log_target = "ferrowisp_gui::core::toast";

struct State {
    std::mutex mutex;
    std::shared_ptr<platform::NotificationSender> sender;
    std::optional<std::filesystem::path> icon_path = toast::icon_path();
};

State& state() {
    static State s;
    return s;
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Written under another name and renamed, so that a cut-off write never leaves a
// broken icon that would then be kept for good.
void write_icon(const std::filesystem::path& path, std::span<const std::byte> png) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::path partial = path;
    partial += ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        if (!out.flush()) {
            out.close();
            std::filesystem::remove(partial, ec);
            return;
        }
    }
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
    }
}

}  // namespace

std::string app_id() {
    std::string_view entry = platform::desktop::entry_name;
    if (entry.ends_with(".desktop")) {
        entry.remove_suffix(std::string_view(".desktop").size());
    }
    return std::string(entry);
}

std::optional<std::filesystem::path> icon_path() {
    std::optional<std::filesystem::path> base;
    if (const char* v = std::getenv("LOCALAPPDATA")) {
        base = std::filesystem::path(v);
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        base = std::filesystem::path(xdg);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".local" / "share";
    }
    if (!base) {
        return std::nullopt;
    }
    return *base / "Ferrowisp" / "toast_icon.png";
}

ToastContent::ToastContent(std::string app_id) : m_app_id(std::move(app_id)) {}

ToastContent& ToastContent::title(std::string text) {
    m_title = std::move(text);
    return *this;
}

ToastContent& ToastContent::text(std::string text) {
    m_line = std::move(text);
    return *this;
}

ToastContent& ToastContent::icon(std::filesystem::path path, Crop crop, std::string alt) {
    m_icon = Image{std::move(path), std::move(alt), std::string("appLogoOverride"), crop};
    return *this;
}

platform::Notification ToastContent::notification() const {
    platform::Notification n;
    n.app_name = std::string(display_name);
    n.desktop_entry = m_app_id;
    n.summary = m_title.value_or(std::string());
    n.body = m_line.value_or(std::string());
    if (m_icon) {
        const auto& source = m_icon->source;
        n.app_icon = platform::file_uri(source.is_absolute() ? source : std::filesystem::absolute(source));
    }
    return n;
}

swarmkeep::base::Status ToastContent::show(platform::NotificationSender& sender) const {
    return sender.notify(notification());
}

void register_app_id(Registration registration) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.sender = std::move(registration.sender);
        s.icon_path = registration.icon_path;
    }
    if (registration.package_family_name) {
        swarmkeep::log::debug(log_target, "toast: packaged build, keeping the manifest identity");
        return;
    }
    if (registration.icon_path && !registration.icon_png.empty() && !file_exists(*registration.icon_path)) {
        write_icon(*registration.icon_path, registration.icon_png);
    }
}

void show(std::string_view title, std::string_view body) {
    std::shared_ptr<platform::NotificationSender> sender;
    std::optional<std::filesystem::path> icon;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        sender = s.sender;
        icon = s.icon_path;
    }
    ToastContent content(app_id());
    content.title(std::string(title)).text(std::string(body));
    if (icon && file_exists(*icon)) {
        content.icon(*icon, Crop::none, std::string(display_name));
    }
    if (!sender) {
        swarmkeep::log::warn(log_target, "failed to show toast notification: {}",
                             "no notification sender is registered");
        return;
    }
    if (auto shown = content.show(*sender); !shown) {
        swarmkeep::log::warn(log_target, "failed to show toast notification: {}", shown.error().chain());
    }
}

}  // namespace core::toast
