// The service killed at the worst moment of an operation that takes a torrent out
// of the engine and puts it back, or that removes it with its data: a child
// process runs the service on a profile and ends itself with SIGKILL at a seam,
// and the test starts the service again on that profile. The torrent comes back
// with its label, name and limit, at the folder the operation was taking it to,
// its data checked and whole; a removal is finished, no file of it left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/move_storage.hpp"
#include "bittorrent/session.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "support/engine_fixture.hpp"
#include "support/killed_child.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/session/session.hpp"
#include "temp_dir.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using live_test::GeneratedTorrent;
using namespace std::chrono_literals;

constexpr std::string_view k_label = "Shows";
constexpr std::string_view k_name = "Kept name";
constexpr double k_ratio = 2.5;

using fw_test::kill_self;
using fw_test::killed_in_child;
using fw_test::open_profile;
using fw_test::start_service;

// Ends the process at the engine's seam of that name.
void kill_at(std::string_view moment) {
    swarmkeep::session::set_crash_seam([wanted = std::string(moment)](std::string_view at) {
        if (at == wanted) {
            kill_self();
        }
    });
}

// The service started again on the profile after the kill.
struct Restarted {
    std::optional<core::DatabaseHandle> db;
    std::shared_ptr<bs::Session> service;
};

Restarted restart(const fs::path& profile) {
    Restarted r;
    r.db = open_profile(profile);
    if (r.db) {
        r.service = start_service(profile, *r.db);
    }
    return r;
}

// What one operation does in the child once its torrent seeds, with its seam armed.
using Act = std::function<void(bs::Session& service, const std::string& hash, const fs::path& profile)>;

// The child's run: the service on the profile seeds the torrent (its data in the
// save folder), labels, names and limits it, then acts; the seam the act armed
// ends the process. An exit code says what went wrong before that.
int run_child(const fs::path& profile, const GeneratedTorrent& t, const Act& act) {
    auto db = open_profile(profile);
    if (!db) {
        return 10;
    }
    core::Label label;
    label.name = std::string(k_label);
    if (!core::database::upsert_label(*db, label)) {
        return 11;
    }
    t.write_data(profile / "downloads");
    auto service = start_service(profile, *db);
    if (!service) {
        return 12;
    }
    const auto hash = fw_test::hash_text(t);
    if (!service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{})) {
        return 13;
    }
    if (!fw_test::wait_until([&] { return fw_test::state_of(*service, hash) == bs::TorrentStatus::Uploading; }, 60s)) {
        return 14;
    }
    if (!service->set_label(hash, service->label_id_by_name(k_label)) || !service->set_display_name(hash, k_name) ||
        !service->set_ratio_limit(hash, k_ratio)) {
        return 15;
    }
    act(*service, hash, profile);
    // The seam ends the process long before this.
    std::this_thread::sleep_for(60s);
    return 16;
}

testing::AssertionResult killed_at_the_seam(const fs::path& profile, const GeneratedTorrent& t, const Act& act) {
    return killed_in_child([&] { return run_child(profile, t, act); });
}

// The first difference between the torrent's files and those below folder.
std::string compare_files(const GeneratedTorrent& t, const fs::path& folder) {
    for (const auto& [rel, bytes] : t.files) {
        std::ifstream in(folder / rel, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.is_open() || text.size() != bytes.size() ||
            !std::equal(text.begin(), text.end(), bytes.begin(),
                        [](char c, std::byte b) { return static_cast<std::byte>(c) == b; })) {
            return (folder / rel).string() + " is not the torrent's file";
        }
    }
    return "";
}

// The session folder's files of unfinished operations.
std::vector<fs::path> operation_files(const fs::path& profile) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(profile / "session", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".operation") {
            out.push_back(it->path());
        }
    }
    return out;
}

std::optional<double> stored_ratio(const core::DatabaseHandle& db, const std::string& hash) {
    const auto limits = core::database::torrents_with_share_limits(db);
    if (!limits || !limits->contains(hash)) {
        return std::nullopt;
    }
    return limits->at(hash).ratio_limit;
}

struct Case {
    std::string name;
    // Arms the seam and starts the operation.
    Act act;
    // Where the torrent's files are once the operation is over.
    std::function<fs::path(const fs::path& profile, const GeneratedTorrent& t)> folder;
    bool other_file_system = false;
};

// Kills the process as the move of its second file begins; across file systems
// half of that file's copy is written first, as a kill during the copy leaves it.
Act move_killed_at_second_file(std::function<fs::path(const fs::path&)> target, bool across) {
    return [target, across](bs::Session& service, const std::string& hash, const fs::path& profile) {
        static std::atomic<int> files{0};
        bs::hold_file_moves([across](const fs::path& source, const fs::path& destination) {
            if (++files < 2) {
                return;
            }
            if (across) {
                std::ifstream in(source, std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::ofstream(destination, std::ios::binary) << text.substr(0, text.size() / 2);
            }
            kill_self();
        });
        service.move_storage(hash, target(profile).string());
    };
}

// Kills the process once the torrent is out of the engine.
Act killed_when_taken_out(std::function<void(bs::Session&, const std::string&, const fs::path&)> start) {
    return [start](bs::Session& service, const std::string& hash, const fs::path& profile) {
        kill_at("taken out");
        start(service, hash, profile);
    };
}

const fs::path k_tracker = "http://127.0.0.1:1/announce";

std::vector<Case> cases() {
    const auto in_downloads = [](const fs::path& profile, const GeneratedTorrent& t) {
        return profile / "downloads" / t.name;
    };
    return {
        {"MoveOnOneFileSystem",
         move_killed_at_second_file([](const fs::path& profile) { return profile / "elsewhere" / "moved"; }, false),
         [](const fs::path& profile, const GeneratedTorrent&) { return profile / "elsewhere" / "moved"; }},
        {"MoveAcrossFileSystems",
         move_killed_at_second_file([](const fs::path& profile) { return profile / "other-fs" / "moved"; }, true),
         [](const fs::path& profile, const GeneratedTorrent&) { return profile / "other-fs" / "moved"; }, true},
        {"SetLocation",
         killed_when_taken_out([](bs::Session& service, const std::string& hash, const fs::path& profile) {
             service.set_location(hash, (profile / "copy").string());
         }),
         [](const fs::path& profile, const GeneratedTorrent& t) { return profile / "copy" / t.name; }},
        {"Recheck", killed_when_taken_out([](bs::Session& service, const std::string& hash, const fs::path&) {
             service.recheck(hash);
         }),
         in_downloads},
        {"TrackerAdd", killed_when_taken_out([](bs::Session& service, const std::string& hash, const fs::path&) {
             service.add_tracker(hash, k_tracker.string(), 0);
         }),
         in_downloads},
        {"FolderRename", killed_when_taken_out([](bs::Session& service, const std::string& hash, const fs::path&) {
             (void)service.rename_folder(hash, "Renamed");
         }),
         [](const fs::path& profile, const GeneratedTorrent&) { return profile / "downloads" / "Renamed"; }},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KilledMidOperation : public testing::TestWithParam<Case> {};

TEST_P(KilledMidOperation, TheTorrentComesBackWithItsRecordAndWholeData) {
    const Case& c = GetParam();
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    std::optional<fw_test::TmpfsMount> mounted;
    if (c.other_file_system) {
        mounted.emplace(profile / "other-fs", 8 * 1024 * 1024);
        if (!mounted->ok()) {
            GTEST_SKIP() << "no tmpfs could be mounted for a second file system";
        }
    }
    const auto t =
        live_test::generate_torrent("crashed", {{"a.bin", 50000}, {"sub/b.bin", 20000}, {"c.bin", 9000}}, 16384, 31);
    if (c.name == "SetLocation") {
        t.write_data(profile / "copy");
    }
    ASSERT_TRUE(killed_at_the_seam(profile, t, c.act));

    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    const auto hash = fw_test::hash_text(t);
    ASSERT_TRUE(service->contains(hash));
    EXPECT_TRUE(
        fw_test::wait_until([&] { return fw_test::state_of(*service, hash) == bs::TorrentStatus::Uploading; }, 60s));
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    const fs::path folder = c.folder(profile, t);
    EXPECT_EQ(fs::path(row->save_path), folder);
    EXPECT_EQ(row->progress, 1.0F);
    EXPECT_EQ(row->label, k_label);
    EXPECT_EQ(row->name, k_name);
    EXPECT_EQ(stored_ratio(*db, hash), k_ratio);
    EXPECT_EQ(compare_files(t, folder), "");
    EXPECT_EQ(operation_files(profile), std::vector<fs::path>{});
    if (c.name == "TrackerAdd") {
        const auto id = swarmkeep_bencode::Id20::from_hex(hash);
        ASSERT_TRUE(id);
        const auto announced = service->service()->engine()->tracker_tiers_of(*id);
        const bool listed = std::ranges::any_of(
            announced, [](const auto& tier) { return std::ranges::find(tier, k_tracker.string()) != tier.end(); });
        EXPECT_TRUE(listed);
    }
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(Operations, KilledMidOperation, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// While the client was down after a kill during a move across file systems, the
// user put a file at one of the move's targets: the start leaves it alone and
// takes the move back, the torrent whole at its source again.
struct ForeignCase {
    std::string name;
    // Below the move's target.
    fs::path user_file;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class KilledMidMoveWithAUsersFile : public testing::TestWithParam<ForeignCase> {};

TEST_P(KilledMidMoveWithAUsersFile, TheFileStaysAndTheTorrentGoesBackWhole) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    const fw_test::TmpfsMount mounted(profile / "other-fs", 8 * 1024 * 1024);
    if (!mounted.ok()) {
        GTEST_SKIP() << "no tmpfs could be mounted for a second file system";
    }
    const auto t =
        live_test::generate_torrent("crashed", {{"a.bin", 50000}, {"sub/b.bin", 20000}, {"c.bin", 9000}}, 16384, 35);
    const fs::path target = profile / "other-fs" / "moved";
    ASSERT_TRUE(
        killed_at_the_seam(profile, t, move_killed_at_second_file([target](const fs::path&) { return target; }, true)));
    ASSERT_TRUE(fs::exists(target / "a.bin"));
    const fs::path user_file = target / GetParam().user_file;
    fs::remove(user_file);
    std::ofstream(user_file, std::ios::binary) << "the user's own";

    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    const auto hash = fw_test::hash_text(t);
    ASSERT_TRUE(service->contains(hash));
    EXPECT_TRUE(
        fw_test::wait_until([&] { return fw_test::state_of(*service, hash) == bs::TorrentStatus::Uploading; }, 60s));
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    const fs::path source = profile / "downloads" / t.name;
    EXPECT_EQ(fs::path(row->save_path), source);
    EXPECT_EQ(row->progress, 1.0F);
    EXPECT_EQ(compare_files(t, source), "");
    std::ifstream in(user_file, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "the user's own") << "the user's file changed";
    for (const auto& [rel, bytes] : t.files) {
        if (rel != GetParam().user_file) {
            EXPECT_FALSE(fs::exists(target / rel)) << rel;
        }
    }
    EXPECT_EQ(operation_files(profile), std::vector<fs::path>{});
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledMidMoveWithAUsersFile,
                         testing::Values(ForeignCase{"AtAFileNotYetReached", "c.bin"},
                                         ForeignCase{"InPlaceOfTheCopyCutShort", "sub/b.bin"}),
                         [](const testing::TestParamInfo<ForeignCase>& param) { return param.param.name; });

TEST(KilledMidRemoval, TheRemovalIsFinishedAndNoFileIsLeft) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    const auto t =
        live_test::generate_torrent("removed", {{"a.bin", 30000}, {"sub/b.bin", 20000}, {"c.bin", 900}}, 16384, 32);
    const Act act = [](bs::Session& service, const std::string& hash, const fs::path&) {
        kill_at("removing files");
        service.remove_torrent(hash, true);
    };
    ASSERT_TRUE(killed_at_the_seam(profile, t, act));
    // Killed with every file still there.
    ASSERT_EQ(compare_files(t, profile / "downloads" / t.name), "");

    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    const auto hash = fw_test::hash_text(t);
    EXPECT_FALSE(service->contains(hash));
    EXPECT_FALSE(fs::exists(profile / "downloads" / t.name));
    const auto rows = core::database::list_info_hashes(*db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<std::string>{});
    for (const char* suffix : {".torrent", ".bitv", ".operation"}) {
        EXPECT_FALSE(fs::exists(profile / "session" / (hash + suffix))) << suffix;
    }
    service->save_running_state();
}

// A run killed after some of the files went: the start removes the rest, and a
// file already gone is no failure to warn of.
TEST(KilledMidRemoval, AFileAlreadyGoneIsNotWarnedOf) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    const auto t =
        live_test::generate_torrent("halfgone", {{"a.bin", 30000}, {"sub/b.bin", 20000}, {"c.bin", 900}}, 16384, 33);
    const Act act = [&t](bs::Session& service, const std::string& hash, const fs::path& where) {
        fs::remove(where / "downloads" / t.name / "c.bin");
        kill_at("removing files");
        service.remove_torrent(hash, true);
    };
    ASSERT_TRUE(killed_at_the_seam(profile, t, act));

    const swarmkeep::log::Capture capture;
    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->contains(fw_test::hash_text(t)));
    EXPECT_FALSE(fs::exists(profile / "downloads" / t.name));
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::warn, "could not delete file"));
    service->save_running_state();
}

// Killed between the removal of the torrent's record and that of its .torrent
// file and bitfield: the start finishes the removal, and the data stays.
TEST(KilledMidRemovalWithoutData, TheNextStartFinishesItAndKeepsTheData) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    const auto t = live_test::generate_torrent("kept", {{"a.bin", 30000}, {"sub/b.bin", 20000}}, 16384, 34);
    const Act act = [](bs::Session& service, const std::string& hash, const fs::path&) {
        kill_at("forgetting");
        service.remove_torrent(hash, false);
    };
    ASSERT_TRUE(killed_at_the_seam(profile, t, act));

    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    const auto hash = fw_test::hash_text(t);
    EXPECT_FALSE(service->contains(hash));
    EXPECT_EQ(compare_files(t, profile / "downloads" / t.name), "");
    const auto rows = core::database::list_info_hashes(*db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<std::string>{});
    for (const char* suffix : {".torrent", ".bitv", ".operation"}) {
        EXPECT_FALSE(fs::exists(profile / "session" / (hash + suffix))) << suffix;
    }
    service->save_running_state();
}

// An add that gives its torrent a label, two tags and both share limits, killed
// after the engine stored the torrent and before the add's rows, or just after
// those rows: the torrent comes back with all the add gave it, or not at all.
class KilledMidAdd : public testing::TestWithParam<const char*> {};

TEST_P(KilledMidAdd, TheTorrentComesBackWholeOrNotAtAll) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    const auto t = live_test::generate_torrent("added", {{"a.bin", 20000}}, 16384, 70);
    const auto hash = fw_test::hash_text(t);
    const std::string seam = GetParam();
    ASSERT_TRUE(killed_in_child([&] {
        auto db = open_profile(profile);
        if (!db) {
            return 10;
        }
        core::Label label;
        label.name = std::string(k_label);
        if (!core::database::upsert_label(*db, label)) {
            return 11;
        }
        const auto tags = core::database::ensure_tag_ids({"t1", "gK"}, *db);
        if (!tags) {
            return 12;
        }
        auto service = start_service(profile, *db);
        if (!service) {
            return 13;
        }
        bs::AddTorrentOptions options;
        options.label_id = service->label_id_by_name(k_label);
        options.tag_ids = *tags;
        options.ratio_limit = k_ratio;
        options.seed_time_limit = 90;
        kill_at(seam);
        if (!service->add_torrent(bs::TorrentFile{t.torrent_bytes}, options)) {
            return 14;
        }
        // The seam ends the process long before this.
        std::this_thread::sleep_for(60s);
        return 16;
    }));

    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    const auto rows = core::database::list_torrents(*db);
    ASSERT_TRUE(rows);
    const auto row = std::ranges::find(*rows, hash, &core::database::TorrentRow::info_hash);
    if (!service->contains(hash)) {
        EXPECT_EQ(row, rows->end()) << "a torrent that is not back left its row";
        return;
    }
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->label_id, service->label_id_by_name(k_label)) << "the torrent came back without its label";
    const auto tags = core::database::torrent_tags(*db, hash);
    ASSERT_TRUE(tags);
    std::set<std::string> names;
    for (const auto& tag : *tags) {
        names.insert(tag.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"t1", "gK"})) << "the torrent came back without its tags";
    const auto limits = core::database::torrent_share_limits(*db, hash);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->ratio_limit, k_ratio);
    EXPECT_EQ(limits->seed_time_limit, 90);
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(Seams, KilledMidAdd, testing::Values("add stored", "add recorded"), [](const auto& tc) {
    std::string name = tc.param;
    std::ranges::replace(name, ' ', '_');
    return name;
});

// Since the last clean exit the user paused one seed and resumed another, and the
// process is killed: each comes back as the user left it, the paused one paused
// (not resumed by the running set of that exit) and the resumed one seeding.
TEST(KilledAfterPauseAndResume, EachTorrentComesBackAsTheUserLeftIt) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    const auto paused_since = live_test::generate_torrent("paused-since", {{"p.bin", 20000}}, 16384, 60);
    const auto resumed_since = live_test::generate_torrent("resumed-since", {{"r.bin", 20000}}, 16384, 61);
    const auto paused_hash = fw_test::hash_text(paused_since);
    const auto resumed_hash = fw_test::hash_text(resumed_since);
    using State = bs::TorrentStatus;
    const auto both_are = [&](bs::Session& service, State paused_one, State resumed_one) {
        return fw_test::wait_until(
            [&] {
                return fw_test::state_of(service, paused_hash) == paused_one &&
                       fw_test::state_of(service, resumed_hash) == resumed_one;
            },
            60s);
    };
    {
        // The last clean exit: the first seeds, the second is paused.
        auto db = open_profile(profile);
        ASSERT_TRUE(db);
        paused_since.write_data(profile / "downloads");
        resumed_since.write_data(profile / "downloads");
        auto service = start_service(profile, *db);
        ASSERT_TRUE(service);
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{paused_since.torrent_bytes}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{resumed_since.torrent_bytes}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(both_are(*service, State::Uploading, State::Uploading));
        service->pause(resumed_hash);
        ASSERT_TRUE(both_are(*service, State::Uploading, State::UploadingPaused));
        service->save_running_state();
    }
    ASSERT_TRUE(killed_in_child([&] {
        auto db = open_profile(profile);
        if (!db) {
            return 10;
        }
        auto service = start_service(profile, *db);
        if (!service) {
            return 12;
        }
        if (!both_are(*service, State::Uploading, State::UploadingPaused)) {
            return 13;
        }
        service->pause(paused_hash);
        service->resume(resumed_hash);
        if (!both_are(*service, State::UploadingPaused, State::Uploading)) {
            return 14;
        }
        kill_self();
        return 16;
    }));
    {
        // What the next start resumes is what the user left running.
        auto db = open_profile(profile);
        ASSERT_TRUE(db);
        const auto running = core::database::get_persistent_object(*db, "session.running");
        ASSERT_TRUE(running && *running);
        EXPECT_EQ(**running, resumed_hash);
    }

    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    EXPECT_TRUE(both_are(*service, State::UploadingPaused, State::Uploading));
    service->save_running_state();
}

// The queue holds back a seed and a download when the process is killed: both
// come back held back (not paused for good), and each starts once a slot frees.
TEST(KilledWhileQueued, AQueuedSeedAndDownloadComeBackQueuedAndStartWhenASlotFrees) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    std::vector<GeneratedTorrent> seeds;
    std::vector<GeneratedTorrent> downloads;
    for (std::uint32_t i = 0; i < 2; ++i) {
        seeds.push_back(live_test::generate_torrent("seed" + std::to_string(i), {{"s.bin", 20000}}, 16384, 40 + i));
        downloads.push_back(live_test::generate_torrent("down" + std::to_string(i), {{"d.bin", 20000}}, 16384, 50 + i));
    }
    const auto hashes = [](const std::vector<GeneratedTorrent>& ts) {
        std::vector<std::string> out;
        for (const auto& t : ts) {
            out.push_back(fw_test::hash_text(t));
        }
        return out;
    };
    const auto seed_hashes = hashes(seeds);
    const auto download_hashes = hashes(downloads);
    using State = bs::TorrentStatus;
    // The queue's passes until the four torrents are as expected.
    const auto settle = [&](bs::Session& service, const core::Configuration& config, State seed0, State seed1,
                            State down0, State down1) {
        return fw_test::wait_until(
            [&] {
                bs::enforce_configured_queue_limits(service, config);
                return fw_test::state_of(service, seed_hashes[0]) == seed0 &&
                       fw_test::state_of(service, seed_hashes[1]) == seed1 &&
                       fw_test::state_of(service, download_hashes[0]) == down0 &&
                       fw_test::state_of(service, download_hashes[1]) == down1;
            },
            60s);
    };
    ASSERT_TRUE(killed_in_child([&] {
        auto db = open_profile(profile);
        if (!db) {
            return 10;
        }
        const core::Configuration config(*db);
        core::configuration::set_i64(config, "libtorrent.active_seeds", 1);
        core::configuration::set_i64(config, "libtorrent.active_downloads", 1);
        auto service = start_service(profile, *db);
        if (!service) {
            return 12;
        }
        // In queue order: the first of each kind gets the slot.
        for (std::size_t i = 0; i < 2; ++i) {
            seeds[i].write_data(profile / "downloads");
            if (!service->add_torrent(bs::TorrentFile{seeds[i].torrent_bytes}, bs::AddTorrentOptions{}) ||
                !service->add_torrent(bs::TorrentFile{downloads[i].torrent_bytes}, bs::AddTorrentOptions{})) {
                return 13;
            }
        }
        if (!settle(*service, config, State::Uploading, State::UploadingQueued, State::Downloading,
                    State::DownloadingQueued)) {
            return 14;
        }
        kill_self();
        return 16;
    }));

    auto [db, service] = restart(profile);
    ASSERT_TRUE(service);
    const core::Configuration config(*db);
    EXPECT_TRUE(settle(*service, config, State::Uploading, State::UploadingQueued, State::Downloading,
                       State::DownloadingQueued));
    service->remove_torrent(seed_hashes[0], false);
    service->remove_torrent(download_hashes[0], false);
    EXPECT_TRUE(fw_test::wait_until(
        [&] {
            bs::enforce_configured_queue_limits(*service, config);
            return fw_test::state_of(*service, seed_hashes[1]) == State::Uploading &&
                   fw_test::state_of(*service, download_hashes[1]) == State::Downloading;
        },
        60s))
        << static_cast<int>(fw_test::state_of(*service, seed_hashes[1]).value_or(State::Unknown)) << " "
        << static_cast<int>(fw_test::state_of(*service, download_hashes[1]).value_or(State::Unknown));
    service->save_running_state();
}

}  // namespace
