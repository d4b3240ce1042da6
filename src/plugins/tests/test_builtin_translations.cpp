// The translations files of the built-in plugins against their English texts,
// for every built-in language: a table per language, the same keys, the same
// placeholders ("{0}" and the player's literal "{url}"), no empty text, no
// direction marks, and the names and syntax a text quotes left as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/detail/dbexport_json.hpp"
#include "core/i18n.hpp"
#include "plugins/builtins.hpp"

namespace {

using core::detail::JsonValue;
using Texts = std::map<std::string, std::string>;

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

// Locale -> key -> text of one plugin's file; a failure when it is not that shape.
std::map<std::string, Texts> tables_of(std::string_view document) {
    std::map<std::string, Texts> out;
    auto doc = core::detail::parse_json(document);
    if (!doc || doc->kind != JsonValue::Kind::object) {
        ADD_FAILURE() << "not a JSON object";
        return out;
    }
    for (std::size_t i = 0; i < doc->items.size(); ++i) {
        const JsonValue& inner = doc->items[i];
        if (inner.kind != JsonValue::Kind::object) {
            ADD_FAILURE() << doc->keys[i] << " is not an object";
            continue;
        }
        Texts& texts = out[doc->keys[i]];
        for (std::size_t j = 0; j < inner.items.size(); ++j) {
            EXPECT_EQ(inner.items[j].kind, JsonValue::Kind::string) << doc->keys[i] << " " << inner.keys[j];
            EXPECT_TRUE(texts.emplace(inner.keys[j], inner.items[j].string).second)
                << doc->keys[i] << ": " << inner.keys[j] << " occurs twice";
        }
    }
    return out;
}

// How often each "{n}" and "{url}" occurs.
std::map<std::string, int> placeholders(std::string_view text) {
    std::map<std::string, int> out;
    for (std::size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i + 1)) {
        const auto end = text.find('}', i);
        if (end == std::string_view::npos) {
            break;
        }
        const auto inner = text.substr(i + 1, end - i - 1);
        if (inner == "url" ||
            (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
            ++out[std::string(text.substr(i, end - i + 1))];
        }
    }
    return out;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t n = 0;
    for (auto i = text.find(word); i != std::string_view::npos; i = text.find(word, i + word.size())) {
        ++n;
    }
    return n;
}

class BuiltinPluginLanguage : public testing::TestWithParam<Locale> {};

TEST_P(BuiltinPluginLanguage, FollowsTheEnglishTextOfEveryKey) {
    // What the texts quote: the program's and the release tags' names, the
    // menu's name, the syntax examples of the rule fields and the plugin's
    // name on the way to its settings.
    static constexpr std::string_view kept[] = {"Ferrowisp", "REPACK", "PROPER", "RSS",        "ubuntu|debian",
                                                "(?i)",      "1x25-",  "1x1-10", "> player >", "VLC"};
    static constexpr std::string_view marks[] = {"\u200e", "\u200f", "\u061c", "\u202a", "\u202b", "\u202c",
                                                 "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"};
    for (const auto& plugin : plugins::builtin_plugins()) {
        const auto tables = tables_of(plugin.translations);
        const auto english = tables.find("en-US");
        ASSERT_NE(english, tables.end()) << plugin.name;
        const auto it = tables.find(GetParam().code);
        ASSERT_NE(it, tables.end()) << plugin.name << " has no " << GetParam().code;
        const Texts& texts = it->second;
        EXPECT_EQ(texts.size(), english->second.size()) << plugin.name;
        for (const auto& [key, en] : english->second) {
            const auto found = texts.find(key);
            if (found == texts.end()) {
                ADD_FAILURE() << plugin.name << " misses " << key;
                continue;
            }
            const std::string& text = found->second;
            EXPECT_NE(text.find_first_not_of(' '), std::string::npos) << plugin.name << " " << key << " is empty";
            EXPECT_EQ(text.find('\n'), std::string::npos) << plugin.name << " " << key;
            EXPECT_EQ(placeholders(text), placeholders(en)) << plugin.name << " " << key << ": " << text;
            for (const auto word : kept) {
                EXPECT_GE(occurrences(text, word), occurrences(en, word))
                    << plugin.name << " " << key << " lost " << word << ": " << text;
            }
            for (const auto mark : marks) {
                EXPECT_EQ(text.find(mark), std::string::npos) << plugin.name << " " << key;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, BuiltinPluginLanguage, testing::ValuesIn(other_locales()),
                         [](const testing::TestParamInfo<Locale>& param) {
                             std::string name = param.param.code;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A plugin file names no language the program does not carry.
TEST(BuiltinPluginLanguages, CoverExactlyTheProgramsLanguages) {
    std::vector<std::string> program;
    for (const auto& language : i18n::builtin_languages()) {
        program.emplace_back(language.code);
    }
    std::sort(program.begin(), program.end());
    for (const auto& plugin : plugins::builtin_plugins()) {
        std::vector<std::string> codes;
        for (const auto& [code, texts] : tables_of(plugin.translations)) {
            codes.push_back(code);
        }
        EXPECT_EQ(codes, program) << plugin.name;
    }
}

}  // namespace
