// The facade's per-torrent operations and background tasks, end to end: a
// service on a private profile with real data, and engine sessions of ours on
// loopback as its peers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/session.hpp"
#include "core/records.hpp"
#include "core/sqlite.hpp"
#include "core/torrent_records.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_peers.hpp"
#include "support/held_adds.hpp"
#include "support/held_at.hpp"
#include "support/held_readd.hpp"
#include "support/programs.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/session/session.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using live_test::GeneratedTorrent;
using namespace std::chrono_literals;

using bittorrent::testing::HeldAddRecords;
using bittorrent::testing::HeldAt;

class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        service = svc.start();
        ASSERT_TRUE(service);
        events.emplace(service->subscribe());
    }

    // Adds the torrent with its data already in the save folder; waits until it seeds.
    void seed(const GeneratedTorrent& t) {
        t.write_data(svc.downloads());
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(wait_state(fw_test::hash_text(t), bs::TorrentStatus::Uploading)) << errors();
    }
    // Adds the torrent without data and connects it to a seeder engine of ours.
    std::shared_ptr<ss::Session> leech_from_seeder(const GeneratedTorrent& t, bs::AddTorrentOptions options = {}) {
        auto seeder = peers.start("seeder");
        t.write_data(peers.dir() / "seed-data");
        peers.add(*seeder, t, peers.dir() / "seed-data");
        EXPECT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, options));
        EXPECT_TRUE(fw_test::EngineFixture::wait_complete(*seeder, t));
        connect_to(t, *seeder);
        return seeder;
    }
    void connect_to(const GeneratedTorrent& t, const ss::Session& other) {
        const auto hash = fw_test::hash_text(t);
        swarmkeep::TorrentHandle live;
        ASSERT_TRUE(fw_test::wait_until([&] {
            live = service->service()->find_torrent(hash);
            return live && live.live().has_value();
        }));
        ASSERT_TRUE(live.add_peer(*other.listen_addr(), swarmkeep::PeerSource::Initial).has_value());
    }
    // A leecher engine of ours that dials the service for the torrent.
    swarmkeep::TorrentHandle leecher_of(const GeneratedTorrent& t) {
        auto leecher = peers.start("leecher");
        auto handle = peers.add(*leecher, t, peers.dir() / "leech-data");
        EXPECT_TRUE(fw_test::wait_until([&] { return handle.live().has_value(); }));
        EXPECT_TRUE(
            handle.add_peer(live_test::loopback(svc.listen_port()), swarmkeep::PeerSource::Initial).has_value());
        return handle;
    }

    bool wait_state(const std::string& hash, bs::TorrentStatus state, std::chrono::seconds bound = 60s) {
        return fw_test::wait_until([&] { return fw_test::state_of(*service, hash) == state; }, bound);
    }
    // Whether each file of the torrent is in the engine's selection, in order.
    std::vector<bool> included(const std::string& hash) {
        std::vector<bool> out;
        for (const auto& f : service->files(hash)) {
            out.push_back(f.included);
        }
        return out;
    }
    // The file priorities stored for the torrent; none when nothing is.
    std::map<std::int64_t, std::int64_t> stored_priorities(const std::string& hash) {
        auto read = core::database::torrent_file_priorities(svc.config().database(), hash);
        return read ? *read : std::map<std::int64_t, std::int64_t>{};
    }
    std::string errors() {
        std::string out;
        for (const auto& e : fw_test::error_texts(*events)) {
            out += e + "; ";
        }
        return out;
    }

    fw_test::EngineFixture peers;
    fw_test::ServiceFixture svc;
    std::shared_ptr<bs::Session> service;
    std::optional<bs::EventReceiver> events;
};

// A second add of a torrent whose first add is still writing its rows is
// answered once they are written: what its caller stores next (the
// compatibility API's tags and limits) refers to the torrent's row.
TEST_F(Facade, AnAddOfATorrentWhoseRowsAreBeingWrittenIsAnsweredOnceTheyAre) {
    const auto t = live_test::generate_torrent("twice", {{"a.bin", 20000}}, 16384, 18);
    const auto hash = fw_test::hash_text(t);
    t.write_data(svc.downloads());
    const auto row_written = [&] {
        const auto rows = core::database::list_info_hashes(svc.config().database());
        return rows && std::ranges::find(*rows, hash) != rows->end();
    };
    HeldAddRecords held(*service);
    std::promise<bs::StoredAdd> first;
    service->add_torrent_stored(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{},
                                [&](bs::StoredAdd added) { first.set_value(std::move(added)); });
    ASSERT_TRUE(fw_test::wait_until([&] { return held.holding(); }));
    std::promise<std::pair<bs::StoredAdd, bool>> second;
    service->add_torrent_stored(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}, [&](bs::StoredAdd added) {
        second.set_value({std::move(added), row_written()});
    });
    // The engine has told the second add that it has the torrent.
    ASSERT_TRUE(fw_test::wait_until([&] {
        while (auto e = events->try_receive()) {
            if (const auto* duplicate = std::get_if<bs::event::TorrentsDuplicate>(&*e);
                duplicate && duplicate->info_hash == hash) {
                return true;
            }
        }
        return false;
    }));
    held.release();
    auto answered = second.get_future();
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    const auto [added, row_was_there] = answered.get();
    EXPECT_EQ(added.outcome, bs::StoredAdd::Outcome::already_present);
    EXPECT_TRUE(row_was_there);
    auto stored = first.get_future();
    ASSERT_EQ(stored.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(stored.get().outcome, bs::StoredAdd::Outcome::stored);
}

// --- trackers

TEST_F(Facade, TrackerEditsAreStoredByTierAndTheTorrentKeepsSeeding) {
    const auto t = live_test::generate_torrent("tracked", {{"a.bin", 40000}, {"b.bin", 5000}}, 16384, 11);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    EXPECT_FALSE(service->add_tracker(hash, "ftp://127.0.0.1/a", 0));
    EXPECT_TRUE(service->add_tracker(hash, "  udp://127.0.0.1:1/a  ", 0));
    EXPECT_TRUE(service->add_tracker(hash, "http://127.0.0.1:2/b", 7));
    EXPECT_TRUE(service->add_tracker(hash, "http://127.0.0.1:3/c", 1));
    EXPECT_TRUE(service->edit_tracker(hash, "http://127.0.0.1:2/b", "http://127.0.0.1:4/d"));
    EXPECT_FALSE(service->edit_tracker(hash, "http://127.0.0.1:9/none", "http://127.0.0.1:5/e"));

    const auto engine_has = [&](const bs::TrackerList& tiers) {
        return fw_test::wait_until([&] {
            const auto handle = service->service()->find_torrent(hash);
            return handle && service->service()->live_trackers(handle) == tiers &&
                   fw_test::state_of(*service, hash) == bs::TorrentStatus::Uploading;
        });
    };
    const bs::TrackerList edited = {{"udp://127.0.0.1:1/a"}, {"http://127.0.0.1:4/d", "http://127.0.0.1:3/c"}};
    EXPECT_EQ(core::configuration::trackers_of(svc.config(), hash), edited);
    EXPECT_EQ(service->trackers(hash), edited);
    EXPECT_TRUE(engine_has(edited)) << errors();

    // Removing the only URL of the first tier closes the gap.
    service->remove_tracker(hash, "udp://127.0.0.1:1/a");
    const bs::TrackerList removed = {{"http://127.0.0.1:4/d", "http://127.0.0.1:3/c"}};
    EXPECT_EQ(core::configuration::trackers_of(svc.config(), hash), removed);
    EXPECT_TRUE(engine_has(removed)) << errors();

    const i18n::Translations tr = i18n::load_translations(i18n::default_lang_dir(), "en-US");
    std::vector<std::string> labels;
    for (const auto& row : service->tracker_rows(hash, tr)) {
        labels.push_back(row.label);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"DHT", "LSD", "PeX", "Tier #0", "http://127.0.0.1:4/d",
                                                "http://127.0.0.1:3/c"}));
    EXPECT_EQ(errors(), "");
}

// --- file priorities

TEST_F(Facade, ASkippedFileIsNotDownloadedUntilItIsWantedAgain) {
    // Piece-aligned files, so that no piece of b.bin holds bytes of another file.
    const auto t =
        live_test::generate_torrent("prio", {{"a.bin", 4 * 16384}, {"b.bin", 8 * 16384}, {"c.bin", 20000}}, 16384, 12);
    const auto hash = fw_test::hash_text(t);
    t.write_data(peers.dir() / "seed-data");
    auto seeder = peers.start("seeder");
    peers.add(*seeder, t, peers.dir() / "seed-data");
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*seeder, t));
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(fw_test::wait_until(
        [&] { return service->service()->find_torrent(hash) && service->service()->find_torrent(hash).live(); }));

    service->set_file_priority(hash, 1, -4);  // clamped to Skip
    service->set_file_priority(hash, 2, 9);   // clamped to Maximum
    auto stored = core::database::torrent_file_priorities(svc.config().database(), hash);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::map<std::int64_t, std::int64_t>{{1, 0}, {2, 3}}));
    connect_to(t, *seeder);
    ASSERT_TRUE(wait_state(hash, bs::TorrentStatus::Uploading)) << errors();

    const auto files = service->files(hash);
    ASSERT_EQ(files.size(), 3U);
    EXPECT_TRUE(files[0].included);
    EXPECT_FALSE(files[1].included);
    EXPECT_FLOAT_EQ(files[0].progress, 1.0F);
    EXPECT_FLOAT_EQ(files[1].progress, 0.0F);
    EXPECT_FLOAT_EQ(files[2].progress, 1.0F);
    const fs::path folder = svc.downloads() / t.name;
    EXPECT_EQ(bittorrent::testing::read_file(folder / "a.bin"), t.files[0].second);
    EXPECT_EQ(bittorrent::testing::read_file(folder / "c.bin"), t.files[2].second);
    EXPECT_NE(bittorrent::testing::read_file(folder / "b.bin"), t.files[1].second);

    // Wanted again: the rest arrives and every file is whole.
    service->set_file_priority(hash, 1, 1);
    stored = core::database::torrent_file_priorities(svc.config().database(), hash);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::map<std::int64_t, std::int64_t>{{2, 3}}));
    EXPECT_TRUE(fw_test::wait_until(
        [&] {
            const auto now = service->files(hash);
            return now.size() == 3 && now[1].included && now[1].progress == 1.0F;
        },
        60s))
        << errors();
    EXPECT_EQ(t.compare(svc.downloads()), "");
    EXPECT_EQ(errors(), "");
}

// Files left out when the torrent was added stay left out when another file's
// priority changes later: the add stores the choice, and every change rebuilds
// the engine's selection from what is stored.
TEST_F(Facade, FilesLeftOutAtAddStayOutWhenAnotherFileChanges) {
    const auto t = live_test::generate_torrent(
        "chosen", {{"a.bin", 16384}, {"docs/b.bin", 16384}, {"docs/c.bin", 16384}, {"d.bin", 100}}, 16384, 15);
    const auto hash = fw_test::hash_text(t);
    bs::AddTorrentOptions options;
    options.only_files = std::vector<std::uint64_t>{0, 2};
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, options));
    ASSERT_TRUE(fw_test::wait_until([&] { return service->files(hash).size() == 4; })) << errors();
    // The engine lists the files before the add's rows are written.
    std::optional<std::map<std::int64_t, std::int64_t>> stored;
    EXPECT_TRUE(fw_test::wait_until([&] {
        auto read = core::database::torrent_file_priorities(svc.config().database(), hash);
        stored = read ? std::optional(std::move(*read)) : std::nullopt;
        return stored && !stored->empty();
    }));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::map<std::int64_t, std::int64_t>{{1, 0}, {3, 0}}));

    service->set_file_priority(hash, 2, 2);
    service->set_file_priorities(hash, {{0, 3}});
    EXPECT_EQ(included(hash), (std::vector<bool>{true, false, true, false}));
    auto after = core::database::torrent_file_priorities(svc.config().database(), hash);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (std::map<std::int64_t, std::int64_t>{{0, 3}, {1, 0}, {2, 2}, {3, 0}}));
    EXPECT_EQ(errors(), "");
}

// A change made once the engine lists the files but before the add's rows are
// written (a quick click in the Files tab, a script) waits for those rows: the
// files left out stay out and the change is kept.
TEST_F(Facade, AChangeBeforeTheAddIsRecordedKeepsTheFilesLeftOut) {
    const auto t =
        live_test::generate_torrent("early", {{"a.bin", 16384}, {"b.bin", 16384}, {"c.bin", 100}}, 16384, 16);
    const auto hash = fw_test::hash_text(t);
    HeldAddRecords hold(*service);

    bs::AddTorrentOptions options;
    options.only_files = std::vector<std::uint64_t>{0, 2};
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, options));
    ASSERT_TRUE(fw_test::wait_until([&] { return hold.holding(); })) << errors();
    ASSERT_EQ(service->files(hash).size(), 3U);
    service->set_file_priority(hash, 2, 2);
    service->set_file_priorities(hash, {{0, 3}});
    hold.release();

    const std::map<std::int64_t, std::int64_t> wanted{{0, 3}, {1, 0}, {2, 2}};
    std::map<std::int64_t, std::int64_t> stored;
    EXPECT_TRUE(fw_test::wait_until([&] {
        auto read = core::database::torrent_file_priorities(svc.config().database(), hash);
        stored = read ? *read : std::map<std::int64_t, std::int64_t>{};
        return stored == wanted && included(hash) == std::vector<bool>{true, false, true};
    })) << errors();
    EXPECT_EQ(stored, wanted);
    EXPECT_EQ(included(hash), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(errors(), "");
}

// A re-add (a recheck, a move, a new location) that takes the torrent out of the
// engine before the add's rows are written: the rows still hold the files left
// out, and a later change keeps them out.
TEST_F(Facade, AReaddBeforeTheAddIsRecordedKeepsTheFilesLeftOut) {
    const auto t = live_test::generate_torrent(
        "claimed", {{"a.bin", 16384}, {"b.bin", 16384}, {"c.bin", 16384}, {"d.bin", 100}}, 16384, 17);
    const auto hash = fw_test::hash_text(t);
    HeldAddRecords hold(*service);

    bs::AddTorrentOptions options;
    options.only_files = std::vector<std::uint64_t>{0, 2};
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, options));
    ASSERT_TRUE(fw_test::wait_until([&] { return hold.holding(); })) << errors();
    bittorrent::testing::HeldReadd readd(*service, hash);
    ASSERT_TRUE(readd.held());
    // The rows are written while the engine lacks the torrent.
    hold.release();
    const std::map<std::int64_t, std::int64_t> left_out{{1, 0}, {3, 0}};
    EXPECT_TRUE(fw_test::wait_until([&] { return stored_priorities(hash) == left_out; }, 10s)) << errors();
    readd.release();

    ASSERT_TRUE(fw_test::wait_until([&] { return included(hash).size() == 4; })) << errors();
    // Runs once the re-add has ended, when it still runs.
    service->set_file_priority(hash, 2, 2);
    const std::map<std::int64_t, std::int64_t> changed{{1, 0}, {2, 2}, {3, 0}};
    EXPECT_TRUE(fw_test::wait_until([&] {
        return stored_priorities(hash) == changed && included(hash) == std::vector<bool>{true, false, true, false} &&
               service->service()->find_torrent(hash);
    }));
    EXPECT_EQ(stored_priorities(hash), changed);
    EXPECT_EQ(included(hash), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(errors(), "");
}

// Four piece-aligned files (no piece of one holds bytes of another) in a folder,
// seeded by aria2c on loopback and announced by a one-peer tracker.
struct Aria2Set {
    std::string name;
    std::map<std::string, std::vector<std::byte>> data;
    std::uint16_t port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker{port};
    std::string hash;
    fs::path folder;
    bittorrent::testing::Child aria2;

    // Empty once the seeder accepts connections, else what failed.
    std::string start(const fs::path& dir, std::string set_name, std::uint64_t seed) {
        name = std::move(set_name);
        folder = dir / name;
        for (const std::string file : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
            data[file] = bittorrent::testing::write_random_file(folder / name / file, 2 * 16384, ++seed);
        }
        const fs::path file = dir / (name + ".torrent");
        const auto made = bittorrent::testing::run_program(
            {"mktorrent", "-l", "15", "-a", tracker.url(), "-o", file.string(), (folder / name).string()});
        const auto meta = swarmkeep_bencode::parse_torrent(bittorrent::testing::read_file(file));
        if (made.exit_code != 0 || !meta) {
            return "mktorrent failed: " + made.output;
        }
        hash = meta->info_hash.to_hex();
        auto args = bittorrent::testing::aria2_args(folder, port);
        args.insert(args.end(), {"--seed-ratio=0", "--check-integrity=true", file.string()});
        if (!aria2.start(args, folder / "aria2c.log")) {
            return "aria2c did not start";
        }
        if (!fw_test::wait_until([&] { return bittorrent::testing::accepts_connections(port); }, 60s)) {
            return "aria2c does not accept connections";
        }
        return {};
    }
    [[nodiscard]] std::string magnet() const {
        return "magnet:?xt=urn:btih:" + hash + "&dn=" + name + "&tr=" + tracker.url();
    }
    [[nodiscard]] std::string log() const { return bittorrent::testing::read_text(folder / "aria2c.log"); }
};

bool have_aria2() {
    return bittorrent::testing::have_program("aria2c") && bittorrent::testing::have_program("mktorrent");
}

// A magnet link added with files left out (as the web remote may send it) stores
// them as Skip once its metadata arrives from a real seeder, beside a Skip set
// while the link waited: they stay out when another file's priority changes, and
// only the wanted files are downloaded.
TEST_F(Facade, AMagnetAddedWithFilesLeftOutKeepsThemOutOnceItsMetadataArrives) {
    if (!have_aria2()) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    struct Case {
        std::string name;
        std::vector<std::uint64_t> only_files;
        // Left out while the link waits, stopped, for its metadata.
        std::optional<std::size_t> skipped_while_waiting;
    };
    const std::vector<Case> cases{
        {"at_add", {0, 2}, std::nullopt},
        {"at_add_and_while_waiting", {0, 2, 3}, 3},
    };
    std::uint64_t seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Aria2Set set;
        ASSERT_EQ(set.start(peers.dir(), c.name, seed += 10), "");
        const std::string& hash = set.hash;
        const auto log = [&] { return errors() + set.log(); };

        bs::AddTorrentOptions options;
        options.only_files = c.only_files;
        options.start = !c.skipped_while_waiting;
        ASSERT_TRUE(service->add_torrent(bs::Magnet{set.magnet()}, options));
        if (c.skipped_while_waiting) {
            service->set_file_priority(hash, *c.skipped_while_waiting, 0);
            service->resume(hash);
        }
        const auto files = [&] { return service->files(hash); };
        ASSERT_TRUE(fw_test::wait_until([&] { return files().size() == 4; }, 60s)) << log();
        const std::map<std::int64_t, std::int64_t> left_out{{1, 0}, {3, 0}};
        EXPECT_TRUE(fw_test::wait_until([&] { return stored_priorities(hash) == left_out; }, 10s)) << log();
        EXPECT_TRUE(fw_test::wait_until([&] { return included(hash) == std::vector<bool>{true, false, true, false}; }));

        // May run after the rebuild from the stored rows that the arrival queued.
        service->set_file_priority(hash, 2, 2);
        const std::map<std::int64_t, std::int64_t> changed{{1, 0}, {2, 2}, {3, 0}};
        EXPECT_TRUE(fw_test::wait_until([&] { return stored_priorities(hash) == changed; }, 10s));
        EXPECT_EQ(stored_priorities(hash), changed);
        EXPECT_EQ(included(hash), (std::vector<bool>{true, false, true, false}));
        ASSERT_TRUE(fw_test::wait_until(
            [&] {
                const auto now = files();
                return now.size() == 4 && now[0].progress == 1.0F && now[2].progress == 1.0F;
            },
            60s))
            << log();
        const auto now = files();
        EXPECT_FLOAT_EQ(now[1].progress, 0.0F);
        EXPECT_FLOAT_EQ(now[3].progress, 0.0F);
        for (const std::size_t wanted : {0U, 2U}) {
            const std::string name = fs::path(now[wanted].path).filename().string();
            EXPECT_EQ(bittorrent::testing::read_file(svc.downloads() / c.name / name), set.data[name]) << name;
        }
    }
    EXPECT_EQ(errors(), "");
}

// A change made once a magnet's metadata is in the engine but before its rows are
// written waits for them: the files left out are never taken in meanwhile.
TEST_F(Facade, AChangeBeforeAMagnetsRowsAreWrittenKeepsTheFilesLeftOut) {
    if (!have_aria2()) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    Aria2Set set;
    ASSERT_EQ(set.start(peers.dir(), "early_magnet", 40), "");
    const std::string& hash = set.hash;
    HeldAddRecords hold(*service);

    bs::AddTorrentOptions options;
    options.only_files = std::vector<std::uint64_t>{0, 2};
    ASSERT_TRUE(service->add_torrent(bs::Magnet{set.magnet()}, options));
    ASSERT_TRUE(fw_test::wait_until([&] { return hold.holding(); }, 60s)) << errors() << set.log();
    ASSERT_EQ(included(hash), (std::vector<bool>{true, false, true, false}));
    service->set_file_priority(hash, 2, 2);
    EXPECT_EQ(included(hash), (std::vector<bool>{true, false, true, false}));
    hold.release();

    const std::map<std::int64_t, std::int64_t> wanted{{1, 0}, {2, 2}, {3, 0}};
    std::map<std::int64_t, std::int64_t> stored;
    EXPECT_TRUE(fw_test::wait_until([&] {
        auto read = core::database::torrent_file_priorities(svc.config().database(), hash);
        stored = read ? *read : std::map<std::int64_t, std::int64_t>{};
        return stored == wanted && included(hash) == std::vector<bool>{true, false, true, false};
    })) << errors();
    EXPECT_EQ(stored, wanted);
    EXPECT_EQ(included(hash), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(errors(), "");
}

// Changes that wait for their adds' rows run once the rows are written, as
// tasks that hold no thread while the engine takes them: six of them at once,
// asked while every blocking thread held an add, all reach the engine.
TEST_F(Facade, ChangesWaitingForSixHeldAddsAllReachTheEngine) {
    std::vector<GeneratedTorrent> torrents;
    for (std::uint64_t n = 0; n < 6; ++n) {
        torrents.push_back(live_test::generate_torrent("waiting" + std::to_string(n),
                                                       {{"a.bin", 16384}, {"b.bin", 100}}, 16384, 40 + n));
    }
    HeldAddRecords hold(*service);
    for (const auto& t : torrents) {
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}));
    }
    ASSERT_TRUE(fw_test::wait_until([&] { return hold.held() >= 4; })) << errors();
    for (const auto& t : torrents) {
        // The add is not recorded yet: the change waits for it and this returns at once.
        service->set_file_priority(fw_test::hash_text(t), 1, 0);
    }
    hold.release();
    for (const auto& t : torrents) {
        EXPECT_TRUE(fw_test::wait_until([&] {
            return included(fw_test::hash_text(t)) == std::vector<bool>{true, false};
        })) << t.name
            << ": " << errors();
    }
}

struct LandingCase {
    std::string name;
    bool start;  // the add's own start flag
    bool pause;  // the command asked while it lands: a pause, else a resume
    bool many;   // asked as a command of many torrents
};

void PrintTo(const LandingCase& c, std::ostream* os) { *os << c.name; }

class CommandWhileAnAddLands : public Facade, public testing::WithParamInterface<LandingCase> {};

// A pause or resume asked once the service lists an add (contains turns true)
// but before the engine has started the torrent with the add's start flag is not
// undone by that start: it takes effect once the add has landed.
TEST_P(CommandWhileAnAddLands, TakesEffectOnceTheAddHasLanded) {
    const auto& c = GetParam();
    const auto t = live_test::generate_torrent("landing", {{"a.bin", 40000}}, 16384, 60);
    const auto hash = fw_test::hash_text(t);
    HeldAt held("listed");
    bs::AddTorrentOptions options;
    options.start = c.start;
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, options));
    ASSERT_TRUE(fw_test::wait_until([&] { return held.holding(); })) << errors();
    ASSERT_TRUE(service->contains(hash));
    if (c.many) {
        c.pause ? service->pause(std::vector<std::string>{hash}) : service->resume(std::vector<std::string>{hash});
    } else {
        c.pause ? service->pause(hash) : service->resume(hash);
    }
    held.release();
    const auto row_written = [&] {
        const auto rows = core::database::list_info_hashes(svc.config().database());
        return rows && std::ranges::find(*rows, hash) != rows->end();
    };
    // Paused even while a check it was started for has not ended, or else running.
    const auto settled = [&] {
        const auto torrent = service->service()->find_torrent(hash);
        const bool live = torrent && torrent.progress().state == swarmkeep::TorrentProgress::State::live;
        return row_written() && torrent && (c.pause ? torrent.is_paused() && !live : live);
    };
    EXPECT_TRUE(fw_test::wait_until(settled, 20s))
        << "the torrent is in state " << int(fw_test::state_of(*service, hash).value_or(bs::TorrentStatus::Unknown))
        << "; " << errors();
    EXPECT_EQ(errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandWhileAnAddLands,
                         testing::Values(LandingCase{"ResumeOfAPausedAdd", false, false, false},
                                         LandingCase{"PauseOfAStartedAdd", true, true, false},
                                         LandingCase{"ResumeOfManyOfAPausedAdd", false, false, true},
                                         LandingCase{"PauseOfManyOfAStartedAdd", true, true, true}),
                         [](const testing::TestParamInfo<LandingCase>& param_info) { return param_info.param.name; });

// An add whose start the engine's seam fails once the engine has listed and
// stored the torrent; the seam is unset however the test ends.
class FailedStart {
public:
    FailedStart() {
        swarmkeep::session::set_fault_seam([](std::string_view step) { return step == "start"; });
    }
    ~FailedStart() { swarmkeep::session::set_fault_seam(nullptr); }
    FailedStart(const FailedStart&) = delete;
    FailedStart& operator=(const FailedStart&) = delete;
};

class AddWhoseStartFails : public Facade, public testing::WithParamInterface<bool> {};

// An add refused at its start leaves nothing that a restart would bring back
// (no engine torrent, no session folder record, no row) and no file it made,
// while the data the user had stays; the same add once the start works is stored.
TEST_P(AddWhoseStartFails, LeavesNothingButTheUsersData) {
    const bool with_data = GetParam();
    const auto t = live_test::generate_torrent("unstarted", {{"a.bin", 40000}, {"b.bin", 100}}, 16384, 62);
    const auto hash = fw_test::hash_text(t);
    if (with_data) {
        t.write_data(svc.downloads());
    }
    const auto add = [&] {
        std::promise<bs::StoredAdd> answer;
        service->add_torrent_stored(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{},
                                    [&](bs::StoredAdd added) { answer.set_value(std::move(added)); });
        auto answered = answer.get_future();
        EXPECT_EQ(answered.wait_for(30s), std::future_status::ready);
        return answered.get();
    };
    const auto row_written = [&] {
        const auto rows = core::database::list_info_hashes(svc.config().database());
        return rows && std::ranges::find(*rows, hash) != rows->end();
    };
    {
        const FailedStart failing;
        EXPECT_EQ(add().outcome, bs::StoredAdd::Outcome::refused);
    }
    EXPECT_FALSE(service->service()->find_torrent(hash));
    EXPECT_FALSE(service->contains(hash));
    EXPECT_FALSE(row_written());
    EXPECT_FALSE(fs::exists(svc.store.folder() / "session" / (hash + ".torrent")));
    if (with_data) {
        EXPECT_EQ(t.compare(svc.downloads()), "");
    } else {
        EXPECT_FALSE(fs::exists(svc.downloads() / t.name));
    }
    service->save_running_state();
    service.reset();
    service = svc.start();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->contains(hash));
    EXPECT_FALSE(row_written());
    EXPECT_EQ(add().outcome, bs::StoredAdd::Outcome::stored);
    EXPECT_TRUE(row_written());
    if (with_data) {
        EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::Uploading));
    }
}

INSTANTIATE_TEST_SUITE_P(Adds, AddWhoseStartFails, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? "WithData" : "WithoutData";
                         });

// Removals asked while re-adds run are carried out when those end, by the
// re-adds' own tasks: four at once, while every blocking thread held one, all end.
TEST_F(Facade, RemovalsAskedDuringFourHeldReaddsAreAllCarriedOut) {
    std::vector<std::string> hashes;
    for (std::uint64_t n = 0; n < 4; ++n) {
        const auto t = live_test::generate_torrent("readd" + std::to_string(n), {{"a.bin", 20000}}, 16384, 60 + n);
        seed(t);
        hashes.push_back(fw_test::hash_text(t));
    }
    std::vector<std::unique_ptr<bittorrent::testing::HeldReadd>> readds;
    for (const auto& hash : hashes) {
        readds.push_back(std::make_unique<bittorrent::testing::HeldReadd>(*service, hash));
        ASSERT_TRUE(readds.back()->held()) << hash;
    }
    // Each is kept for the end of its re-add, and the call returns at once.
    for (const auto& hash : hashes) {
        service->remove_torrent(hash, false);
        EXPECT_TRUE(service->contains(hash));
    }
    for (auto& readd : readds) {
        readd->release();
    }
    for (const auto& hash : hashes) {
        EXPECT_TRUE(fw_test::wait_until([&] { return !service->contains(hash) && !service->torrent(hash); }))
            << hash << " is still there: " << errors();
    }
}

// --- details of a running transfer

TEST_F(Facade, DetailsShowTheOnePeerAndASeedersFullPieceBar) {
    const auto t = live_test::generate_torrent("slow", {{"big.bin", 2 * 1024 * 1024}, {"small.bin", 10}}, 65536, 13);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    // A leecher that holds itself to 32 KiB/s stays connected while the test looks.
    auto leecher = peers.start("leecher");
    ss::AddParams params;
    params.ratelimit_download_bps = 32 * 1024;
    auto handle = peers.add(*leecher, t, peers.dir() / "leech-data", params);
    ASSERT_TRUE(fw_test::wait_until([&] { return handle.live().has_value(); }));
    ASSERT_TRUE(handle.add_peer(live_test::loopback(svc.listen_port()), swarmkeep::PeerSource::Initial).has_value());
    ASSERT_TRUE(fw_test::wait_until([&] { return service->peers(hash).size() == 1; }));
    const auto connected = service->peers(hash);
    ASSERT_EQ(connected.size(), 1U);
    EXPECT_TRUE(connected[0].addr.starts_with("127.0.0.1:")) << connected[0].addr;
    EXPECT_EQ(connected[0].state, "live");
    const auto bar = service->piece_map(hash, 4);
    EXPECT_EQ(bar.have, (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

// --- progress while a torrent is checked

// A torrent added with its data, without it, or with every file skipped, watched
// every millisecond for its first 2 s: without data none shows progress 1, bytes
// done or an upload state while its files are checked; each then settles where
// its data puts it.
struct AddedCase {
    const char* name;
    bool with_data;
    bool nothing_wanted;
    bs::TorrentStatus settles_in;
    float settled_progress;
};

class FacadeProgress : public Facade, public testing::WithParamInterface<AddedCase> {};

TEST_P(FacadeProgress, NoRowShowsCompleteDataBeforeItIsVerified) {
    const AddedCase& c = GetParam();
    // Many files: giving them their lengths keeps the check's end in view for a while.
    std::vector<std::pair<fs::path, std::size_t>> files;
    for (int i = 0; i < 200; ++i) {
        files.emplace_back("f" + std::to_string(i) + ".bin", 3000 + i);
    }
    const auto t = live_test::generate_torrent(std::string("polled-") + c.name, files, 16384, 31);
    const auto hash = fw_test::hash_text(t);
    if (c.with_data) {
        t.write_data(svc.downloads());
    }
    bs::AddTorrentOptions options;
    if (c.nothing_wanted) {
        options.only_files = std::vector<std::uint64_t>{};
    }
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, options));
    const auto labels = service->labels();
    const auto until = std::chrono::steady_clock::now() + 2s;
    std::size_t seen = 0;
    std::optional<bs::TorrentSummary> last;
    while (std::chrono::steady_clock::now() < until) {
        for (auto& row : service->torrents(labels)) {
            if (row.info_hash != hash) {
                continue;
            }
            ++seen;
            if (!c.with_data) {
                ASSERT_LT(row.progress, 1.0F) << static_cast<int>(row.state) << " after " << seen << " rows";
                ASSERT_EQ(row.downloaded, 0U) << static_cast<int>(row.state);
                ASSERT_EQ(row.remaining, row.size) << static_cast<int>(row.state);
            }
            if (!c.with_data && !c.nothing_wanted) {
                ASSERT_NE(row.state, bs::TorrentStatus::Uploading);
                ASSERT_NE(row.state, bs::TorrentStatus::UploadingPaused);
            }
            last = std::move(row);
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(seen, 100U);
    // Each settles where it should: verified data shows complete, and a torrent
    // that wants nothing has nothing to fetch.
    ASSERT_TRUE(wait_state(hash, c.settles_in)) << errors();
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->progress, c.settled_progress);
}

INSTANTIATE_TEST_SUITE_P(Adds, FacadeProgress,
                         testing::Values(AddedCase{"no_data", false, false, bs::TorrentStatus::Downloading, 0.0F},
                                         AddedCase{"complete_data", true, false, bs::TorrentStatus::Uploading, 1.0F},
                                         AddedCase{"nothing_wanted", false, true, bs::TorrentStatus::Uploading, 0.0F}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A torrent paused while its first check runs stops checking (its next start
// checks again from the start): its row says paused, not checking, and so does
// the torrent a restart brings back; resumed, it checks its data and seeds.
TEST_F(Facade, ATorrentPausedDuringItsCheckShowsPausedAndChecksOnceResumed) {
    const auto t = live_test::generate_torrent("paused-check", {{"a.bin", 200000}, {"b.bin", 100}}, 16384, 33);
    const auto hash = fw_test::hash_text(t);
    t.write_data(svc.downloads());
    {
        HeldAt held("checking");
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(fw_test::wait_until([&] { return held.holding(); })) << errors();
        ASSERT_TRUE(wait_state(hash, bs::TorrentStatus::CheckingFiles)) << errors();
        service->pause(hash);
        ASSERT_TRUE(fw_test::wait_until([&] {
            const auto torrent = service->service()->find_torrent(hash);
            return torrent && torrent.is_paused();
        }));
    }
    const auto state = [&] { return int(fw_test::state_of(*service, hash).value_or(bs::TorrentStatus::Unknown)); };
    EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::DownloadingPaused, 20s)) << "the torrent is in state " << state();
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->paused);
    EXPECT_LT(row->progress, 1.0F);
    service->save_running_state();
    service.reset();
    service = svc.start();
    ASSERT_TRUE(service);
    EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::DownloadingPaused, 20s)) << "the torrent is in state " << state();
    service->resume(hash);
    EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::Uploading)) << errors();
    EXPECT_EQ(errors(), "");
}

// A paused torrent whose recheck's check runs (paused, as its progress does not
// show) is still paused for everything that asks meanwhile: the running set a
// kill or a rebuild would start again leaves it out, and a reannounce does not
// set it running; once the check ends it stays paused.
TEST_F(Facade, APausedTorrentUnderItsRechecksCheckStaysPaused) {
    const auto t = live_test::generate_torrent("paused-recheck", {{"a.bin", 200000}, {"b.bin", 100}}, 16384, 34);
    const auto hash = fw_test::hash_text(t);
    seed(t);
    service->pause(hash);
    ASSERT_TRUE(wait_state(hash, bs::TorrentStatus::UploadingPaused)) << errors();
    {
        HeldAt held("checking");
        service->recheck(hash);
        ASSERT_TRUE(fw_test::wait_until([&] { return held.holding(); })) << errors();
        const auto running = bittorrent::session::running_hashes(*service->service()->engine());
        EXPECT_EQ(std::ranges::count(running, hash), 0);
        service->reannounce(hash);
        const auto torrent = service->service()->find_torrent(hash);
        ASSERT_TRUE(torrent);
        EXPECT_TRUE(torrent.is_paused());
    }
    EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::UploadingPaused, 20s))
        << "the torrent is in state " << int(fw_test::state_of(*service, hash).value_or(bs::TorrentStatus::Unknown));
    EXPECT_TRUE(service->service()->find_torrent(hash).is_paused());
    EXPECT_EQ(errors(), "");
}

// --- share limits, labels and names

TEST_F(Facade, LabelsNamesAndOwnShareLimitsAreStored) {
    const auto t = live_test::generate_torrent("named", {{"a.bin", 30000}, {"b.bin", 100}}, 16384, 14);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    const auto row = [&] {
        auto rows = core::database::list_torrents(svc.config().database());
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows && !rows->empty() ? rows->front() : core::database::TorrentRow{};
    };
    core::Label trips;
    trips.name = "Trips";
    ASSERT_TRUE(core::database::upsert_label(svc.config().database(), trips));
    const auto label = service->label_id_by_name("Trips");
    ASSERT_TRUE(label);
    service->set_label(hash, label);
    service->set_display_name(hash, "  Holiday  ");
    EXPECT_EQ(row().label_id, label);
    EXPECT_EQ(row().display_name, "Holiday");
    EXPECT_EQ(service->torrent(hash)->name, "Holiday");
    EXPECT_EQ(service->torrent(hash)->label, "Trips");

    service->set_label(hash, std::nullopt);
    service->set_display_name(hash, "   ");
    EXPECT_EQ(row().label_id, std::nullopt);
    EXPECT_EQ(row().display_name, std::nullopt);
    EXPECT_EQ(service->torrent(hash)->name, "named");

    service->set_ratio_limit(hash, 0.0);
    service->set_seed_time_limit(hash, 90);
    auto limits = core::database::torrents_with_share_limits(svc.config().database());
    ASSERT_TRUE(limits);
    ASSERT_TRUE(limits->contains(hash));
    EXPECT_EQ(limits->at(hash).ratio_limit, 0.0);
    EXPECT_EQ(limits->at(hash).seed_time_limit, 90);
    service->set_ratio_limit(hash, std::nullopt);
    service->set_seed_time_limit(hash, std::nullopt);
    limits = core::database::torrents_with_share_limits(svc.config().database());
    ASSERT_TRUE(limits);
    EXPECT_FALSE(limits->contains(hash));
}

TEST_F(Facade, AWriteTheDatabaseRefusesIsAnErrorAndTheListsKeepWhatIsStored) {
    const auto t = live_test::generate_torrent("refused", {{"a.bin", 30000}}, 16384, 16);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    core::Label trips;
    trips.name = "Trips";
    ASSERT_TRUE(core::database::upsert_label(svc.config().database(), trips));
    const auto label = service->label_id_by_name("Trips");
    ASSERT_TRUE(label);
    ASSERT_TRUE(service->set_label(hash, label));
    ASSERT_TRUE(service->set_display_name(hash, "Holiday"));
    const auto refuse = [&](const char* sql) {
        ASSERT_TRUE(
            core::database::access(svc.config().database(), [&](core::sqlite::Connection& c) { return c.exec(sql); }));
    };
    refuse("CREATE TRIGGER refuse BEFORE UPDATE ON torrent BEGIN SELECT RAISE(ABORT, 'disk refused the write'); END;");

    const auto cleared = service->set_label(hash, std::nullopt);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().chain(), "could not store the torrent label: disk refused the write");
    const auto renamed = service->set_display_name(hash, "Other");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().chain(), "could not store the torrent display name: disk refused the write");
    EXPECT_FALSE(service->set_ratio_limit(hash, 3.0));
    EXPECT_FALSE(service->set_seed_time_limit(hash, 5));
    // The lists show what a restart would find.
    EXPECT_EQ(service->torrent(hash)->label, "Trips");
    EXPECT_EQ(service->torrent(hash)->name, "Holiday");
    const auto rows = core::database::list_torrents(svc.config().database());
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows->front().label_id, label);
    EXPECT_EQ(rows->front().display_name, "Holiday");
    const auto limits = core::database::torrents_with_share_limits(svc.config().database());
    ASSERT_TRUE(limits);
    EXPECT_FALSE(limits->contains(hash));

    refuse("DROP TRIGGER refuse;");
    EXPECT_TRUE(service->set_label(hash, std::nullopt));
    EXPECT_EQ(service->torrent(hash)->label, "");
}

TEST_F(Facade, ATorrentOverItsOwnRatioIsPausedByTheShareLimitTask) {
    const auto t = live_test::generate_torrent("shared", {{"a.bin", 300000}, {"b.bin", 10}}, 16384, 15);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    service->set_ratio_limit(hash, 0.5);
    const auto leecher = leecher_of(t);
    ASSERT_TRUE(fw_test::wait_until([&] { return fw_test::EngineFixture::finished(leecher); }));
    // A pass every ten seconds.
    EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::UploadingPaused, 40s)) << errors();
    EXPECT_EQ(errors(), "");
}

TEST_F(Facade, AShareLimitRemovalKeepsTheDataAndIsAnnouncedOnce) {
    const auto cfg = svc.config();
    core::configuration::set_bool(cfg, "queue.share_limit_enabled", true);
    core::configuration::set_i64(cfg, "libtorrent.share_ratio_limit", 50);
    core::configuration::set_string(cfg, "queue.share_limit_action", "remove");
    const auto t = live_test::generate_torrent("removed", {{"a.bin", 300000}, {"b.bin", 10}}, 16384, 16);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    const auto leecher = leecher_of(t);
    ASSERT_TRUE(fw_test::wait_until([&] { return fw_test::EngineFixture::finished(leecher); }));
    ASSERT_TRUE(fw_test::wait_until([&] { return !service->contains(hash); }, 40s)) << errors();
    // The watcher looks every second; give it a few looks.
    std::this_thread::sleep_for(3s);
    int removals = 0;
    while (auto e = events->try_receive()) {
        if (const auto* r = std::get_if<bs::event::TorrentRemoved>(&*e)) {
            removals += r->info_hash == hash ? 1 : 0;
        }
    }
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(t.compare(svc.downloads()), "");
    auto rows = core::database::list_info_hashes(cfg.database());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

// --- moving

TEST_F(Facade, MovedDataSeedsFromItsNewFolderOnThisOrAnotherFileSystem) {
    const auto t = live_test::generate_torrent("mover", {{"a.bin", 50000}, {"sub/b.bin", 7000}}, 16384, 17);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    // A second folder on the same file system (a rename), then a tmpfs (copy and delete).
    const fs::path other_fs = svc.store.folder() / "other-fs";
    const fw_test::TmpfsMount mounted(other_fs, 8 * 1024 * 1024);
    std::vector<fs::path> targets = {svc.store.folder() / "elsewhere" / t.name};
    if (mounted.ok()) {
        targets.push_back(other_fs / t.name);
    }
    fs::path from = svc.downloads() / t.name;
    for (const auto& target : targets) {
        service->move_storage(hash, target.string());
        EXPECT_TRUE(fw_test::wait_until([&] {
            const auto row = service->torrent(hash);
            return row && fs::path(row->save_path) == target && row->state == bs::TorrentStatus::Uploading;
        })) << target
            << " " << errors();
        EXPECT_EQ(t.compare(target.parent_path()), "") << target;
        EXPECT_FALSE(fs::exists(from / "a.bin")) << target;
        EXPECT_EQ(service->file_path(hash, 1), target / "sub" / "b.bin");
        from = target;
    }
    if (!mounted.ok()) {
        GTEST_SKIP() << "no tmpfs could be mounted; only the same-file-system move ran";
    }
    EXPECT_EQ(errors(), "");
}

TEST_F(Facade, SetLocationFindsTheDataOneLevelDownAndARenamedFolderKeepsSeeding) {
    const auto t = live_test::generate_torrent("placed", {{"a.bin", 40000}, {"b.bin", 900}}, 16384, 22);
    const auto hash = fw_test::hash_text(t);
    seed(t);
    const fs::path parent = svc.store.folder() / "parent";
    t.write_data(parent);
    service->set_location(hash, parent.string());
    EXPECT_TRUE(fw_test::wait_until([&] {
        const auto row = service->torrent(hash);
        return row && fs::path(row->save_path) == parent / t.name && row->state == bs::TorrentStatus::Uploading;
    })) << errors();
    EXPECT_EQ(service->own_folder(hash), parent / t.name);

    EXPECT_EQ(service->rename_folder(hash, "../up"), std::unexpected(std::string("../up is not a folder name")));
    const auto renamed = service->rename_folder(hash, " Renamed ");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, parent / "Renamed");
    EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::Uploading)) << errors();
    EXPECT_EQ(fs::path(service->torrent(hash)->save_path), parent / "Renamed");
    EXPECT_EQ(errors(), "");
}

// --- the low disk space guard

class LowDisk : public Facade {
protected:
    void SetUp() override {
        mounted.emplace(svc.downloads(), 2 * 1024 * 1024);
        if (!mounted->ok()) {
            GTEST_SKIP() << "no tmpfs could be mounted";
        }
        core::configuration::set_bool(svc.config(), "pause_on_low_disk_space", true);
        core::configuration::set_i64(svc.config(), "pause_on_low_disk_space_limit", 50);
        Facade::SetUp();
    }
    std::optional<fw_test::TmpfsMount> mounted;
};

TEST_F(LowDisk, TorrentsArePausedOnceWhenTheSaveFolderRunsLow) {
    // 1.5 MB of 2 MiB used: about 28 % free, under the limit of 50 %.
    const auto t = live_test::generate_torrent("full", {{"a.bin", 1500000}, {"b.bin", 10}}, 65536, 23);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    // The guard checks every 30 seconds.
    EXPECT_TRUE(wait_state(hash, bs::TorrentStatus::UploadingPaused, 45s));
    // The message follows the pauses.
    std::vector<std::string> reported;
    EXPECT_TRUE(fw_test::wait_until(
        [&] {
            for (auto& text : fw_test::error_texts(*events)) {
                reported.push_back(std::move(text));
            }
            return !reported.empty();
        },
        10s));
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_TRUE(reported[0].starts_with("error_disk_low [")) << reported[0];
    EXPECT_NE(reported[0].find(R"(, "50", "1"])"), std::string::npos) << reported[0];
}

// --- streaming

TEST_F(Facade, AStreamDeliversItsRangeWhileTheTorrentDownloads) {
    const auto t = live_test::generate_torrent("stream", {{"a.bin", 100000}, {"b.bin", 200000}}, 16384, 18);
    const auto hash = fw_test::hash_text(t);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{t.torrent_bytes}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(fw_test::wait_until([&] { return static_cast<bool>(service->service()->find_torrent(hash)); }));
    EXPECT_FALSE(service->open_file_stream(hash, 2, std::nullopt));
    auto stream = service->open_file_stream(hash, 1, std::pair<std::uint64_t, std::uint64_t>{1000, 150000});
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->name, "b.bin");
    EXPECT_EQ(stream->start, 1000U);
    EXPECT_EQ(stream->end, 150000U);

    auto seeder = peers.start("seeder");
    t.write_data(peers.dir() / "seed-data");
    peers.add(*seeder, t, peers.dir() / "seed-data");
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*seeder, t));
    connect_to(t, *seeder);

    auto read_all = [](bs::StreamedFile& file) -> boost::asio::awaitable<std::vector<std::byte>> {
        std::vector<std::byte> got;
        while (auto chunk = co_await file.chunks.next()) {
            if (chunk->error) {
                break;
            }
            got.insert(got.end(), chunk->bytes.begin(), chunk->bytes.end());
        }
        co_return got;
    };
    const auto got = service->service()->block_on(read_all(*stream));
    const auto& data = t.files[1].second;
    EXPECT_EQ(got, std::vector<std::byte>(data.begin() + 1000, data.begin() + 150001));
}

// --- the rate limit updater and the interface guard

TEST_F(Facade, AlternativeSpeedReachesTheEngineWithinSeconds) {
    const auto cfg = svc.config();
    core::configuration::set_i64(cfg, "speed.alt_download_rate", 300);
    core::configuration::set_i64(cfg, "speed.alt_upload_rate", 100);
    core::configuration::set_bool(cfg, "speed.alt_enabled", true);
    // The alternative rates are in KiB/s.
    EXPECT_TRUE(fw_test::wait_until(
        [&] {
            const auto limits = service->service()->engine()->rate_limits();
            return limits.download_bps == 300U * 1024U && limits.upload_bps == 100U * 1024U;
        },
        10s));
    core::configuration::set_bool(cfg, "speed.alt_enabled", false);
    EXPECT_TRUE(
        fw_test::wait_until([&] { return service->service()->engine()->rate_limits().download_bps == 0; }, 10s));
}

TEST_F(Facade, ALostInterfacePausesEverythingOnceAndIsReportedOnce) {
    const auto t = live_test::generate_torrent("guarded", {{"a.bin", 30000}, {"b.bin", 10}}, 16384, 19);
    seed(t);
    const auto hash = fw_test::hash_text(t);
    const auto cfg = svc.config();
    EXPECT_TRUE(service->check_bound_interface(cfg));
    core::configuration::set_string(cfg, "network.bind_interface", "fw-no-such-if0");
    EXPECT_FALSE(service->check_bound_interface(cfg));
    EXPECT_EQ(fw_test::state_of(*service, hash), bs::TorrentStatus::UploadingPaused);
    service->resume(hash);
    EXPECT_FALSE(service->check_bound_interface(cfg));
    EXPECT_EQ(fw_test::error_texts(*events), std::vector<std::string>{R"(error_interface_gone ["fw-no-such-if0"])"});
    EXPECT_NE(fw_test::state_of(*service, hash), bs::TorrentStatus::UploadingPaused);
    core::configuration::set_string(cfg, "network.bind_interface", "LO");
    EXPECT_TRUE(service->check_bound_interface(cfg));
}

// --- the housekeeping thread

TEST_F(Facade, HousekeepingAddsWatchedTorrentsAndMovesCompletedOnes) {
    const auto cfg = svc.config();
    const fs::path watch = svc.store.folder() / "watch";
    const fs::path done = svc.store.folder() / "done";
    fs::create_directories(watch);
    fs::create_directories(done);
    core::configuration::set_bool(cfg, "watch.enabled", true);
    core::configuration::set_string(cfg, "watch.path", watch.string());
    core::configuration::set_bool(cfg, "watch.start", false);
    core::configuration::set_bool(cfg, "move_completed_downloads", true);
    core::configuration::set_string(cfg, "move_completed_downloads_path", done.string());
    ASSERT_TRUE(service->start_housekeeping(cfg, 200ms));

    const auto dropped = live_test::generate_torrent("dropped", {{"a.bin", 20000}, {"b.bin", 10}}, 16384, 20);
    dropped.write_torrent(watch / "Dropped.torrent");
    EXPECT_TRUE(fw_test::wait_until([&] { return service->contains(fw_test::hash_text(dropped)); }, 10s));
    EXPECT_TRUE(fs::exists(watch / "Dropped.torrent.added"));
    EXPECT_TRUE(wait_state(fw_test::hash_text(dropped), bs::TorrentStatus::DownloadingPaused, 10s));

    const auto t = live_test::generate_torrent("completed", {{"a.bin", 60000}, {"b.bin", 3000}}, 16384, 21);
    const auto hash = fw_test::hash_text(t);
    const auto seeder = leech_from_seeder(t);
    EXPECT_TRUE(fw_test::wait_until(
        [&] {
            const auto row = service->torrent(hash);
            return row && fs::path(row->save_path) == done / t.name && row->state == bs::TorrentStatus::Uploading;
        },
        60s))
        << errors();
    EXPECT_EQ(t.compare(done), "");
}

}  // namespace
