// Settings rows, labels, tags, filters, listen interfaces, column widths and
// stored objects.
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "database_fixtures.hpp"

namespace {

using namespace db_test;
namespace database = core::database;
using Rows = std::vector<std::vector<std::string>>;

class RecordsTest : public ProfileTest {
protected:
    RecordsTest() : m_db(new_profile(folder())) {}
    core::DatabaseHandle m_db;
};

core::Label make_label(std::int32_t id, std::string name, std::string color) {
    core::Label l;
    l.id = id;
    l.name = std::move(name);
    l.color = std::move(color);
    return l;
}

TEST_F(RecordsTest, NewDatabaseDiffersFromItsDefaultsInTwoSettings) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(database::non_default_settings(m_db).value_or(Pairs{}),
              (Pairs{{"libtorrent.proxy_port", "0"}, {"libtorrent.stop_tracker_timeout", "1"}}));
    ASSERT_EQ(database::set_setting(m_db, "libtorrent.stop_tracker_timeout", "5").value_or(-1), 1);
    ASSERT_EQ(database::set_setting(m_db, "theme_id", "\"dark\"").value_or(-1), 1);
    EXPECT_EQ(database::non_default_settings(m_db).value_or(Pairs{}),
              (Pairs{{"libtorrent.proxy_port", "0"}, {"theme_id", "\"dark\""}}));
}

TEST_F(RecordsTest, SettingReadsTellNoRowFromNull) {
    EXPECT_EQ(database::get_setting(m_db, "locale_name").value(), (database::SettingText{true, std::nullopt}));
    EXPECT_EQ(database::get_setting(m_db, "no.such.key").value(), (database::SettingText{false, std::nullopt}));
    EXPECT_EQ(database::get_setting(m_db, "theme_id").value(), (database::SettingText{true, "\"system\""}));
    EXPECT_EQ(database::get_setting_raw(m_db, "theme_id").value(), (database::SettingText{true, std::nullopt}));
    EXPECT_EQ(database::set_setting(m_db, "no.such.key", "1").value_or(-1), 0);
    EXPECT_EQ(database::get_setting(m_db, "no.such.key").value(), (database::SettingText{false, std::nullopt}));
    EXPECT_EQ(database::set_setting_owned(m_db, "theme_id", "\"dark\"").value_or(-1), 1);
    EXPECT_EQ(database::get_setting_raw(m_db, "theme_id").value(), (database::SettingText{true, "\"dark\""}));
}

TEST_F(RecordsTest, SettingsOfAnotherFile) {
    ASSERT_TRUE(database::set_setting(m_db, "theme_id", "\"dark\"").has_value());
    exec(m_db, "update setting set value = '' where key = 'locale_name'");
    auto pairs = database::settings_in_file(db_path());
    ASSERT_TRUE(pairs.has_value());
    std::map<std::string, std::string> found(pairs->begin(), pairs->end());
    EXPECT_EQ(found.at("theme_id"), "\"dark\"");
    EXPECT_EQ(found.count("locale_name"), 0U);
    EXPECT_EQ(found.count("ui.renderer"), 0U);
    auto missing = database::settings_in_file(folder() / "nothing.sqlite");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().chain(), ::testing::StartsWith("opening " + (folder() / "nothing.sqlite").string()));
}

TEST_F(RecordsTest, TagIdsAreStableAndLetterCaseCounts) {
    const auto a = database::tag_id_for_name(m_db, "Linux");
    const auto b = database::tag_id_for_name(m_db, "Linux");
    const auto c = database::tag_id_for_name(m_db, "linux");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    const auto iso = database::tag_id_for_name(m_db, "ISO");
    ASSERT_TRUE(iso.has_value());
    EXPECT_EQ(database::list_tags(m_db).value(), (std::vector<core::Tag>{{*iso, "ISO"}, {*a, "Linux"}, {*c, "linux"}}));

    for (const char* hash : {"aa", "bb"}) {
        ASSERT_TRUE(database::insert_torrent(m_db, hash, std::nullopt, std::chrono::system_clock::now(), false));
    }
    EXPECT_EQ(database::tag_torrent(m_db, "aa", *a).value_or(-1), 1);
    EXPECT_EQ(database::tag_torrent(m_db, "aa", *a).value_or(-1), 0);
    EXPECT_EQ(database::tag_torrent(m_db, "aa", *iso).value_or(-1), 1);
    EXPECT_EQ(database::torrent_tags(m_db, "aa").value(), (std::vector<core::Tag>{{*iso, "ISO"}, {*a, "Linux"}}));
    EXPECT_FALSE(database::torrents_have_tag(m_db, {"aa", "bb"}, *a));
    EXPECT_FALSE(database::torrents_have_tag(m_db, {}, *a));
    ASSERT_TRUE(database::tag_torrent(m_db, "bb", *a).has_value());
    EXPECT_TRUE(database::torrents_have_tag(m_db, {"aa", "bb"}, *a));
    EXPECT_EQ(database::untag_torrent(m_db, "bb", *a).value_or(-1), 1);
    EXPECT_EQ(database::delete_tag(m_db, *a).value_or(-1), 1);
    EXPECT_EQ(database::torrent_tags(m_db, "aa").value(), (std::vector<core::Tag>{{*iso, "ISO"}}));
    const auto ensured = database::ensure_tag_ids({"linux", "new", "ISO"}, m_db);
    ASSERT_TRUE(ensured.has_value());
    ASSERT_EQ(ensured->size(), 3U);
    EXPECT_EQ((*ensured)[0], *c);
    EXPECT_EQ((*ensured)[2], *iso);
    EXPECT_EQ(database::list_tags(m_db)->size(), 3U);
}

TEST_F(RecordsTest, LabelsInsertUpdateAndDetachOnDelete) {
    ASSERT_EQ(database::upsert_label(m_db, make_label(-1, "iso", "#ff0000")).value_or(-1), 1);
    ASSERT_EQ(database::upsert_label(m_db, make_label(-1, "video", "")).value_or(-1), 1);
    auto labels = database::list_labels(m_db);
    ASSERT_TRUE(labels.has_value());
    ASSERT_EQ(labels->size(), 2U);
    const std::int32_t iso = (*labels)[0].id;
    const std::int32_t video = (*labels)[1].id;
    EXPECT_EQ(video, iso + 1);

    core::Label changed = make_label(iso, "images", "");
    changed.save_path = "/data/iso";
    changed.save_path_enabled = true;
    changed.apply_filter_enabled = true;
    ASSERT_EQ(database::upsert_label(m_db, changed).value_or(-1), 1);
    EXPECT_EQ(database::list_labels(m_db).value()[0], changed);
    // An empty colour is stored as an empty text, not as NULL; NULL columns read as empty texts.
    EXPECT_EQ(rows(m_db, "select color from label order by id"), (Rows{{"t:"}, {"t:"}}));
    exec(m_db,
         "update label set color = NULL, save_path = NULL, apply_filter = NULL where id = " + std::to_string(video));
    EXPECT_EQ(database::list_labels(m_db).value()[1], make_label(video, "video", ""));

    ASSERT_TRUE(database::insert_torrent(m_db, "aa", iso, std::chrono::system_clock::now(), false));
    ASSERT_TRUE(database::insert_torrent(m_db, "bb", video, std::chrono::system_clock::now(), false));
    EXPECT_EQ(database::delete_label(m_db, iso).value_or(-1), 1);
    EXPECT_EQ(rows(m_db, "select info_hash, label_id from torrent order by info_hash"),
              (Rows{{"t:aa", "n"}, {"t:bb", "i:" + std::to_string(video)}}));
    EXPECT_EQ(database::delete_label(m_db, iso).value_or(-1), 0);
}

TEST_F(RecordsTest, FiltersInsertUpdateAndDelete) {
    ASSERT_EQ(database::upsert_filter(m_db, -1, "Big", "size > 1gb").value_or(-1), 1);
    ASSERT_EQ(database::upsert_filter(m_db, 1, "Active", "dl > 0").value_or(-1), 1);
    EXPECT_EQ(database::list_filters(m_db).value(),
              (std::vector<core::Filter>{{1, "Active", "dl > 0"},
                                         {2, "Uploading (active)", "status = \"uploading\" and ul > 1kbps"},
                                         {3, "Big", "size > 1gb"}}));
    EXPECT_EQ(database::delete_filter(m_db, 2).value_or(-1), 1);
    EXPECT_EQ(database::list_filters(m_db)->size(), 2U);
}

struct PortCase {
    const char* name;
    std::optional<std::string> stored;
    std::int32_t expected;
};

class ListenPort : public RecordsTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ListenPort, ReadsAsStoredNumberOrDefault) {
    {
        auto guard = m_db.lock();
        auto stmt = guard->connection.prepare("update listen_interface set port = ?1 where id = 1");
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(stmt->bind(1, GetParam().stored).has_value());
        ASSERT_TRUE(stmt->run().has_value());
    }
    auto list = database::list_listen_interfaces(m_db);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1U);
    EXPECT_EQ((*list)[0].port, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Ports, ListenPort,
                         ::testing::Values(PortCase{"null", std::nullopt, 6881}, PortCase{"word", "abc", 6881},
                                           PortCase{"beyond_32_bits", "99999999999", 6881},
                                           PortCase{"blank", " 80", 6881}, PortCase{"empty", "", 6881},
                                           PortCase{"minus_five", "-5", -5}, PortCase{"plus", "+7000", 7000},
                                           PortCase{"plus_minus", "+-5", 6881}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RecordsTest, ListenInterfaceUpsert) {
    EXPECT_EQ(database::upsert_listen_interface(m_db, -1, "::", -5).value_or(-1), 1);
    EXPECT_EQ(database::upsert_listen_interface(m_db, 1, "127.0.0.1", 7000).value_or(-1), 1);
    EXPECT_EQ(rows(m_db, "select id, address, port from listen_interface order by id"),
              (Rows{{"i:1", "t:127.0.0.1", "t:7000"}, {"i:2", "t:::", "t:-5"}}));
    auto clash = database::upsert_listen_interface(m_db, -1, "127.0.0.1", 1);
    ASSERT_FALSE(clash.has_value());
    EXPECT_THAT(clash.error().message(), ::testing::HasSubstr("UNIQUE constraint failed"));
}

struct WidthCase {
    const char* name;
    float width;
    std::int64_t expected;
};

class ColumnWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ColumnWidth, RoundsHalfAwayFromZeroAndSaturates) {
    EXPECT_EQ(database::round_width(GetParam().width), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Widths, ColumnWidth,
                         ::testing::Values(WidthCase{"half_up", 99.5F, 100}, WidthCase{"down", 120.2F, 120},
                                           WidthCase{"two_and_half", 2.5F, 3}, WidthCase{"negative_half", -0.5F, -1},
                                           WidthCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0},
                                           WidthCase{"huge", 1e30F, std::numeric_limits<std::int64_t>::max()},
                                           WidthCase{"minus_infinity", -std::numeric_limits<float>::infinity(),
                                                     std::numeric_limits<std::int64_t>::min()}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RecordsTest, StoringAColumnAgainReplacesItsRow) {
    ASSERT_TRUE(database::insert_column_state(m_db, "torrents", 3, 99.5F).has_value());
    EXPECT_EQ(rows(m_db, "select column_id, width, is_visible, position from column_state"),
              (Rows{{"i:3", "i:100", "i:1", "i:3"}}));
    ASSERT_TRUE(database::insert_column_state(m_db, "torrents", 3, 120.2F).has_value());
    ASSERT_TRUE(database::insert_column_state(m_db, "peers", 3, 40.0F).has_value());
    EXPECT_EQ(database::column_widths(m_db, "torrents").value(), (std::map<std::int64_t, std::int64_t>{{3, 120}}));
    EXPECT_EQ(rows(m_db, "select count(*) from column_state"), (Rows{{"i:2"}}));
}

TEST_F(RecordsTest, PersistentObjects) {
    EXPECT_EQ(database::get_persistent_object(m_db, "ui.close_action").value(), std::nullopt);
    ASSERT_TRUE(database::put_persistent_object(m_db, "ui.close_action", "tray").has_value());
    ASSERT_TRUE(database::put_persistent_object(m_db, "ui.close_action", "quit").has_value());
    EXPECT_EQ(database::get_persistent_object(m_db, "ui.close_action").value(), "quit");
    EXPECT_EQ(rows(m_db, "select count(*) from persistent_object"), (Rows{{"i:1"}}));
}

}  // namespace
