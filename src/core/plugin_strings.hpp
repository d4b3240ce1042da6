// The string tables plugins bring beside their scripts
// ("<script stem>_translations.json": locale code to key to text).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/configuration.hpp"
#include "core/i18n.hpp"

namespace plugins::strings {

// Locale code to the texts of that locale.
using LocaleTable = std::unordered_map<std::string, i18n::TextTable, i18n::TextHash, std::equal_to<>>;

// Shared read-only between the script functions of one plugin.
using Table = std::shared_ptr<const LocaleTable>;

// The strings file of a script: its stem (invalid UTF-8 repaired) followed by
// "_translations.json", in the script's folder.
std::filesystem::path strings_path(const std::filesystem::path& script);

// The strings of a script. A missing or unreadable file gives an empty table
// silently; a file that is not an object of objects of strings gives an empty
// table and an error log record. Never null.
Table load(const std::filesystem::path& script);
// The same for the text of the strings file at `path` read already.
Table parse(const std::filesystem::path& path, std::string_view text);

// The key's text in `locale` (exact code), else under "en-US", else the key
// itself. `locale` is the setting `locale_name`, "en-US" when it is absent.
std::string lookup(const LocaleTable& table, std::string_view locale, std::string_view key);

// `lookup`, then every "{0}" replaced by `first` and every "{1}" by `second`.
std::string lookup_with(const LocaleTable& table, std::string_view locale, std::string_view key, std::string_view first,
                        std::string_view second);

// The same two lookups in the user's language: the setting `locale_name`, read
// at each call, "en-US" when it is absent.
std::string lookup(const LocaleTable& table, const core::Configuration& config, std::string_view key);
std::string lookup_with(const LocaleTable& table, const core::Configuration& config, std::string_view key,
                        std::string_view first, std::string_view second);

}  // namespace plugins::strings
