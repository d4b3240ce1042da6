// No add or move, whichever front end asks for it, saves a torrent's files among the
// client's own: the profile's database and key, its session, plugins and logs
// folders, and the program's folder. The check follows the save folder's links
// and joins the torrent's names to it, so a folder above the profile or a link
// into it does not get round it; a downloads folder inside the profile stays
// the user's to use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "platform/program.hpp"
#include "support/engine_fixture.hpp"
#include "support/made_torrents.hpp"
#include "support/service_fixture.hpp"
#include "temp_dir.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Places {
    fs::path profile;
    fs::path program;
    fs::path elsewhere;
};

struct PlaceCase {
    const char* name;
    // The save folder, and the torrent saved there.
    std::function<fs::path(const Places&)> save_path;
    std::function<std::vector<std::byte>(const Places&)> torrent;
    bool refused;
};

std::ostream& operator<<(std::ostream& os, const PlaceCase& c) { return os << c.name; }

std::vector<std::byte> one(const std::string& name) { return fw_test::single_file_torrent(name, "data"); }
std::vector<std::byte> folder(const std::string& name, const std::string& file) {
    return fw_test::folder_torrent(name, {{file, "data"}});
}

class OwnFiles : public testing::TestWithParam<PlaceCase> {
protected:
    // The add's outcome once it is stored or refused.
    bs::StoredAdd add(const std::vector<std::byte>& torrent, const fs::path& save_path) {
        auto done = std::make_shared<std::promise<bs::StoredAdd>>();
        auto outcome = done->get_future();
        service->add_torrent_stored(bs::TorrentFile{torrent}, bs::AddTorrentOptions{.save_path = save_path.string()},
                                    [done](bs::StoredAdd a) { done->set_value(std::move(a)); });
        EXPECT_EQ(outcome.wait_for(60s), std::future_status::ready);
        return outcome.get();
    }

    fw_test::ServiceFixture fixture;
    fw_test::TempDir elsewhere;
    std::shared_ptr<bs::Session> service = fixture.start();
};

TEST_P(OwnFiles, NoAddSavesAmongTheClientsOwnFiles) {
    ASSERT_TRUE(service);
    const Places places{fixture.store.folder(), platform::exe_dir(), elsewhere.path()};
    const auto torrent = GetParam().torrent(places);
    const auto outcome = add(torrent, GetParam().save_path(places));
    if (GetParam().refused) {
        EXPECT_EQ(outcome.outcome, bs::StoredAdd::Outcome::refused);
        EXPECT_NE(outcome.error.find("would be saved among the client's own files"), std::string::npos)
            << outcome.error;
        EXPECT_TRUE(service->torrents(service->labels()).empty());
    } else {
        EXPECT_EQ(outcome.outcome, bs::StoredAdd::Outcome::stored) << outcome.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Service, OwnFiles,
    testing::Values(
        PlaceCase{"over_the_database", [](const Places& p) { return p.profile; },
                  [](const Places&) { return one("Ferrowisp.sqlite"); }, true},
        PlaceCase{"beside_the_database", [](const Places& p) { return p.profile; },
                  [](const Places&) { return one("Ferrowisp.key"); }, true},
        PlaceCase{"into_the_session_folder", [](const Places& p) { return p.profile / "session"; },
                  [](const Places&) { return one("session.json"); }, true},
        PlaceCase{"into_the_plugins_folder", [](const Places& p) { return p.profile / "plugins"; },
                  [](const Places&) { return one("approved.rhai"); }, true},
        PlaceCase{"a_folder_named_like_the_logs", [](const Places& p) { return p.profile; },
                  [](const Places&) { return folder("logs", "run.log"); }, true},
        // The torrent's own folder is named like the profile's, in the folder above it.
        PlaceCase{"from_the_folder_above_the_profile", [](const Places& p) { return p.profile.parent_path(); },
                  [](const Places& p) { return folder(p.profile.filename().string(), "Ferrowisp.sqlite"); }, true},
        PlaceCase{"through_a_link_into_the_profile",
                  [](const Places& p) {
                      fs::create_directory_symlink(p.profile, p.elsewhere / "link");
                      return p.elsewhere / "link";
                  },
                  [](const Places&) { return one("Ferrowisp.sqlite"); }, true},
        PlaceCase{"beside_the_program", [](const Places& p) { return p.program; },
                  [](const Places&) { return one("libplanted.so"); }, true},
        PlaceCase{"below_the_program", [](const Places& p) { return p.program / "lang"; },
                  [](const Places&) { return one("en-US.json"); }, true},
        PlaceCase{"into_a_downloads_folder_of_the_profile", [](const Places& p) { return p.profile / "downloads"; },
                  [](const Places&) { return one("Ferrowisp.sqlite"); }, false},
        PlaceCase{"elsewhere", [](const Places& p) { return p.elsewhere; },
                  [](const Places&) { return folder("logs", "run.log"); }, false}),
    [](const testing::TestParamInfo<PlaceCase>& p) { return std::string(p.param.name); });

// No move, whichever road leads to it, carries a torrent's files among the
// client's own: the completion move, the move from the incomplete folder to the
// save folder, a move or a set-location asked by a front end. Each is refused
// once with an error event, and the torrent seeds on where it was.
struct MoveCase {
    const char* name;
    // Arranges the settings and the folders, and returns what the torrent is called.
    std::function<std::string(const core::Configuration&, const Places&)> arrange;
    // Whether the torrent downloads (its completion starts the move) or is added seeding.
    bool downloads;
    // Starts the move of a torrent that seeds in its save folder.
    std::function<void(bs::Session&, const std::string& hash, const Places&)> act;
    // Where the torrent's file would have landed.
    std::function<fs::path(const Places&)> landing;
    bool refused = true;
};

std::ostream& operator<<(std::ostream& os, const MoveCase& c) { return os << c.name; }

class OwnFilesMoves : public testing::TestWithParam<MoveCase> {
protected:
    std::vector<std::string> drain() {
        for (auto& e : fw_test::error_texts(*events)) {
            errors.push_back(std::move(e));
        }
        return errors;
    }

    fw_test::EngineFixture peers;
    fw_test::ServiceFixture fixture;
    fw_test::TempDir elsewhere;
    std::shared_ptr<bs::Session> service = fixture.start();
    std::optional<bs::EventReceiver> events;
    std::vector<std::string> errors;
};

void no_move(bs::Session&, const std::string&, const Places&) {}

TEST_P(OwnFilesMoves, NoMoveCarriesATorrentAmongTheClientsOwnFiles) {
    ASSERT_TRUE(service);
    events.emplace(service->subscribe());
    const MoveCase& c = GetParam();
    const Places places{fixture.store.folder(), platform::exe_dir(), elsewhere.path()};
    fs::create_directories(places.profile / "plugins");
    const auto cfg = fixture.config();
    const std::string name = c.arrange(cfg, places);
    const auto t = live_test::generate_torrent(name, {{"plugins/victim.rhai", 3000}}, 16384, 41);
    const auto hash = fw_test::hash_text(t);
    // The download lands in the incomplete folder when that is on, else in the save folder.
    const auto incomplete = core::settings::downloads::incomplete_path.read(cfg);
    const fs::path save = core::settings::downloads::incomplete_enabled.get(cfg) && incomplete ? fs::path(*incomplete)
                                                                                               : fixture.downloads();
    ASSERT_TRUE(service->start_housekeeping(cfg, 100ms));
    if (c.downloads) {
        auto seeder = peers.start("seeder");
        t.write_data(peers.dir() / "seed-data");
        peers.add(*seeder, t, peers.dir() / "seed-data");
        ASSERT_TRUE(
            service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{.save_path = save.string()}));
        ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*seeder, t));
        swarmkeep::TorrentHandle live;
        ASSERT_TRUE(fw_test::wait_until([&] {
            live = service->service()->find_torrent(hash);
            return live && live.live().has_value();
        }));
        ASSERT_TRUE(live.add_peer(*seeder->listen_addr(), swarmkeep::PeerSource::Initial).has_value());
    } else {
        t.write_data(save);
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}));
    }
    ASSERT_TRUE(
        fw_test::wait_until([&] { return fw_test::state_of(*service, hash) == bs::TorrentStatus::Uploading; }, 60s));
    c.act(*service, hash, places);
    const auto refusal = [&] {
        return std::ranges::count_if(drain(), [](const std::string& e) {
            return e.find("refusing to move ") != std::string::npos &&
                   e.find("would be saved among the client's own files") != std::string::npos;
        });
    };
    if (!c.refused) {
        EXPECT_TRUE(fw_test::wait_until([&] { return fs::exists(c.landing(places)); }, 60s)) << c.landing(places);
        EXPECT_EQ(refusal(), 0);
        return;
    }
    ASSERT_TRUE(fw_test::wait_until([&] { return refusal() > 0; }, 60s));
    // Housekeeping passes go on: the refused move is not tried again.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(refusal(), 1) << testing::PrintToString(drain());
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.landing(places))));
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    EXPECT_EQ(fs::path(row->save_path), save / t.name);
    EXPECT_EQ(row->state, bs::TorrentStatus::Uploading);
    EXPECT_EQ(t.compare(save), "");
}

std::string named_like_the_profile(const Places& p) { return p.profile.filename().string(); }

INSTANTIATE_TEST_SUITE_P(
    Service, OwnFilesMoves,
    testing::Values(
        // The torrent's own folder, moved into the folder above the profile, is the profile.
        MoveCase{"completion_into_the_folder_holding_the_profile",
                 [](const core::Configuration& cfg, const Places& p) {
                     core::configuration::set_bool(cfg, "move_completed_downloads", true);
                     core::configuration::set_string(cfg, "move_completed_downloads_path",
                                                     p.profile.parent_path().string());
                     return named_like_the_profile(p);
                 },
                 true, no_move, [](const Places& p) { return p.profile / "plugins" / "victim.rhai"; }},
        MoveCase{"incomplete_to_a_save_folder_holding_the_profile",
                 [](const core::Configuration& cfg, const Places& p) {
                     core::configuration::set_bool(cfg, "downloads.incomplete_enabled", true);
                     core::configuration::set_string(cfg, "downloads.incomplete_path",
                                                     (p.elsewhere / "incomplete").string());
                     core::configuration::set_string(cfg, "default_save_path", p.profile.parent_path().string());
                     return named_like_the_profile(p);
                 },
                 true, no_move, [](const Places& p) { return p.profile / "plugins" / "victim.rhai"; }},
        MoveCase{"move_storage_into_the_plugins_folder",
                 [](const core::Configuration&, const Places&) { return std::string("set"); }, false,
                 [](bs::Session& s, const std::string& hash, const Places& p) {
                     s.move_storage(hash, (p.profile / "plugins").string());
                 },
                 [](const Places& p) { return p.profile / "plugins" / "plugins" / "victim.rhai"; }},
        MoveCase{
            "move_storage_into_the_profile",
            [](const core::Configuration&, const Places&) { return std::string("set"); }, false,
            [](bs::Session& s, const std::string& hash, const Places& p) { s.move_storage(hash, p.profile.string()); },
            [](const Places& p) { return p.profile / "plugins" / "victim.rhai"; }},
        // A link below the target that a move would follow into the plugins folder.
        MoveCase{"move_storage_through_a_link_below_the_target",
                 [](const core::Configuration&, const Places& p) {
                     fs::create_directories(p.elsewhere / "target");
                     fs::create_directory_symlink(p.profile / "plugins", p.elsewhere / "target" / "plugins");
                     return std::string("set");
                 },
                 false,
                 [](bs::Session& s, const std::string& hash, const Places& p) {
                     s.move_storage(hash, (p.elsewhere / "target").string());
                 },
                 [](const Places& p) { return p.profile / "plugins" / "victim.rhai"; }},
        MoveCase{
            "set_location_into_the_profile",
            [](const core::Configuration&, const Places&) { return std::string("set"); }, false,
            [](bs::Session& s, const std::string& hash, const Places& p) { s.set_location(hash, p.profile.string()); },
            [](const Places& p) { return p.profile / "plugins" / "victim.rhai"; }},
        MoveCase{"move_storage_elsewhere", [](const core::Configuration&, const Places&) { return std::string("set"); },
                 false,
                 [](bs::Session& s, const std::string& hash, const Places& p) {
                     s.move_storage(hash, (p.elsewhere / "moved").string());
                 },
                 [](const Places& p) { return p.elsewhere / "moved" / "plugins" / "victim.rhai"; }, false}),
    [](const testing::TestParamInfo<MoveCase>& p) { return std::string(p.param.name); });

}  // namespace
