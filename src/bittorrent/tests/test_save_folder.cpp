// The save-folder rule (the setting, else the user's Downloads folder) as each
// of the service's readers of it applies it: the low disk space guard, the
// completed-download move, the engine at start and after a rebuild, the next add
// after a change (with no rebuild), and the summary of a magnet link still resolving.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bittorrent/disk_guard.hpp"
#include "bittorrent/manager.hpp"
#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "support/live_harness.hpp"
#include "support/service_fixture.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/base/log.hpp"
#include "temp_dir.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user's folders below a temporary home for one test.
class UserFolders {
public:
    UserFolders() {
        if (const char* old = std::getenv("USERPROFILE")) {
            m_old = old;
        }
        ::setenv("USERPROFILE", m_home.path().c_str(), 1);
    }
    ~UserFolders() {
        if (m_old) {
            ::setenv("USERPROFILE", m_old->c_str(), 1);
        } else {
            ::unsetenv("USERPROFILE");
        }
    }
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;

    [[nodiscard]] fs::path downloads() const { return m_home.path() / "Downloads"; }

private:
    fw_test::TempDir m_home;
    std::optional<std::string> m_old;
};

struct Stored {
    const char* name;
    std::optional<const char*> json;  // none: no row
};

void PrintTo(const Stored& s, std::ostream* os) { *os << s.name; }

class BlankOrMissing : public ::testing::TestWithParam<Stored> {
protected:
    // A database whose save folder is as the case says.
    void store_case(const fw_test::SettingsStore& store) const {
        if (GetParam().json) {
            store.put("default_save_path", *GetParam().json);
        }
    }
    UserFolders user;
};

INSTANTIATE_TEST_SUITE_P(Cases, BlankOrMissing,
                         ::testing::Values(Stored{"cleared", "\"\""}, Stored{"blank", "\" \""},
                                           Stored{"missing", std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(BlankOrMissing, DiskGuardWatchesTheDownloadsFolder) {
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::empty);
    store_case(store);
    EXPECT_EQ(bs::disk_guard_folder(store.config()), user.downloads());
}

TEST_P(BlankOrMissing, IncompleteFolderRuleMovesIntoTheDownloadsFolder) {
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::empty);
    store_case(store);
    const fs::path incomplete = store.folder() / "incomplete";
    fs::create_directories(incomplete);
    store.put("downloads.incomplete_enabled", "true");
    store.put("downloads.incomplete_path", "\"" + incomplete.string() + "\"");
    const auto got = bittorrent::manager::completed_destination(store.config(), incomplete / "Movie", "Movie");
    ASSERT_TRUE(got);
    EXPECT_EQ(fs::path(*got), user.downloads() / "Movie");
}

TEST(SaveFolderSet, DiskGuardWatchesTheSetting) {
    UserFolders user;
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::empty);
    store.put("default_save_path", "\"/srv/torrents\"");
    EXPECT_EQ(bs::disk_guard_folder(store.config()), fs::path("/srv/torrents"));
}

// A service whose save folder setting was cleared (the command line stores the
// empty text for it).
class ClearedSaveFolder : public ::testing::Test {
protected:
    void SetUp() override {
        svc.store.put("default_save_path", "\"\"");
        fs::create_directories(user.downloads());
        service = svc.start();
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        if (service) {
            service->save_running_state();
        }
    }

    static std::string hash_of(const live_test::GeneratedTorrent& t) {
        constexpr std::string_view digits = "0123456789abcdef";
        std::string out;
        for (const std::byte b : t.info_hash) {
            out += digits[std::to_integer<unsigned>(b) >> 4];
            out += digits[std::to_integer<unsigned>(b) & 0xf];
        }
        return out;
    }

    bool wait_seeding(const std::string& hash) const {
        for (int i = 0; i < 300; ++i) {
            if (const auto row = service->torrent(hash); row && row->state == bs::TorrentStatus::Uploading) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Adds the torrent without a folder of its own, its data already in the
    // Downloads folder: it seeds only when the engine looks there.
    void expect_seeding_from_downloads(const live_test::GeneratedTorrent& t) {
        t.write_data(user.downloads());
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}));
        EXPECT_TRUE(wait_seeding(hash_of(t)));
        const auto row = service->torrent(hash_of(t));
        ASSERT_TRUE(row);
        const fs::path saved(row->save_path);
        EXPECT_TRUE(saved == user.downloads() || saved.parent_path() == user.downloads()) << row->save_path;
    }

    UserFolders user;
    fw_test::ServiceFixture svc;
    std::shared_ptr<bs::Session> service;
};

TEST_F(ClearedSaveFolder, EngineSavesIntoTheDownloadsFolder) {
    expect_seeding_from_downloads(live_test::generate_torrent("started", {{"a.bin", 40000}, {"b.bin", 10}}, 16384, 3));
}

TEST_F(ClearedSaveFolder, RebuiltEngineSavesIntoTheDownloadsFolder) {
    swarmkeep::log::Capture capture;
    // A setting the engine is built from and cannot take while it runs, so that
    // the apply builds a new engine.
    core::settings::libtorrent::enable_pex.set(svc.config(), false);
    service->apply_settings(svc.store.folder(), svc.config());
    bool rebuilt = false;
    for (int i = 0; i < 300 && !rebuilt; ++i) {
        rebuilt = capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings");
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(rebuilt);
    expect_seeding_from_downloads(live_test::generate_torrent("rebuilt", {{"a.bin", 40000}, {"b.bin", 10}}, 16384, 4));
}

// A new save folder is where the next add goes at once, before any apply, and
// the apply that follows keeps the engine (and every peer of it).
TEST_F(ClearedSaveFolder, ANewFolderTakesTheNextAddWithoutANewEngine) {
    swarmkeep::log::Capture capture;
    const fs::path films = svc.store.folder() / "films";
    fs::create_directories(films);
    core::settings::default_save_path.set(svc.config(), films.string());
    const auto first = live_test::generate_torrent("first", {{"a.bin", 40000}, {"b.bin", 10}}, 16384, 5);
    first.write_data(films);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{first.torrent_bytes}, bs::AddTorrentOptions{}));
    EXPECT_TRUE(wait_seeding(hash_of(first))) << "the data in the new folder is found";
    const auto row = service->torrent(hash_of(first));
    ASSERT_TRUE(row);
    EXPECT_EQ(fs::path(row->save_path).parent_path(), films) << row->save_path;

    service->apply_settings(svc.store.folder(), svc.config());
    bool applied = false;
    for (int i = 0; i < 300 && !applied; ++i) {
        applied = capture.contains(swarmkeep::log::Level::debug, "the engine uses none of the changed ones") ||
                  capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings");
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(applied);
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings"));
    EXPECT_TRUE(wait_seeding(hash_of(first)));
}

TEST_F(ClearedSaveFolder, ResolvingMagnetShowsTheDownloadsFolder) {
    const std::string hash(40, 'c');
    // A tracker that never answers: the link stays resolving.
    bs::AddTorrentOptions paused;
    paused.start = false;
    ASSERT_TRUE(service->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + hash + "&tr=http://127.0.0.1:1/a"}, paused));
    const auto rows = service->torrents(service->labels());
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].save_path, user.downloads().string());
}

}  // namespace
