// The torrent list rebuilds only the rows whose inputs changed: a row keeps its
// object and revision while nothing it shows moved, and gets a new revision (and
// shows the change) when its torrent's state, file selection, record, label name
// or queue place moves, or a tracker's counts for it do; a removed torrent's row
// leaves the list's cache.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "bittorrent/session.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/quiet_service.hpp"
#include "support/stored_torrents.hpp"

namespace {

namespace bs = bittorrent::session;
using namespace std::chrono_literals;

constexpr std::size_t k_torrents = 3;

// The listed rows by info hash.
std::map<std::string, bs::SharedTorrentSummary> by_hash(const bs::TorrentList& list) {
    std::map<std::string, bs::SharedTorrentSummary> out;
    for (const auto& row : *list) {
        out.emplace(row->info_hash, row);
    }
    return out;
}

// Three stored seeds, idle and recorded complete; the first carries the label "Films".
class TorrentList : public ::testing::Test {
public:
    void SetUp() override {
        stored = bittorrent::testing::write_stored_torrents(quiet.store().folder() / "session", quiet.downloads(),
                                                            k_torrents, 0, {});
        if (!first_tracker.empty()) {
            // The first torrent announces to it from the start, as one stored with it.
            const auto index_path = quiet.store().folder() / "session" / "session.json";
            std::string index;
            {
                std::ifstream in(index_path);
                index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            const auto at = index.find("\"trackers\":[]");
            ASSERT_NE(at, std::string::npos);
            index.replace(at, 13, "\"trackers\":[\"" + first_tracker + "\"]");
            std::ofstream(index_path, std::ios::trunc) << index;
        }
        const auto database = quiet.store().config().database();
        for (const auto& t : stored) {
            ASSERT_TRUE(core::database::insert_torrent(database, t.info_hash, std::nullopt,
                                                       std::chrono::system_clock::now(), false));
            hashes.push_back(t.info_hash);
        }
        // Seeds whose completion is stored, as the client leaves them: a seed
        // without one shows the moment it is listed until the watcher stores it,
        // so its row would rightly change with the second.
        ASSERT_TRUE(core::database::set_completed_on(database, hashes));
        service = quiet.start();
        ASSERT_TRUE(service);
        ASSERT_TRUE(bittorrent::testing::wait_until(
            [&] {
                const auto list = list_now();
                return list->size() == k_torrents && std::ranges::all_of(*list, [](const auto& row) {
                           return row->state == bs::TorrentStatus::Uploading;
                       });
            },
            60s));
        core::Label films;
        films.name = "Films";
        ASSERT_TRUE(core::database::upsert_label(database, films));
        label = service->label_id_by_name("Films");
        ASSERT_TRUE(label);
        ASSERT_TRUE(service->set_label(hashes[0], label));
        ASSERT_TRUE(wait_for_first([](const bs::TorrentSummary& row) { return row.label == "Films"; }));
    }
    void TearDown() override {
        if (service) {
            service->save_running_state();
        }
    }

    [[nodiscard]] bs::TorrentList list_now() const { return service->shared_torrents(service->labels()); }
    // Waits until the list stays the same listing across more than one of the
    // watcher's passes: on a loaded machine the watcher may still be storing
    // what the seeds' first passes found (times, identities), which rightly
    // gives their rows new revisions.
    [[nodiscard]] bool wait_settled() const {
        return bittorrent::testing::wait_until(
            [&] {
                const auto first = list_now();
                std::this_thread::sleep_for(1500ms);
                return list_now() == first;
            },
            60s);
    }
    // Lists until the first torrent's row shows what done() wants, at most 30 s.
    [[nodiscard]] bool wait_for_first(const std::function<bool(const bs::TorrentSummary&)>& done) const {
        return bittorrent::testing::wait_until(
            [&] {
                const auto rows = by_hash(list_now());
                const auto it = rows.find(hashes[0]);
                return it != rows.end() && done(*it->second);
            },
            30s);
    }

    // The first torrent's tracker, when a test sets it before SetUp.
    std::string first_tracker;
    bittorrent::testing::QuietService quiet;
    std::vector<bittorrent::testing::StoredTorrent> stored;
    std::vector<std::string> hashes;
    std::shared_ptr<bs::Session> service;
    std::optional<std::int32_t> label;
};

TEST_F(TorrentList, AListingWithNothingChangedIsTheSameRowsWithTheSameRevisions) {
    const auto first = list_now();
    const auto second = list_now();
    ASSERT_EQ(first->size(), k_torrents);
    EXPECT_EQ(first, second) << "nothing changed, so the very same listing comes back";
    for (std::size_t k = 0; k < k_torrents; ++k) {
        EXPECT_NE((*first)[k]->revision.value, 0U);
    }
    // The copies carry the revisions of the shared rows.
    const auto copies = service->torrents(service->labels());
    ASSERT_EQ(copies.size(), k_torrents);
    for (std::size_t k = 0; k < k_torrents; ++k) {
        EXPECT_EQ(copies[k], *(*first)[k]);
        EXPECT_EQ(copies[k].revision.value, (*first)[k]->revision.value);
    }
}

struct ListChange {
    const char* name;
    // Run before the first listing the test compares with (may be empty).
    std::function<void(TorrentList&)> prepare;
    std::function<void(TorrentList&)> change;
    // Whether the first torrent's row shows the change.
    std::function<bool(const bs::TorrentSummary& before, const bs::TorrentSummary& after)> shows;
    // Whether the second torrent's row changes too (a queue move swaps two places).
    bool second_changes = false;
};

void PrintTo(const ListChange& change, std::ostream* out) { *out << change.name; }

class TorrentListChange : public TorrentList, public ::testing::WithParamInterface<ListChange> {};

TEST_P(TorrentListChange, GivesTheChangedRowANewRevisionAndKeepsTheOthers) {
    const ListChange& c = GetParam();
    if (c.prepare) {
        c.prepare(*this);
    }
    ASSERT_TRUE(wait_settled());
    const auto before = by_hash(list_now());
    ASSERT_EQ(before.size(), k_torrents);
    const bs::TorrentSummary first_before = *before.at(hashes[0]);
    c.change(*this);
    ASSERT_TRUE(wait_for_first([&](const bs::TorrentSummary& row) { return c.shows(first_before, row); }))
        << "the list never showed the change";
    const auto after = by_hash(list_now());
    ASSERT_EQ(after.size(), k_torrents);
    EXPECT_NE(after.at(hashes[0])->revision.value, first_before.revision.value);
    EXPECT_NE(after.at(hashes[0])->revision.value, 0U);
    EXPECT_EQ(after.at(hashes[2]), before.at(hashes[2])) << "an untouched torrent keeps its row";
    EXPECT_EQ(after.at(hashes[2])->revision.value, before.at(hashes[2])->revision.value);
    if (!c.second_changes) {
        EXPECT_EQ(after.at(hashes[1])->revision.value, before.at(hashes[1])->revision.value);
    } else {
        EXPECT_NE(after.at(hashes[1])->revision.value, before.at(hashes[1])->revision.value);
    }
    // Settled: listing again changes nothing.
    const auto again = by_hash(list_now());
    for (const auto& hash : hashes) {
        EXPECT_EQ(again.at(hash)->revision.value, after.at(hash)->revision.value) << hash;
        EXPECT_EQ(*again.at(hash), *after.at(hash)) << hash;
    }
}

bool paused_row(const bs::TorrentSummary& row) { return row.state == bs::TorrentStatus::UploadingPaused; }

const ListChange k_changes[] = {
    ListChange{"Paused",
               {},
               [](TorrentList& t) { t.service->pause(t.hashes[0]); },
               [](const auto&, const auto& row) { return paused_row(row); }},
    ListChange{"Resumed",
               [](TorrentList& t) {
                   t.service->pause(t.hashes[0]);
                   ASSERT_TRUE(t.wait_for_first(paused_row));
               },
               [](TorrentList& t) { t.service->resume(t.hashes[0]); },
               [](const auto&, const auto& row) { return row.state == bs::TorrentStatus::Uploading; }},
    ListChange{"FileSkipped",
               {},
               [](TorrentList& t) { t.service->set_file_priority(t.hashes[0], 0, 0); },
               [](const auto& before, const auto& row) { return row.size == 0 && before.size != 0; }},
    ListChange{"DisplayNameSet",
               {},
               [](TorrentList& t) { ASSERT_TRUE(t.service->set_display_name(t.hashes[0], "Shown name")); },
               [](const auto&, const auto& row) { return row.name == "Shown name"; }},
    ListChange{"LabelRenamed",
               {},
               [](TorrentList& t) {
                   core::Label movies;
                   movies.id = *t.label;
                   movies.name = "Movies";
                   ASSERT_TRUE(core::database::upsert_label(t.quiet.store().config().database(), movies));
               },
               [](const auto&, const auto& row) { return row.label == "Movies"; }},
    ListChange{"LabelCleared",
               {},
               [](TorrentList& t) { ASSERT_TRUE(t.service->set_label(t.hashes[0], {})); },
               [](const auto&, const auto& row) { return row.label.empty() && !row.label_id; }},
    ListChange{"QueueMovedDown",
               {},
               [](TorrentList& t) { t.service->queue_move(t.hashes[0], bs::QueueMove::Down); },
               [](const auto& before, const auto& row) { return row.queue_position == before.queue_position + 1; },
               true}};

std::string change_name(const ::testing::TestParamInfo<ListChange>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Inputs, TorrentListChange, ::testing::ValuesIn(k_changes), change_name);

TEST_F(TorrentList, ARemovedTorrentsRowLeavesTheList) {
    bs::SharedTorrentSummary removed = by_hash(list_now()).at(hashes[0]);
    service->remove_torrent(hashes[0], false);
    ASSERT_TRUE(bittorrent::testing::wait_until([&] { return list_now()->size() == k_torrents - 1; }, 30s));
    const auto rows = by_hash(list_now());
    EXPECT_FALSE(rows.contains(hashes[0]));
    // The others moved up a place.
    EXPECT_EQ(rows.at(hashes[1])->queue_position, 0);
    EXPECT_EQ(rows.at(hashes[2])->queue_position, 1);
    // Nothing but this test holds the removed row: the list's cache let it go.
    EXPECT_EQ(removed.use_count(), 1);
}

// The first seed announces to a tracker on loopback that hands out no peer and
// holds its answer until the list has settled: the counts it then gives change
// nothing but the tracker's counts, and the still torrent's row shows them.
class TrackedTorrentList : public TorrentList {
public:
    TrackedTorrentList() {
        tracker.set_held(true);
        first_tracker = tracker.url();
    }
    tracker_test::OnePeerTracker tracker{0};
};

TEST_F(TrackedTorrentList, ATrackersNewCountsShowInTheStillTorrentsRow) {
    ASSERT_TRUE(bittorrent::testing::wait_until([&] { return tracker.announces() >= 1; }, 30s));
    ASSERT_TRUE(wait_settled());
    const auto before = by_hash(list_now());
    ASSERT_EQ(before.size(), k_torrents);
    EXPECT_EQ(before.at(hashes[0])->seeds_total, 0U);
    EXPECT_EQ(before.at(hashes[0])->peers_total, 0U);
    tracker.set_counts(7, 4);
    tracker.set_held(false);
    ASSERT_TRUE(wait_for_first([](const bs::TorrentSummary& row) {
        return row.seeds_total == 7 && row.peers_total == 4;
    })) << "the list never showed the tracker's counts";
    const auto after = by_hash(list_now());
    EXPECT_NE(after.at(hashes[0])->revision.value, before.at(hashes[0])->revision.value);
    EXPECT_EQ(after.at(hashes[2]), before.at(hashes[2])) << "an untouched torrent keeps its row";
}

}  // namespace
