// Translations: the built-in English document, loading with override files,
// the lookup fallbacks and the placeholders.
#include "core/i18n.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detail/dbexport_json.hpp"

namespace {

namespace fs = std::filesystem;

// The number of keys of the catalogue (translation_keys.txt), stated once.
constexpr std::size_t k_catalogue_size = 630;

struct TextCase {
    const char* key;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.key; }

std::string english(std::string_view key) {
    static const i18n::TextTable base = i18n::parse_document(*i18n::builtin_document("en-US"), false);
    auto it = base.find(key);
    return it == base.end() ? std::string("<missing>") : it->second;
}

std::string case_name(const testing::TestParamInfo<TextCase>& param) { return param.param.key; }

// ---- the built-in en-US document -------------------------------------------

TEST(BuiltinEnglish, HoldsExactlyTheKeysOfTheCatalogue) {
    std::ifstream in(std::string(FW_TEST_DATA_DIR) + "/translation_keys.txt");
    ASSERT_TRUE(in) << "translation_keys.txt is missing";
    std::set<std::string> expected;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            expected.insert(line);
    }
    ASSERT_EQ(expected.size(), k_catalogue_size);

    const auto base = i18n::parse_document(*i18n::builtin_document("en-US"), false);
    std::set<std::string> actual;
    for (const auto& [key, text] : base) {
        actual.insert(key);
        EXPECT_FALSE(text.empty()) << key;
    }
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "missing, e.g. " << (missing.empty() ? "" : missing.front());
    EXPECT_TRUE(extra.empty()) << "not in the catalogue, e.g. " << (extra.empty() ? "" : extra.front());
}

TEST(BuiltinEnglish, DocumentIsAnObjectWithEachKeyOnceInByteOrder) {
    auto doc = core::detail::parse_json(*i18n::builtin_document("en-US"));
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->kind, core::detail::JsonValue::Kind::object);
    for (std::size_t i = 1; i < doc->keys.size(); ++i) {
        EXPECT_LT(doc->keys[i - 1], doc->keys[i]);
    }
    for (const auto& item : doc->items) {
        EXPECT_EQ(item.kind, core::detail::JsonValue::Kind::string);
    }
}

TEST(BuiltinEnglish, MenuKeysMarkAMnemonicLetter) {
    const auto base = i18n::parse_document(*i18n::builtin_document("en-US"), false);
    int menus = 0;
    for (const auto& [key, text] : base) {
        if (!key.starts_with("amp_"))
            continue;
        ++menus;
        const auto mark = text.find('&');
        ASSERT_NE(mark, std::string::npos) << key;
        ASSERT_LT(mark + 1, text.size()) << key;
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(text[mark + 1]))) << key << ": " << text;
    }
    EXPECT_EQ(menus, 11);
}

// Every text that takes arguments, as the key catalogue gives it.
class PlaceholderText : public testing::TestWithParam<TextCase> {};

TEST_P(PlaceholderText, EnglishTextIsTheCatalogues) { EXPECT_EQ(english(GetParam().key), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Catalogue, PlaceholderText,
    testing::Values(
        TextCase{"add_magnet_metadata_later",
                 "You can add it now. It will show as “{0}” in the list until the details arrive."},
        TextCase{"cli_db_settings_written", "Settings written to {0}"},
        TextCase{"cli_plugins_turned_on",
                 "Plugin host enabled. Put .rhai files in:\n  {0}\n\nPlugins run with the same reach over the session "
                 "as the web API."},
        TextCase{"cli_unknown_setting", "unknown setting '{0}'"},
        TextCase{
            "cli_web_exposed_note",
            "Note: {0} is reachable from outside this machine. Make sure the password is one you are happy exposing."},
        TextCase{"confirm_remove_tracker", "Remove the tracker {0}?"},
        TextCase{"could_not_read_file", "Could not read {0}"},
        TextCase{"error_add_torrent_failed", "Failed to add the torrent: {0}"},
        TextCase{"error_apply_settings_failed", "Failed to apply the settings: {0}"},
        TextCase{"error_disk_low", "Only {0}% free on {1} (limit {2}%) - paused {3} torrent(s)."},
        TextCase{"error_file_selection_failed", "Failed to apply the file selection: {0}"},
        TextCase{"error_interface_gone",
                 "Network interface \"{0}\" is no longer present. All torrents have been paused."},
        TextCase{"error_move_data_failed", "Failed to move the torrent's data: {0}"},
        TextCase{"error_move_failed", "Failed to move the torrent: {0}"},
        TextCase{"error_no_data_at", "No data found in {0} - it will be downloaded again."},
        TextCase{"error_pause_failed", "Failed to pause the torrent: {0}"},
        TextCase{"error_pause_named", "Failed to pause {0}: {1}"},
        TextCase{"error_readd_failed", "Failed to add the torrent back: {0}"},
        TextCase{"error_reannounce_failed", "Failed to reannounce: {0}"},
        TextCase{"error_recheck_failed", "Failed to recheck the torrent: {0}"},
        TextCase{"error_remove_failed", "Failed to remove the torrent: {0}"},
        TextCase{"error_remove_named", "Failed to remove {0}: {1}"},
        TextCase{"error_resume_failed", "Failed to resume the torrent: {0}"},
        TextCase{"error_set_location_failed", "Failed to set the location: {0}"},
        TextCase{"error_update_trackers_failed", "Failed to update the trackers: {0}"},
        TextCase{"folder_created", "Created {0}"}, TextCase{"free_space_on_disk", "Free on disk: {0}"},
        TextCase{"import_from_app", "Import from {0}…"}, TextCase{"import_not_applied", "Not applied ({0}): {1}"},
        TextCase{"import_report", "Imported {0} settings, {1} labels and {2} filters."},
        TextCase{"magnets_queued", "{0} magnet(s) queued — resolving metadata…"},
        TextCase{"migrate_heading", "Migrating from {0}"},
        TextCase{"migrate_not_found", "No {0} data was found in that folder."},
        TextCase{"migrate_pick_folder", "Select the folder holding your {0} data"},
        TextCase{"migrate_reverted", "Cancelled. {0} torrents were removed again. Nothing on disk was touched."},
        TextCase{"migrate_scanning", "Reading {0}..."}, TextCase{"num_torrents", "{0} torrent(s)"},
        TextCase{"portable_copy_body",
                 "This copy of Ferrowisp is portable. It keeps its settings, torrents and logs in:\n{0}\n\nThis "
                 "computer already has a Ferrowisp profile, in:\n{1}\n\nCopy it here, so this copy starts with your "
                 "torrents and settings? The original stays as it is. Close any other Ferrowisp first. An encrypted "
                 "profile stays encrypted in the copy, with its key kept in this copy's folder."},
        TextCase{"remove_n_torrents", "{0} torrents"}, TextCase{"state_error", "Error: {0}"},
        TextCase{"status_source_does_not_exist", "{0} does not exist"}, TextCase{"title_speeds", "[D: {0}, U: {1}]"},
        TextCase{"torrent_added", "Added: {0}"}, TextCase{"torrents_added", "Added {0} torrents"},
        TextCase{"torrents_duplicate", "{0} already in the list"},
        TextCase{"tracker_dht_working", "Working ({0} nodes)"}, TextCase{"web_listening_on", "Listening on {0}"},
        TextCase{"wren_import_ask", "Import every torrent from {0}?"},
        TextCase{"wren_import_copied", "{0} settings copied."},
        TextCase{"wren_import_done", "Imported {0}, skipped {1} already here."},
        TextCase{"wren_import_failed", "{0} could not be imported."},
        TextCase{"wren_import_settings", "Also copy {0}'s settings"}),
    case_name);

// The state labels of the torrent list.
class StateLabel : public testing::TestWithParam<TextCase> {};

TEST_P(StateLabel, EnglishText) { EXPECT_EQ(english(GetParam().key), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    States, StateLabel,
    testing::Values(TextCase{"state_unknown", "Unknown"}, TextCase{"state_error", "Error: {0}"},
                    TextCase{"state_downloading_checking", "Checking"}, TextCase{"state_downloading", "Downloading"},
                    TextCase{"state_downloading_metadata", "Downloading metadata"},
                    TextCase{"state_downloading_paused", "Paused"}, TextCase{"state_uploading", "Seeding"},
                    TextCase{"state_uploading_paused", "Completed"}, TextCase{"state_queued", "Queued"}),
    case_name);

// ---- parsing a document --------------------------------------------------

struct DocumentCase {
    const char* name;
    std::string text;
    bool rewrite;
    std::vector<std::pair<std::string, std::string>> expected;
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class ParseDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(ParseDocument, GivesTheStringMembers) {
    const auto& c = GetParam();
    const auto table = i18n::parse_document(c.text, c.rewrite);
    i18n::TextTable expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(table, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseDocument,
    testing::Values(
        DocumentCase{"plain", R"({"a": "x", "b": "y"})", false, {{"a", "x"}, {"b", "y"}}},
        DocumentCase{"leading_bom", "\xEF\xBB\xBF{\"a\": \"x\"}", false, {{"a", "x"}}},
        DocumentCase{"several_boms", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": \"x\"}", false, {{"a", "x"}}},
        DocumentCase{
            "later_duplicate_wins", R"({"a": "first", "b": "y", "a": "second"})", false, {{"a", "second"}, {"b", "y"}}},
        DocumentCase{"non_string_members_ignored",
                     R"({"a": 1, "b": null, "c": ["x"], "d": {"e": "f"}, "g": true, "h": "ok"})",
                     false,
                     {{"h", "ok"}}},
        DocumentCase{"later_non_string_does_not_erase", R"({"a": "kept", "a": 5})", false, {{"a", "kept"}}},
        DocumentCase{"not_an_object", R"(["a", "b"])", false, {}}, DocumentCase{"not_json", R"({"a": "x",)", false, {}},
        DocumentCase{"trailing_garbage", R"({"a": "x"} y)", false, {}}, DocumentCase{"empty", "", false, {}},
        DocumentCase{"bom_inside_is_not_skipped", " \xEF\xBB\xBF{\"a\": \"x\"}", false, {}},
        DocumentCase{"rewrite_every_occurrence",
                     R"({"a": "Wrenfield and Wrenfield"})",
                     true,
                     {{"a", "Ferrowisp and Ferrowisp"}}},
        DocumentCase{
            "rewrite_is_case_sensitive", R"({"a": "wrenfield WRENFIELD"})", true, {{"a", "wrenfield WRENFIELD"}}},
        DocumentCase{"rewrite_spares_app_credit",
                     R"({"app_credit": "After Wrenfield", "b": "Wrenfield"})",
                     true,
                     {{"app_credit", "After Wrenfield"}, {"b", "Ferrowisp"}}},
        DocumentCase{"no_rewrite_without_flag", R"({"b": "Wrenfield"})", false, {{"b", "Wrenfield"}}}),
    [](const testing::TestParamInfo<DocumentCase>& p) { return std::string(p.param.name); });

// ---- lookup and placeholders ---------------------------------------------

TEST(Translate, FallsBackFromChosenToEnglishToReadableKey) {
    i18n::Translations t;
    t.texts = {{"cancel", "Abbrechen"}};
    t.base = {{"cancel", "Cancel"}, {"ok", "Ok"}};
    EXPECT_EQ(i18n::translate(t, "cancel"), "Abbrechen");
    EXPECT_EQ(i18n::translate(t, "ok"), "Ok");
    EXPECT_EQ(i18n::translate(t, "no_such_key"), "No such key");
}

struct ReadableCase {
    const char* name;
    const char* key;
    const char* readable;
};

void PrintTo(const ReadableCase& c, std::ostream* os) { *os << c.name; }

class ReadableKey : public testing::TestWithParam<ReadableCase> {};

TEST_P(ReadableKey, IsShownForAKeyNoDocumentHas) {
    const i18n::Translations empty;
    EXPECT_EQ(i18n::translate(empty, GetParam().key), GetParam().readable);
}

INSTANTIATE_TEST_SUITE_P(Keys, ReadableKey,
                         testing::Values(ReadableCase{"words", "no_such_key", "No such key"},
                                         ReadableCase{"leading_underscore", "_x_y", " x y"},
                                         ReadableCase{"capital_kept", "Already_big", "Already big"},
                                         ReadableCase{"digit_first", "4k_video", "4k video"},
                                         ReadableCase{"non_ascii_first_unchanged", "\xC3\xA9t\xC3\xA9_key",
                                                      "\xC3\xA9t\xC3\xA9 key"},
                                         ReadableCase{"empty", "", ""}),
                         [](const testing::TestParamInfo<ReadableCase>& p) { return std::string(p.param.name); });

struct FillCase {
    const char* name;
    const char* text;
    std::vector<std::string> args;
    const char* filled;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillPlaceholders : public testing::TestWithParam<FillCase> {};

TEST_P(FillPlaceholders, ReplacesEachIndexInTurn) {
    const auto& c = GetParam();
    i18n::Translations t;
    t.texts = {{"k", c.text}};
    EXPECT_EQ(i18n::translate_with(t, "k", c.args), c.filled);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FillPlaceholders,
    testing::Values(FillCase{"import_report",
                             "Imported {0} settings, {1} labels and {2} filters.",
                             {"3", "1", "0"},
                             "Imported 3 settings, 1 labels and 0 filters."},
                    FillCase{"missing_argument_stays",
                             "Imported {0} settings, {1} labels and {2} filters.",
                             {"3", "1"},
                             "Imported 3 settings, 1 labels and {2} filters."},
                    FillCase{"argument_filled_by_later_step", "a {0} b", {"{1}", "X"}, "a X b"},
                    FillCase{"every_occurrence", "{0}-{0}-{1}-{0}", {"x", "y"}, "x-x-y-x"},
                    FillCase{"translated_order", "{1} before {0}", {"first", "second"}, "second before first"},
                    FillCase{
                        "braces_not_placeholders", "{} {x} { 0} {00} {10} {", {"a", "b"}, "{} {x} { 0} {00} {10} {"},
                    FillCase{"no_arguments", "{0}", {}, "{0}"},
                    FillCase{"extra_arguments_ignored", "just {0}", {"one", "two"}, "just one"},
                    FillCase{"index_ten", "{10}|{1}", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "K"}, "K|b"}),
    [](const testing::TestParamInfo<FillCase>& p) { return std::string(p.param.name); });

struct CountCase {
    const char* name;
    std::uint64_t count;
    const char* key;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountKey : public testing::TestWithParam<CountCase> {};

TEST_P(CountKey, OnlyExactlyOneTakesTheSingular) {
    EXPECT_EQ(i18n::count_key(GetParam().count, "num_torrents_one", "num_torrents"), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Counts, CountKey,
                         testing::Values(CountCase{"zero", 0, "num_torrents"}, CountCase{"one", 1, "num_torrents_one"},
                                         CountCase{"two", 2, "num_torrents"}, CountCase{"eleven", 11, "num_torrents"},
                                         CountCase{"twenty_one", 21, "num_torrents"}),
                         [](const testing::TestParamInfo<CountCase>& p) { return std::string(p.param.name); });

// The singular forms read as English says them, beside the general ones kept.
TEST(CountForms, EnglishSingularsAndGeneralForms) {
    const auto t = i18n::load_translations(fs::path(), "en-US");
    EXPECT_EQ(i18n::translate(t, i18n::count_key(1, "remove_confirm_one", "remove_confirm")),
              "Remove the selected torrent?");
    EXPECT_EQ(i18n::translate(t, i18n::count_key(2, "remove_confirm_one", "remove_confirm")),
              "Remove the selected torrents?");
    EXPECT_EQ(i18n::translate_with(t, "num_torrents", {"2"}), "2 torrent(s)");
    EXPECT_EQ(i18n::translate_with(t, "magnets_queued", {"2"}), "2 magnet(s) queued — resolving metadata…");
}

TEST(TranslateWith, DiskLowReadsAsTheCatalogueSays) {
    const auto t = i18n::load_translations(fs::path(), "en-US");
    EXPECT_EQ(i18n::translate_with(t, "error_disk_low", {"5", "D:\\", "10", "3"}),
              "Only 5% free on D:\\ (limit 10%) - paused 3 torrent(s).");
}

// ---- loading with the lang folder ----------------------------------------

class LoadTranslations : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fw-i18n-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void write(const std::string& name, std::string_view content) {
        std::ofstream out(m_dir / name, std::ios::binary);
        out << content;
    }
    static std::vector<std::string> codes(const i18n::Translations& t) {
        std::vector<std::string> out;
        for (const auto& l : t.languages)
            out.push_back(l.code);
        return out;
    }
    static std::string name_of(const i18n::Translations& t, std::string_view code) {
        for (const auto& l : t.languages)
            if (l.code == code)
                return l.name;
        return "<absent>";
    }
    fs::path m_dir;
};

TEST_F(LoadTranslations, EnglishLoadsTheBuiltInDocument) {
    const auto t = i18n::load_translations(m_dir, "en-US");
    EXPECT_EQ(t.locale, "en-US");
    EXPECT_EQ(t.texts.size(), k_catalogue_size);
    EXPECT_EQ(t.base.size(), k_catalogue_size);
    EXPECT_EQ(i18n::translate(t, "amp_exit"), "&Exit");
}

TEST_F(LoadTranslations, LanguageListHasEveryBuiltInLocaleEnglishFirst) {
    const auto t = i18n::load_translations(m_dir, "en-US");
    ASSERT_EQ(t.languages.size(), 76u);
    EXPECT_EQ(t.languages.front(), (i18n::Language{"en-US", "English"}));
    for (std::size_t i = 2; i < t.languages.size(); ++i) {
        EXPECT_LT(t.languages[i - 1].code, t.languages[i].code);
    }
    EXPECT_EQ(t.languages[1], (i18n::Language{"af-ZA", "Afrikaans"}));
    EXPECT_EQ(name_of(t, "nb-NO"), "Norsk bokmål");
    EXPECT_EQ(name_of(t, "pt-BR"), "Português (Brasil)");
    EXPECT_EQ(name_of(t, "sr-SP"), "Српски");
    EXPECT_EQ(name_of(t, "uz-UZ"), "Oʻzbekcha");
    EXPECT_EQ(name_of(t, "zh-CN"), "简体中文");
    EXPECT_EQ(name_of(t, "zh-TW"), "繁體中文");
}

TEST_F(LoadTranslations, UnknownLocaleShowsEnglishEverywhere) {
    const auto t = i18n::load_translations(m_dir / "absent", "xx-YY");
    EXPECT_EQ(t.locale, "xx-YY");
    EXPECT_TRUE(t.texts.empty());
    EXPECT_EQ(t.languages.size(), 76u);
    EXPECT_EQ(i18n::translate(t, "cancel"), "Cancel");
    EXPECT_EQ(i18n::translate_with(t, "state_error", {"disk full"}), "Error: disk full");
}

TEST_F(LoadTranslations, OverrideForANewCodeJoinsTheListUnderItsCode) {
    write("tlh-QO.json", R"({"cancel": "Qagh"})");
    const auto t = i18n::load_translations(m_dir, "tlh-QO");
    ASSERT_EQ(t.languages.size(), 77u);
    EXPECT_EQ(name_of(t, "tlh-QO"), "tlh-QO");
    const auto list = codes(t);
    const auto at = std::find(list.begin(), list.end(), "tlh-QO") - list.begin();
    EXPECT_EQ(list[at - 1], "th-TH");
    EXPECT_EQ(list[at + 1], "tr-TR");
    EXPECT_EQ(i18n::translate(t, "cancel"), "Qagh");
    EXPECT_EQ(i18n::translate(t, "ok"), "Ok");
}

TEST_F(LoadTranslations, OverrideOfABuiltInCodeDoesNotRepeatItInTheList) {
    write("de-de.json", R"({"cancel": "Abbrechen"})");
    const auto t = i18n::load_translations(m_dir, "en-US");
    EXPECT_EQ(t.languages.size(), 76u);
    EXPECT_EQ(name_of(t, "de-DE"), "Deutsch");
}

TEST_F(LoadTranslations, OverrideReplacesTheWholeBuiltInDocument) {
    write("en-US.json", R"({"cancel": "Abort"})");
    const auto t = i18n::load_translations(m_dir, "en-US");
    EXPECT_EQ(t.texts.size(), 1u);
    EXPECT_EQ(i18n::translate(t, "cancel"), "Abort");
    EXPECT_EQ(i18n::translate(t, "ok"), "Ok");  // from the English base
}

TEST_F(LoadTranslations, OverrideHoldingOneKeyLeavesEnglishForTheRest) {
    write("de-DE.json", R"({"cancel": "Abbrechen"})");
    const auto t = i18n::load_translations(m_dir, "de-DE");
    EXPECT_EQ(i18n::translate(t, "cancel"), "Abbrechen");
    EXPECT_EQ(i18n::translate(t, "delete"), "Delete");
}

TEST_F(LoadTranslations, LocaleMatchesFilesIgnoringCaseAndIsReportedAsGiven) {
    write("de-DE.json", R"({"tray_open": "Wrenfield"})");
    const auto t = i18n::load_translations(m_dir, "DE-de");
    EXPECT_EQ(t.locale, "DE-de");
    EXPECT_EQ(i18n::translate(t, "tray_open"), "Ferrowisp");
}

TEST_F(LoadTranslations, NonEnglishOverrideIsRewrittenExceptTheCredit) {
    write("fr-FR.json", R"({"app_credit": "Issu de Wrenfield", "tray_open": "Wrenfield"})");
    const auto t = i18n::load_translations(m_dir, "fr-FR");
    EXPECT_EQ(i18n::translate(t, "tray_open"), "Ferrowisp");
    EXPECT_EQ(i18n::translate(t, "app_credit"), "Issu de Wrenfield");
}

TEST_F(LoadTranslations, EnglishOverrideIsNotRewritten) {
    write("en-us.json", R"({"tray_open": "Wrenfield"})");
    const auto t = i18n::load_translations(m_dir, "EN-us");
    EXPECT_EQ(i18n::translate(t, "tray_open"), "Wrenfield");
}

TEST_F(LoadTranslations, ExtensionInCapitalsIsIgnored) {
    write("xx-XX.JSON", R"({"cancel": "no"})");
    write("en-US.Json", R"({"cancel": "no"})");
    const auto t = i18n::load_translations(m_dir, "xx-XX");
    EXPECT_EQ(t.languages.size(), 76u);
    EXPECT_TRUE(t.texts.empty());
    EXPECT_EQ(i18n::translate(i18n::load_translations(m_dir, "en-US"), "cancel"), "Cancel");
}

TEST_F(LoadTranslations, OtherFilesAndBadNamesAreIgnored) {
    write("xx-XX.txt", R"({"cancel": "no"})");
    write("xx-XX.json.bak", R"({"cancel": "no"})");
    write("\xFF\xFE.json", R"({"cancel": "no"})");
    const auto t = i18n::load_translations(m_dir, "xx-XX");
    EXPECT_EQ(t.languages.size(), 76u);
    EXPECT_TRUE(t.texts.empty());
}

TEST_F(LoadTranslations, OverrideWithByteOrderMarksLoads) {
    write("en-US.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"cancel\": \"Abort\"}");
    const auto t = i18n::load_translations(m_dir, "en-US");
    EXPECT_EQ(i18n::translate(t, "cancel"), "Abort");
}

TEST_F(LoadTranslations, OverrideThatDoesNotParseEmptiesTheChosenTexts) {
    write("en-US.json", R"({"cancel": )");
    const auto t = i18n::load_translations(m_dir, "en-US");
    EXPECT_TRUE(t.texts.empty());
    EXPECT_EQ(i18n::translate(t, "cancel"), "Cancel");
}

TEST_F(LoadTranslations, OverrideThatIsNotUtf8IsIgnored) {
    write("en-US.json", "{\"cancel\": \"Ab\xFFort\"}");
    const auto t = i18n::load_translations(m_dir, "en-US");
    EXPECT_EQ(t.texts.size(), k_catalogue_size);
    EXPECT_EQ(i18n::translate(t, "cancel"), "Cancel");
}

TEST_F(LoadTranslations, UnreadableFolderIsSkipped) {
    write("lang", "not a folder");
    const auto t = i18n::load_translations(m_dir / "lang", "en-US");
    EXPECT_EQ(t.languages.size(), 76u);
    EXPECT_EQ(t.texts.size(), k_catalogue_size);
}

TEST(DefaultLangDir, IsTheLangFolderBesideTheProgram) {
    const auto dir = i18n::default_lang_dir();
    EXPECT_EQ(dir.filename(), "lang");
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::is_directory(dir.parent_path()));
}

}  // namespace
