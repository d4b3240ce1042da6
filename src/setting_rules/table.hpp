// The fixed table of the settings that may be read and changed without the
// window: from the command line and from the web interface's settings page.
// Each entry ties an option name to a settings key and to a kind that decides
// how a value is checked, stored and shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

namespace kind {
struct Bool {};
struct Int {
    std::int64_t min;
    std::int64_t max;
    std::string_view unit;  // may be empty
};
struct Text {};
// Never shown: listings say whether one is stored.
struct Secret {};
struct Folder {};
struct File {};
// The chosen text as a JSON string.
struct Choice {
    std::span<const std::string_view> choices;
};
// The 0-based position of the chosen text as a JSON integer.
struct ChoiceIndex {
    std::span<const std::string_view> choices;
};
// The chosen text in the stored-object table under the entry's key.
struct ObjectChoice {
    std::span<const std::string_view> choices;
};
struct Locale {};
// The address and the port of the first listen interface.
struct ListenAddress {};
struct ListenPort {};
// A text that may not be blank; `field` is "bind_address" or "username".
struct RequiredText {
    std::string_view field;
};
}  // namespace kind

using SettingKind = std::variant<kind::Bool, kind::Int, kind::Text, kind::Secret, kind::Folder, kind::File,
                                 kind::Choice, kind::ChoiceIndex, kind::ObjectChoice, kind::Locale, kind::ListenAddress,
                                 kind::ListenPort, kind::RequiredText>;

// The key, its type, range, secret flag and help key come from the core
// settings table (core/settings.hpp); the option, kind, choices, unit and group
// are the command line's and the web settings page's own.
struct SettingEntry {
    SettingKind kind;
    std::string_view option;    // the command-line name
    std::string_view key;       // the settings key; empty for the listen interface kinds
    std::string_view group;     // the section of the web settings page
    std::string_view help_key;  // the translation key of the description
};

inline constexpr std::size_t setting_count = 76;

// Every listing shows the entries in this order.
extern const std::array<SettingEntry, setting_count> SETTINGS;

// The entry of exactly that option name (letter case counts), or none.
[[nodiscard]] const SettingEntry* find_setting(std::string_view option);

// "cli_set_" and the option with "-" replaced by "_": every entry's help key.
[[nodiscard]] std::string description_key(std::string_view option);

// One entry as the web settings page describes its field.
struct SettingField {
    std::string kind;  // "bool", "int", "dir", "choice" or "text"
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    std::optional<std::string> unit;
    std::vector<std::string> choices;
    std::vector<std::string> labels;  // the languages' own names, for the language entry only

    friend bool operator==(const SettingField&, const SettingField&) = default;
};

[[nodiscard]] SettingField setting_field(const SettingEntry& entry);

}  // namespace cli
