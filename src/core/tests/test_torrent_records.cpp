// Torrent records: queue positions, trackers by tier, file priorities, share
// limits, deletion with its cascades and the whole-list type checks.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "database_fixtures.hpp"

namespace {

using namespace db_test;
namespace database = core::database;
using Clock = std::chrono::system_clock;

class TorrentRecordsTest : public ProfileTest {
protected:
    TorrentRecordsTest() : m_db(new_profile(folder())) {}

    std::int64_t insert(const std::string& hash, bool top) {
        auto n = database::insert_torrent(m_db, hash, std::nullopt, Clock::now(), top);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().chain());
        return n.value_or(-1);
    }

    std::map<std::string, std::int64_t> positions() {
        std::map<std::string, std::int64_t> out;
        auto list = database::list_torrents(m_db);
        EXPECT_TRUE(list.has_value());
        for (const auto& row : list.value_or(std::vector<database::TorrentRow>{})) {
            out[row.info_hash] = row.queue_position;
        }
        return out;
    }

    core::DatabaseHandle m_db;
};

// A plugin's add keeps its torrent to the folders it named, through the row:
// written with the add, kept by a later add's rows that give none, and none
// for a row that never had one (as every row of an older version).
TEST_F(TorrentRecordsTest, AConfinementIsStoredWithTheAddAndKeptByLaterRows) {
    const database::Confinement kept{
        .folders = {"/srv/a b", "/home/u/Down:loads\n2"}, .refuse_unverified_files = true, .folder = "/srv/a b/name"};
    database::AddedTorrentRows confined{.info_hash = "aa", .added = Clock::now(), .confinement = kept};
    ASSERT_TRUE(database::store_added_torrents(m_db, {confined, {.info_hash = "bb", .added = Clock::now()}}));
    EXPECT_EQ(database::torrent_confinement(m_db, "aa").value_or(std::nullopt), kept);
    EXPECT_EQ(database::torrent_confinement(m_db, "bb").value_or(kept), std::nullopt);
    EXPECT_EQ(database::torrent_confinement(m_db, "cc").value_or(kept), std::nullopt) << "no row";
    ASSERT_TRUE(database::store_added_torrents(m_db, {{.info_hash = "aa", .added = Clock::now()}}));
    const auto all = database::all_confinements(m_db);
    ASSERT_TRUE(all) << all.error().chain();
    EXPECT_EQ(*all, (std::map<std::string, database::Confinement>{{"aa", kept}}));
}

struct ConfinementCase {
    const char* name;
    std::string text;
    database::Confinement read;
};

class ConfinementText : public testing::TestWithParam<ConfinementCase> {};

TEST_P(ConfinementText, ReadsAsStoredAndConfinesToNothingWhenDamaged) {
    const auto& c = GetParam();
    EXPECT_EQ(database::read_confinement(c.text), c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ConfinementText,
    testing::Values(ConfinementCase{"every_field", "r0:f6:/d/n:1d2:/dd3:/e\n", {{"/d", "/e\n"}, true, "/d/n:1"}},
                    ConfinementCase{"folders_only", "d4:/a:bd0:", {{"/a:b", ""}, false, std::nullopt}},
                    ConfinementCase{"unknown_tags_passed_over", "x3:abcd2:/a", {{"/a"}, false, std::nullopt}},
                    ConfinementCase{"empty", "", {}}, ConfinementCase{"too_long", "d9:/a", {}},
                    ConfinementCase{"no_length", "d:/a", {}}, ConfinementCase{"no_colon", "d2/a", {}},
                    ConfinementCase{"a_sign", "d-1:/a", {}}, ConfinementCase{"damaged_after_a_folder", "d2:/ad", {}}),
    [](const testing::TestParamInfo<ConfinementCase>& p) { return std::string(p.param.name); });

TEST(ConfinementTextForm, WhatIsWrittenReadsBackWhole) {
    const database::Confinement c{.folders = {"/a", "d3:x", std::string("\xff\x00z", 3)},
                                  .refuse_unverified_files = true,
                                  .folder = std::string("/a/\x80")};
    EXPECT_EQ(database::read_confinement(database::confinement_text(c)), c);
    EXPECT_EQ(database::read_confinement(database::confinement_text({})), database::Confinement{});
}

TEST_F(TorrentRecordsTest, InsertAtTheEndCountsTheRows) {
    EXPECT_EQ(insert("aa", false), 1);
    EXPECT_EQ(insert("bb", false), 1);
    EXPECT_EQ(insert("cc", false), 1);
    ASSERT_TRUE(database::delete_torrent(m_db, "aa").has_value());
    // Positions are not renumbered on delete: the next one repeats position 2.
    EXPECT_EQ(insert("dd", false), 1);
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"bb", 1}, {"cc", 2}, {"dd", 2}}));
    EXPECT_EQ(insert("bb", false), 0);
}

TEST_F(TorrentRecordsTest, QueuePositionsAreWrittenTogetherAndUnknownHashesChangeNothing) {
    insert("aa", false);
    insert("bb", false);
    insert("cc", false);
    ASSERT_TRUE(database::set_queue_positions(m_db, {{"cc", 0}, {"zz", 7}, {"aa", 1}, {"bb", 2}}));
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"aa", 1}, {"bb", 2}, {"cc", 0}}));
    EXPECT_TRUE(database::set_queue_positions(m_db, {}));
}

TEST_F(TorrentRecordsTest, InsertAtTheTopShiftsTheOthers) {
    insert("aa", false);
    insert("bb", false);
    EXPECT_EQ(insert("cc", true), 1);
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"aa", 1}, {"bb", 2}, {"cc", 0}}));
}

TEST_F(TorrentRecordsTest, InsertingAStoredTorrentAtTheTopMovesItThereOnce) {
    insert("aa", false);
    insert("bb", false);
    insert("cc", false);
    insert("dd", false);
    EXPECT_EQ(insert("cc", true), 0);
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"aa", 1}, {"bb", 2}, {"cc", 0}, {"dd", 3}}));
    EXPECT_EQ(insert("cc", true), 0);
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"aa", 1}, {"bb", 2}, {"cc", 0}, {"dd", 3}}));
}

TEST_F(TorrentRecordsTest, TopInsertsFromManyThreadsKeepPositionsUnique) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string hash = std::to_string(t) + "-" + std::to_string(i % 20);
                (void)database::insert_torrent(m_db, hash, std::nullopt, Clock::now(), i % 2 == 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::int64_t> seen;
    for (const auto& [hash, position] : positions()) {
        seen.push_back(position);
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 80U);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], static_cast<std::int64_t>(i));
    }
}

TEST_F(TorrentRecordsTest, InsertStoresLabelAndTimeInSeconds) {
    core::Label label;
    label.id = 5;
    label.name = "iso";
    ASSERT_TRUE(database::upsert_label(m_db, label).has_value());
    const auto added = Clock::time_point(std::chrono::milliseconds(1700000000999));
    ASSERT_TRUE(database::insert_torrent(m_db, "aa", 5, added, false).has_value());
    auto list = database::list_torrents(m_db);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1U);
    EXPECT_EQ((*list)[0].label_id, 5);
    EXPECT_EQ((*list)[0].added_on, 1700000000);
    EXPECT_EQ((*list)[0].completed_on, std::nullopt);
    EXPECT_EQ((*list)[0].uploaded_bytes, 0);
    EXPECT_EQ((*list)[0].display_name, std::nullopt);
}

TEST_F(TorrentRecordsTest, ReplaceTrackersNumbersTheNonEmptyTiers) {
    insert("aa", false);
    ASSERT_TRUE(database::replace_trackers(m_db, "aa", {{"udp://old.example:1"}}).has_value());
    const database::TrackerTiers tiers = {
        {"udp://one.example:6969/announce", "ftp://files.example/x"},
        {"   ", "magnet:?xt=urn:btih:00"},
        {"udp://one.example:6969/announce", "  https://two.example/announce \t"},
    };
    ASSERT_TRUE(database::replace_trackers(m_db, "aa", tiers).has_value());
    auto rows_back = database::torrent_trackers(m_db, "aa");
    ASSERT_TRUE(rows_back.has_value());
    ASSERT_EQ(rows_back->size(), 2U);
    EXPECT_EQ((*rows_back)[0].tier, 0);
    EXPECT_EQ((*rows_back)[0].url, "udp://one.example:6969/announce");
    EXPECT_EQ((*rows_back)[1].tier, 1);
    EXPECT_EQ((*rows_back)[1].url, "https://two.example/announce");
    EXPECT_EQ(core::configuration::trackers_of(core::Configuration(m_db), "aa"),
              (database::TrackerTiers{{"udp://one.example:6969/announce"}, {"https://two.example/announce"}}));
}

TEST_F(TorrentRecordsTest, TrackersOfGroupsByTierNumber) {
    insert("aa", false);
    exec(m_db,
         "insert into torrent_tracker (info_hash, url, tier) values ('aa', 'udp://c.example:1', 7), "
         "('aa', 'udp://a.example:1', 3), ('aa', 'udp://b.example:1', 3)");
    EXPECT_EQ(core::configuration::trackers_of(core::Configuration(m_db), "aa"),
              (database::TrackerTiers{{"udp://a.example:1", "udp://b.example:1"}, {"udp://c.example:1"}}));
    EXPECT_TRUE(core::configuration::trackers_of(core::Configuration(m_db), "zz").empty());
}

// One read gives every torrent's tiers as trackers_of gives each one's, and
// names no torrent without added trackers.
TEST_F(TorrentRecordsTest, AllTrackersGroupsEachTorrentByTierNumber) {
    insert("aa", false);
    insert("bb", false);
    insert("cc", false);
    exec(m_db,
         "insert into torrent_tracker (info_hash, url, tier) values ('bb', 'udp://z.example:1', 0), "
         "('aa', 'udp://c.example:1', 7), ('aa', 'udp://a.example:1', 3), ('bb', 'udp://y.example:1', 0), "
         "('aa', 'udp://b.example:1', 3)");
    EXPECT_EQ(core::configuration::all_trackers(core::Configuration(m_db)),
              (std::map<std::string, database::TrackerTiers>{
                  {"aa", {{"udp://a.example:1", "udp://b.example:1"}, {"udp://c.example:1"}}},
                  {"bb", {{"udp://z.example:1", "udp://y.example:1"}}}}));
}

TEST_F(TorrentRecordsTest, FilePrioritiesKeepOnlyTheOnesThatAreNotNormal) {
    insert("aa", false);
    EXPECT_EQ(database::set_file_priority(m_db, "aa", 4, 1).value_or(-1), 0);
    EXPECT_EQ(database::set_file_priority(m_db, "aa", 0, 0).value_or(-1), 1);
    EXPECT_EQ(database::set_file_priority(m_db, "aa", 2, 3).value_or(-1), 1);
    EXPECT_EQ(database::set_file_priority(m_db, "aa", 2, 2).value_or(-1), 1);
    EXPECT_EQ(database::torrent_file_priorities(m_db, "aa").value_or(std::map<std::int64_t, std::int64_t>{}),
              (std::map<std::int64_t, std::int64_t>{{0, 0}, {2, 2}}));
    EXPECT_EQ(database::set_file_priority(m_db, "aa", 0, 1).value_or(-1), 1);
    EXPECT_EQ(database::torrent_file_priorities(m_db, "aa").value_or(std::map<std::int64_t, std::int64_t>{}),
              (std::map<std::int64_t, std::int64_t>{{2, 2}}));
    // A priority of a torrent that is not stored breaks the foreign key.
    EXPECT_FALSE(database::set_file_priority(m_db, "zz", 0, 0).has_value());
}

TEST_F(TorrentRecordsTest, ShareLimits) {
    insert("aa", false);
    insert("bb", false);
    insert("cc", false);
    ASSERT_TRUE(database::set_torrent_seed_time_limit(m_db, "bb", 90).has_value());
    ASSERT_TRUE(database::set_torrent_ratio_limit(m_db, "cc", 1.5).has_value());
    exec(m_db, "update torrent set ratio_limit = 2 where info_hash = 'aa'");
    auto limited = database::torrents_with_share_limits(m_db);
    ASSERT_TRUE(limited.has_value());
    ASSERT_EQ(limited->size(), 3U);
    EXPECT_EQ(limited->at("aa").ratio_limit, 2.0);
    EXPECT_EQ(limited->at("bb").ratio_limit, std::nullopt);
    EXPECT_EQ(limited->at("bb").seed_time_limit, 90);
    ASSERT_TRUE(database::set_torrent_ratio_limit(m_db, "aa", std::nullopt).has_value());
    EXPECT_EQ(database::torrents_with_share_limits(m_db)->count("aa"), 0U);
    EXPECT_EQ(database::torrent_share_limits(m_db, "cc")->ratio_limit, 1.5);
    EXPECT_FALSE(database::torrent_share_limits(m_db, "zz").has_value());
}

TEST_F(TorrentRecordsTest, DeleteTakesMagnetTagsTrackersAndPrioritiesAlong) {
    insert("aa", false);
    ASSERT_TRUE(database::set_torrent_magnet(m_db, "aa", "magnet:?xt=urn:btih:aa", "/downloads").has_value());
    auto tag = database::tag_id_for_name(m_db, "linux");
    ASSERT_TRUE(tag.has_value());
    ASSERT_TRUE(database::tag_torrent(m_db, "aa", *tag).has_value());
    ASSERT_TRUE(database::replace_trackers(m_db, "aa", {{"udp://a.example:1"}}).has_value());
    ASSERT_TRUE(database::set_file_priority(m_db, "aa", 1, 0).has_value());
    EXPECT_EQ(database::get_torrent_magnet(m_db, "aa")->value().save_path, "/downloads");

    EXPECT_EQ(database::delete_torrent(m_db, "aa").value_or(-1), 1);
    EXPECT_EQ(rows(m_db,
                   "select (select count(*) from torrent_magnet_uri) + (select count(*) from torrent_tag) + "
                   "(select count(*) from torrent_tracker) + (select count(*) from torrent_file_priority)"),
              (std::vector<std::vector<std::string>>{{"i:0"}}));
    EXPECT_EQ(database::get_torrent_magnet(m_db, "aa").value(), std::nullopt);
    EXPECT_EQ(database::delete_torrent(m_db, "aa").value_or(-1), 0);
}

TEST_F(TorrentRecordsTest, ARowOfTheWrongTypeFailsTheWholeList) {
    insert("aa", false);
    insert("bb", false);
    exec(m_db, "update torrent set queue_position = 'x' where info_hash = 'bb'");
    EXPECT_FALSE(database::list_torrents(m_db).has_value());
    exec(m_db,
         "update torrent set queue_position = 1 where info_hash = 'bb';"
         "insert into label (id, name, color_enabled, save_path_enabled, apply_filter_enabled) "
         "values (4294967296, 'big', 0, 0, 0);"
         "update torrent set label_id = 4294967296 where info_hash = 'bb'");
    EXPECT_FALSE(database::list_torrents(m_db).has_value());
    EXPECT_EQ(database::list_info_hashes(m_db).value_or(std::vector<std::string>{}).size(), 2U);
}

TEST_F(TorrentRecordsTest, UpdatesNameCompletionAndUploadTotals) {
    insert("aa", false);
    insert("bb", false);
    const auto before = std::chrono::floor<std::chrono::seconds>(Clock::now()).time_since_epoch().count();
    ASSERT_TRUE(database::set_completed_on(m_db, std::vector<std::string>{"aa"}).has_value());
    ASSERT_TRUE(database::set_display_name(m_db, "aa", std::string("My ISO")).has_value());
    ASSERT_TRUE(database::set_torrent_label(m_db, "aa", std::nullopt).has_value());
    ASSERT_TRUE(database::store_uploaded_bytes(m_db, {{"aa", 1234}, {"bb", 1LL << 40}, {"zz", 5}}).has_value());
    auto list = database::list_torrents(m_db);
    ASSERT_TRUE(list.has_value());
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.info_hash < b.info_hash; });
    EXPECT_GE((*list)[0].completed_on.value_or(0), before);
    EXPECT_EQ((*list)[0].display_name, "My ISO");
    EXPECT_EQ((*list)[0].uploaded_bytes, 1234);
    EXPECT_EQ((*list)[1].uploaded_bytes, 1LL << 40);
    ASSERT_TRUE(database::set_display_name(m_db, "aa", std::nullopt).has_value());
    EXPECT_EQ(database::list_torrents(m_db)->front().display_name, std::nullopt);
}

}  // namespace
