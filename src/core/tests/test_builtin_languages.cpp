// Every built-in language document against the English one: the same keys, the
// same placeholders, one mnemonic per menu text, no empty text, valid UTF-8, the
// line layout of the English text and the product names left as they are.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/detail/dbexport_json.hpp"
#include "core/i18n.hpp"

namespace {

struct Locale {
    std::string code;
};

void PrintTo(const Locale& l, std::ostream* os) { *os << l.code; }

std::vector<Locale> other_locales() {
    std::vector<Locale> out;
    for (const auto& language : i18n::builtin_languages()) {
        if (language.code != "en-US") {
            out.push_back(Locale{std::string(language.code)});
        }
    }
    return out;
}

// Decoded code points, or none when the bytes are not UTF-8.
std::optional<std::vector<UChar32>> code_points(std::string_view text) {
    std::vector<UChar32> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return std::nullopt;
        }
        out.push_back(c);
    }
    return out;
}

// How often each "{n}" occurs.
std::map<std::string, int> placeholders(std::string_view text) {
    std::map<std::string, int> out;
    for (std::size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i + 1)) {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            ++j;
        }
        if (j > i + 1 && j < text.size() && text[j] == '}') {
            ++out[std::string(text.substr(i, j - i + 1))];
        }
    }
    return out;
}

// Which lines are blank, line by line.
std::vector<bool> line_layout(std::string_view text) {
    std::vector<bool> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out.push_back(line.find_first_not_of(' ') == std::string_view::npos);
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

// Exactly one "&" that is not part of "&&", and a letter right after it.
bool one_mnemonic(std::string_view text) {
    std::string single;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') {
            ++i;
            continue;
        }
        single += text[i];
    }
    const auto mark = single.find('&');
    if (mark == std::string::npos || single.find('&', mark + 1) != std::string::npos) {
        return false;
    }
    const auto rest = code_points(std::string_view(single).substr(mark + 1));
    return rest && !rest->empty() && u_isalpha(rest->front());
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t n = 0;
    for (auto i = text.find(word); i != std::string_view::npos; i = text.find(word, i + word.size())) {
        ++n;
    }
    return n;
}

const i18n::TextTable& english() {
    static const i18n::TextTable table = i18n::parse_document(*i18n::builtin_document("en-US"), false);
    return table;
}

class BuiltinLanguage : public testing::TestWithParam<Locale> {};

TEST_P(BuiltinLanguage, IsValidUtf8JsonWithStringMembersOnly) {
    const auto text = i18n::builtin_document(GetParam().code);
    ASSERT_TRUE(text);
    EXPECT_TRUE(code_points(*text));
    auto doc = core::detail::parse_json(*text);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->kind, core::detail::JsonValue::Kind::object);
    for (const auto& item : doc->items) {
        EXPECT_EQ(item.kind, core::detail::JsonValue::Kind::string);
    }
    const std::set<std::string> unique(doc->keys.begin(), doc->keys.end());
    EXPECT_EQ(unique.size(), doc->keys.size()) << "a key occurs twice";
}

TEST_P(BuiltinLanguage, FollowsTheEnglishTextOfEveryKey) {
    // Without the rewrite, so that the product names are checked as written.
    const auto texts = i18n::parse_document(*i18n::builtin_document(GetParam().code), false);
    EXPECT_EQ(texts.size(), english().size());
    static constexpr std::string_view kept[] = {"Ferrowisp", "Wrenfield", "BitTorrent",  "DHT",    "uTP",   "PEX",
                                                "LSD",       "BEP",       "qBittorrent", "Sonarr", "Radarr"};
    for (const auto& [key, en] : english()) {
        const auto it = texts.find(key);
        if (it == texts.end()) {
            ADD_FAILURE() << "missing " << key;
            continue;
        }
        const std::string& text = it->second;
        EXPECT_NE(text.find_first_not_of(" \n"), std::string::npos) << key << " is empty";
        EXPECT_EQ(placeholders(text), placeholders(en)) << key << ": " << text;
        EXPECT_EQ(line_layout(text), line_layout(en)) << key << ": line breaks differ";
        if (key.starts_with("amp_")) {
            EXPECT_TRUE(one_mnemonic(text)) << key << ": " << text;
        }
        for (const auto word : kept) {
            EXPECT_GE(occurrences(text, word), occurrences(en, word)) << key << " lost " << word << ": " << text;
        }
    }
}

TEST_P(BuiltinLanguage, HasNoDirectionMarks) {
    static constexpr UChar32 marks[] = {0x200E, 0x200F, 0x061C, 0x202A, 0x202B, 0x202C,
                                        0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    for (const auto& [key, text] : i18n::parse_document(*i18n::builtin_document(GetParam().code), false)) {
        const auto points = code_points(text);
        ASSERT_TRUE(points) << key;
        for (const UChar32 c : *points) {
            EXPECT_EQ(std::find(std::begin(marks), std::end(marks), c), std::end(marks)) << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, BuiltinLanguage, testing::ValuesIn(other_locales()),
                         [](const testing::TestParamInfo<Locale>& param) {
                             std::string name = param.param.code;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// This build opens folders in the Linux desktop's file manager: no text names
// the Windows one, in any language, by the names the languages give it.
TEST(BuiltinLanguages, NoTextNamesTheWindowsFileManager) {
    static constexpr std::string_view names[] = {
        "Explorer",   "Verkenner",    "مستكشف",           "Bələdçi",    "Правадні",         "Explorador",
        "Průzkumník", "Archwiliwr",   "Stifinder",        "Εξερεύνηση", "Resurssienhallin", "Explorateur",
        "Taiscéalaí", "Esplora file", "エクスプローラー", "탐색기",     "Filutforsker",     "Eksplorator",
        "Проводни",   "Prieskumník",  "Raziskoval",       "Истраживач", "Utforskaren",      "Dosya Gezgini",
        "Провідни",   "Oʻtkazgich",   "资源管理器",       "檔案總管"};
    for (const auto& language : i18n::builtin_languages()) {
        for (const auto& [key, text] : i18n::parse_document(*i18n::builtin_document(language.code), false)) {
            for (const auto name : names) {
                EXPECT_EQ(text.find(name), std::string::npos) << language.code << " " << key << ": " << text;
            }
        }
    }
    EXPECT_EQ(english().at("open_in_explorer"), "Open containing folder");
}

TEST(BuiltinLanguages, EveryListedLocaleHasItsDocument) {
    EXPECT_EQ(i18n::builtin_languages().size(), 76u);
    for (const auto& language : i18n::builtin_languages()) {
        EXPECT_TRUE(i18n::builtin_document(language.code)) << language.code;
    }
}

}  // namespace
