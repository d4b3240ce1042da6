// The service killed while it changes what it keeps of a torrent beside the
// engine: a child process runs the service on a profile and ends itself with
// SIGKILL at a seam, and the test starts the service again on that profile. A
// change of a torrent's tracker list comes back whole or not at all, in the
// stored rows and in the engine alike, and stays so through a clean restart; a
// torrent the queue let into a freed slot comes back in it, and every torrent
// keeps its place in the queue; a selection moved in the queue comes back moved
// whole or not at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <thread>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/torrent_records.hpp"
#include "support/engine_fixture.hpp"
#include "support/killed_child.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/session/session.hpp"
#include "temp_dir.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using live_test::GeneratedTorrent;
using namespace std::chrono_literals;
using Tiers = std::vector<std::vector<std::string>>;

// The generated torrent with a tracker of its own ("announce"), as most
// published torrents have; its info, and so its hash, stay as they were.
GeneratedTorrent with_announce(GeneratedTorrent t, std::string_view url) {
    const std::string key = "8:announce" + std::to_string(url.size()) + ":" + std::string(url);
    std::vector<std::byte> bytes;
    bytes.push_back(t.torrent_bytes.front());
    for (const char c : key) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    bytes.insert(bytes.end(), t.torrent_bytes.begin() + 1, t.torrent_bytes.end());
    t.torrent_bytes = std::move(bytes);
    return t;
}

// Ends the process as the database is about to take the given row (counted from
// 1) of the tracker rows written from now on: from the first on, the old list
// must either be kept or replaced whole.
void kill_at_tracker_row(const core::DatabaseHandle& db, int row) {
    static int left = 0;
    left = row;
    const auto guard = db.lock();
    sqlite3_update_hook(
        guard->connection.raw(),
        [](void*, int operation, const char*, const char* table, sqlite3_int64) {
            if (operation == SQLITE_INSERT && std::strcmp(table, "torrent_tracker") == 0 && --left == 0) {
                fw_test::kill_self();
            }
        },
        nullptr);
}

const std::string k_own = "http://127.0.0.1:1/announce";
const std::string k_second = "http://127.0.0.1:2/announce";
const std::string k_third = "http://127.0.0.1:3/announce";
const std::string k_fourth = "http://127.0.0.1:4/announce";
const std::string k_fifth = "http://127.0.0.1:5/announce";

// The list of the torrent before the change: its own tracker, then two added by hand.
const Tiers k_before = {{k_own}, {k_second}, {k_third}};

enum class KillAt : std::uint8_t {
    row,        // the database writes a row of the new list
    taken_out,  // the engine is given the new list: the torrent is out of it
};

struct TrackerCase {
    std::string name;
    std::function<void(bs::Session&, const std::string& hash)> change;
    KillAt kill_at;
    // What the torrent comes back with.
    Tiers expected;
    // With KillAt::row, the row written.
    int row = 1;
};

std::vector<TrackerCase> tracker_cases() {
    const auto add = [](bs::Session& s, const std::string& h) { s.add_tracker(h, k_fourth, 3); };
    const auto edit = [](bs::Session& s, const std::string& h) { s.edit_tracker(h, k_third, k_fourth); };
    const auto remove = [](bs::Session& s, const std::string& h) { s.remove_tracker(h, k_second); };
    // Several trackers in one request (the compatibility API's addTrackers and
    // removeTrackers) are one change.
    const auto add_two = [](bs::Session& s, const std::string& h) { s.add_trackers(h, {k_fourth, k_fifth}); };
    const auto remove_two = [](bs::Session& s, const std::string& h) { s.remove_trackers(h, {k_second, k_third}); };
    const Tiers added = {{k_own}, {k_second}, {k_third}, {k_fourth}};
    const Tiers edited = {{k_own}, {k_second}, {k_fourth}};
    const Tiers removed = {{k_own}, {k_third}};
    const Tiers added_two = {{k_own}, {k_second}, {k_third}, {k_fourth}, {k_fifth}};
    const Tiers removed_two = {{k_own}};
    return {
        {"AddWhileStored", add, KillAt::row, k_before},
        {"EditWhileStored", edit, KillAt::row, k_before},
        {"RemoveWhileStored", remove, KillAt::row, k_before},
        {"AddLastRowWhileStored", add, KillAt::row, k_before, 4},
        {"RemoveLastRowWhileStored", remove, KillAt::row, k_before, 2},
        {"AddSeveralWhileStored", add_two, KillAt::row, k_before, 5},
        {"RemoveSeveralWhileStored", remove_two, KillAt::row, k_before},
        {"AddWhileReadded", add, KillAt::taken_out, added},
        {"EditWhileReadded", edit, KillAt::taken_out, edited},
        {"RemoveWhileReadded", remove, KillAt::taken_out, removed},
        {"AddSeveralWhileReadded", add_two, KillAt::taken_out, added_two},
        {"RemoveSeveralWhileReadded", remove_two, KillAt::taken_out, removed_two},
    };
}

// What the engine announces to, for the torrent.
Tiers engine_tiers(bs::Session& service, const std::string& hash) {
    const auto id = swarmkeep_bencode::Id20::from_hex(hash);
    return id ? service.service()->engine()->tracker_tiers_of(*id) : Tiers{};
}

// The child's run: the torrent seeds with its own tracker and two added by hand,
// each in the engine before the next, then the change is made with the seam armed.
int run_tracker_child(const fs::path& profile, const GeneratedTorrent& t, const TrackerCase& c) {
    auto db = fw_test::open_profile(profile);
    if (!db) {
        return 10;
    }
    t.write_data(profile / "downloads");
    auto service = fw_test::start_service(profile, *db);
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
    if (!service->add_tracker(hash, k_second, 1) ||
        !fw_test::wait_until(
            [&] {
                return engine_tiers(*service, hash) == Tiers{{k_own}, {k_second}};
            },
            60s)) {
        return 15;
    }
    if (!service->add_tracker(hash, k_third, 2) ||
        !fw_test::wait_until([&] { return engine_tiers(*service, hash) == k_before; }, 60s)) {
        return 16;
    }
    if (c.kill_at == KillAt::row) {
        kill_at_tracker_row(*db, c.row);
    } else {
        swarmkeep::session::set_crash_seam([](std::string_view at) {
            if (at == "taken out") {
                fw_test::kill_self();
            }
        });
    }
    c.change(*service, hash);
    // The seam ends the process long before this.
    std::this_thread::sleep_for(60s);
    return 17;
}

void PrintTo(const TrackerCase& c, std::ostream* os) { *os << c.name; }

class KilledMidTrackerChange : public testing::TestWithParam<TrackerCase> {};

TEST_P(KilledMidTrackerChange, TheListComesBackWholeInTheRowsAndTheEngine) {
    const TrackerCase& c = GetParam();
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    const auto t = with_announce(
        live_test::generate_torrent("tracked", {{"a.bin", 40000}, {"sub/b.bin", 9000}}, 16384, 70), k_own);
    const auto hash = fw_test::hash_text(t);
    ASSERT_TRUE(fw_test::killed_in_child([&] { return run_tracker_child(profile, t, c); }));

    for (const char* start : {"after the kill", "after a clean restart"}) {
        SCOPED_TRACE(start);
        auto db = fw_test::open_profile(profile);
        ASSERT_TRUE(db);
        auto service = fw_test::start_service(profile, *db);
        ASSERT_TRUE(service);
        ASSERT_TRUE(fw_test::wait_until(
            [&] { return fw_test::state_of(*service, hash) == bs::TorrentStatus::Uploading; }, 60s));
        EXPECT_EQ(core::configuration::trackers_of(core::Configuration(*db), hash), c.expected);
        EXPECT_EQ(service->trackers(hash), c.expected);
        EXPECT_EQ(engine_tiers(*service, hash), c.expected);
        service->save_running_state();
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, KilledMidTrackerChange, testing::ValuesIn(tracker_cases()),
                         [](const testing::TestParamInfo<TrackerCase>& param) { return param.param.name; });

// The queue's change of the moment the process is killed: as it is stored,
// before the engine carries it out, or once it is carried out.
struct QueueCase {
    std::string name;
    bool at_the_seam = false;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class KilledWhileTheQueueLetsGo : public testing::TestWithParam<QueueCase> {};

// Two downloads at a time and five torrents: the user pauses the first, the queue
// lets the third into its slot, and the process is killed. Each comes back as the
// user and the queue left it, in its place in the queue.
TEST_P(KilledWhileTheQueueLetsGo, EachTorrentComesBackInItsStateAndPlace) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    std::vector<GeneratedTorrent> torrents;
    std::vector<std::string> hashes;
    for (std::uint32_t i = 0; i < 5; ++i) {
        torrents.push_back(
            live_test::generate_torrent("queued" + std::to_string(i), {{"q.bin", 20000}}, 16384, 80 + i));
        hashes.push_back(fw_test::hash_text(torrents.back()));
    }
    using State = bs::TorrentStatus;
    // The queue's passes until the torrents are as expected.
    const auto settle = [&](bs::Session& service, const core::Configuration& config, const std::vector<State>& states) {
        return fw_test::wait_until(
            [&] {
                bs::enforce_configured_queue_limits(service, config);
                for (std::size_t i = 0; i < hashes.size(); ++i) {
                    if (fw_test::state_of(service, hashes[i]) != states[i]) {
                        return false;
                    }
                }
                return true;
            },
            60s);
    };
    const std::vector<State> before = {State::Downloading, State::Downloading, State::DownloadingQueued,
                                       State::DownloadingQueued, State::DownloadingQueued};
    const std::vector<State> after = {State::DownloadingPaused, State::Downloading, State::Downloading,
                                      State::DownloadingQueued, State::DownloadingQueued};
    const bool at_the_seam = GetParam().at_the_seam;
    ASSERT_TRUE(fw_test::killed_in_child([&] {
        auto db = fw_test::open_profile(profile);
        if (!db) {
            return 10;
        }
        const core::Configuration config(*db);
        core::configuration::set_i64(config, "libtorrent.active_downloads", 2);
        auto service = fw_test::start_service(profile, *db);
        if (!service) {
            return 12;
        }
        for (const auto& t : torrents) {
            if (!service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{})) {
                return 13;
            }
        }
        if (!settle(*service, config, before)) {
            return 14;
        }
        if (at_the_seam) {
            swarmkeep::session::set_crash_seam([](std::string_view at) {
                if (at == "queue stored") {
                    fw_test::kill_self();
                }
            });
        }
        service->pause(hashes[0]);
        if (!settle(*service, config, after)) {
            return 15;
        }
        fw_test::kill_self();
        return 16;
    }));

    for (const char* start : {"after the kill", "after a clean restart"}) {
        SCOPED_TRACE(start);
        auto db = fw_test::open_profile(profile);
        ASSERT_TRUE(db);
        auto service = fw_test::start_service(profile, *db);
        ASSERT_TRUE(service);
        const core::Configuration config(*db);
        EXPECT_TRUE(settle(*service, config, after));
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const auto row = service->torrent(hashes[i]);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->queue_position, static_cast<std::int64_t>(i)) << i;
            EXPECT_EQ(static_cast<int>(row->state), static_cast<int>(after[i])) << i;
        }
        service->save_running_state();
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledWhileTheQueueLetsGo,
                         testing::Values(QueueCase{"AsItStoresItsChange", true},
                                         QueueCase{"OnceItsChangeIsCarriedOut", false}),
                         [](const testing::TestParamInfo<QueueCase>& param) { return param.param.name; });

// Ends the process as the database is about to write the given queue position
// (counted from 1) of those written from now on.
void kill_at_queue_position(const core::DatabaseHandle& db, int position) {
    static int left = 0;
    left = position;
    const auto guard = db.lock();
    sqlite3_update_hook(
        guard->connection.raw(),
        [](void*, int operation, const char*, const char* table, sqlite3_int64) {
            if (operation == SQLITE_UPDATE && std::strcmp(table, "torrent") == 0 && --left == 0) {
                fw_test::kill_self();
            }
        },
        nullptr);
}

struct SelectionCase {
    std::string name;
    // Of five torrents queued 0 to 4: the selection, its step, and the order
    // (the torrents by index, head first) that the step gives.
    std::vector<std::size_t> selected;
    bs::QueueMove move;
    std::vector<std::size_t> moved;
    // The position written (counted from 1) at which the process is killed, and
    // whether the move is stored by then. The move writes all five positions; a
    // sixth would be one of a second store.
    int killed_at = 1;
    bool stored = false;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class KilledWhileASelectionMovesInTheQueue : public testing::TestWithParam<SelectionCase> {};

TEST_P(KilledWhileASelectionMovesInTheQueue, AllOfItOrNoneHasMoved) {
    const SelectionCase& c = GetParam();
    fw_test::TempDir dir;
    const fs::path profile = dir.path();
    std::vector<std::string> hashes;
    for (char letter = 'a'; letter < 'f'; ++letter) {
        hashes.emplace_back(40, letter);
    }
    ASSERT_TRUE(fw_test::killed_in_child([&] {
        auto db = fw_test::open_profile(profile);
        if (!db) {
            return 10;
        }
        auto service = fw_test::start_service(profile, *db);
        if (!service) {
            return 12;
        }
        for (const auto& hash : hashes) {
            // Not started, so that nothing else writes a torrent's row meanwhile.
            if (!service->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + hash + "&tr=http://127.0.0.1:1/a"},
                                      bs::AddTorrentOptions{.start = false})) {
                return 13;
            }
        }
        std::vector<std::string> selection;
        for (const std::size_t i : c.selected) {
            selection.push_back(hashes[i]);
        }
        kill_at_queue_position(*db, c.killed_at);
        service->queue_move(selection, c.move);
        fw_test::kill_self();
        return 14;
    }));

    const std::vector<std::size_t> expected = c.stored ? c.moved : std::vector<std::size_t>{0, 1, 2, 3, 4};
    auto db = fw_test::open_profile(profile);
    ASSERT_TRUE(db);
    std::vector<std::size_t> stored(hashes.size(), hashes.size());
    auto rows = core::database::list_torrents(*db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), hashes.size());
    for (const auto& row : *rows) {
        ASSERT_GE(row.queue_position, 0);
        ASSERT_LT(row.queue_position, std::ssize(hashes));
        stored[static_cast<std::size_t>(row.queue_position)] =
            static_cast<std::size_t>(std::ranges::find(hashes, row.info_hash) - hashes.begin());
    }
    EXPECT_EQ(stored, expected);
    auto service = fw_test::start_service(profile, *db);
    ASSERT_TRUE(service);
    for (std::size_t place = 0; place < expected.size(); ++place) {
        const auto row = service->torrent(hashes[expected[place]]);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->queue_position, static_cast<std::int64_t>(place)) << expected[place];
    }
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledWhileASelectionMovesInTheQueue,
    testing::Values(SelectionCase{"ToTheTopAtItsFirstPosition", {2, 4}, bs::QueueMove::Top, {2, 4, 0, 1, 3}, 1},
                    SelectionCase{"ToTheTopAtItsLastPosition", {2, 4}, bs::QueueMove::Top, {2, 4, 0, 1, 3}, 5},
                    SelectionCase{"ToTheTopOnceStored", {2, 4}, bs::QueueMove::Top, {2, 4, 0, 1, 3}, 6, true},
                    SelectionCase{"DownAtItsLastPosition", {1, 2}, bs::QueueMove::Down, {0, 3, 1, 2, 4}, 5},
                    SelectionCase{"DownOnceStored", {1, 2}, bs::QueueMove::Down, {0, 3, 1, 2, 4}, 6, true}),
    [](const testing::TestParamInfo<SelectionCase>& param) { return param.param.name; });

}  // namespace
