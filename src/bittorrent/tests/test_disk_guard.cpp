// The low disk space guard: its settings, its armed and tripped states on injected
// measurements, and a real engine paused when a small tmpfs fills up.
#include "bittorrent/disk_guard.hpp"

#include <sys/mount.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/settings_store.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;

TEST(DiskGuardSettings, LimitOutsideItsRangeIsFivePercent) {
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    for (const auto& [text, expected] : std::vector<std::pair<std::string, double>>{
             {"150", 5.0}, {"-3", 5.0}, {"0", 0.0}, {"100", 100.0}, {"12", 12.0}}) {
        store.put("pause_on_low_disk_space_limit", text);
        EXPECT_EQ(bs::disk_guard_limit(store.config()), expected) << text;
    }
    store.put("default_save_path", "\"/srv/torrents\"");
    EXPECT_EQ(bs::disk_guard_folder(store.config()), fs::path("/srv/torrents"));
}

class GuardStates : public ::testing::Test {
protected:
    void SetUp() override {
        torrent.write_data(engines.dir() / "data");
        engine = engines.start("guard");
        engines.add(*engine, torrent, engines.dir() / "data");
        ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
        ref = [this] { return engine; };
        report = [this](std::string_view key, std::vector<std::string> args) {
            std::string line(key);
            for (const auto& a : args) {
                line += "|" + a;
            }
            reports.push_back(line);
        };
    }
    void check(bs::DiskGuard& guard) { swarmkeep::runtime::block_on(engines.rt(), guard.check(ref, report)); }
    bool paused() const { return fw_test::EngineFixture::current(*engine, torrent).is_paused(); }

    fw_test::EngineFixture engines;
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("set", {{"a.bin", 20000}, {"b.bin", 10}}, 16384, 2);
    std::shared_ptr<swarmkeep::session::Session> engine;
    bs::EngineRef ref;
    bs::ReportError report;
    std::vector<std::string> reports;
};

TEST_F(GuardStates, TripsOncePausesAndArmsAgainAtTheLimit) {
    std::optional<core::utils::FreeSpace> space = core::utils::FreeSpace{324, 10000};
    bs::DiskGuard guard("/downloads", 5.0, [&](const fs::path&) { return space; });
    check(guard);
    EXPECT_TRUE(guard.tripped());
    EXPECT_TRUE(paused());
    EXPECT_EQ(reports, std::vector<std::string>{"error_disk_low|3.2|/downloads|5|1"});

    // Resumed by the user while still low: left alone.
    ASSERT_TRUE(
        swarmkeep::runtime::block_on(engines.rt(), engine->unpause(fw_test::EngineFixture::current(*engine, torrent))));
    check(guard);
    EXPECT_FALSE(paused());
    EXPECT_EQ(reports.size(), 1u);

    // No measurement changes nothing; back at the limit arms again.
    space.reset();
    check(guard);
    EXPECT_TRUE(guard.tripped());
    space = core::utils::FreeSpace{500, 10000};
    check(guard);
    EXPECT_FALSE(guard.tripped());
    space = core::utils::FreeSpace{100, 10000};
    check(guard);
    EXPECT_TRUE(paused());
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(GuardStates, AllPausedAlreadyTripsWithoutAMessageAndZeroNeverTrips) {
    std::optional<core::utils::FreeSpace> space = core::utils::FreeSpace{0, 10000};
    bs::DiskGuard never("/d", 0.0, [&](const fs::path&) { return space; });
    check(never);
    EXPECT_FALSE(never.tripped());
    ASSERT_TRUE(
        swarmkeep::runtime::block_on(engines.rt(), engine->pause(fw_test::EngineFixture::current(*engine, torrent))));
    bs::DiskGuard guard("/d", 5.0, [&](const fs::path&) { return space; });
    check(guard);
    EXPECT_TRUE(guard.tripped());
    EXPECT_TRUE(reports.empty());
}

TEST_F(GuardStates, ASmallFileSystemFillingUpPausesTheTorrents) {
    fw_test::TempDir mount_point;
    if (::mount("fwtest", mount_point.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const fs::path folder = mount_point.path() / "not-yet-made";
    bs::DiskGuard guard(folder, 10.0);
    check(guard);
    EXPECT_FALSE(guard.tripped());
    {
        std::ofstream fill(mount_point.path() / "fill", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        for (int i = 0; i < 15; ++i) {
            fill << block;
        }
    }
    check(guard);
    ::umount2(mount_point.path().c_str(), MNT_DETACH);
    EXPECT_TRUE(guard.tripped());
    EXPECT_LT(guard.free_percent(), 10.0);
    EXPECT_TRUE(paused());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("error_disk_low|")) << reports[0];
}

}  // namespace
