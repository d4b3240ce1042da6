// Share limits: which torrents reach their limits, and passes over a real engine
// that pause or remove them (with or without data), announcing a removal once.
#include "bittorrent/share_limits.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/settings_store.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono;

const local_seconds k_now = local_days{year{2024} / March / 1} + hours(12);

struct LimitCase {
    std::string name;
    bs::ShareState state;
    bs::ShareLimits global;
    std::optional<core::database::ShareLimits> own;
    bool reached;
};

class Reached : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Reached, Decides) {
    EXPECT_EQ(bs::reached_share_limit(GetParam().state, GetParam().global, GetParam().own, k_now), GetParam().reached);
}

const bs::ShareLimits ratio_1_5{1.5, std::nullopt, bs::ShareLimitAction::Pause};
const bs::ShareLimits time_60{std::nullopt, 60, bs::ShareLimitAction::Pause};

INSTANTIATE_TEST_SUITE_P(
    Cases, Reached,
    ::testing::Values(
        LimitCase{"ratio_exactly_reached", {150, 100, std::nullopt}, ratio_1_5, std::nullopt, true},
        LimitCase{"ratio_just_under", {149, 100, std::nullopt}, ratio_1_5, std::nullopt, false},
        LimitCase{"own_ratio_without_global", {200, 100, std::nullopt}, {}, core::database::ShareLimits{2.0, {}}, true},
        LimitCase{"own_ratio_zero_turns_global_off",
                  {900, 100, std::nullopt},
                  ratio_1_5,
                  core::database::ShareLimits{0.0, {}},
                  false},
        LimitCase{"own_ratio_zero_keeps_global_time",
                  {0, 100, k_now - minutes(61)},
                  bs::ShareLimits{1.5, 60, bs::ShareLimitAction::Pause},
                  core::database::ShareLimits{0.0, {}},
                  true},
        LimitCase{"seeding_minutes_truncate", {0, 100, k_now - seconds(59 * 60 + 59)}, time_60, std::nullopt, false},
        LimitCase{"seeding_time_reached", {0, 100, k_now - minutes(60)}, time_60, std::nullopt, true},
        LimitCase{"no_completion_time_is_zero_minutes", {0, 100, std::nullopt}, time_60, std::nullopt, false},
        LimitCase{"no_completed_bytes_is_ratio_zero", {500, 0, std::nullopt}, ratio_1_5, std::nullopt, false}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(GlobalShareLimits, FromTheSettings) {
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    auto off = bs::share_limits(store.config());
    EXPECT_FALSE(off.ratio_limit);
    EXPECT_FALSE(off.seed_time_limit);
    EXPECT_EQ(off.action, bs::ShareLimitAction::Pause);
    store.put("queue.share_limit_enabled", "true");
    store.put("libtorrent.share_ratio_limit", "150");
    store.put("queue.seed_time_limit", "30");
    store.put("queue.share_limit_action", "\"remove_with_data\"");
    auto on = bs::share_limits(store.config());
    EXPECT_EQ(on.ratio_limit, 1.5);
    EXPECT_EQ(on.seed_time_limit, 30);
    EXPECT_EQ(on.action, bs::ShareLimitAction::RemoveWithData);
    store.put("queue.share_limit_action", "\"Remove\"");  // compared exactly
    EXPECT_EQ(bs::share_limits(store.config()).action, bs::ShareLimitAction::Pause);
}

class SharePass : public ::testing::Test {
protected:
    void SetUp() override {
        torrent.write_data(engines.dir() / "data");
        engine = engines.start("seed");
        engines.add(*engine, torrent, engines.dir() / "data");
        ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
        hash = fw_test::hash_text(torrent);
        (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                             std::chrono::system_clock::now(), false);
        hooks.fold_upload = [this](std::string_view, std::uint64_t) {
            return std::optional(std::pair<std::uint64_t, std::optional<local_seconds>>{0, k_now - minutes(90)});
        };
        hooks.forget_torrent = [this](std::string_view h) { forgotten.emplace_back(h); };
        hooks.torrent_removed = [this](std::string_view h, std::string name) {
            removed.push_back(std::string(h) + " " + name);
        };
        hooks.report = [this](std::string_view key, std::vector<std::string>) { reports.emplace_back(key); };
        // A seeding time limit of an hour, reached half an hour ago.
        store.put("queue.share_limit_enabled", "true");
        store.put("queue.seed_time_limit", "60");
    }
    std::vector<std::string> pass() {
        return swarmkeep::runtime::block_on(engines.rt(), bs::share_limits_pass(store.config(), engine, hooks, k_now));
    }

    fw_test::SettingsStore store{fw_test::SettingsStore::Start::migrated};
    fw_test::EngineFixture engines;
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("set", {{"a.bin", 30000}, {"b.bin", 100}}, 16384, 8);
    std::shared_ptr<swarmkeep::session::Session> engine;
    std::string hash;
    bs::ShareLimitHooks hooks;
    std::vector<std::string> forgotten, removed, reports;
};

TEST_F(SharePass, PausesOnceAndAgainOnlyAfterAResume) {
    EXPECT_EQ(pass(), std::vector<std::string>{hash});
    auto t = fw_test::EngineFixture::current(*engine, torrent);
    EXPECT_TRUE(t.is_paused());
    EXPECT_TRUE(pass().empty());
    ASSERT_TRUE(swarmkeep::runtime::block_on(engines.rt(), engine->unpause(t)));
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    EXPECT_EQ(pass(), std::vector<std::string>{hash});
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(reports.empty());
}

// Restored, the seed waits for its first peer without a live state; its seeding
// time counts all the same.
TEST_F(SharePass, ARestoredSeedWaitingForItsFirstPeerReachesItsLimitToo) {
    swarmkeep::runtime::block_on(engines.rt(), engine->stop());
    engine = engines.start("seed");
    ASSERT_TRUE(fw_test::wait_until([&] {
        const auto t = fw_test::EngineFixture::current(*engine, torrent);
        return t && t.progress().state == swarmkeep::TorrentProgress::State::live && t.progress().finished;
    }));
    ASSERT_FALSE(fw_test::EngineFixture::current(*engine, torrent).live());
    EXPECT_EQ(pass(), std::vector<std::string>{hash});
    EXPECT_TRUE(fw_test::EngineFixture::current(*engine, torrent).is_paused());
}

TEST_F(SharePass, ARemovalKeepsTheDataAndIsAnnouncedOnce) {
    store.put("queue.share_limit_action", "\"remove\"");
    EXPECT_EQ(pass(), std::vector<std::string>{hash});
    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(fw_test::EngineFixture::current(*engine, torrent));
    EXPECT_EQ(forgotten, std::vector<std::string>{hash});
    EXPECT_EQ(removed, std::vector<std::string>{hash + " set"});
    EXPECT_EQ(torrent.compare(engines.dir() / "data"), "");
}

TEST_F(SharePass, RemoveWithDataDeletesTheFiles) {
    store.put("queue.share_limit_action", "\"remove_with_data\"");
    EXPECT_EQ(pass(), std::vector<std::string>{hash});
    EXPECT_FALSE(fs::exists(engines.dir() / "data" / "set" / "a.bin"));
    EXPECT_EQ(removed.size(), 1u);
}

TEST_F(SharePass, OwnLimitsApplyWhenTheGlobalOnesAreOff) {
    store.put("queue.share_limit_enabled", "false");
    EXPECT_TRUE(pass().empty());
    ASSERT_TRUE(core::database::set_torrent_seed_time_limit(store.config().database(), hash, 120));
    EXPECT_TRUE(pass().empty());  // 90 minutes of 120
    ASSERT_TRUE(core::database::set_torrent_seed_time_limit(store.config().database(), hash, 90));
    EXPECT_EQ(pass(), std::vector<std::string>{hash});
}

}  // namespace
