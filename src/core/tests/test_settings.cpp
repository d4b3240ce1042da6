// The settings table against a new database (one entry per key, the stored
// defaults, ranges, secret and export flags, help texts), what readers get when
// the database yields nothing, the save-folder rule, and the warning a failed
// write leaves.
#include "core/settings.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "database_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using namespace db_test;
namespace settings = core::settings;
using swarmkeep::log::Level;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The setters take exactly their own type.
template <class S, class V>
concept Settable = requires(const S& s, const core::Configuration& c, V v) {
    // A requires expression only asks whether this call would compile; nothing is run. The
    // static_asserts below can therefore test what the setters refuse.
    s.set(c, v);
};
static_assert(Settable<settings::IntSetting, std::int64_t> && Settable<settings::IntSetting, int>);
// A bool converts to an integer without a word in C++, so a setter with a plain std::int64_t
// parameter would take it. The assertion keeps that closed.
static_assert(!Settable<settings::IntSetting, bool> && !Settable<settings::IntSetting, const char*>);
// Here the implicit conversion runs the other way: without the restriction, 2 would be stored as
// true.
static_assert(Settable<settings::BoolSetting, bool> && !Settable<settings::BoolSetting, int>);
static_assert(Settable<settings::TextSetting, std::string> && Settable<settings::TextSetting, const char*>);
static_assert(!Settable<settings::TextSetting, std::int64_t> && !Settable<settings::TextSetting, bool>);

// Gives each test a new migrated database and a configuration on it, so a test may delete rows or
// store broken values without touching the others.
class SettingsTest : public ProfileTest {
protected:
    SettingsTest() : m_db(new_profile(folder())), m_config(m_db) {}

    // key -> default_value of a new database (none for NULL).
    [[nodiscard]] std::map<std::string, std::optional<std::string>> stored_defaults() const {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& row : rows(m_db, "select key, default_value from setting")) {
            // Cells come with a type prefix: "t:abc" loses its first two characters and gives
            // "abc", while a NULL is the bare "n". Keeping NULL as nullopt separates "no default"
            // from a default that is empty text.
            out.emplace(row[0].substr(2), row[1] == "n" ? std::nullopt : std::optional(row[1].substr(2)));
        }
        return out;
    }

    // Must stay declared before m_config. Members are initialized in the order of their
    // declaration, and m_config is built from this one.
    core::DatabaseHandle m_db;
    core::Configuration m_config;
};

// Compares the table in the code with the rows in both directions, so a key added on one side
// alone is named in the failure. A new setting also changes the count of 150 here and in the test
// of empty files in test_sealed.cpp.
TEST_F(SettingsTest, EveryKeyOfANewDatabaseHasExactlyOneEntryAndEveryEntryAKey) {
    const auto defaults = stored_defaults();
    ASSERT_EQ(defaults.size(), 150U);
    std::set<std::string_view> seen;
    for (const auto* entry : settings::all()) {
        // insert reports false in its second member when the key is already in the set, which is
        // how a key listed twice is found.
        EXPECT_TRUE(seen.insert(entry->key()).second) << "twice: " << entry->key();
        EXPECT_TRUE(defaults.contains(std::string(entry->key()))) << "no such key: " << entry->key();
        // Compares addresses: the lookup has to return the very entry of the table, not an equal
        // one.
        EXPECT_EQ(settings::find(entry->key()), entry);
    }
    for (const auto& [key, def] : defaults) {
        EXPECT_TRUE(seen.contains(key)) << "no entry: " << key;
    }
    EXPECT_EQ(settings::find("no.such.key"), nullptr);
}

TEST_F(SettingsTest, StoredDefaultsAreThoseOfANewDatabase) {
    const auto defaults = stored_defaults();
    for (const auto* entry : settings::all()) {
        const auto it = defaults.find(std::string(entry->key()));
        // Stops here for an unknown key, because the next line reads through the iterator.
        ASSERT_NE(it, defaults.end()) << entry->key();
        // An entry without a stored default has to meet a NULL in the database; an empty text
        // would not be equal to it.
        EXPECT_EQ(entry->stored_default_json(), it->second) << entry->key();
    }
}

// A new database's values and defaults read as the entry's type, without a warning.
TEST_F(SettingsTest, NewDatabaseReadsAsEachEntrysType) {
    // Starts after the fixture has built the database, so only what the reads below log is
    // collected.
    swarmkeep::log::Capture capture;
    for (const auto* entry : settings::all()) {
        // The values are thrown away on purpose. A stored text that does not fit the getter shows
        // as a logged warning, and each record becomes a failure with its own message.
        switch (entry->type()) {
        case settings::Type::boolean:
            (void)core::configuration::get_bool(m_config, entry->key());
            break;
        case settings::Type::integer:
            (void)core::configuration::get_i64(m_config, entry->key());
            break;
        case settings::Type::text:
            (void)core::configuration::get_string(m_config, entry->key());
            break;
        }
    }
    for (const auto& record : capture.records()) {
        ADD_FAILURE() << record.message;
    }
}

// Points at the setting in the table and gives the bounds expected for it, both of which are
// themselves allowed values.
struct RangeCase {
    const char* name;
    const settings::IntSetting* setting;
    settings::Range range;
};

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, AreWhatAUserMaySet) {
    // Needed before the next line, which reads the optional's content.
    ASSERT_TRUE(GetParam().setting->range().has_value());
    EXPECT_EQ(*GetParam().setting->range(), GetParam().range);
}

// The command line's ranges, and the six proxy types.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ranges,
    ::testing::Values(RangeCase{"low_disk_limit", &settings::pause_on_low_disk_space_limit, {0, 100}},
                      RangeCase{"active_limit", &settings::libtorrent::active_limit, {0, 100000}},
                      RangeCase{"active_downloads", &settings::libtorrent::active_downloads, {0, 100000}},
                      RangeCase{"active_seeds", &settings::libtorrent::active_seeds, {0, 100000}},
                      RangeCase{"download_rate_limit", &settings::libtorrent::download_rate_limit, {0, 10000000}},
                      RangeCase{"upload_rate_limit", &settings::libtorrent::upload_rate_limit, {0, 10000000}},
                      RangeCase{"share_ratio_limit", &settings::libtorrent::share_ratio_limit, {0, 1000000}},
                      RangeCase{"seed_time_limit", &settings::queue::seed_time_limit, {-1, 525600}},
                      RangeCase{"alt_download_rate", &settings::speed::alt_download_rate, {0, 10000000}},
                      RangeCase{"alt_upload_rate", &settings::speed::alt_upload_rate, {0, 10000000}},
                      RangeCase{"schedule_from", &settings::speed::schedule_from, {0, 1439}},
                      RangeCase{"schedule_to", &settings::speed::schedule_to, {0, 1439}},
                      RangeCase{"schedule_days", &settings::speed::schedule_days, {0, 127}},
                      RangeCase{"proxy_type", &settings::libtorrent::proxy_type, {0, 5}},
                      RangeCase{"proxy_port", &settings::libtorrent::proxy_port, {1, 65535}},
                      RangeCase{"web_port", &settings::webui::port, {1, 65535}},
                      RangeCase{"auth_max_failures", &settings::webui::auth_max_failures, {0, 1000}},
                      RangeCase{"auth_window", &settings::webui::auth_window, {1, 86400}},
                      RangeCase{"auth_block", &settings::webui::auth_block, {1, 604800}}),
    [](const auto& p) { return std::string(p.param.name); });

// Together with the list above this closes the set: the list checks 19 ranges by value, and the
// count fails when a twentieth is added without a case. A range on an entry that is not an integer
// fails too.
TEST(SettingsTable, OnlyTheRangesAboveAreSet) {
    std::size_t ranged = 0;
    for (const auto* entry : settings::all()) {
        if (entry->range()) {
            ++ranged;
            EXPECT_EQ(entry->type(), settings::Type::integer) << entry->key();
        }
    }
    EXPECT_EQ(ranged, 19U);
}

TEST(SettingsTable, SecretsAndWhatNeverTravels) {
    std::set<std::string_view> secret;
    std::set<std::string_view> kept_home;
    for (const auto* entry : settings::all()) {
        if (entry->secret())
            secret.insert(entry->key());
        // The two flags are separate. "plugins.grants" stays at home without being secret, so code
        // that exports settings has to ask exported() and cannot rely on secret().
        if (!entry->exported())
            kept_home.insert(entry->key());
    }
    // Whole sets are compared, so a setting that gains a flag fails the test just like one that
    // loses it.
    EXPECT_EQ(secret, (std::set<std::string_view>{"libtorrent.proxy_password", "webui.password_hash"}));
    EXPECT_EQ(kept_home,
              (std::set<std::string_view>{"libtorrent.proxy_password", "plugins.grants", "webui.password_hash"}));
}

TEST(SettingsTable, HelpKeysAreEnglishTexts) {
    const auto base = i18n::parse_document(*i18n::builtin_document("en-US"), false);
    std::size_t described = 0;
    for (const auto* entry : settings::all()) {
        // An empty help key means that the entry has no description, and it is passed over. A key
        // that is set must exist in the built-in English texts.
        if (!entry->help_key().empty()) {
            ++described;
            EXPECT_TRUE(base.contains(std::string(entry->help_key()))) << entry->key();
        }
    }
    // Every setting of the command line's table.
    EXPECT_EQ(described, 73U);
}

using Value = std::variant<bool, std::int64_t, std::string>;

// The expected value must hold the alternative that belongs to the entry's type. Two variants are
// equal only if their alternatives match as well, hence the explicit std::int64_t{0} and
// std::string("pause").
struct FallbackCase {
    const char* name;
    const settings::Entry* entry;
    Value expected;
};

class Fallbacks : public SettingsTest, public ::testing::WithParamInterface<FallbackCase> {};

// Picks the typed getter for an entry known only by its base class. The static casts are not
// checked at run time and rely on type() naming the real class. Text stands after the switch, so
// the function returns a value on every path.
Value read_through(const settings::Entry& entry, const core::Configuration& config) {
    switch (entry.type()) {
    case settings::Type::boolean:
        return static_cast<const settings::BoolSetting&>(entry).get(config);
    case settings::Type::integer:
        return static_cast<const settings::IntSetting&>(entry).get(config);
    case settings::Type::text:
        break;
    }
    return static_cast<const settings::TextSetting&>(entry).get(config);
}

// Deleting the row takes away the value and the stored default together, so only the fallback in
// the code is left. It need not lie in the range a user may set: proxy_port falls back to 0
// although its range starts at 1.
TEST_P(Fallbacks, MissingRowReadsAsTheReadersAssume) {
    const auto& c = GetParam();
    exec(m_db, "delete from setting where key = '" + std::string(c.entry->key()) + "'");
    EXPECT_EQ(read_through(*c.entry, m_config), c.expected);
}

// What the engine options, the queue limits, the language, the geo-IP download
// and the web interface assume when a setting is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fallbacks,
    ::testing::Values(FallbackCase{"dht_off", &settings::libtorrent::enable_dht, false},
                      FallbackCase{"lsd_off", &settings::libtorrent::enable_lsd, false},
                      FallbackCase{"pex_off", &settings::libtorrent::enable_pex, false},
                      FallbackCase{"no_download_limit", &settings::libtorrent::download_rate_limit, std::int64_t{0}},
                      FallbackCase{"schedule_from_midnight", &settings::speed::schedule_from, std::int64_t{0}},
                      FallbackCase{"schedule_to_midnight", &settings::speed::schedule_to, std::int64_t{0}},
                      FallbackCase{"schedule_every_day", &settings::speed::schedule_days, std::int64_t{127}},
                      FallbackCase{"active_limit_zero", &settings::libtorrent::active_limit, std::int64_t{0}},
                      FallbackCase{"no_ratio_limit", &settings::libtorrent::share_ratio_limit, std::int64_t{0}},
                      FallbackCase{"no_seed_time_limit", &settings::queue::seed_time_limit, std::int64_t{-1}},
                      FallbackCase{"pause_at_the_limit", &settings::queue::share_limit_action, std::string("pause")},
                      FallbackCase{"english", &settings::locale_name, std::string("en-US")},
                      FallbackCase{"no_geoip_download", &settings::geoip::database_url, std::string()},
                      FallbackCase{"geoip_on", &settings::geoip::enabled, true},
                      FallbackCase{"update_checks_on", &settings::update_checks::enabled, true},
                      FallbackCase{"watched_torrents_start", &settings::watch::start, true},
                      FallbackCase{"no_proxy_port", &settings::libtorrent::proxy_port, std::int64_t{0}},
                      FallbackCase{"web_port", &settings::webui::port, std::int64_t{8443}}),
    [](const auto& p) { return std::string(p.param.name); });

// Chooses the getter under test. in_range answers a value outside the range with the fallback,
// clamped moves it to the nearer bound, and non_empty answers an empty text with the fallback.
enum class Shape { in_range, clamped, non_empty };

// The stored text is put between single quotes in an SQL statement, so it must not contain one
// itself.
struct ShapeCase {
    const char* name;
    Shape shape;
    const settings::Entry* entry;
    std::string stored;  // JSON text
    Value expected;
};

class Shapes : public SettingsTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(Shapes, KeepToTheRangeOrTheFallback) {
    const auto& c = GetParam();
    // Writes the row directly instead of through a setter, so that values out of range and text
    // that is not JSON get into the database.
    exec(m_db, "update setting set value = '" + c.stored + "' where key = '" + std::string(c.entry->key()) + "'");
    Value got;
    // The shape has to fit the entry: the first two cast to an integer setting and the last to a
    // text setting, without a check.
    switch (c.shape) {
    case Shape::in_range:
        got = static_cast<const settings::IntSetting&>(*c.entry).get_in_range(m_config);
        break;
    case Shape::clamped:
        got = static_cast<const settings::IntSetting&>(*c.entry).get_clamped(m_config);
        break;
    case Shape::non_empty:
        got = static_cast<const settings::TextSetting&>(*c.entry).get_non_empty(m_config);
        break;
    }
    EXPECT_EQ(got, c.expected);
}

// With port's range of 1 to 65535, 443 is kept, while 70000, 0 and the quoted "443", a JSON string
// and not a number, all give 8443. Clamping turns 0 into 1 for auth_window and 9999999 into 604800
// for auth_block. It needs a number to work on, so the unreadable x gives the fallback of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shapes,
    ::testing::Values(
        ShapeCase{"port_in_range", Shape::in_range, &settings::webui::port, "443", std::int64_t{443}},
        ShapeCase{"port_past_the_range", Shape::in_range, &settings::webui::port, "70000", std::int64_t{8443}},
        ShapeCase{"port_zero", Shape::in_range, &settings::webui::port, "0", std::int64_t{8443}},
        ShapeCase{"port_unreadable", Shape::in_range, &settings::webui::port, "\"443\"", std::int64_t{8443}},
        ShapeCase{"low_disk_limit_at_the_top", Shape::in_range, &settings::pause_on_low_disk_space_limit, "100",
                  std::int64_t{100}},
        ShapeCase{"low_disk_limit_below", Shape::in_range, &settings::pause_on_low_disk_space_limit, "-3",
                  std::int64_t{5}},
        ShapeCase{"window_clamped_up", Shape::clamped, &settings::webui::auth_window, "0", std::int64_t{1}},
        ShapeCase{"block_clamped_down", Shape::clamped, &settings::webui::auth_block, "9999999", std::int64_t{604800}},
        ShapeCase{"unreadable_failures_are_the_fallback", Shape::clamped, &settings::webui::auth_max_failures, "x",
                  std::int64_t{5}},
        ShapeCase{"empty_bind_address", Shape::non_empty, &settings::webui::bind_address, "\"\"",
                  std::string("127.0.0.1")},
        ShapeCase{"bind_address_kept", Shape::non_empty, &settings::webui::bind_address, "\"::1\"",
                  std::string("::1")}),
    [](const auto& p) { return std::string(p.param.name); });

struct SaveFolderCase {
    const char* name;
    const char* sql;                      // run on a new database
    std::optional<std::string> expected;  // none: the Downloads folder
};

class SaveFolder : public SettingsTest, public ::testing::WithParamInterface<SaveFolderCase> {};

TEST_P(SaveFolder, IsTheSettingElseTheDownloadsFolder) {
    exec(m_db, GetParam().sql);
    // The Downloads folder is asked for at run time because it depends on the environment of the
    // test; the parameter list can only say "none" for it.
    const std::filesystem::path expected =
        GetParam().expected ? std::filesystem::path(*GetParam().expected) : downloads();
    EXPECT_EQ(settings::save_folder(m_config), expected);
    // The text form has to follow the same rule as the path, so that the two cannot name different
    // folders.
    EXPECT_EQ(settings::save_folder_text(m_config), expected.string());
}

// A text made only of blanks counts as unset, but blanks around a real path are kept: " /srv/t "
// comes back with both. The statement "select 1" changes nothing and tests the database as
// created, and '5' is valid JSON of the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFolder,
    ::testing::Values(
        SaveFolderCase{"set", "update setting set value = '\"/srv/torrents\"' where key = 'default_save_path'",
                       "/srv/torrents"},
        SaveFolderCase{"set_with_blanks_kept",
                       "update setting set value = '\" /srv/t \"' where key = 'default_save_path'", " /srv/t "},
        SaveFolderCase{"default_of_a_new_database", "select 1", std::nullopt},
        SaveFolderCase{"unset", "update setting set value = null, default_value = null where key = 'default_save_path'",
                       std::nullopt},
        SaveFolderCase{"cleared", "update setting set value = '\"\"' where key = 'default_save_path'", std::nullopt},
        SaveFolderCase{"blank", "update setting set value = '\"  \"' where key = 'default_save_path'", std::nullopt},
        SaveFolderCase{"unreadable", "update setting set value = '5' where key = 'default_save_path'", std::nullopt},
        SaveFolderCase{"row_missing", "delete from setting where key = 'default_save_path'", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SettingsTest, WritesGoThroughAndLogNothing) {
    // The capture covers the reads as well as the writes, so the empty list at the end speaks for
    // both directions.
    swarmkeep::log::Capture capture;
    settings::webui::port.set(m_config, 9000);
    settings::webui::enabled.set(m_config, true);
    settings::webui::username.set(m_config, std::string("me"));
    EXPECT_EQ(settings::webui::port.get(m_config), 9000);
    EXPECT_TRUE(settings::webui::enabled.get(m_config));
    EXPECT_EQ(settings::webui::username.get(m_config), "me");
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(SettingsTest, FailedWriteOfAReadOnlyDatabaseIsLoggedOnceWithItsKeyAndNeverTheSecret) {
    exec(m_db, "pragma query_only = on");
    swarmkeep::log::Capture capture;
    settings::webui::port.set(m_config, 9000);
    settings::libtorrent::proxy_password.set(m_config, "hunter2");
    const auto records = capture.records();
    // Two failed writes give two records: a failure is logged once and not again at a higher
    // level.
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_EQ(records[0].target, "ferrowisp_gui::core::database");
    EXPECT_THAT(records[0].message, StartsWith("could not write setting webui.port: "));
    EXPECT_THAT(records[0].message, HasSubstr("readonly"));
    EXPECT_THAT(records[1].message, StartsWith("could not write setting libtorrent.proxy_password: "));
    // The message names the key and the cause but must leave the value out, because for a secret
    // setting the value would end up in the log.
    EXPECT_THAT(records[1].message, Not(HasSubstr("hunter2")));
    // The value is unchanged.
    EXPECT_EQ(settings::webui::port.get(m_config), 8443);
}

TEST(SettingsWrite, FailedWriteOfAClosedDatabaseIsLogged) {
    // A default-made Database has nothing open behind it. No profile is needed for this, so the
    // test does without the fixture.
    const core::Configuration closed(core::DatabaseHandle(core::Database{}));
    swarmkeep::log::Capture capture;
    settings::database::encryption_prompted.set(closed, true);
    core::Label label;
    label.name = "films";
    core::configuration::save_label(closed, label);
    core::configuration::delete_label(closed, 7);
    const auto records = capture.records();
    // One warning for each of the three calls: a setting, a saved label and a deleted one. None of
    // them throws or stops the calls after it.
    ASSERT_EQ(records.size(), 3U);
    EXPECT_THAT(records[0].message,
                StartsWith("could not write setting database.encryption_prompted: the settings database is not open"));
    // Saving names the label by its name, while deleting has only the id to go by and reports 7.
    EXPECT_THAT(records[1].message, StartsWith("could not write label films: "));
    EXPECT_THAT(records[2].message, StartsWith("could not write label 7: "));
    for (const auto& record : records) {
        EXPECT_EQ(record.level, Level::warn);
    }
}

}  // namespace
