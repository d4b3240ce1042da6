// No add, whichever front end asks for it, saves a torrent's files among the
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

#include "bittorrent/session.hpp"
#include "platform/program.hpp"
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

}  // namespace
