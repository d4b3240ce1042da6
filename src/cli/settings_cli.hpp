// The settings command line (--list-settings, --get NAME, --set NAME VALUE) and
// the value rules of the settings table, which the web settings page shares.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "setting_rules/table.hpp"
#include "setting_rules/values.hpp"

namespace core {
class Profile;
}

namespace cli {

// Handles "--list-settings", "--get" and "--set" as the first argument: finds
// the profile, opens and migrates its database and answers in the configured
// language on `out`. Anything else is not handled. No check is made for a
// running instance: it reads the new values at its next start.
CommandResult run_settings_command(const ArgumentList& args, std::ostream& out);
// The same on a given profile and override folder of the translations.
CommandResult run_settings_command(const ArgumentList& args, const core::Profile& profile,
                                   const std::filesystem::path& lang_dir, std::ostream& out);
// The same with the input that a secret given without a value is read from
// ("--set proxy-password": one line, not echoed from a terminal).
CommandResult run_settings_command(const ArgumentList& args, const core::Profile& profile,
                                   const std::filesystem::path& lang_dir, int input_fd, std::ostream& out);

// The value as the command line shows it: `setting_value_text`, except that a
// secret reads as the translated "set" or "NOT SET".
[[nodiscard]] std::string shown_value_text(const core::Configuration& config, const SettingEntry& entry,
                                           const i18n::Translations& translations);

// What the entry accepts: "true|false", "MIN-MAX UNIT", the choices joined by
// "|", or a translated description.
[[nodiscard]] std::string accepted_values_text(const SettingEntry& entry, const i18n::Translations& translations);

// The --list-settings text: header, one aligned line per entry, closing line.
[[nodiscard]] std::string list_settings_text(const core::Configuration& config, const i18n::Translations& translations);
// The block of the --help text that lists every setting.
[[nodiscard]] std::string settings_listing(const i18n::Translations& translations);
// The short help of the three settings options (no final line feed).
[[nodiscard]] std::string settings_help(const i18n::Translations& translations);

// The entry, or the unknown-setting error followed by the help text.
[[nodiscard]] core::Result<const SettingEntry*> require_setting(const SettingEntry* found, std::string_view name,
                                                                const i18n::Translations& translations);
// The name, or an error whose message is the help text.
[[nodiscard]] core::Result<std::string> require_setting_name(const std::optional<std::string>& name,
                                                             std::string_view help);
}  // namespace cli
