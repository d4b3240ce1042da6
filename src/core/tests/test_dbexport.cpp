// Settings export and import: the document's form, the round trip between two
// profiles, the keys that never travel and documents that are refused.
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/dbexport.hpp"
#include "core/records.hpp"
#include "database_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using namespace db_test;
namespace database = core::database;
namespace dbexport = core::dbexport;
namespace configuration = core::configuration;
using ::testing::HasSubstr;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class DbExportTest : public ProfileTest {
protected:
    DbExportTest() : m_db(new_profile(folder())), m_config(m_db) {}

    // Nothing differs from a new database's defaults, and no filter is stored.
    void make_pristine() { exec(m_db, "update setting set value = NULL; delete from filter;"); }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // export the caller goes on with an empty text, and its own checks then fail as well.
    std::string exported() {
        auto text = dbexport::export_settings(m_config);
        EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().chain());
        return text.value_or("");
    }

    // Declared before m_config, which is constructed from it.
    core::DatabaseHandle m_db;
    core::Configuration m_config;
};

TEST_F(DbExportTest, EmptyProfileExportsEmptyMembersInOrder) {
    make_pristine();
    const std::string text = exported();
    // Matches the entire document, so member order, two-space indentation and the missing final
    // newline are all fixed. Only the time varies: its fraction may be absent or have 3, 6 or 9
    // digits, and the offset is written as +00:00. Empty members are still written, as {} or [].
    const std::regex form(
        "\\{\n"
        "  \"ferrowisp\": \"0\\.4\\.8\",\n"
        "  \"exported\": \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
        "  \"settings\": \\{\\},\n"
        "  \"labels\": \\[\\],\n"
        "  \"filters\": \\[\\]\n"
        "\\}");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(DbExportTest, DocumentLaysOutSettingsLabelsAndFilters) {
    make_pristine();
    configuration::set_bool(m_config, "ui.autostart", true);
    configuration::set_string(m_config, "watch.path", "C:\\torrents \"new\"");
    exec(m_db,
         "update setting set value = '1.50' where key = 'libtorrent.share_ratio_limit';"
         "update setting set value = '\"\\u0041b\"' where key = 'locale_name';");
    core::Label label;
    label.name = "iso";
    label.color = "#112233";
    label.color_enabled = true;
    ASSERT_TRUE(database::upsert_label(m_db, label).has_value());
    // Id -1 asks for a new filter instead of changing an existing one.
    ASSERT_TRUE(database::upsert_filter(m_db, -1, "Big", "size > 1gb").has_value());
    const std::string text = exported();
    // Begins at the settings because the members before them contain the time of export. Settings
    // are sorted by key, not by the order in which they were set, and label members left unset are
    // written as "" or false.
    const std::string expected_tail =
        "  \"settings\": {\n"
        "    \"libtorrent.share_ratio_limit\": 1.5,\n"
        "    \"locale_name\": \"Ab\",\n"
        "    \"ui.autostart\": true,\n"
        "    \"watch.path\": \"C:\\\\torrents \\\"new\\\"\"\n"
        "  },\n"
        "  \"labels\": [\n"
        "    {\n"
        "      \"name\": \"iso\",\n"
        "      \"color\": \"#112233\",\n"
        "      \"color_enabled\": true,\n"
        "      \"save_path\": \"\",\n"
        "      \"save_path_enabled\": false,\n"
        "      \"apply_filter\": \"\",\n"
        "      \"apply_filter_enabled\": false\n"
        "    }\n"
        "  ],\n"
        "  \"filters\": [\n"
        "    {\n"
        "      \"name\": \"Big\",\n"
        "      \"filter\": \"size > 1gb\"\n"
        "    }\n"
        "  ]\n"
        "}";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap round
    // and substr would throw.
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail) << text;
}

// Covers both directions: protected keys are left out of an export, and an import that contains
// them does not write them.
TEST_F(DbExportTest, ProtectedKeysNeverTravel) {
    configuration::set_string(m_config, "libtorrent.proxy_password", "hunter2");
    configuration::set_string(m_config, "webui.password_hash", "$argon2id$v=19$x");
    configuration::set_string(m_config, "plugins.grants", "{\"rss\":[\"net\"]}");
    const std::string text = exported();
    // The password is searched for by its content, the other two by their key names.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("password_hash")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("plugins.grants")));

    // Five settings arrive: three protected ones, one unknown key and ui.autostart, the only one
    // that may be applied.
    const std::string incoming = R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {
        "webui.password_hash": "$argon2id$evil", "plugins.grants": "{\"x\":[\"all\"]}",
        "libtorrent.proxy_password": "p", "no.such.key": 1, "ui.autostart": false}})";
    auto report = dbexport::import_settings(m_config, incoming);
    ASSERT_TRUE(report.has_value()) << report.error().chain();
    // Refused and unknown keys do not fail the import; they are listed together, sorted by key and
    // not in document order, where webui.password_hash came first.
    EXPECT_EQ(report->not_applied, (std::vector<std::string>{"libtorrent.proxy_password", "no.such.key",
                                                             "plugins.grants", "webui.password_hash"}));
    EXPECT_EQ(report->settings, 1U);
    // The values set at the start must survive the import attempt.
    EXPECT_EQ(configuration::get_string(m_config, "webui.password_hash"), "$argon2id$v=19$x");
    EXPECT_EQ(configuration::get_string(m_config, "plugins.grants"), "{\"rss\":[\"net\"]}");
}

TEST_F(DbExportTest, RoundTripIntoANewProfileGivesTheSameSettingsLabelsAndFilters) {
    configuration::set_string(m_config, "theme_id", "dark");
    configuration::set_i64(m_config, "webui.port", 9000);
    configuration::set_bool(m_config, "ui.autostart", true);
    configuration::set_string(m_config, "libtorrent.proxy_password", "hunter2");
    // Stored with blanks after the comma and colon, to show that the target receives the compact
    // form.
    exec(m_db, "update setting set value = '[1, {\"a\": null}]' where key = 'current_filter'");
    core::Label label;
    label.name = "video";
    label.save_path = "/data/video";
    label.save_path_enabled = true;
    ASSERT_TRUE(database::upsert_label(m_db, label).has_value());
    ASSERT_TRUE(database::upsert_filter(m_db, -1, "Big", "size > 1gb").has_value());
    const std::string text = exported();

    // Declared before target so that it is destroyed after it, and the folder outlives the
    // database opened in it.
    TempDir other;
    auto target = new_profile(other.path());
    const core::Configuration target_config(target);
    auto report = dbexport::import_settings(target_config, text);
    ASSERT_TRUE(report.has_value()) << report.error().chain();
    // The proxy password is missing from the exported text itself, so the import has nothing to
    // refuse.
    EXPECT_TRUE(report->not_applied.empty());
    EXPECT_EQ(report->labels, 1U);
    // One filter was added above; the other two are those a new profile already holds.
    EXPECT_EQ(report->filters, 3U);

    auto source_settings = database::non_default_settings(m_db).value();
    // The source still has the password, which did not travel, so it is taken out of the
    // expectation.
    std::erase_if(source_settings, [](const auto& p) { return p.first == "libtorrent.proxy_password"; });
    for (auto& [key, value] : source_settings) {
        // Import stores JSON without blanks, so [1, {"a": null}] in the source is [1,{"a":null}]
        // in the target.
        if (key == "current_filter")
            value = "[1,{\"a\":null}]";
    }
    EXPECT_EQ(database::non_default_settings(target).value(), source_settings);
    EXPECT_EQ(report->settings, source_settings.size());
    EXPECT_EQ(database::list_labels(target).value(), database::list_labels(m_db).value());
    // The target started with its own two filters. Equal lists of three show that the import did
    // not add those again, which would have given five.
    EXPECT_EQ(database::list_filters(target).value(), database::list_filters(m_db).value());
    EXPECT_EQ(configuration::get_string(target_config, "libtorrent.proxy_password"), std::nullopt);
}

TEST_F(DbExportTest, LabelsMatchByExactNameOnly) {
    core::Label existing;
    existing.name = "ISO";
    ASSERT_TRUE(database::upsert_label(m_db, existing).has_value());
    // Remembered before the import to tell an update in place from a delete and insert.
    const auto id = database::list_labels(m_db).value()[0].id;
    // ISO matches the existing label and updates it; iso differs in case and becomes a new label.
    // The two records called new both create a row, so a record is not matched with one written
    // earlier in the same import. That makes 1 + 1 + 2 = 4 labels.
    const std::string incoming = R"({"ferrowisp": "9", "exported": "", "labels": [
        {"name": "ISO", "color": "#fff", "color_enabled": true},
        {"name": "iso"}, {"name": "new"}, {"name": "new"}]})";
    auto report = dbexport::import_settings(m_config, incoming);
    ASSERT_TRUE(report.has_value()) << report.error().chain();
    // Counts the records written, whether they updated a label or created one.
    EXPECT_EQ(report->labels, 4U);
    const auto labels = database::list_labels(m_db).value();
    ASSERT_EQ(labels.size(), 4U);
    EXPECT_EQ(labels[0].id, id);
    EXPECT_EQ(labels[0].color, "#fff");
    EXPECT_TRUE(labels[0].color_enabled);
    EXPECT_EQ(labels[1].name, "iso");
    EXPECT_EQ(labels[2].name, "new");
    EXPECT_EQ(labels[3].name, "new");
}

TEST_F(DbExportTest, ARecordThatCannotBeWrittenIsReportedNotCounted) {
    // The database refuses one label and one filter by name.
    exec(m_db,
         "create trigger refuse_label before insert on label when new.name = 'locked' "
         "begin select raise(abort, 'refused'); end;"
         "create trigger refuse_filter before insert on filter when new.name = 'locked' "
         "begin select raise(abort, 'refused'); end;");
    // The refused record comes first among the labels and last among the filters, so a failure is
    // tried both before and after a record that succeeds.
    const std::string incoming = R"({"ferrowisp": "9", "exported": "",
        "labels": [{"name": "locked"}, {"name": "fine"}],
        "filters": [{"name": "fine", "filter": "a"}, {"name": "locked", "filter": "b"}]})";
    auto report = dbexport::import_settings(m_config, incoming);
    // A refused record does not fail the import as a whole, and the records around it are kept.
    ASSERT_TRUE(report.has_value()) << report.error().chain();
    EXPECT_EQ(report->labels, 1U);
    EXPECT_EQ(report->filters, 1U);
    // Records are listed with their kind before the name, labels ahead of filters, so they can be
    // told from setting keys.
    EXPECT_EQ(report->not_applied, (std::vector<std::string>{"label locked", "filter locked"}));
    const auto labels = database::list_labels(m_db).value();
    ASSERT_EQ(labels.size(), 1U);
    EXPECT_EQ(labels[0].name, "fine");
}

// Settings, labels and filters are all optional, and an unknown member such as extra is ignored.
TEST_F(DbExportTest, MinimalDocumentChangesNothing) {
    const auto before = dump(m_db);
    auto report = dbexport::import_settings(
        m_config, R"({"ferrowisp": "0.4.8", "exported": "2024-01-01T00:00:00+00:00", "extra": [1]})");
    ASSERT_TRUE(report.has_value()) << report.error().chain();
    EXPECT_EQ(report->settings, 0U);
    EXPECT_EQ(report->labels, 0U);
    EXPECT_EQ(report->filters, 0U);
    EXPECT_TRUE(report->not_applied.empty());
    EXPECT_EQ(dump(m_db), before);
}

// A repeated key inside settings is accepted and counted once, unlike a repeated ferrowisp member
// or a label's repeated name, which make the document invalid.
TEST_F(DbExportTest, LaterDuplicateSettingWins) {
    auto report = dbexport::import_settings(
        m_config, R"({"ferrowisp": "0.4.8", "exported": "", "settings": {"theme_id": "a", "theme_id": "b"}})");
    ASSERT_TRUE(report.has_value()) << report.error().chain();
    EXPECT_EQ(report->settings, 1U);
    EXPECT_EQ(configuration::get_string(m_config, "theme_id"), "b");
}

TEST_F(DbExportTest, StoredValueThatIsNotJsonIsLeftOut) {
    // Without quotes, dark is not JSON. One such value must not stop the export: its key is
    // dropped, with a warning naming it.
    exec(m_db, "update setting set value = 'dark' where key = 'theme_id'");
    swarmkeep::log::Capture capture;
    const std::string text = exported();
    EXPECT_THAT(text, ::testing::Not(HasSubstr("theme_id")));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "setting theme_id is not valid JSON, leaving it out: "));
}

struct BadDocument {
    const char* name;
    const char* text;
};

class RefusedDocument : public DbExportTest, public ::testing::WithParamInterface<BadDocument> {};

TEST_P(RefusedDocument, ChangesNothing) {
    // Compared with a second dump at the end. Many of the documents carry a usable theme_id
    // setting, so an import that wrote settings before checking the rest would show up as a
    // difference.
    const auto before = dump(m_db);
    auto report = dbexport::import_settings(m_config, GetParam().text);
    ASSERT_FALSE(report.has_value());
    // The outer message is the same for every refusal; what was wrong with the document is left to
    // the cause.
    EXPECT_EQ(report.error().message(), "this is not a Ferrowisp settings file");
    // ASSERT, because the cause is dereferenced on the next line.
    ASSERT_NE(report.error().cause(), nullptr);
    EXPECT_FALSE(report.error().cause()->message().empty());
    EXPECT_EQ(dump(m_db), before);
}

// Both ferrowisp and exported must be present, and ferrowisp must be a string, though its content
// is not compared: other tests import "9". One malformed label or filter refuses the whole
// document. 1e400 is valid JSON grammar but exceeds the largest double, about 1.8e308. The last
// case is an ordinary literal because a raw string would keep \xff as four characters.
INSTANTIATE_TEST_SUITE_P(
    Documents, RefusedDocument,
    ::testing::Values(
        BadDocument{"not_json", "settings"}, BadDocument{"empty", ""}, BadDocument{"array", "[]"},
        BadDocument{"without_ferrowisp", R"({"exported": "x", "settings": {"theme_id": "a"}})"},
        BadDocument{"ferrowisp_number", R"({"ferrowisp": 4, "exported": "x", "settings": {"theme_id": "a"}})"},
        BadDocument{"without_exported", R"({"ferrowisp": "0.4.8", "settings": {"theme_id": "a"}})"},
        BadDocument{"ferrowisp_twice",
                    R"({"ferrowisp": "0.4.8", "ferrowisp": "1", "exported": "x", "settings": {"theme_id": "a"}})"},
        BadDocument{"settings_array", R"({"ferrowisp": "0.4.8", "exported": "x", "settings": []})"},
        BadDocument{
            "label_without_name",
            R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"theme_id": "a"}, "labels": [{"color": "#fff"}]})"},
        BadDocument{
            "label_flag_text",
            R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"theme_id": "a"}, "labels": [{"name": "a", "color_enabled": "yes"}]})"},
        BadDocument{"label_name_twice",
                    R"({"ferrowisp": "0.4.8", "exported": "x", "labels": [{"name": "a", "name": "b"}]})"},
        BadDocument{
            "filter_without_filter",
            R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"theme_id": "a"}, "filters": [{"name": "a"}]})"},
        BadDocument{"trailing_text", R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"theme_id": "a"}} x)"},
        BadDocument{"number_out_of_range",
                    R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"webui.port": 1e400}})"},
        BadDocument{"invalid_utf8", "{\"ferrowisp\": \"\xff\", \"exported\": \"x\"}"}),
    [](const auto& p) { return std::string(p.param.name); });

// Needs no profile: parsing alone touches no database.
TEST(ExportDocument, ParsesItsMembers) {
    auto doc = dbexport::parse_document(R"( {"ferrowisp": "0.4.8", "exported": "t",
        "settings": {"b": 1.50, "a": {"x": [true, null, -3, 18446744073709551615]},
                     "c": [1e20, 0.00001, 100.0, 1.5E+300, 0.0001, 25e-1]},
        "filters": [{"name": "n", "filter": "f", "other": 1}]} )");
    ASSERT_TRUE(doc.has_value()) << doc.error().chain();
    // Values are kept as compact JSON text in a map sorted by key. Integers keep every digit, up
    // to the largest unsigned 64-bit value. Fractions and exponents are rewritten in a short form:
    // 0.00001 becomes 1e-5, 1.5E+300 becomes 1.5e300 and 25e-1 becomes 2.5, while 100.0 keeps its
    // .0 and so remains a floating-point number.
    EXPECT_EQ(doc->settings, (std::map<std::string, std::string>{{"a", "{\"x\":[true,null,-3,18446744073709551615]}"},
                                                                 {"b", "1.5"},
                                                                 {"c", "[1e20,1e-5,100.0,1.5e300,0.0001,2.5]"}}));
    ASSERT_EQ(doc->filters.size(), 1U);
    EXPECT_EQ(doc->filters[0].filter, "f");
    // A parsed filter has no row yet, so it carries the id that asks for a new one.
    EXPECT_EQ(doc->filters[0].id, -1);
}

}  // namespace
