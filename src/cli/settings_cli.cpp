// The settings command line and the value rules of the settings table.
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

namespace cli {

namespace configuration = core::configuration;
namespace database = core::database;
namespace fs = std::filesystem;
using core::fail;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string_view trimmed(std::string_view text) { return core::detail::trim_whitespace(text); }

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

std::string joined(std::span<const std::string_view> items, std::string_view separator) {
    std::string out;
    for (const auto item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += item;
    }
    return out;
}

std::span<const std::string_view> choices_of(const SettingEntry& entry) {
    return std::visit(Overloaded{
                          [](const kind::Choice& k) { return k.choices; },
                          [](const kind::ChoiceIndex& k) { return k.choices; },
                          [](const kind::ObjectChoice& k) { return k.choices; },
                          [](const auto&) { return std::span<const std::string_view>(); },
                      },
                      entry.kind);
}

// An optional sign and decimal digits only, within 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a leading "-" but no "+".
    const std::string_view number = text.starts_with('+') ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<core::ListenInterface> first_listen_interface(const core::Configuration& config) {
    auto interfaces = database::list_listen_interfaces(config.database());
    if (!interfaces || interfaces->empty()) {
        return std::nullopt;
    }
    return interfaces->front();
}

std::string text_or_unset(std::optional<std::string> value) {
    if (!value || value->empty()) {
        return "(unset)";
    }
    return std::move(*value);
}

core::Status store_choice(const core::Configuration& config, const SettingEntry& entry, std::string_view value) {
    const auto choices = choices_of(entry);
    const auto it = std::ranges::find(choices, value);
    auto position = choice_position(it != choices.end(), static_cast<std::size_t>(it - choices.begin()), entry);
    if (!position) {
        return fail(std::move(position.error()));
    }
    std::visit(Overloaded{
                   [&](const kind::ChoiceIndex&) {
                       configuration::set_i64(config, entry.key, static_cast<std::int64_t>(*position));
                   },
                   [&](const kind::ObjectChoice&) {
                       core::log_write_failure("persistent_object", entry.key,
                                               database::put_persistent_object(config.database(), entry.key, value));
                   },
                   [&](const auto&) { configuration::set_string(config, entry.key, value); },
               },
               entry.kind);
    return {};
}

core::Status store_listen_value(const core::Configuration& config, const SettingEntry& entry, std::string_view value) {
    const auto first = first_listen_interface(config);
    if (!first) {
        return fail("no listen interface is configured");
    }
    const std::string_view t = trimmed(value);
    if (std::holds_alternative<kind::ListenPort>(entry.kind)) {
        const auto port = database::parse_port_text(t);
        if (!port || *port < 1 || *port > 65535) {
            return fail("listen-port must be a number between 1 and 65535");
        }
        core::log_write_failure("listen_interface",
                                database::upsert_listen_interface(config.database(), first->id, first->address, *port));
        return {};
    }
    if (t.empty()) {
        return fail("listen-address must not be empty");
    }
    core::log_write_failure("listen_interface",
                            database::upsert_listen_interface(config.database(), first->id, value, first->port));
    return {};
}

}  // namespace

std::string setting_value_text(const core::Configuration& config, const SettingEntry& entry) {
    return std::visit(
        Overloaded{
            [&](const kind::Bool&) -> std::string {
                return configuration::get_bool(config, entry.key).value_or(false) ? "true" : "false";
            },
            [&](const kind::Int&) -> std::string {
                const auto value = configuration::get_i64(config, entry.key);
                return value ? std::to_string(*value) : "(unset)";
            },
            [&](const kind::Secret&) -> std::string {
                const auto value = configuration::get_string(config, entry.key);
                return value && !value->empty() ? "(set)" : "(unset)";
            },
            [&](const kind::ChoiceIndex& k) -> std::string {
                const auto stored = configuration::get_i64(config, entry.key).value_or(0);
                const auto position = static_cast<std::uint64_t>(std::max<std::int64_t>(stored, 0));
                return position < k.choices.size() ? std::string(k.choices[position]) : "(unknown)";
            },
            [&](const kind::ObjectChoice&) -> std::string {
                auto value = database::get_persistent_object(config.database(), entry.key);
                return text_or_unset(value ? std::move(*value) : std::nullopt);
            },
            [&](const kind::ListenAddress&) -> std::string {
                auto first = first_listen_interface(config);
                return text_or_unset(first ? std::optional(std::move(first->address)) : std::nullopt);
            },
            [&](const kind::ListenPort&) -> std::string {
                const auto first = first_listen_interface(config);
                return first ? std::to_string(first->port) : "(unset)";
            },
            [&](const auto&) -> std::string { return text_or_unset(configuration::get_string(config, entry.key)); },
        },
        entry.kind);
}

std::string shown_value_text(const core::Configuration& config, const SettingEntry& entry,
                             const i18n::Translations& translations) {
    if (std::holds_alternative<kind::Secret>(entry.kind)) {
        const auto value = configuration::get_string(config, entry.key);
        return i18n::translate(translations, value && !value->empty() ? "cli_is_set" : "cli_not_set");
    }
    return setting_value_text(config, entry);
}

core::Status apply_setting_value(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                                 const i18n::Translations& translations) {
    return apply_setting_value(config, entry, value, translations, std::cout);
}

core::Status apply_setting_value(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                                 const i18n::Translations& translations, std::ostream& notes) {
    return std::visit(
        Overloaded{
            [&](const kind::Bool&) -> core::Status {
                constexpr std::string_view yes[] = {"1", "true", "yes", "on"};
                constexpr std::string_view no[] = {"0", "false", "no", "off"};
                const bool on = std::ranges::find(yes, value) != std::end(yes);
                if (!on && std::ranges::find(no, value) == std::end(no)) {
                    return fail(fmt::format("{} takes true or false", entry.option));
                }
                configuration::set_bool(config, entry.key, on);
                return {};
            },
            [&](const kind::Int& k) -> core::Status {
                const auto number = parse_integer(trimmed(value));
                if (!number || *number < k.min || *number > k.max) {
                    return fail(fmt::format("{} must be a number between {} and {}", entry.option, k.min, k.max));
                }
                configuration::set_i64(config, entry.key, *number);
                return {};
            },
            [&](const kind::Secret&) -> core::Status {
                // A form that shows "(set)" sends it back unchanged: keep the secret.
                if (value != "(set)") {
                    configuration::set_string(config, entry.key, value);
                }
                return {};
            },
            [&](const kind::Folder&) -> core::Status {
                std::error_code ec;
                if (!value.empty() && !fs::is_directory(fs::path(value), ec)) {
                    return fail(fmt::format("{} is not an existing directory", value));
                }
                configuration::set_string(config, entry.key, value);
                return {};
            },
            [&](const kind::File&) -> core::Status {
                std::error_code ec;
                const auto status = fs::status(fs::path(value), ec);
                if (value.empty() || !fs::exists(status) || fs::is_directory(status)) {
                    return fail(fmt::format("{} is not an existing file", value));
                }
                configuration::set_string(config, entry.key, value);
                return {};
            },
            [&](const kind::Locale&) -> core::Status {
                const auto languages = i18n::builtin_languages();
                if (std::ranges::none_of(languages, [&](const auto& l) { return i18n::same_code(l.code, value); })) {
                    return fail(fmt::format("{} is not a language this build ships", value));
                }
                configuration::set_string(config, entry.key, value);
                return {};
            },
            [&](const kind::ListenAddress&) { return store_listen_value(config, entry, value); },
            [&](const kind::ListenPort&) { return store_listen_value(config, entry, value); },
            [&](const kind::RequiredText& k) {
                return webui::cli::apply_required_text(config, k.field, value, translations, notes);
            },
            [&](const kind::Text&) -> core::Status {
                configuration::set_string(config, entry.key, value);
                return {};
            },
            [&](const auto&) { return store_choice(config, entry, value); },
        },
        entry.kind);
}

std::string accepted_values_text(const SettingEntry& entry, const i18n::Translations& translations) {
    return std::visit(
        Overloaded{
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
            [&](const auto&) { return joined(choices_of(entry), "|"); },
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

std::optional<core::AppError> check_choice(const SettingEntry& entry, std::span<const std::string_view> choices,
                                           std::string_view value) {
    if (std::ranges::find(choices, value) != choices.end()) {
        return std::nullopt;
    }
    return core::AppError(fmt::format("{} must be one of: {}", entry.option, joined(choices, ", ")));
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

core::Result<std::size_t> choice_position(bool found, std::size_t position, const SettingEntry& entry) {
    if (!found) {
        return fail(fmt::format("{} must be one of: {}", entry.option, joined(choices_of(entry), ", ")));
    }
    return position;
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
