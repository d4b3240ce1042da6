// The login item. The program started at login is the AppImage when running from
// one (its mounted path changes between runs), else this program file.
#include "core/autostart.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/app_error.hpp"
#include "platform/desktop.hpp"
#include "platform/program.hpp"
#include "swarmkeep/base/log.hpp"

namespace core::autostart {

namespace {

constexpr std::string_view log_target = "ferrowisp_gui::core::autostart";

Status write_item(const std::optional<std::string>& package_family_name) {
    std::filesystem::path program;
    if (const char* appimage = std::getenv("APPIMAGE")) {
        program = appimage;
    } else {
        auto own = platform::exe_path();
        if (!own) {
            return fail(AppError("cannot find the program file", std::move(own.error())));
        }
        program = std::move(*own);
    }
    if (package_family_name) {
        return fail("not available in the Microsoft Store build");
    }
    return platform::desktop::write_autostart_entry(program);
}

}  // namespace

void apply(bool enabled) { autostart::apply(enabled, platform::package_family_name()); }

void apply(bool enabled, const std::optional<std::string>& package_family_name) {
    const Status outcome = enabled ? write_item(package_family_name) : platform::desktop::remove_autostart_entry();
    if (outcome) {
        swarmkeep::log::debug(log_target, "login item {}", enabled ? "in place" : "absent");
    } else {
        swarmkeep::log::warn(log_target, "could not {} the login item: {}", enabled ? "write" : "remove",
                             outcome.error().chain());
    }
}

}  // namespace core::autostart
