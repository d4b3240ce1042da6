// The torrent list model and the refresh computation: row-by-row updates,
// filters, banners and the status texts.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <QSignalSpy>

#include "ui/main/refresh.hpp"
#include "ui/main/torrent_list_model.hpp"

namespace {

namespace bs = bittorrent::session;

ui::Row row(const char* name, const char* hash) {
    ui::Row r;
    r.name = name;
    r.info_hash = hash;
    return r;
}

TEST(ListModel, UnchangedRefreshRaisesNothingAndAChangedRowOneChange) {
    ui::TorrentListModel model;
    model.update({row("a", "1"), row("b", "2"), row("c", "3")});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.update({row("a", "1"), row("b", "2"), row("c", "3")});
    EXPECT_EQ(changed.count(), 0);
    auto moved = row("b", "2");
    moved.progress = 0.5F;
    model.update({row("a", "1"), moved, row("c", "3")});
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).value<QModelIndex>().row(), 1);
    EXPECT_EQ(reset.count(), 0);
    model.update({row("a", "1")});
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.rowCount(), 1);
}

TEST(ListModel, RolesCarryTheRowFields) {
    ui::TorrentListModel model;
    auto r = row("Ubuntu", "1");
    r.selected = true;
    r.progress = 0.25F;
    model.update({r});
    const auto roles = model.roleNames();
    EXPECT_EQ(roles.value(ui::TorrentListModel::name), "name");
    EXPECT_EQ(model.data(model.index(0), ui::TorrentListModel::name).toString(), "Ubuntu");
    EXPECT_TRUE(model.data(model.index(0), ui::TorrentListModel::selected).toBool());
    EXPECT_DOUBLE_EQ(model.data(model.index(0), ui::TorrentListModel::progress).toDouble(), 0.25);
    EXPECT_EQ(roles.size(), 17);
}

struct Fixture {
    std::shared_ptr<const i18n::Translations> tr =
        std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));
    ui::RefreshRequest request() const {
        ui::RefreshRequest r;
        r.translations = tr;
        return r;
    }
};

bs::TorrentSummary summary(const char* name, const char* hash) {
    bs::TorrentSummary s;
    s.name = name;
    s.info_hash = hash;
    s.state = bs::TorrentStatus::Downloading;
    return s;
}

TEST(Refresh, AddedAndDuplicateTorrentsMakeOneBanner) {
    Fixture f;
    ui::RefreshState state;
    ui::ServiceSnapshot one;
    one.events = {bs::event::TorrentAdded{"1", "Debian"}};
    auto result = ui::compute_refresh(std::move(one), f.request(), {}, state);
    ASSERT_TRUE(result.banner);
    EXPECT_EQ(result.banner->text, "Added: Debian");
    EXPECT_FALSE(result.banner->error);

    ui::ServiceSnapshot many;
    many.events = {bs::event::TorrentAdded{"1", "a"}, bs::event::TorrentAdded{"2", "b"},
                   bs::event::TorrentAdded{"3", "c"}, bs::event::TorrentsDuplicate{"4", "d"}};
    result = ui::compute_refresh(std::move(many), f.request(), {}, state);
    ASSERT_TRUE(result.banner);
    EXPECT_EQ(result.banner->text, "Added 3 torrents - 1 already in the list");
}

// A mixed batch: the adds, the duplicates and every distinct failure of a round
// are shown together, the failures one per line, in the error style.
TEST(Refresh, AnErrorLeavesTheAddedAndDuplicateTorrentsOfItsRoundShown) {
    Fixture f;
    ui::RefreshState state;
    ui::ServiceSnapshot snapshot;
    snapshot.events = {bs::event::TorrentAdded{"1", "a"},
                       bs::event::Error{bs::UserMessage::literal("the disk is full")},
                       bs::event::TorrentsDuplicate{"2", "b"},
                       bs::event::Error{bs::UserMessage::keyed("error_add_torrent_failed", "c: no peers")},
                       bs::event::Error{bs::UserMessage::literal("the disk is full")}};
    const auto result = ui::compute_refresh(std::move(snapshot), f.request(), {}, state);
    ASSERT_TRUE(result.banner);
    EXPECT_EQ(result.banner->text.toStdString(),
              "Added: a - 1 already in the list\nthe disk is full\nFailed to add the torrent: c: no peers");
    EXPECT_TRUE(result.banner->error);
}

// The rounds of one batch (duplicates at once, failures and adds a second
// later) add up in the banner while it shows; once its 5 seconds have passed
// the next report starts afresh.
TEST(Refresh, ReportsOfRoundsWhileTheBannerShowsAddUp) {
    Fixture f;
    ui::RefreshState state;
    auto request = f.request();
    const auto start = std::chrono::steady_clock::now();
    const auto round = [&](std::vector<bs::SessionEvent> events, std::chrono::milliseconds at) {
        ui::ServiceSnapshot snapshot;
        snapshot.events = std::move(events);
        request.now = start + at;
        const auto result = ui::compute_refresh(std::move(snapshot), request, {}, state);
        return result.banner ? result.banner->text.toStdString() + (result.banner->error ? " (error)" : "")
                             : std::string("(none)");
    };
    using std::chrono::milliseconds;
    EXPECT_EQ(round({bs::event::TorrentsDuplicate{"1", "a"}, bs::event::TorrentsDuplicate{"2", "b"}}, milliseconds(0)),
              "2 already in the list");
    EXPECT_EQ(round({}, milliseconds(1000)), "(none)");
    EXPECT_EQ(round({bs::event::Error{bs::UserMessage::literal("x: bad link")}, bs::event::TorrentAdded{"3", "c"}},
                    milliseconds(2000)),
              "Added: c - 2 already in the list\nx: bad link (error)");
    EXPECT_EQ(round({bs::event::TorrentAdded{"4", "d"}}, milliseconds(6900)),
              "Added 2 torrents - 2 already in the list\nx: bad link (error)");
    EXPECT_EQ(round({bs::event::TorrentAdded{"5", "e"}}, milliseconds(11900)), "Added: e");
}

// Magnet links the window stored, which wait for their metadata, are told as
// added at once (the service tells a torrent only once the engine has it), and
// the service's later word on the same torrent is not told a second time.
struct WaitingRound {
    std::vector<bs::event::TorrentAdded> waiting;  // the window's adds of this round
    std::vector<bs::SessionEvent> events;          // the service's
    std::vector<const char*> listed;               // the info hashes the list holds
    int at_ms = 0;
    const char* banner;
};
struct WaitingCase {
    const char* name;
    std::vector<WaitingRound> rounds;
};

class WaitingLinks : public testing::TestWithParam<WaitingCase> {};

TEST_P(WaitingLinks, AreToldOnce) {
    Fixture f;
    ui::RefreshState state;
    auto request = f.request();
    const auto start = std::chrono::steady_clock::now();
    for (const WaitingRound& r : GetParam().rounds) {
        ui::ServiceSnapshot snapshot;
        snapshot.events = r.events;
        std::vector<bs::TorrentSummary> rows;
        for (const char* hash : r.listed) {
            rows.push_back(summary(hash, hash));
        }
        snapshot.torrents = ui::share_rows(std::move(rows));
        request.waiting_added = r.waiting;
        request.now = start + std::chrono::milliseconds(r.at_ms);
        const auto result = ui::compute_refresh(std::move(snapshot), request, {}, state);
        EXPECT_EQ(result.banner ? result.banner->text.toStdString() : std::string("(none)"), r.banner)
            << "at " << r.at_ms << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, WaitingLinks,
    testing::Values(
        WaitingCase{"told_at_once", {{{{"h1", "Nobody"}}, {}, {"h1"}, 0, "Added: Nobody"}}},
        WaitingCase{
            "with_a_torrent_the_service_told",
            {{{{"h1", "Nobody"}}, {bs::event::TorrentAdded{"h2", "Debian"}}, {"h1", "h2"}, 0, "Added 2 torrents"}}},
        WaitingCase{"not_again_when_its_metadata_comes",
                    {{{{"h1", "h1"}}, {}, {"h1"}, 0, "Added: h1"},
                     {{}, {bs::event::TorrentAdded{"h1", "Real name"}}, {"h1"}, 60000, "(none)"}}},
        WaitingCase{"once_when_both_come_in_one_round",
                    {{{{"h1", "Fresh"}}, {bs::event::TorrentAdded{"h1", "Fresh"}}, {"h1"}, 0, "Added: Fresh"}}},
        WaitingCase{"once_when_the_service_was_first",
                    {{{}, {bs::event::TorrentAdded{"h1", "Fresh"}}, {"h1"}, 0, "Added: Fresh"},
                     // The banner showing stays as it is.
                     {{{"h1", "Fresh"}}, {}, {"h1"}, 500, "(none)"}}},
        WaitingCase{"again_once_it_left_the_list_and_came_back",
                    {{{{"h1", "Nobody"}}, {}, {"h1"}, 0, "Added: Nobody"},
                     {{}, {}, {}, 6000, "(none)"},
                     {{}, {bs::event::TorrentAdded{"h1", "Again"}}, {"h1"}, 12000, "Added: Again"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Refresh, QuietAddsEndAfterThreeRoundsWithoutAddsOnceTheImportIsDone) {
    Fixture f;
    ui::RefreshState state;
    auto request = f.request();
    request.quiet_adds = true;
    request.import_done = true;
    ui::ServiceSnapshot added;
    added.events = {bs::event::TorrentAdded{"1", "a"}};
    EXPECT_FALSE(ui::compute_refresh(std::move(added), request, {}, state).banner);
    EXPECT_FALSE(ui::compute_refresh({}, request, {}, state).end_quiet_adds);
    EXPECT_FALSE(ui::compute_refresh({}, request, {}, state).end_quiet_adds);
    EXPECT_TRUE(ui::compute_refresh({}, request, {}, state).end_quiet_adds);
}

TEST(Refresh, FiltersAndSortShapeTheRows) {
    Fixture f;
    ui::RefreshState state;
    ui::ServiceSnapshot snapshot;
    auto labelled = summary("beta", "2");
    labelled.label_id = 7;
    snapshot.torrents = ui::share_rows({summary("gamma", "1"), labelled, summary("Alpha", "3")});
    auto request = f.request();
    request.sort = ui::SortState{0, true};
    auto result = ui::compute_refresh(snapshot, request, {}, state);
    ASSERT_EQ(result.rows.size(), 3U);
    EXPECT_EQ(result.rows[0]->name, "Alpha");
    EXPECT_EQ(result.rows[2]->name, "gamma");
    request.label_filter = 7;
    result = ui::compute_refresh(snapshot, request, {}, state);
    ASSERT_EQ(result.rows.size(), 1U);
    EXPECT_EQ(result.rows[0]->info_hash, "2");
}

// Across refreshes: an unchanged torrent keeps its row, a changed one gets a new
// one, a renamed one sorts by its new name, and the model signals only the
// rows that changed.
TEST(Refresh, OnlyChangedTorrentsGetNewRows) {
    Fixture f;
    ui::RefreshState state;
    ui::TorrentListModel model;
    auto request = f.request();
    request.sort = ui::SortState{0, true};
    const auto none = [](const std::string&) { return false; };
    std::vector<bs::TorrentSummary> list{summary("alpha", "1"), summary("beta", "2"), summary("gamma", "3")};
    const auto refresh = [&] {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(list);
        return ui::compute_refresh(std::move(snapshot), request, {}, state).rows;
    };
    const auto first = refresh();
    model.update(first, none);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    auto same = refresh();
    ASSERT_EQ(same.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(same[i], first[i]) << i;
    }
    model.update(same, none);
    EXPECT_EQ(changed.count(), 0);

    list[1].download_rate = 4096;
    auto moved = refresh();
    EXPECT_EQ(moved[0], first[0]);
    EXPECT_NE(moved[1], first[1]);
    EXPECT_EQ(moved[1]->down_speed, "4.00 KB/s");
    EXPECT_EQ(moved[2], first[2]);
    model.update(moved, none);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).value<QModelIndex>().row(), 1);

    list[0].name = "zulu";
    const auto renamed = refresh();
    ASSERT_EQ(renamed.size(), 3U);
    EXPECT_EQ(renamed[0]->name, "beta");
    EXPECT_EQ(renamed[2]->name, "zulu");

    // Another language builds every row again.
    request.translations = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "de-DE"));
    const auto german = refresh();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(german[i], renamed[i]) << i;
    }
}

// The refresh finds each torrent again when the service's order moves: one
// that left, one that came back, one listed twice (the first counts).
TEST(Refresh, ServiceOrderChangesKeepEachTorrentsRow) {
    Fixture f;
    ui::RefreshState state;
    const auto refresh = [&](std::vector<bs::TorrentSummary> list) {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(std::move(list));
        return ui::compute_refresh(std::move(snapshot), f.request(), {}, state).rows;
    };
    const auto hashes = [](const std::vector<ui::TorrentListModel::SharedRow>& rows) {
        std::string out;
        for (const auto& r : rows) {
            out += r->info_hash;
        }
        return out;
    };
    const auto first = refresh({summary("a", "1"), summary("b", "2"), summary("c", "3")});
    const auto fewer = refresh({summary("c", "3"), summary("a", "1")});
    EXPECT_EQ(hashes(fewer), "31");
    EXPECT_EQ(fewer[0], first[2]);
    EXPECT_EQ(fewer[1], first[0]);
    auto renamed = summary("c2", "3");
    const auto back = refresh({summary("b", "2"), renamed, summary("a", "1"), summary("a again", "1")});
    EXPECT_EQ(hashes(back), "231");
    EXPECT_EQ(back[0]->name, "b");
    EXPECT_EQ(back[1]->name, "c2");
    EXPECT_EQ(back[2], first[0]);
    EXPECT_EQ(state.entries.size(), 3U);
}

bs::TorrentSummary revised(const char* name, const char* hash, std::uint64_t revision) {
    auto s = summary(name, hash);
    s.revision.value = revision;
    return s;
}

// A row's revision tells whether its fields are read: the same nonzero one keeps
// the row as it was, another one or 0 has its fields compared, and a row of new
// fields under a new revision is shown.
TEST(Refresh, RevisionsSkipOnlyRowsTheServiceKeptTheSame) {
    Fixture f;
    ui::RefreshState state;
    const auto refresh = [&](std::vector<bs::TorrentSummary> list) {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(std::move(list));
        return ui::compute_refresh(std::move(snapshot), f.request(), {}, state).rows;
    };
    const auto first = refresh({revised("a", "1", 5), revised("b", "2", 0), revised("c", "3", 9)});
    ASSERT_EQ(first.size(), 3U);

    // Fields the service did not mark as changed are not read again; equal
    // fields under a new revision keep the row.
    auto a = revised("a", "1", 5);
    a.download_rate = 8192;
    auto c = revised("c", "3", 10);
    const auto kept = refresh({a, revised("b", "2", 0), c});
    EXPECT_EQ(kept[0], first[0]);
    EXPECT_EQ(kept[1], first[1]);
    EXPECT_EQ(kept[2], first[2]);

    // Revision 0: compared by its fields. A new revision: shown with its new fields.
    auto b = revised("b", "2", 0);
    b.download_rate = 4096;
    a.revision.value = 6;
    c.name = "c renamed";
    c.revision.value = 11;
    const auto moved = refresh({a, b, c});
    EXPECT_EQ(moved[0]->down_speed, "8.00 KB/s");
    EXPECT_EQ(moved[1]->down_speed, "4.00 KB/s");
    EXPECT_EQ(moved[2]->name, "c renamed");

    // A revision seen once is not taken for the next one of that torrent.
    c.name = "c again";
    c.revision.value = 12;
    const auto again = refresh({a, b, c});
    EXPECT_EQ(again[2]->name, "c again");

    // A field the list does not show moved: the row stays the same one.
    c.downloaded = 1024;
    c.revision.value = 13;
    EXPECT_EQ(refresh({a, b, c})[2], again[2]);
}

// The sort follows one row whose sort key changed under a new revision, while
// the others keep theirs.
TEST(Refresh, ARevisedSortKeyMovesItsRow) {
    Fixture f;
    ui::RefreshState state;
    auto request = f.request();
    request.sort = ui::SortState{7, false};  // download rate, fastest first
    std::vector<bs::TorrentSummary> list;
    for (int i = 0; i < 6; ++i) {
        auto s = revised("t", std::to_string(i).c_str(), 1);
        s.download_rate = std::uint64_t(i + 1) * 2048;
        list.push_back(std::move(s));
    }
    const auto order = [&] {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(list);
        std::string out;
        for (const auto& r : ui::compute_refresh(std::move(snapshot), request, {}, state).rows) {
            out += r->info_hash;
        }
        return out;
    };
    EXPECT_EQ(order(), "543210");
    EXPECT_EQ(order(), "543210");
    list[1].download_rate = 100 * 1024;
    list[1].revision.value = 2;
    EXPECT_EQ(order(), "154320");
    list[5].download_rate = 0;
    list[5].revision.value = 2;
    EXPECT_EQ(order(), "143205");
}

// The rows of the model that takes only the changes of each refresh against the
// model that takes every row, over rounds of revised, added, removed, filtered
// and re-sorted torrents with a selection: the same rows, marks and count, with
// a change signal only for the places that changed.
struct ChangesCase {
    const char* name;
    std::optional<ui::SortState> sort;
    bool text_filter;
};
class ChangesOnly : public testing::TestWithParam<ChangesCase> {};

TEST_P(ChangesOnly, ShowsWhatEveryRowShows) {
    Fixture f;
    auto request = f.request();
    request.sort = GetParam().sort;
    if (GetParam().text_filter) {
        auto parsed = bittorrent::filter_expr::parse("name contains 1");
        ASSERT_TRUE(parsed);
        request.text_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(std::move(*parsed));
    }
    std::vector<bs::TorrentSummary> list;
    std::vector<bs::TorrentSummary> gone;
    std::uint64_t revision = 1;
    for (int i = 0; i < 30; ++i) {
        auto s = revised(("t" + std::to_string(i % 7)).c_str(), ("h" + std::to_string(i)).c_str(), revision++);
        s.download_rate = std::uint64_t(i % 4) * 2048;
        list.push_back(std::move(s));
    }
    std::uint64_t seed = 11;
    const auto next = [&](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    std::set<std::string> selected{"h3", "h4", "h17"};
    const auto is_selected = [&](const std::string& hash) { return selected.contains(hash); };
    ui::RefreshState changes_state;
    ui::TorrentListModel by_changes;
    ui::TorrentListModel by_rows;
    bool some_changes_only = false;
    for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < 3; ++k) {
            auto& s = list[next(list.size())];
            switch (next(4)) {
            case 0:
                s.download_rate = next(4) * 2048;
                break;
            case 1:
                s.name = "t" + std::to_string(next(7));
                break;
            case 2:
                s.progress = float(next(3)) / 2;
                break;
            default:
                s.downloaded += 1;  // a field the list does not show
                break;
            }
            s.revision.value = revision++;
        }
        switch (next(6)) {
        case 0:
            if (list.size() > 2) {
                const auto at = list.begin() + std::ptrdiff_t(next(list.size()));
                gone.push_back(*at);
                list.erase(at);
            }
            break;
        case 1:
            if (!gone.empty()) {
                list.insert(list.begin() + std::ptrdiff_t(next(list.size())), gone.back());
                gone.pop_back();
            }
            break;
        default:
            break;
        }
        if (round == 20) {
            selected.insert("h9");
        }
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(list);
        auto result = ui::compute_refresh(std::move(snapshot), request, {}, changes_state);
        request.shown_list = result.list;
        QSignalSpy changed(&by_changes, &QAbstractItemModel::dataChanged);
        if (result.changes_only) {
            some_changes_only = true;
            const std::size_t count = result.changes.size();
            for (const auto& c : result.changes) {
                ASSERT_LT(c.place, by_changes.row_count()) << "round " << round;
                EXPECT_NE(c.row.get(), &by_changes.row(c.place)) << "round " << round;
            }
            by_changes.update(std::move(result.changes), is_selected, ui::TorrentListModel::Marks::current);
            EXPECT_LE(std::size_t(changed.count()), count) << "round " << round;
        } else {
            by_changes.update(std::move(result.rows), is_selected, ui::TorrentListModel::Marks::current);
        }
        // The marks of rows that did not change are current but for round 20's new one.
        if (round == 20) {
            by_changes.mark_selection(is_selected);
        }
        auto fresh_request = request;
        fresh_request.shown_list = 0;
        ui::RefreshState plain_state;
        ui::ServiceSnapshot third;
        third.torrents = ui::share_rows(list);
        by_rows.update(ui::compute_refresh(std::move(third), fresh_request, {}, plain_state).rows, is_selected);
        ASSERT_EQ(by_changes.row_count(), by_rows.row_count()) << "round " << round;
        for (std::size_t i = 0; i < by_rows.row_count(); ++i) {
            ASSERT_EQ(by_changes.row(i), by_rows.row(i)) << "round " << round << " place " << i;
            ASSERT_EQ(by_changes.is_selected(i), by_rows.is_selected(i)) << "round " << round << " place " << i;
        }
    }
    EXPECT_TRUE(some_changes_only);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangesOnly,
                         testing::Values(ChangesCase{"queue_order", std::nullopt, false},
                                         ChangesCase{"by_rate", ui::SortState{7, false}, false},
                                         ChangesCase{"by_name_filtered", ui::SortState{0, true}, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Only a request that names the last list gets changes alone; a count that
// moved, another list or none get every row.
TEST(Refresh, ChangesOnlyAgainstTheLastListOfTheSameCount) {
    Fixture f;
    ui::RefreshState state;
    auto request = f.request();
    const auto refresh = [&](std::vector<bs::TorrentSummary> list) {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(std::move(list));
        return ui::compute_refresh(std::move(snapshot), request, {}, state);
    };
    const auto first = refresh({revised("a", "1", 1), revised("b", "2", 1)});
    EXPECT_FALSE(first.changes_only);
    ASSERT_EQ(first.rows.size(), 2U);

    request.shown_list = first.list;
    const auto same = refresh({revised("a", "1", 1), revised("b", "2", 1)});
    EXPECT_TRUE(same.changes_only);
    EXPECT_TRUE(same.rows.empty());
    EXPECT_TRUE(same.changes.empty());

    request.shown_list = same.list;
    auto b = revised("b", "2", 2);
    b.name = "b2";
    const auto one = refresh({revised("a", "1", 1), b});
    ASSERT_TRUE(one.changes_only);
    ASSERT_EQ(one.changes.size(), 1U);
    EXPECT_EQ(one.changes[0].place, 1U);
    EXPECT_EQ(one.changes[0].row->name, "b2");

    // The caller did not take `one`: it still shows `same`.
    const auto missed = refresh({revised("a", "1", 1), b});
    EXPECT_FALSE(missed.changes_only);
    EXPECT_EQ(missed.rows.size(), 2U);

    request.shown_list = missed.list;
    const auto added = refresh({revised("a", "1", 1), b, revised("c", "3", 1)});
    EXPECT_FALSE(added.changes_only);
    ASSERT_EQ(added.rows.size(), 3U);
    EXPECT_EQ(added.rows[2]->name, "c");

    request.shown_list = added.list;
    const auto removed = refresh({revised("a", "1", 1), revised("c", "3", 1)});
    EXPECT_FALSE(removed.changes_only);
    ASSERT_EQ(removed.rows.size(), 2U);
    EXPECT_EQ(removed.rows[1]->name, "c");
}

// The service hands out its last listing again while no row in it changed: a
// refresh over that very list under the same request brings no change and the
// same totals; after it, a change of any part of the request (or a model that
// missed the last result) shows what a refresh afresh shows.
struct SameListCase {
    const char* name;
    std::function<void(ui::RefreshRequest&)> change;
};
void PrintTo(const SameListCase& c, std::ostream* os) { *os << c.name; }
class SameList : public testing::TestWithParam<SameListCase> {};

TEST_P(SameList, AChangedRequestStillShowsWhatARefreshAfreshShows) {
    Fixture f;
    std::vector<bs::TorrentSummary> rows;
    for (int i = 0; i < 6; ++i) {
        auto s = revised(("t" + std::to_string((i * 5) % 6)).c_str(), ("h" + std::to_string(i)).c_str(), 1);
        s.download_rate = std::uint64_t(i) * 1024;
        s.state = i % 2 ? bs::TorrentStatus::Uploading : bs::TorrentStatus::Downloading;
        s.label_id = i % 3 == 0 ? std::optional<std::int32_t>(4) : std::nullopt;
        rows.push_back(std::move(s));
    }
    const bs::TorrentList list = ui::share_rows(rows);
    auto request = f.request();
    ui::RefreshState state;
    ui::TorrentListModel model;
    const auto none = [](const std::string&) { return false; };
    const auto take = [&](ui::RefreshResult result) {
        request.shown_list = result.list;
        if (result.changes_only) {
            model.update(std::move(result.changes), none, ui::TorrentListModel::Marks::current);
        } else {
            model.update(std::move(result.rows), none, ui::TorrentListModel::Marks::current);
        }
    };
    const auto refresh = [&] {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = list;
        return ui::compute_refresh(std::move(snapshot), request, {}, state);
    };
    const auto first = refresh();
    take(first);
    const auto again = refresh();
    EXPECT_TRUE(again.changes_only);
    EXPECT_TRUE(again.changes.empty());
    EXPECT_EQ(again.tray_tooltip, first.tray_tooltip);
    EXPECT_EQ(again.download_rate_text, first.download_rate_text);
    take(again);

    GetParam().change(request);
    const auto changed = refresh();
    take(changed);
    auto fresh_request = request;
    fresh_request.shown_list = 0;
    ui::RefreshState fresh_state;
    ui::ServiceSnapshot snapshot;
    snapshot.torrents = ui::share_rows(rows);
    const auto fresh = ui::compute_refresh(std::move(snapshot), fresh_request, {}, fresh_state);
    ASSERT_EQ(model.row_count(), fresh.rows.size());
    for (std::size_t i = 0; i < fresh.rows.size(); ++i) {
        EXPECT_EQ(model.row(i), *fresh.rows[i]) << "place " << i;
    }
    EXPECT_EQ(changed.tray_tooltip, fresh.tray_tooltip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameList,
    testing::Values(SameListCase{"Nothing", [](ui::RefreshRequest&) {}},
                    SameListCase{"Sort",
                                 [](ui::RefreshRequest& r) {
                                     r.sort = ui::SortState{0, true};
                                 }},
                    SameListCase{"TextFilter",
                                 [](ui::RefreshRequest& r) {
                                     r.text_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(
                                         *bittorrent::filter_expr::parse("name contains 3"));
                                 }},
                    SameListCase{"SavedFilter",
                                 [](ui::RefreshRequest& r) {
                                     r.saved_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(
                                         *bittorrent::filter_expr::parse("name contains 1"));
                                 }},
                    SameListCase{"LabelFilter", [](ui::RefreshRequest& r) { r.label_filter = 4; }},
                    SameListCase{"Language",
                                 [](ui::RefreshRequest& r) {
                                     r.translations = std::make_shared<const i18n::Translations>(
                                         i18n::load_translations({}, "de-DE"));
                                 }},
                    SameListCase{"ModelMissedTheLastResult", [](ui::RefreshRequest& r) { r.shown_list = 0; }}),
    [](const auto& p) { return std::string(p.param.name); });

// A changed row keeps its selection mark and an unchanged one is not touched.
TEST(ListModel, ChangesKeepTheSelection) {
    ui::TorrentListModel model;
    std::vector<ui::TorrentListModel::SharedRow> rows{std::make_shared<const ui::Row>(row("a", "1")),
                                                      std::make_shared<const ui::Row>(row("b", "2")),
                                                      std::make_shared<const ui::Row>(row("c", "3"))};
    const auto selected = [](const std::string& hash) { return hash == "2" || hash == "3"; };
    model.update(rows, selected);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    auto b = row("b", "2");
    b.progress = 0.5F;
    std::vector<ui::PlacedRow> changes{{1, std::make_shared<const ui::Row>(b)}};
    model.update(std::move(changes), selected, ui::TorrentListModel::Marks::current);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).value<QModelIndex>().row(), 1);
    EXPECT_FLOAT_EQ(model.row(1).progress, 0.5F);
    EXPECT_FALSE(model.is_selected(0));
    EXPECT_TRUE(model.is_selected(1));
    EXPECT_TRUE(model.is_selected(2));
    // A row rebuilt with the same texts raises nothing.
    std::vector<ui::PlacedRow> same{{1, std::make_shared<const ui::Row>(b)}};
    model.update(std::move(same), selected, ui::TorrentListModel::Marks::current);
    EXPECT_EQ(changed.count(), 1);
}

// The text filter's outcome of an unchanged torrent is kept; a torrent renamed
// under a new revision is tested again, and so is every one under a new filter.
TEST(Refresh, FilterOutcomesFollowRevisionsAndNewFilters) {
    Fixture f;
    ui::RefreshState state;
    auto request = f.request();
    const auto filter = [](const char* text) {
        auto parsed = bittorrent::filter_expr::parse(text);
        EXPECT_TRUE(parsed);
        return std::make_shared<const bittorrent::filter_expr::FilterExpr>(std::move(*parsed));
    };
    request.text_filter = filter("name contains deb");
    std::vector<bs::TorrentSummary> list{revised("debian", "1", 1), revised("ubuntu", "2", 1),
                                         revised("debian live", "3", 1)};
    const auto shown = [&] {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(list);
        std::string out;
        for (const auto& r : ui::compute_refresh(std::move(snapshot), request, {}, state).rows) {
            out += r->info_hash;
        }
        return out;
    };
    EXPECT_EQ(shown(), "13");
    EXPECT_EQ(shown(), "13");
    list[1].name = "debian too";
    list[1].revision.value = 2;
    list[2].name = "arch";
    list[2].revision.value = 2;
    EXPECT_EQ(shown(), "12");
    request.text_filter = filter("name contains arch");
    EXPECT_EQ(shown(), "3");
    request.text_filter.reset();
    EXPECT_EQ(shown(), "123");
}

TEST(ListModel, SelectionMarksChangeOnlyTheirRows) {
    ui::TorrentListModel model;
    std::vector<ui::TorrentListModel::SharedRow> rows{std::make_shared<const ui::Row>(row("a", "1")),
                                                      std::make_shared<const ui::Row>(row("b", "2"))};
    model.update(rows, [](const std::string&) { return false; });
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.update(rows, [](const std::string& hash) { return hash == "2"; });
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).value<QModelIndex>().row(), 1);
    EXPECT_TRUE(model.data(model.index(1), ui::TorrentListModel::selected).toBool());
    EXPECT_FALSE(model.data(model.index(0), ui::TorrentListModel::selected).toBool());
    model.mark_selection([](const std::string&) { return false; });
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(model.is_selected(1));
}

TEST(Refresh, StatusTextsFromTheEngineAndTheSettings) {
    Fixture f;
    ui::RefreshState state;
    ui::ServiceSnapshot snapshot;
    // The rates are the torrents' added up, whatever the engine's own figure says.
    bs::TorrentSummary uploading;
    uploading.info_hash = std::string(40, 'a');
    uploading.state = bs::TorrentStatus::Uploading;
    uploading.upload_rate = 1536;
    snapshot.torrents = ui::share_rows({uploading});
    snapshot.stats.totals.download_speed = std::numeric_limits<double>::quiet_NaN();
    snapshot.stats.totals.upload_speed = 20.0;  // MiB/s
    snapshot.stats.listen_port = 6881;
    ui::RefreshSettings settings;
    settings.proxy = "socks5h://user:secret@proxy.example:1080";
    settings.bind_interface = "eth9";
    settings.speed_in_title = true;
    snapshot.interface_present = false;
    const auto result = ui::compute_refresh(std::move(snapshot), f.request(), settings, state);
    EXPECT_EQ(result.download_rate_text, "0 bytes/s");
    EXPECT_EQ(result.upload_rate_text, "1.50 KB/s");
    EXPECT_EQ(result.port_state, 1);
    EXPECT_EQ(result.port_text, "Port: 6881\nNo incoming connections yet");
    ASSERT_TRUE(result.proxy_text);
    EXPECT_EQ(*result.proxy_text, "Proxy: proxy.example:1080");
    EXPECT_TRUE(result.bind_interface_lost);
    EXPECT_EQ(result.bind_interface_text, "Interface missing, torrents paused: eth9");
    EXPECT_TRUE(result.window_title.startsWith("[D: 0 bytes/s, U: 1.50 KB/s] Ferrowisp 0.4.8 (build "));
    EXPECT_EQ(result.dht_nodes_text, "-");
    EXPECT_EQ(result.download_chart_path, "");
}

}  // namespace
