// Per-torrent share limits, labels and display names as stored in the database.
#include "bittorrent/torrent_settings.hpp"

#include <gtest/gtest.h>

#include "support/settings_store.hpp"

namespace {

namespace bs = bittorrent::session;

class TorrentSettings : public ::testing::Test {
protected:
    TorrentSettings() : store(fw_test::SettingsStore::Start::migrated) {
        (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                             std::chrono::system_clock::now(), false);
    }
    core::database::TorrentRow row() const {
        auto rows = core::database::list_torrents(store.config().database());
        for (auto& r : rows.value()) {
            if (r.info_hash == hash) {
                return r;
            }
        }
        ADD_FAILURE() << "no row";
        return {};
    }
    core::database::ShareLimits limits() const {
        return core::database::torrent_share_limits(store.config().database(), hash).value();
    }
    fw_test::SettingsStore store;
    std::string hash = std::string(40, 'c');
};

TEST_F(TorrentSettings, LimitsAreStoredAsGivenAndAbsentMeansGlobal) {
    bs::set_ratio_limit(store.config(), hash, 0.0);
    bs::set_seed_time_limit(store.config(), hash, -5);
    EXPECT_EQ(limits().ratio_limit, 0.0);
    EXPECT_EQ(limits().seed_time_limit, -5);
    bs::set_ratio_limit(store.config(), hash, std::nullopt);
    bs::set_seed_time_limit(store.config(), hash, 90);
    EXPECT_FALSE(limits().ratio_limit);
    EXPECT_EQ(limits().seed_time_limit, 90);
}

TEST_F(TorrentSettings, ALabelIsStoredAndReachesTheRecordAndAbsentClearsIt) {
    core::Label label;
    label.name = "tv";
    core::configuration::save_label(store.config(), label);
    const auto labels = core::database::list_labels(store.config().database()).value();
    ASSERT_EQ(labels.size(), 1u);
    std::optional<std::int32_t> in_record;
    const auto keep = [&](std::optional<std::int32_t> id) { in_record = id; };
    bs::set_label(store.config(), hash, labels[0].id, keep);
    EXPECT_EQ(row().label_id, labels[0].id);
    EXPECT_EQ(in_record, labels[0].id);
    bs::set_label(store.config(), hash, std::nullopt, keep);
    EXPECT_FALSE(row().label_id);
    EXPECT_FALSE(in_record);
}

TEST_F(TorrentSettings, ALabelThatNamesNoLabelReachesTheRecordAndTheRefusedRowIsNoFailure) {
    // The schema ties label_id to the label table, so the row keeps its value.
    std::optional<std::int32_t> in_record;
    bs::set_label(store.config(), hash, 4242, [&](std::optional<std::int32_t> id) { in_record = id; });
    EXPECT_EQ(in_record, 4242);
    EXPECT_FALSE(row().label_id);
}

TEST_F(TorrentSettings, DisplayNamesAreTrimmedAndBlankClears) {
    std::optional<std::string> in_record;
    const auto keep = [&](const std::optional<std::string>& n) { in_record = n; };
    bs::set_display_name(store.config(), hash, "  My show\u3000", keep);
    EXPECT_EQ(row().display_name, "My show");
    EXPECT_EQ(in_record, "My show");
    bs::set_display_name(store.config(), hash, " \t ", keep);
    EXPECT_FALSE(row().display_name);
    EXPECT_FALSE(in_record);
    // No record to update: only the row changes.
    bs::set_display_name(store.config(), hash, "x", {});
    EXPECT_EQ(row().display_name, "x");
}

}  // namespace
