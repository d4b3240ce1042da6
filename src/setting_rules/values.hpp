// The value rules of the settings table, shared by the settings command line
// and the web interface's settings page: how a stored value is shown, and how a
// new value is checked and stored.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "setting_rules/table.hpp"

namespace cli {

// The stored value as text: "true"/"false", numbers in decimal, texts as they
// are, "(unset)" when there is none; a secret only as "(set)" or "(unset)" (the
// web settings page sends "(set)" back to keep it).
[[nodiscard]] std::string setting_value_text(const core::Configuration& config, const SettingEntry& entry);

// Checks the value by the entry's kind and stores it; every check runs before
// the one write, so a refused value changes nothing. A write the database
// refuses is the error "could not store OPTION" caused by the database's error
// (whose chain names it). The exposure note
// of a public web bind address goes to `notes`. A value sent back exactly as
// `setting_value_text` shows it never fails a check: its placeholder is not
// stored as text, and a stored value the checks would refuse is kept as it is.
core::Status apply_setting_value(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                                 const i18n::Translations& translations, std::ostream& notes);
core::Status apply_setting_value(const core::Configuration& config, const SettingEntry& entry, std::string_view value,
                                 const i18n::Translations& translations);

// Whether a settings import may apply the value (compact JSON) to the key: the
// key is one of the table's, and the value is what the command line would take
// for it (its type, its range, one of its choices, an existing folder or file, a
// shipped language, a text that is not blank where one is required). Secrets,
// the close action and the listen interface are never taken from a file.
// A key the program keeps that the command line does not offer is taken with
// a value of its type and range.
[[nodiscard]] bool import_allowed(std::string_view key, std::string_view json);
// The same, and a value the profile holds already is taken too (it changes
// nothing), so that a profile's own export imports back whole.
[[nodiscard]] bool import_allowed(const core::Configuration& config, std::string_view key, std::string_view json);

// The entry's choices; empty for the kinds that have none.
[[nodiscard]] std::span<const std::string_view> setting_choices(const SettingEntry& entry);
// The texts joined by the separator.
[[nodiscard]] std::string joined_texts(std::span<const std::string_view> items, std::string_view separator);

// None when the value is one of the choices, else "OPTION must be one of: ...".
[[nodiscard]] std::optional<core::AppError> check_choice(const SettingEntry& entry,
                                                         std::span<const std::string_view> choices,
                                                         std::string_view value);
// The position, or the "must be one of" error of the entry.
[[nodiscard]] core::Result<std::size_t> choice_position(bool found, std::size_t position, const SettingEntry& entry);

}  // namespace cli

namespace webui::cli {

// The rule of the web user name and bind address: the value may not be blank
// ("username must not be empty", "bind_address must not be empty") and is stored
// as given; a bind address other than 127.0.0.1 and ::1 first prints the
// exposure note on `out`.
core::Status apply_required_text(const core::Configuration& config, std::string_view field, std::string_view value,
                                 const i18n::Translations& translations, std::ostream& out);

}  // namespace webui::cli
