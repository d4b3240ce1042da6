// The torrent list model and the refresh computation: row-by-row updates,
// filters, banners and the status texts.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/refresh.hpp"
#include "ui/torrent_list_model.hpp"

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

TEST(Refresh, AnErrorWinsOverTheAddedTorrents) {
    Fixture f;
    ui::RefreshState state;
    ui::ServiceSnapshot snapshot;
    snapshot.events = {bs::event::TorrentAdded{"1", "a"},
                       bs::event::Error{bs::UserMessage::literal("the disk is full")}};
    const auto result = ui::compute_refresh(std::move(snapshot), f.request(), {}, state);
    ASSERT_TRUE(result.banner);
    EXPECT_EQ(result.banner->text, "the disk is full");
    EXPECT_TRUE(result.banner->error);
}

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
    snapshot.torrents = {summary("gamma", "1"), labelled, summary("Alpha", "3")};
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
        snapshot.torrents = list;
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
        snapshot.torrents = std::move(list);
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
    snapshot.torrents = {uploading};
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
