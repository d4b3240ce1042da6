// The web-interface and plugin command line: --webui on|off, --webui-status,
// --set-web-password and --plugins on|off, and the rule for the web texts that
// may not be blank (user name and bind address).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "setting_rules/values.hpp"

namespace core {
class Profile;
}

namespace webui {
struct WebSettings;
}

namespace webui::cli {

using ::cli::ArgumentList;
using ::cli::CommandResult;

// Handles "--webui", "--plugins", "--webui-status" and "--set-web-password" as
// the first argument: finds the profile, opens and migrates its database and
// answers on `out`, reading a password from standard input. Anything else is
// not handled.
CommandResult run_web_command(const ArgumentList& args, std::ostream& out);
// The same on a given profile, override folder and password input.
CommandResult run_web_command(const ArgumentList& args, const core::Profile& profile,
                              const std::filesystem::path& lang_dir, int input_fd, std::ostream& out);

// The help block of these options (no final line feed).
[[nodiscard]] std::string web_help(const i18n::Translations& translations);

// The six lines of --webui-status; the password only as set or not set.
[[nodiscard]] std::string status_text(const WebSettings& settings, const i18n::Translations& translations);

// One line from `input_fd` without its trailing line feeds and then carriage
// returns. From a terminal it prompts on `out` first and does not echo what is
// typed. Error: "could not read the password from stdin" with the cause (a read
// failure, or a line that is not UTF-8).
core::Result<std::string> read_password(const i18n::Translations& translations, int input_fd, std::ostream& out);

// The same with the prompt (written only to a terminal) and the name of what
// is read for the error ("could not read " + what + " from stdin").
core::Result<std::string> read_hidden_line(std::string_view prompt, int input_fd, std::ostream& out,
                                           std::string_view what);

// Refuses an empty password and one of fewer than 8 characters (Unicode scalar values).
core::Status check_new_password(std::string_view password);

enum class Switch : unsigned char { on, off, invalid };

// "on", "true", "1" / "off", "false", "0", exactly; anything else or nothing is invalid.
[[nodiscard]] Switch parse_switch(const std::optional<std::string>& value);

}  // namespace webui::cli
