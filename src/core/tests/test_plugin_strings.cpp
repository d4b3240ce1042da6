// Plugin string tables: the file beside a script, its loading and the lookup.
#include "core/plugin_strings.hpp"

#include <cstdlib>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

#include "swarmkeep/base/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace strings = plugins::strings;
using swarmkeep::log::Level;

// logged_error compares this text exactly, so changing the loader's log target breaks the bad-file
// tests.
constexpr std::string_view k_target = "ferrowisp_gui::plugins::strings";

// Only the last extension is dropped, so "my.player.rhai" keeps "my.player"; a name without an
// extension is used whole.
TEST(StringsPath, IsTheStemWithTheSuffixBesideTheScript) {
    EXPECT_EQ(strings::strings_path("plugins/rss.rhai"), fs::path("plugins/rss_translations.json"));
    EXPECT_EQ(strings::strings_path("/opt/p/my.player.rhai"), fs::path("/opt/p/my.player_translations.json"));
    EXPECT_EQ(strings::strings_path("example"), fs::path("example_translations.json"));
}

TEST(StringsPath, RepairsAStemThatIsNotUtf8) {
    // The invalid byte FF becomes EF BF BD, the UTF-8 form of U+FFFD. The literals are split
    // because "b" is a hex digit and would otherwise be read as part of the \xFF escape.
    EXPECT_EQ(strings::strings_path("p/a\xFF"
                                    "b.rhai"),
              fs::path("p/a\xEF\xBF\xBD"
                       "b_translations.json"));
}

// Gives each test its own directory. The script itself is never created, so load has to work from
// its path alone.
class PluginStrings : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string and holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "fw-plugin-strings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_script = m_dir / "rss.rhai";
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing a
        // filesystem error out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void write_strings(std::string_view content) {
        // Binary mode keeps the bytes as given, which the encoding cases rely on. The stream
        // closes on return, so the content is written out before load runs.
        std::ofstream out(m_dir / "rss_translations.json", std::ios::binary);
        out << content;
    }
    // Requires at least one character after the prefix: a reason must be present, but its wording
    // is left free.
    bool logged_error(const swarmkeep::log::Capture& capture) const {
        const std::string prefix = "plugin strings " + (m_dir / "rss_translations.json").string() + ": ";
        for (const auto& r : capture.records()) {
            if (r.level == Level::error && r.target == k_target && r.message.starts_with(prefix) &&
                r.message.size() > prefix.size()) {
                return true;
            }
        }
        return false;
    }
    fs::path m_dir;
    fs::path m_script;
};

// A script without a string file is a normal case: the table is empty but not null, nothing is
// logged, and lookup hands back the key.
TEST_F(PluginStrings, MissingFileGivesAnEmptyTableSilently) {
    swarmkeep::log::Capture capture;
    const auto table = strings::load(m_script);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->empty());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(strings::lookup(*table, "de-DE", "complete_title"), "complete_title");
}

// The fallback works per key, not per locale: de-DE exists but lacks "only_en", so that one text
// comes from en-US.
TEST_F(PluginStrings, LooksUpTheLocaleThenEnglishThenTheKey) {
    write_strings(R"({
        "en-US": {"complete_title": "Download complete", "only_en": "English only"},
        "de-DE": {"complete_title": "Download abgeschlossen"}
    })");
    const auto table = strings::load(m_script);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(strings::lookup(*table, "de-DE", "complete_title"), "Download abgeschlossen");
    EXPECT_EQ(strings::lookup(*table, "de-DE", "only_en"), "English only");
    EXPECT_EQ(strings::lookup(*table, "fr-FR", "complete_title"), "Download complete");
    EXPECT_EQ(strings::lookup(*table, "de-DE", "nowhere"), "nowhere");
}

TEST_F(PluginStrings, LocaleMatchesExactly) {
    write_strings(R"({"de-DE": {"k": "deutsch"}})");
    const auto table = strings::load(m_script);
    EXPECT_EQ(strings::lookup(*table, "de-DE", "k"), "deutsch");
    EXPECT_EQ(strings::lookup(*table, "de-de", "k"), "k");
}

// Only en-US serves as a fallback. A lone de-DE table is not offered to other locales.
TEST_F(PluginStrings, OnlyGermanAnswersGermanUsersAndGivesOthersTheKey) {
    write_strings(R"({"de-DE": {"menu_title": "Wiedergabe"}})");
    const auto table = strings::load(m_script);
    EXPECT_EQ(strings::lookup(*table, "de-DE", "menu_title"), "Wiedergabe");
    EXPECT_EQ(strings::lookup(*table, "en-US", "menu_title"), "menu_title");
}

// The later object replaces the earlier one and is not merged with it, so "b" is gone and its
// lookup returns the key.
TEST_F(PluginStrings, RepeatedLocaleTakesTheLaterObject) {
    write_strings(R"({"en-US": {"a": "1", "b": "2"}, "en-US": {"a": "3"}})");
    const auto table = strings::load(m_script);
    EXPECT_EQ(strings::lookup(*table, "en-US", "a"), "3");
    EXPECT_EQ(strings::lookup(*table, "en-US", "b"), "b");
}

struct BadFile {
    const char* name;
    std::string content;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile.
// Failures then print the case name rather than raw content.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so WithParamInterface adds the parameter without
// bringing in a second Test base.
class PluginStringsBadFile : public PluginStrings, public testing::WithParamInterface<BadFile> {};

TEST_P(PluginStringsBadFile, GivesAnEmptyTableAndLogsTheReason) {
    write_strings(GetParam().content);
    swarmkeep::log::Capture capture;
    const auto table = strings::load(m_script);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->empty());
    EXPECT_TRUE(logged_error(capture));
}

// Loading is all or nothing: in the last case en-US is well formed, yet the null text under de-DE
// empties the whole table.
INSTANTIATE_TEST_SUITE_P(
    Files, PluginStringsBadFile,
    testing::Values(BadFile{"byte_order_mark", "\xEF\xBB\xBF{\"en-US\": {\"a\": \"b\"}}"},
                    BadFile{"not_json", R"({"en-US": )"}, BadFile{"top_level_array", R"([{"a": "b"}])"},
                    BadFile{"locale_not_an_object", R"({"en-US": "text"})"},
                    BadFile{"text_not_a_string", R"({"en-US": {"a": "b", "c": 5}})"},
                    BadFile{"one_bad_locale_spoils_all", R"({"en-US": {"a": "b"}, "de-DE": {"a": null}})"}),
    [](const testing::TestParamInfo<BadFile>& p) { return std::string(p.param.name); });

// Invalid UTF-8 is treated like a missing file, with an empty table and no log record, whereas
// malformed JSON logs an error.
TEST_F(PluginStrings, FileThatIsNotUtf8CountsAsUnreadable) {
    write_strings("{\"en-US\": {\"a\": \"\xFF\"}}");
    swarmkeep::log::Capture capture;
    EXPECT_TRUE(strings::load(m_script)->empty());
    EXPECT_TRUE(capture.records().empty());
}

// Substitution runs in two passes, first every "{0}" and then every "{1}" in the result. With the
// arguments "{1}" and "mpv" the text passes through "Where {1} is installed" on its way to "Where
// mpv is installed".
TEST(LookupWith, FillsBothPlaceholdersInOrder) {
    strings::LocaleTable table;
    table["en-US"] = {{"path_to", "Where {0} is installed"}, {"pair", "{1} and {0}, {0}"}};
    EXPECT_EQ(strings::lookup_with(table, "en-US", "path_to", "VLC", "unused"), "Where VLC is installed");
    EXPECT_EQ(strings::lookup_with(table, "en-US", "pair", "a", "b"), "b and a, a");
    // The first argument is searched again for "{1}".
    EXPECT_EQ(strings::lookup_with(table, "en-US", "path_to", "{1}", "mpv"), "Where mpv is installed");
    // Placeholders are filled after the fallback, so a key returned for want of a text is expanded
    // too.
    EXPECT_EQ(strings::lookup_with(table, "en-US", "missing_{0}", "x", "y"), "missing_x");
}

}  // namespace
