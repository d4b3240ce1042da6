// Loading and looking up translations.
#include "core/i18n.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/detail/builtin_documents.hpp"
#include "core/detail/dbexport_json.hpp"
#include "core/detail/text_file.hpp"
#include "platform/program.hpp"

namespace i18n {

namespace {

constexpr std::array<BuiltinLanguage, 76> k_languages{{
    {"af-ZA", "Afrikaans"},
    {"am-ET", "አማርኛ"},
    {"ar-SA", "العربية"},
    {"az-AZ", "Azərbaycan dili"},
    {"be-BY", "Беларуская"},
    {"bg-BG", "Български"},
    {"bn-BD", "বাংলা"},
    {"bs-BA", "Bosanski"},
    {"ca-ES", "Català"},
    {"cs-CZ", "Čeština"},
    {"cy-GB", "Cymraeg"},
    {"da-DK", "Dansk"},
    {"de-DE", "Deutsch"},
    {"el-GR", "Ελληνικά"},
    {"en-US", "English"},
    {"es-ES", "Español"},
    {"et-EE", "Eesti"},
    {"eu-ES", "Euskara"},
    {"fa-IR", "فارسی"},
    {"fi-FI", "Suomi"},
    {"fil-PH", "Filipino"},
    {"fr-FR", "Français"},
    {"ga-IE", "Gaeilge"},
    {"gl-ES", "Galego"},
    {"gu-IN", "ગુજરાતી"},
    {"ha-NG", "Hausa"},
    {"he-IL", "עברית"},
    {"hi-IN", "हिन्दी"},
    {"hr-HR", "Hrvatski"},
    {"hu-HU", "Magyar"},
    {"hy-AM", "Հայերեն"},
    {"id-ID", "Bahasa Indonesia"},
    {"is-IS", "Íslenska"},
    {"it-IT", "Italiano"},
    {"ja-JP", "日本語"},
    {"ka-GE", "ქართული"},
    {"kk-KZ", "Қазақ тілі"},
    {"km-KH", "ខ្មែរ"},
    {"kn-IN", "ಕನ್ನಡ"},
    {"ko-KR", "한국어"},
    {"lo-LA", "ລາວ"},
    {"lt-LT", "Lietuvių"},
    {"lv-LV", "Latviešu"},
    {"mk-MK", "Македонски"},
    {"ml-IN", "മലയാളം"},
    {"mn-MN", "Монгол"},
    {"mr-IN", "मराठी"},
    {"ms-MY", "Bahasa Melayu"},
    {"mt-MT", "Malti"},
    {"my-MM", "မြန်မာ"},
    {"nb-NO", "Norsk bokmål"},
    {"ne-NP", "नेपाली"},
    {"nl-NL", "Nederlands"},
    {"pa-IN", "ਪੰਜਾਬੀ"},
    {"pl-PL", "Polski"},
    {"pt-BR", "Português (Brasil)"},
    {"pt-PT", "Português (Portugal)"},
    {"ro-RO", "Română"},
    {"ru-RU", "Русский"},
    {"si-LK", "සිංහල"},
    {"sk-SK", "Slovenčina"},
    {"sl-SI", "Slovenščina"},
    {"sq-AL", "Shqip"},
    {"sr-SP", "Српски"},
    {"sv-SE", "Svenska"},
    {"sw-KE", "Kiswahili"},
    {"ta-IN", "தமிழ்"},
    {"te-IN", "తెలుగు"},
    {"th-TH", "ไทย"},
    {"tr-TR", "Türkçe"},
    {"uk-UA", "Українська"},
    {"ur-PK", "اردو"},
    {"uz-UZ", "Oʻzbekcha"},
    {"vi-VN", "Tiếng Việt"},
    {"zh-CN", "简体中文"},
    {"zh-TW", "繁體中文"},
}};

constexpr std::string_view k_english = "en-US";
constexpr std::string_view k_bom = "\xEF\xBB\xBF";

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return;
    }
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string_view display_name(std::string_view code) noexcept {
    for (const auto& language : k_languages) {
        if (same_code(language.code, code)) {
            return language.name;
        }
    }
    return code;
}

std::string readable_key(std::string_view key) {
    std::string text(key);
    std::replace(text.begin(), text.end(), '_', ' ');
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

}  // namespace

std::span<const BuiltinLanguage> builtin_languages() noexcept { return k_languages; }

bool same_code(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string_view> builtin_document(std::string_view code) noexcept {
    for (const auto& document : detail::builtin_documents()) {
        if (same_code(document.code, code)) {
            return document.text();
        }
    }
    return std::nullopt;
}

TextTable parse_document(std::string_view text, bool rewrite) {
    while (text.starts_with(k_bom)) {
        text.remove_prefix(k_bom.size());
    }
    TextTable table;
    auto parsed = core::detail::parse_json(text);
    if (!parsed || parsed->kind != core::detail::JsonValue::Kind::object) {
        return table;
    }
    for (std::size_t i = 0; i < parsed->items.size(); ++i) {
        auto& value = parsed->items[i];
        if (value.kind != core::detail::JsonValue::Kind::string) {
            continue;
        }
        const std::string& key = parsed->keys[i];
        std::string entry = std::move(value.string);
        if (rewrite && key != "app_credit") {
            replace_all(entry, "Wrenfield", "Ferrowisp");
        }
        table.insert_or_assign(key, std::move(entry));
    }
    return table;
}

Translations load_translations(const std::filesystem::path& folder, std::string_view locale) {
    Translations result;
    result.locale = std::string(locale);
    if (auto english = builtin_document(k_english)) {
        result.base = parse_document(*english, false);
    }

    std::vector<std::string> codes;
    codes.reserve(k_languages.size());
    for (const auto& language : k_languages) {
        codes.emplace_back(language.code);
    }

    const bool english = same_code(locale, k_english);
    if (auto document = builtin_document(locale)) {
        result.texts = parse_document(*document, !english);
    }

    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (!ec) {
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            const auto& path = it->path();
            if (path.extension().native() != ".json") {
                continue;
            }
            const std::string stem = path.stem().native();
            if (!detail::is_valid_utf8(stem)) {
                continue;
            }
            if (std::none_of(codes.begin(), codes.end(), [&](const std::string& c) { return same_code(c, stem); })) {
                codes.push_back(stem);
            }
            if (same_code(stem, locale)) {
                if (auto text = detail::read_utf8_file(path)) {
                    result.texts = parse_document(*text, !english);
                }
            }
        }
    }

    result.languages.reserve(codes.size());
    for (auto& code : codes) {
        std::string name(display_name(code));
        result.languages.push_back({std::move(code), std::move(name)});
    }
    std::stable_sort(result.languages.begin(), result.languages.end(), [](const Language& a, const Language& b) {
        const bool a_english = same_code(a.code, k_english);
        const bool b_english = same_code(b.code, k_english);
        if (a_english != b_english) {
            return a_english;
        }
        return a.code < b.code;
    });
    return result;
}

std::filesystem::path default_lang_dir() { return platform::exe_dir() / "lang"; }

std::string translate(const Translations& translations, std::string_view key) {
    if (auto it = translations.texts.find(key); it != translations.texts.end()) {
        return it->second;
    }
    if (auto it = translations.base.find(key); it != translations.base.end()) {
        return it->second;
    }
    return readable_key(key);
}

std::string_view count_key(std::uint64_t count, std::string_view one, std::string_view other) noexcept {
    return count == 1 ? one : other;
}

std::string fill_placeholders(std::string text, std::span<const std::string_view> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        replace_all(text, "{" + std::to_string(i) + "}", args[i]);
    }
    return text;
}

std::string translate_with(const Translations& translations, std::string_view key, std::span<const std::string> args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    return fill_placeholders(translate(translations, key), views);
}

std::string translate_with(const Translations& translations, std::string_view key,
                           std::initializer_list<std::string_view> args) {
    return fill_placeholders(translate(translations, key),
                             std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace i18n
