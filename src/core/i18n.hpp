// Translations: the built-in language documents, loading one language over the
// English base, key lookup with its fallbacks and the numbered placeholders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace i18n {

// Hash for maps keyed by text that are looked up with string views.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Key to text.
using TextTable = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// One entry of the language list: the locale code and the language's own name.
struct Language {
    std::string code;
    std::string name;

    friend bool operator==(const Language&, const Language&) = default;
};

// A built-in locale with its display name.
struct BuiltinLanguage {
    std::string_view code;
    std::string_view name;
};

// One loaded language. Built once and then only read; each holder owns its copy.
struct Translations {
    std::string locale;               // as the caller supplied it
    std::vector<Language> languages;  // "en-US" first, then by code (bytes)
    TextTable texts;                  // the chosen locale's texts
    TextTable base;                   // the built-in en-US texts
};

// The 76 built-in locales in their fixed order.
std::span<const BuiltinLanguage> builtin_languages() noexcept;

// The built-in document of a locale (ASCII letter case ignored), when the
// program carries one.
std::optional<std::string_view> builtin_document(std::string_view code) noexcept;

// Whether two codes are equal when ASCII letters are compared without case.
bool same_code(std::string_view a, std::string_view b) noexcept;

// The texts of a language document: leading byte-order marks skipped, members
// that are not strings ignored, a repeated key taken from its later member.
// With `rewrite` every "Wrenfield" becomes "Ferrowisp" except in `app_credit`.
// A text that is not a JSON object gives an empty table.
TextTable parse_document(std::string_view text, bool rewrite);

// Loads `locale` over the built-in English texts. `folder` holds override files
// named "<code>.json"; a missing or unreadable folder is skipped. Never fails.
Translations load_translations(const std::filesystem::path& folder, std::string_view locale);

// The override folder of this installation: the program's folder joined with "lang".
std::filesystem::path default_lang_dir();

// The key's text in the chosen language, else in English, else the key made
// readable (underscores as blanks, a leading a-z upper-cased). Never fails.
std::string translate(const Translations& translations, std::string_view key);

// `translate` with "{0}", "{1}", ... replaced in turn by the arguments; each
// step works on the result of the one before. Placeholders without an argument
// stay as they are.
std::string translate_with(const Translations& translations, std::string_view key, std::span<const std::string> args);
std::string translate_with(const Translations& translations, std::string_view key,
                           std::initializer_list<std::string_view> args);

// The key of a count's text: `one` for exactly 1, else `other`. Only the form
// for one is told apart; every other count reads the general text.
std::string_view count_key(std::uint64_t count, std::string_view one, std::string_view other) noexcept;

// The placeholder step of `translate_with` on its own.
std::string fill_placeholders(std::string text, std::span<const std::string_view> args);

}  // namespace i18n
