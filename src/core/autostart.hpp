// Start at login: keeps the login item (an XDG autostart entry) in line with the
// setting ui.autostart every time it is applied.
#pragma once

#include <optional>
#include <string>

namespace core::autostart {

// Writes or removes the login item as `enabled` (the setting ui.autostart) says;
// never fails its caller: the outcome is logged (debug on success, warn on error).
void apply(bool enabled);
// The same with the packaged-install name given (platform::package_family_name).
void apply(bool enabled, const std::optional<std::string>& package_family_name);

}  // namespace core::autostart
