// The settings command line.
#include "cli/settings_cli.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <system_error>

#include <unistd.h>

#include <fmt/core.h>

#include "cli/language.hpp"
#include "cli/web_cli.hpp"
#include "core/detail/database_text.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings_database.hpp"
#include "swarmkeep/base/overloaded.hpp"

namespace cli {

namespace configuration = core::configuration;
namespace database = core::database;
namespace fs = std::filesystem;
using core::fail;

namespace {

// Characters, not bytes: a folder path with accents still lines up.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

void pad_to(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    for (std::size_t n = scalar_count(text); n < width; ++n) {
        out += ' ';
    }
}

}  // namespace

std::string shown_value_text(const core::Configuration& config, const SettingEntry& entry,
                             const i18n::Translations& translations) {
    if (std::holds_alternative<kind::Secret>(entry.kind)) {
        const auto value = configuration::get_string(config, entry.key);
        return i18n::translate(translations, value && !value->empty() ? "cli_is_set" : "cli_not_set");
    }
    return setting_value_text(config, entry);
}

std::string accepted_values_text(const SettingEntry& entry, const i18n::Translations& translations) {
    return std::visit(
        swarmkeep::Overloaded{
            [](const kind::Bool&) -> std::string { return "true|false"; },
            [](const kind::Int& k) {
                return k.unit.empty() ? fmt::format("{}-{}", k.min, k.max)
                                      : fmt::format("{}-{} {}", k.min, k.max, k.unit);
            },
            [&](const kind::Folder&) { return i18n::translate(translations, "cli_accepts_dir"); },
            [&](const kind::File&) { return i18n::translate(translations, "cli_accepts_file"); },
            [&](const kind::Locale&) { return i18n::translate(translations, "cli_accepts_locale"); },
            [&](const kind::ListenAddress&) { return i18n::translate(translations, "cli_accepts_address"); },
            [](const kind::ListenPort&) -> std::string { return "1-65535"; },
            [&](const kind::Text&) { return i18n::translate(translations, "cli_accepts_text"); },
            [&](const kind::Secret&) { return i18n::translate(translations, "cli_accepts_text"); },
            [&](const kind::RequiredText&) { return i18n::translate(translations, "cli_accepts_text"); },
            [&](const auto&) { return joined_texts(setting_choices(entry), "|"); },
        },
        entry.kind);
}

std::string list_settings_text(const core::Configuration& config, const i18n::Translations& translations) {
    std::string out = "Setting                 Value             What it does (accepted values)\n";
    for (const auto& entry : SETTINGS) {
        pad_to(out, entry.option, 22);
        out += "  ";
        pad_to(out, shown_value_text(config, entry, translations), 17);
        out += ' ';
        out += i18n::translate(translations, entry.help_key);
        out += " (";
        out += accepted_values_text(entry, translations);
        out += ")\n";
    }
    out += "\n--get NAME shows one of these; --set NAME VALUE changes it.\n";
    return out;
}

std::string settings_listing(const i18n::Translations& translations) {
    std::string out = i18n::translate(translations, "cli_settings_header") + "\n\n";
    for (const auto& entry : SETTINGS) {
        out += "  ";
        pad_to(out, entry.option, 22);
        out += "  ";
        out += i18n::translate(translations, entry.help_key);
        out += " (";
        out += accepted_values_text(entry, translations);
        out += ")\n";
    }
    return out;
}

std::string settings_help(const i18n::Translations& translations) {
    const auto t = [&](std::string_view key) { return i18n::translate(translations, key); };
    return t("cli_prefs_header") + "\n\n" +                                             //
           "  ferrowisp --list-settings       " + t("cli_flag_list_settings") + "\n" +  //
           "  ferrowisp --get NAME            " + t("cli_flag_get") + "\n" +            //
           "  ferrowisp --set NAME VALUE      " + t("cli_flag_set") + "\n\n" +          //
           t("cli_bool_note") + "\n\n" + t("cli_applies_note");
}

core::Result<const SettingEntry*> require_setting(const SettingEntry* found, std::string_view name,
                                                  const i18n::Translations& translations) {
    if (found != nullptr) {
        return found;
    }
    return fail(i18n::translate_with(translations, "cli_unknown_setting", {name}) + "\n\n" +
                settings_help(translations));
}

core::Result<std::string> require_setting_name(const std::optional<std::string>& name, std::string_view help) {
    if (!name) {
        return fail(std::string(help));
    }
    return *name;
}

CommandResult run_settings_command(const ArgumentList& args, std::ostream& out) {
    if (args.empty() || (args[0] != "--get" && args[0] != "--set" && args[0] != "--list-settings")) {
        return Outcome::not_handled;
    }
    return run_settings_command(args, *core::portable::detect_profile(), i18n::default_lang_dir(), out);
}

CommandResult run_settings_command(const ArgumentList& args, const core::Profile& profile, const fs::path& lang_dir,
                                   std::ostream& out) {
    return run_settings_command(args, profile, lang_dir, STDIN_FILENO, out);
}

CommandResult run_settings_command(const ArgumentList& args, const core::Profile& profile, const fs::path& lang_dir,
                                   int input_fd, std::ostream& out) {
    if (args.empty() || (args[0] != "--get" && args[0] != "--set" && args[0] != "--list-settings")) {
        return Outcome::not_handled;
    }
    auto handle = database::open_settings_database(profile);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    const core::Configuration config(*handle);
    const auto translations = load_language(config, lang_dir);

    if (args[0] == "--list-settings") {
        out << list_settings_text(config, translations) << std::flush;
        return Outcome::handled;
    }
    const std::string help = settings_help(translations);
    const bool set = args[0] == "--set";
    // A secret named without a value is read from standard input, so that it
    // shows in no process list and no shell history.
    const SettingEntry* secret = set && args.size() == 2 ? find_setting(args[1]) : nullptr;
    if (secret != nullptr && !std::holds_alternative<kind::Secret>(secret->kind)) {
        secret = nullptr;
    }
    if (set && args.size() < 3 && secret == nullptr) {
        return fail(help);
    }
    auto name = require_setting_name(args.size() > 1 ? std::optional(args[1]) : std::nullopt, help);
    if (!name) {
        return fail(std::move(name.error()));
    }
    auto entry = require_setting(find_setting(*name), *name, translations);
    if (!entry) {
        return fail(std::move(entry.error()));
    }
    if (!set) {
        out << shown_value_text(config, **entry, translations) << '\n' << std::flush;
        return Outcome::handled;
    }
    std::string value;
    if (secret != nullptr) {
        auto typed = webui::cli::read_hidden_line(
            "Enter the value of " + *name + " (it is not shown):\nIt can also be piped in:  echo -n 'value' | " +
                "ferrowisp --set " + *name,
            input_fd, out, "the value");
        if (!typed) {
            return fail(std::move(typed.error()));
        }
        value = std::move(*typed);
    } else {
        value = args[2];
    }
    if (auto applied = apply_setting_value(config, **entry, value, translations, out); !applied) {
        return fail(std::move(applied.error()));
    }
    out << *name << " = " << shown_value_text(config, **entry, translations) << '\n'
        << i18n::translate(translations, "cli_applies_note") << '\n'
        << std::flush;
    return Outcome::handled;
}

}  // namespace cli
