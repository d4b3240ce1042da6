// The value rules of the settings table.
#include "setting_rules/values.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <variant>

#include <fmt/core.h>

#include "core/detail/database_text.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/settings_database.hpp"
#include "swarmkeep/base/json_tree.hpp"
#include "swarmkeep/base/overloaded.hpp"
#include "swarmkeep/base/quote.hpp"

namespace cli {

namespace configuration = core::configuration;
namespace database = core::database;
namespace fs = std::filesystem;
using core::fail;

namespace {

// Reads, checks and writes the values of the settings in the table, and decides which values from
// an imported file may be taken. Every function branches on the entry's kind. Reading goes through
// setting_value_text, which gives display text with placeholders such as "(unset)". Writing goes
// through apply_setting_value, which first reads that display text, then has check_and_store
// validate and save, and finally forgives a refusal when the value was unchanged. The
// import_allowed pair works on JSON and writes nothing, but its rules mirror those of
// check_and_store, so a changed rule usually needs changing in both.
std::string_view trimmed(std::string_view text) { return core::detail::trim_whitespace(text); }

// An optional sign and decimal digits only, within 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    // Only the copy loses its sign; the original text is kept because from_chars needs the minus.
    // "-5" is checked as "5" and parsed as "-5", while "+5" is both checked and parsed as "5".
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) {
        digits.remove_prefix(1);
    }
    // The empty test is needed because all_of is true for no characters, which would let a lone
    // "+" or "-" through. A second sign, as in "+-5", fails the digit test.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a leading "-" but no "+".
    const std::string_view number = text.starts_with('+') ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The characters are known to be digits by now, so what this catches is a number too large for
    // 64 bits, such as 99999999999999999999.
    if (ec != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

// A failed query and an empty list both come back as none, so callers cannot tell them apart:
// reading shows "(unset)" and writing reports that no interface is configured.
std::optional<core::ListenInterface> first_listen_interface(const core::Configuration& config) {
    auto interfaces = database::list_listen_interfaces(config.database());
    if (!interfaces || interfaces->empty()) {
        return std::nullopt;
    }
    return interfaces->front();
}

// Treats a stored empty text like a missing one, so a cleared setting and one never set look the
// same in a listing.
std::string text_or_unset(std::optional<std::string> value) {
    if (!value || value->empty()) {
        return "(unset)";
    }
    return std::move(*value);
}

// A refused write is the caller's failure, not a silent success: whoever asked
// for the change must learn that it did not happen.
template <class T>
core::Status written(std::string_view option, std::string_view table, std::string_view key,
                     const core::Result<T>& result) {
    // Turns a database result into a status, logging the failure on the way. The original error is
    // passed into the new one on purpose: apply_setting_value searches for an sqlite error to tell
    // a failed write from a refused value.
    if (!result) {
        core::log_write_failure(table, key, result.error());
        return fail(core::AppError(fmt::format("could not store {}", option), result.error()));
    }
    return {};
}

// The text must already be valid JSON, since it is handed to the database as it is. Callers pass
// "true" or "false", a decimal number or a quoted string.
core::Status store_json(const core::Configuration& config, std::string_view option, std::string_view key,
                        const std::string& json) {
    return written(option, "setting", key, database::set_setting(config.database(), key, json));
}

// Quoting makes the value a JSON string: dark is stored as "dark" with its quotes. No rule is
// checked here, so callers must have validated the value first.
core::Status store_text(const core::Configuration& config, const SettingEntry& entry, std::string_view value) {
    return store_json(config, entry.option, entry.key, swarmkeep::base::json_quoted(value));
}

// Serves the three choice kinds, which share the lookup but differ in what they store. For
// proxy-type, "http" is saved as the number 4; for theme, "dark" is saved as a JSON string.
core::Status store_choice(const core::Configuration& config, const SettingEntry& entry, std::string_view value) {
    const auto choices = setting_choices(entry);
    const auto it = std::ranges::find(choices, value);
    // When nothing matches, the computed position equals the number of choices. That is harmless
    // because choice_position looks at the found flag first and returns an error instead.
    auto position = choice_position(it != choices.end(), static_cast<std::size_t>(it - choices.begin()), entry);
    if (!position) {
        return fail(std::move(position.error()));
    }
    return std::visit(swarmkeep::Overloaded{
                          [&](const kind::ChoiceIndex&) {
                              return store_json(config, entry.option, entry.key, std::to_string(*position));
                          },
                          [&](const kind::ObjectChoice&) {
                              // The value goes into the object table bare, without JSON quotes,
                              // and setting_value_text reads it back the same way.
                              return written(entry.option, "persistent_object", entry.key,
                                             database::put_persistent_object(config.database(), entry.key, value));
                          },
                          [&](const auto&) { return store_text(config, entry, value); },
                      },
                      entry.kind);
}

// Declared ahead because apply_setting_value, further down, calls it before its definition
// appears.
core::Status check_and_store(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                             const i18n::Translations& translations, std::ostream& notes);

// Address and port live in one row, so changing either means writing both. The first interface is
// read to get its id and the half that stays; with no interface there is nothing to update and the
// call fails instead of creating one.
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
        // The address just read is written back with the new port, otherwise the update would lose
        // it. The log key is empty because these entries have no settings key.
        return written(entry.option, "listen_interface", "",
                       database::upsert_listen_interface(config.database(), first->id, first->address, *port));
    }
    if (t.empty()) {
        return fail("listen-address must not be empty");
    }
    // The engine binds its peer sockets to it: a typing error stored here would
    // stop the next start.
    if (!database::listen_address_text(t)) {
        return fail(
            fmt::format("listen-address must be an IP address such as 192.168.1.10 (0.0.0.0 for every "
                        "interface), not {}",
                        swarmkeep::base::debug_quoted(value)));
    }
    return written(entry.option, "listen_interface", "",
                   database::upsert_listen_interface(config.database(), first->id, value, first->port));
}

}  // namespace

// Kinds without a fixed list yield an empty span, not an error. store_choice relies on this: an
// entry that has no choices can match nothing and is refused.
std::span<const std::string_view> setting_choices(const SettingEntry& entry) {
    return std::visit(swarmkeep::Overloaded{
                          [](const kind::Choice& k) { return k.choices; },
                          [](const kind::ChoiceIndex& k) { return k.choices; },
                          [](const kind::ObjectChoice& k) { return k.choices; },
                          [](const auto&) { return std::span<const std::string_view>(); },
                      },
                      entry.kind);
}

// The separator goes in only once there is some output, so {"cpu", "gpu"} with ", " gives "cpu,
// gpu". Empty items at the front therefore add no separator.
std::string joined_texts(std::span<const std::string_view> items, std::string_view separator) {
    std::string out;
    for (const auto item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += item;
    }
    return out;
}

// The result serves two purposes: it is what listings show, and it is what apply_setting_value
// compares new input with. Changing a format or a placeholder here also changes which input counts
// as unchanged.
std::string setting_value_text(const core::Configuration& config, const SettingEntry& entry) {
    return std::visit(
        swarmkeep::Overloaded{
            [&](const kind::Bool&) -> std::string {
                // A switch that was never stored reads as "false" and has no "(unset)" form.
                return configuration::get_bool(config, entry.key).value_or(false) ? "true" : "false";
            },
            [&](const kind::Int&) -> std::string {
                const auto value = configuration::get_i64(config, entry.key);
                return value ? std::to_string(*value) : "(unset)";
            },
            [&](const kind::Secret&) -> std::string {
                // Only the presence of the secret is reported, never its text. An empty secret
                // counts as not set.
                const auto value = configuration::get_string(config, entry.key);
                return value && !value->empty() ? "(set)" : "(unset)";
            },
            [&](const kind::ChoiceIndex& k) -> std::string {
                // A missing value counts as position 0 and a negative one is raised to 0 before
                // the cast, which would otherwise make it huge. With the six proxy types, 5 shows
                // "http-password" and 6 shows "(unknown)".
                const auto stored = configuration::get_i64(config, entry.key).value_or(0);
                const auto position = static_cast<std::uint64_t>(std::max<std::int64_t>(stored, 0));
                return position < k.choices.size() ? std::string(k.choices[position]) : "(unknown)";
            },
            [&](const kind::ObjectChoice&) -> std::string {
                // Two layers are unwrapped: the query may fail, and a query that works may find no
                // object. Both end up as "(unset)".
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

// The command line variant: notes for the user go to standard output. The other overload lets a
// caller collect them in a stream of its own.
core::Status apply_setting_value(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                                 const i18n::Translations& translations) {
    return apply_setting_value(config, entry, value, translations, std::cout);
}

core::Status apply_setting_value(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                                 const i18n::Translations& translations, std::ostream& notes) {
    // A form sends back what it was shown for the values the user left alone:
    // the placeholder of one never set is not stored as text, and a value the
    // profile holds that the rules would refuse as new input (a new profile's
    // proxy port 0, a default folder not made yet) stays as it is. Only what
    // the user typed is checked.
    const std::string shown = setting_value_text(config, entry);
    // The placeholder test needs both conditions. "(unset)" is skipped only while the setting
    // really reads that way; once a text is stored, the same word is treated as ordinary input.
    if (value == shown && (shown == "(unset)" || shown == "(unknown)")) {
        return {};
    }
    auto applied = check_and_store(config, entry, value, translations, notes);
    // The rules run first and a refusal is dropped only afterwards, so an unchanged value that
    // passes is simply stored again. A database error is still reported even for an unchanged
    // value, since it says the write failed and not that the input was bad.
    if (!applied && value == shown && applied.error().find(core::ErrorKind::sqlite) == nullptr) {
        return {};
    }
    return applied;
}

namespace {

// Each branch validates before it stores, so a refused value leaves the database untouched. The
// generic branch at the end is meant for the choice kinds; a new kind without its own branch would
// land there and be refused for every value, because setting_choices has no list for it.
core::Status check_and_store(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                             const i18n::Translations& translations, std::ostream& notes) {
    return std::visit(
        swarmkeep::Overloaded{
            [&](const kind::Bool&) -> core::Status {
                constexpr std::string_view yes[] = {"1", "true", "yes", "on"};
                constexpr std::string_view no[] = {"0", "false", "no", "off"};
                // The match is exact, so "on" is accepted and "On" is not. Whatever word was used,
                // only true or false is stored, which keeps the stored value a JSON boolean.
                const bool on = std::ranges::find(yes, value) != std::end(yes);
                if (!on && std::ranges::find(no, value) == std::end(no)) {
                    return fail(fmt::format("{} takes true or false", entry.option));
                }
                return store_json(config, entry.option, entry.key, on ? "true" : "false");
            },
            [&](const kind::Int& k) -> core::Status {
                const auto number = parse_integer(trimmed(value));
                // Both bounds are allowed values. The parsed number is what gets stored, not the
                // typed text, so " +07 " is saved as 7 if the range admits it.
                if (!number || *number < k.min || *number > k.max) {
                    return fail(fmt::format("{} must be a number between {} and {}", entry.option, k.min, k.max));
                }
                return store_json(config, entry.option, entry.key, std::to_string(*number));
            },
            [&](const kind::Secret&) -> core::Status {
                // A form that shows "(set)" sends it back unchanged: keep the secret.
                if (value == "(set)") {
                    return {};
                }
                // An empty value is accepted and clears the secret, which then reads as "(unset)".
                return store_text(config, entry, value);
            },
            [&](const kind::Folder&) -> core::Status {
                // An empty value skips the disk check, which is how a folder is cleared. With the
                // error_code overload, a path that cannot be examined gives false instead of
                // throwing an exception.
                std::error_code ec;
                if (!value.empty() && !fs::is_directory(fs::path(value), ec)) {
                    return fail(fmt::format("{} is not an existing directory", value));
                }
                return store_text(config, entry, value);
            },
            [&](const kind::File&) -> core::Status {
                std::error_code ec;
                // The disk is asked once and both tests use that answer. Anything that exists and
                // is not a directory passes; the content is not looked at.
                const auto status = fs::status(fs::path(value), ec);
                if (value.empty() || !fs::exists(status) || fs::is_directory(status)) {
                    return fail(fmt::format("{} is not an existing file", value));
                }
                return store_text(config, entry, value);
            },
            [&](const kind::Locale&) -> core::Status {
                // The list only decides whether the code is accepted. What is stored is the text
                // as given, not the list's own spelling.
                const auto languages = i18n::builtin_languages();
                if (std::ranges::none_of(languages, [&](const auto& l) { return i18n::same_code(l.code, value); })) {
                    return fail(fmt::format("{} is not a language this build ships", value));
                }
                return store_text(config, entry, value);
            },
            [&](const kind::ListenAddress&) { return store_listen_value(config, entry, value); },
            [&](const kind::ListenPort&) { return store_listen_value(config, entry, value); },
            [&](const kind::RequiredText& k) {
                // The write happens in apply_required_text, which is the only branch to use
                // translations and notes: it may print a hint about the bind address.
                return webui::cli::apply_required_text(config, k.field, value, translations, notes);
            },
            [&](const kind::Text&) -> core::Status { return store_text(config, entry, value); },
            [&](const auto&) { return store_choice(config, entry, value); },
        },
        entry.kind);
}

}  // namespace

namespace {

using JsonKind = swarmkeep::base::JsonValue::Kind;

// The parser may label a whole number as signed or unsigned, so both are accepted. An unsigned
// value above 9223372036854775807 gives none instead of wrapping to a negative number, and so does
// every other JSON kind.
std::optional<std::int64_t> json_integer(const swarmkeep::base::JsonValue& value) {
    if (value.kind == JsonKind::int64) {
        return value.int64;
    }
    if (value.kind == JsonKind::uint64 && value.uint64 <= std::uint64_t(INT64_MAX)) {
        return std::int64_t(value.uint64);
    }
    return std::nullopt;
}

// A setting the program keeps that the command line does not offer (a window's
// choices, the plugin host's switch, the one-time offers, tuning values): its
// type, and its range where it has one. Secrets and what never travels stay out.
bool program_value_allowed(std::string_view key, const swarmkeep::base::JsonValue& value) {
    const core::settings::Entry* entry = core::settings::find(key);
    // The order matters: the null test must come first because the other two use the entry.
    if (entry == nullptr || entry->secret() || !entry->exported()) {
        return false;
    }
    switch (entry->type()) {
    case core::settings::Type::boolean:
        return value.kind == JsonKind::boolean;
    case core::settings::Type::integer: {
        // A setting without a range accepts any whole number that fits 64 signed bits.
        const auto number = json_integer(value);
        return number && (!entry->range() || entry->range()->contains(*number));
    }
    case core::settings::Type::text:
        return value.kind == JsonKind::string;
    }
    // Reached only if the type is none of the three above; refusing is the default.
    return false;
}

}  // namespace

// Judges a key and its JSON text by the rules alone, without looking at the profile. Keys in the
// table follow their kind, other keys fall back to program_value_allowed, and text that does not
// parse is refused.
bool import_allowed(std::string_view key, std::string_view json) {
    // The listen entries have an empty key in the table, so an empty key must be stopped before
    // the search or it would match one of them.
    if (key.empty()) {
        return false;
    }
    const auto value = swarmkeep::base::parse_json_tree(json, swarmkeep::base::JsonInfinity::refuse);
    if (!value) {
        return false;
    }
    const auto entry = std::ranges::find_if(SETTINGS, [&](const SettingEntry& e) { return e.key == key; });
    if (entry == SETTINGS.end()) {
        return program_value_allowed(key, *value);
    }
    using Kind = JsonKind;
    // Types are strict here, unlike typed input: a JSON string "5" is not taken for an integer
    // setting, nor "true" for a switch.
    const bool text = value->kind == Kind::string;
    const auto integer = [&] { return json_integer(*value); };
    return std::visit(swarmkeep::Overloaded{
                          [&](const kind::Bool&) { return value->kind == Kind::boolean; },
                          [&](const kind::Int& k) {
                              const auto number = integer();
                              return number && *number >= k.min && *number <= k.max;
                          },
                          [&](const kind::Folder&) {
                              std::error_code ec;
                              return text && (value->string.empty() || fs::is_directory(fs::path(value->string), ec));
                          },
                          [&](const kind::File&) {
                              std::error_code ec;
                              const auto status = fs::status(fs::path(value->string), ec);
                              return text && !value->string.empty() && fs::exists(status) && !fs::is_directory(status);
                          },
                          [&](const kind::Choice& k) {
                              return text && std::ranges::find(k.choices, value->string) != k.choices.end();
                          },
                          [&](const kind::ChoiceIndex& k) {
                              // The file holds the position, as the database does, so for
                              // proxy-type 0 to 5 are allowed. The sign is tested before the cast
                              // to an unsigned size.
                              const auto number = integer();
                              return number && *number >= 0 && std::size_t(*number) < k.choices.size();
                          },
                          [&](const kind::Locale&) {
                              return text && std::ranges::any_of(i18n::builtin_languages(), [&](const auto& l) {
                                         return i18n::same_code(l.code, value->string);
                                     });
                          },
                          [&](const kind::RequiredText&) { return text && !trimmed(value->string).empty(); },
                          [&](const kind::Text&) { return text; },
                          // Secrets, the stored close action and the listen interface never come from a file.
                          [&](const auto&) { return false; },
                      },
                      entry->kind);
}

// Tries the rules first and then accepts a value equal to the one already held. The second step
// only widens the answer, so anything the other overload allows stays allowed.
bool import_allowed(const core::Configuration& config, std::string_view key, std::string_view json) {
    if (import_allowed(key, json)) {
        return true;
    }
    // What the profile holds now changes nothing when taken, though the rules
    // would refuse it as new input: the proxy port 0 of a profile without a
    // proxy, a tuning value a migration stored outside today's range.
    if (key.empty() || configuration::is_secret_setting(key) || core::settings::find(key) == nullptr ||
        !core::settings::find(key)->exported()) {
        // Being equal to the stored value does not help a secret, an unknown key or a setting that
        // is not exported; these are turned away before any comparison.
        return false;
    }
    const auto value = swarmkeep::base::parse_json_tree(json, swarmkeep::base::JsonInfinity::refuse);
    if (!value) {
        return false;
    }
    // The JSON kind picks the getter, so values are compared as the same type. A setting with
    // nothing stored equals no value and is refused.
    switch (value->kind) {
    case JsonKind::boolean:
        return configuration::get_bool(config, key) == value->boolean;
    case JsonKind::int64:
    case JsonKind::uint64: {
        const auto number = json_integer(*value);
        // json_integer brings both number kinds to a signed value first, so the comparison does
        // not mix signed and unsigned numbers.
        return number && configuration::get_i64(config, key) == *number;
    }
    case JsonKind::string:
        return configuration::get_string(config, key) == value->string;
    default:
        return false;
    }
}

// Here no result means success: an error comes back only when the value is not in the list. The
// list is passed in separately, so it need not be the entry's own.
std::optional<core::AppError> check_choice(const SettingEntry& entry, std::span<const std::string_view> choices,
                                           std::string_view value) {
    if (std::ranges::find(choices, value) != choices.end()) {
        return std::nullopt;
    }
    return core::AppError(fmt::format("{} must be one of: {}", entry.option, joined_texts(choices, ", ")));
}

// Turns the outcome of a search into a position or a readable error, for example "renderer must be
// one of: cpu, gpu". The position means nothing when found is false and is ignored.
core::Result<std::size_t> choice_position(bool found, std::size_t position, const SettingEntry& entry) {
    if (!found) {
        return fail(fmt::format("{} must be one of: {}", entry.option, joined_texts(setting_choices(entry), ", ")));
    }
    return position;
}

}  // namespace cli

namespace webui::cli {

// Writes one of two web interface settings, chosen by the field name. A value of only whitespace
// is refused before anything is printed or stored.
core::Status apply_required_text(const core::Configuration& config, std::string_view field, std::string_view value,
                                 const i18n::Translations& translations, std::ostream& out) {
    if (core::detail::trim_whitespace(value).empty()) {
        return ::core::fail(std::string(field) + " must not be empty");
    }
    if (field == "username") {
        // The field stands in for the option name in the failure message, so a failed write says
        // "could not store username", not "web-username".
        return ::cli::store_json(config, field, core::settings::webui::username.key(),
                                 swarmkeep::base::json_quoted(value));
    }
    // The comparison is on the exact text, so other spellings such as "localhost" also produce the
    // note. It is printed before the write, does not stop it, and therefore appears even if
    // storing then fails.
    if (value != "::1" && value != "127.0.0.1") {
        out << i18n::translate_with(translations, "cli_web_exposed_note", {value}) << '\n' << std::flush;
    }
    return ::cli::store_json(config, field, core::settings::webui::bind_address.key(),
                             swarmkeep::base::json_quoted(value));
}

}  // namespace webui::cli
