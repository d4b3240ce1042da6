// Per-torrent share limits, labels and display names as stored in the database.
#include "bittorrent/torrent_settings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/sqlite.hpp"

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

TEST_F(TorrentSettings, ALabelThatNamesNoLabelIsRefusedByTheRowAndKeptOutOfTheRecord) {
    // The schema ties label_id to the label table, so the row keeps its value.
    std::optional<std::int32_t> in_record;
    const auto set = bs::set_label(store.config(), hash, 4242, [&](std::optional<std::int32_t> id) { in_record = id; });
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().chain().starts_with("could not store the torrent label: ")) << set.error().chain();
    EXPECT_FALSE(in_record);
    EXPECT_FALSE(row().label_id);
}

// A database that refuses every change of the torrent's row, as a full or failing
// disk would: each setter answers the failure and leaves the record alone.
struct RefusedCase {
    const char* name;
    std::function<swarmkeep::base::Status(const core::Configuration&, const std::string&, bool&)> set;
    const char* what;
};

class TorrentSettingsRefused : public TorrentSettings, public testing::WithParamInterface<RefusedCase> {};

TEST_P(TorrentSettingsRefused, AWriteTheDatabaseRefusesIsTheErrorAndTheRecordKeepsItsValue) {
    const auto before = row();
    ASSERT_TRUE(core::database::access(store.config().database(), [](core::sqlite::Connection& c) {
        return c.exec(
            "CREATE TRIGGER refuse BEFORE UPDATE ON torrent BEGIN SELECT RAISE(ABORT, 'disk refused "
            "the write'); END;");
    }));
    bool record_updated = false;
    const auto set = GetParam().set(store.config(), hash, record_updated);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().chain(), std::string("could not store the ") + GetParam().what + ": disk refused the write");
    EXPECT_FALSE(record_updated);
    const auto after = row();
    EXPECT_EQ(after.label_id, before.label_id);
    EXPECT_EQ(after.display_name, before.display_name);
    EXPECT_FALSE(limits().ratio_limit);
    EXPECT_FALSE(limits().seed_time_limit);
}

INSTANTIATE_TEST_SUITE_P(
    Setters, TorrentSettingsRefused,
    testing::Values(RefusedCase{"ratio_limit",
                                [](const core::Configuration& c, const std::string& h, bool&) {
                                    return bs::set_ratio_limit(c, h, 2.5);
                                },
                                "torrent ratio limit"},
                    RefusedCase{"seed_time_limit",
                                [](const core::Configuration& c, const std::string& h, bool&) {
                                    return bs::set_seed_time_limit(c, h, 60);
                                },
                                "torrent seed time limit"},
                    RefusedCase{"label",
                                [](const core::Configuration& c, const std::string& h, bool& updated) {
                                    return bs::set_label(c, h, std::nullopt,
                                                         [&](std::optional<std::int32_t>) { updated = true; });
                                },
                                "torrent label"},
                    RefusedCase{"display_name",
                                [](const core::Configuration& c, const std::string& h, bool& updated) {
                                    return bs::set_display_name(
                                        c, h, "Other", [&](const std::optional<std::string>&) { updated = true; });
                                },
                                "torrent display name"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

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
