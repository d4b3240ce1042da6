// The window against real outside peers on loopback, as a person meets it, run by
// the window controller over the real torrent service: a file left out in the Add
// dialog stays out through priority changes in the Files tab and a restart while
// aria2c seeds the rest, and the Trackers tab keeps a second tier through that
// restart; the rates in the list and the status bar, and the time left, follow
// the bytes that arrive from an aria2c seeder and drop to nothing on a pause; a
// v2-only torrent made in the Create dialog waits as "Queued" (its row, Overview
// and Trackers tab) while the seeding slots are taken and, once one is free,
// seeds whole to qbittorrent-nox. Screenshots are saved for people to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "aria2_seed.hpp"
#include "bittorrent/torrent_create.hpp"
#include "core/settings.hpp"
#include "ipc/args_channel.hpp"
#include "one_peer_tracker.hpp"
#include "qbittorrent_peer.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/shell_hooks.hpp"
#include "ui/details/details_models.hpp"
#include "ui/details/details_panel.hpp"
#include "ui/dialogs/add_torrent.hpp"
#include "ui/dialogs/create_torrent.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/models/file_tree_model.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace tc = bittorrent::torrent_create;
using namespace std::chrono_literals;

using bittorrent::testing::read_file;
using bittorrent::testing::TempDir;
using bittorrent::testing::write_random_file;
using ui::testing::application;
using ui::testing::centre_of;
using ui::testing::find_item;
using ui::testing::named;
using ui::testing::wait_until;

// Row centres and toolbar buttons, in window coordinates (menu bar 30, toolbar 38, header 28, rows 26).
QPoint row_point(int row) { return {120, 30 + 38 + 28 + 13 + 26 * row}; }
constexpr QPoint k_pause{178, 49};

// A visible item of that QML type (by its class name's start) whose property has that value.
QQuickItem* typed(QQuickItem* root, std::string_view type, const char* property, const QVariant& value) {
    return find_item(root, [&](QQuickItem* item) {
        return item->isVisible() && std::string_view(item->metaObject()->className()).starts_with(type) &&
               item->property(property) == value;
    });
}

// The visible menu entry or menu-bar title of the main window that shows this text.
QQuickItem* find_labelled(QQuickItem* root, const QString& text) {
    return find_item(root, [&](QQuickItem* item) {
        if (!item->isVisible() || item->height() <= 0) {
            return false;
        }
        const std::string_view type = item->metaObject()->className();
        const char* shown =
            type.starts_with("MenuRow") ? "label" : (type.starts_with("MenuBarItem") ? "text" : nullptr);
        return shown && item->property(shown).toString() == text;
    });
}

// A size as the window writes it ("512 bytes", "300.12 KB"; with `per` "/s" after
// the unit: a rate, "-" for none), in bytes.
std::optional<double> parse_size(const QString& text, const QString& per = {}) {
    if (!per.isEmpty() && text == "-") {
        return 0.0;
    }
    const QStringList parts = text.split(' ');
    if (parts.size() != 2) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = parts[0].toDouble(&ok);
    if (!ok) {
        return std::nullopt;
    }
    const auto unit = QStringList{"bytes", "KB", "MB", "GB"}.indexOf(parts[1].chopped(per.size()));
    if (unit < 0 || !parts[1].endsWith(per)) {
        return std::nullopt;
    }
    return value * std::pow(1024.0, double(unit));
}
std::optional<double> parse_rate(const QString& text) { return parse_size(text, "/s"); }

// A time left as the list writes it ("42s", "3m 5s", "1h 2m"), in seconds.
std::optional<double> parse_eta(const QString& text) {
    double seconds = 0;
    for (const QString& part : text.split(' ')) {
        bool ok = false;
        const double value = part.chopped(1).toDouble(&ok);
        const QChar unit = part.isEmpty() ? QChar() : part.back();
        if (!ok || (unit != 'h' && unit != 'm' && unit != 's')) {
            return std::nullopt;
        }
        seconds += value * (unit == 'h' ? 3600 : unit == 'm' ? 60 : 1);
    }
    return seconds;
}

std::optional<bs::FileSummary> file_named(const std::vector<bs::FileSummary>& files, const std::string& name) {
    for (const auto& f : files) {
        if (f.path.ends_with(name)) {
            return f;
        }
    }
    return std::nullopt;
}

class WindowPeers : public testing::Test {
protected:
    void SetUp() override {
        application();
        service = quiet.start();
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        controller.reset();
        if (service) {
            service->save_running_state();
        }
    }

    void open(ipc::ArgsReceiver forwarded = {}) {
        ui::UiStartContext context{.forwarded_args = std::move(forwarded),
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
                                   .command_line_items = {},
                                   .profile = nullptr,
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service};
        controller = std::make_unique<ui::UiController>(std::move(context));
        ui::ShellHooks hooks;
        hooks.pick_folder = [this](const QString&, const std::string&) { return folder_to_pick; };
        hooks.pick_save_file = [this](const QString&, const QString&, const QString&, const std::vector<std::string>&) {
            return save_to;
        };
        controller->set_shell_hooks(std::move(hooks));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        ASSERT_TRUE(refreshed.wait(10000));
    }
    // The window closed, the service stopped as at the end of a run and started again, the window opened again.
    void restart() {
        controller.reset();
        service->save_running_state();
        service.reset();
        service = quiet.start();
        ASSERT_TRUE(service);
        open();
    }

    QQuickWindow* window() const { return controller->window(); }
    ui::TorrentListModel& model() const { return *controller->model(); }
    QString cell(int row, int role) const { return model().data(model().index(row), role).toString(); }
    ui::DetailsPanelController& details() const { return *controller->details(); }
    QQuickItem* panel() const { return details().panel(); }
    QVariant panel_value(const char* name) const { return panel()->property(name); }

    // A wait that keeps the refreshes coming.
    bool wait_live(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        return wait_until(
            [&] {
                controller->request_refresh();
                return done();
            },
            bound);
    }
    void refresh_once() {
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        controller->request_refresh();
        ASSERT_TRUE(refreshed.wait(10000));
    }
    void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton, QPointF at = {-1, -1}) {
        ASSERT_NE(item, nullptr);
        if (at.x() < 0) {
            at = {item->width() / 2, item->height() / 2};
        }
        QTest::mouseClick(item->window(), button, {}, item->mapToScene(at).toPoint());
        QTest::qWait(50);
    }
    void type(QWindow* into, const QString& text) {
        for (const QChar c : text) {
            QTest::keyClick(into, c.toLatin1());
        }
    }
    void select_first_row() {
        ASSERT_TRUE(wait_live([&] { return model().rowCount() >= 1; }, 10s));
        QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
        ASSERT_TRUE(wait_live([&] { return panel_value("overview_name").toString() != "-"; }, 10s));
    }
    void choose_tab(int tab) {
        ASSERT_TRUE(wait_live([&] { return !panel_value("details_loading").toBool(); }, 10s));
        click(named(panel(), QString("details_tab_%1").arg(tab)));
        ASSERT_EQ(panel_value("details_tab").toInt(), tab);
    }

    // The Files tab's shown row of a file, by its name.
    const ui::FileEntryRow* file_row_named(const QString& name) const {
        for (const auto& r : details().file_model()->rows()) {
            if (r->name == name) {
                return r.get();
            }
        }
        return nullptr;
    }
    // A click on the priority cell of the file's row raises it one step.
    void raise_priority(const QString& name) {
        const ui::FileEntryRow* shown = file_row_named(name);
        ASSERT_NE(shown, nullptr) << name.toStdString();
        const int index = shown->file_index;
        QQuickItem* row = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                row = find_item(named(panel(), "file_tree_list"), [&](QQuickItem* item) {
                    return item->isVisible() && item->property("priority_text").isValid() &&
                           item->property("file_index").toInt() == index;
                });
                return row != nullptr;
            },
            5s));
        const auto offsets = controller->globals()->file_columns()->offsets();
        click(row, Qt::LeftButton, {offsets.at(3).toDouble() + 20, row->height() / 2});
    }

    void screenshot(QQuickWindow* shown, const QString& name) {
        QTest::qWait(300);
        const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            return;
        }
        QDir().mkpath(QString::fromUtf8(folder));
        const QImage image = shown->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromUtf8(folder) + "/" + name + ".png"));
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    std::optional<std::string> folder_to_pick;
    std::optional<std::string> save_to;
    TempDir dir;
};

bool have_aria2() {
    return bittorrent::testing::have_program("aria2c") && bittorrent::testing::have_program("mktorrent");
}

// Three files in a folder, seeded by aria2c; the first tracker names the seeder.
struct AlbumSeed {
    TempDir dir;
    std::uint16_t port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker{port};
    fs::path data = dir.path() / "seed" / "album";
    fs::path torrent = dir.path() / "album.torrent";
    bittorrent::testing::Child aria2;

    std::string start(const std::string& upload_limit) {
        write_random_file(data / "a.bin", 1'500'000, 41);
        write_random_file(data / "b.bin", 1'500'000, 42);
        write_random_file(data / "c.bin", 1'000'000, 43);
        if (bittorrent::testing::run_program(
                {"mktorrent", "-l", "16", "-a", tracker.url(), "-o", torrent.string(), data.string()})
                .exit_code != 0) {
            return "mktorrent failed";
        }
        auto argv = bittorrent::testing::aria2_args(data.parent_path(), port);
        argv.insert(argv.end(), {"--max-upload-limit=" + upload_limit, "--seed-ratio=0", "--check-integrity=true",
                                 torrent.string()});
        if (!aria2.start(argv, dir.path() / "aria2c.log")) {
            return "aria2c did not start";
        }
        if (!bittorrent::testing::wait_until([&] { return bittorrent::testing::accepts_connections(port); }, 60s)) {
            return "aria2c does not accept connections";
        }
        return {};
    }
};

// The file a person leaves out when adding stays out, and is not fetched, when
// another file's priority changes in the Files tab during the download and
// again after a restart; the tracker added in a new tier is still in its own
// tier in the Trackers tab after that restart.
TEST_F(WindowPeers, AFileLeftOutInTheAddDialogStaysOutThroughPriorityChangesAndARestart) {
    if (!have_aria2()) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    AlbumSeed seed;
    const std::string failed = seed.start("500K");
    ASSERT_TRUE(failed.empty()) << failed;
    core::settings::ui::confirm_tracker_change.set(*config, false);
    auto [sender, receiver] = ipc::args_channel();
    open(std::move(receiver));

    // Added through the dialog with c.bin unticked.
    ASSERT_TRUE(sender.send({seed.torrent.string()}));
    ASSERT_TRUE(wait_until(
        [&] { return controller->add_torrent_dialog() && controller->add_torrent_dialog()->isExposed(); }, 10s));
    QPointer<QQuickWindow> dialog = controller->add_torrent_dialog();
    auto* list = dialog->findChild<QQuickItem*>("file_tree_list");
    ASSERT_NE(list, nullptr);
    auto* files = dialog->property("files").value<QAbstractItemModel*>();
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(wait_until([&] { return list->property("contentHeight").toInt() == 22 * files->rowCount(); }, 5s));
    QQuickItem* c_row = typed(dialog->contentItem(), "FileTreeRow", "name", QString("c.bin"));
    ASSERT_NE(c_row, nullptr);
    click(find_item(c_row, [](QQuickItem* item) {
        return item->isVisible() && std::string_view(item->metaObject()->className()).starts_with("IncludeBox");
    }));
    ASSERT_EQ(controller->add_torrent()->entries().at(0).excluded.size(), 1U);
    screenshot(dialog, "window_peers_add_left_out");
    click(dialog->findChild<QQuickItem*>("add_button"));
    ASSERT_TRUE(wait_until([&] { return !window()->property("window_blocked").toBool(); }, 5s));

    select_first_row();
    const std::string hash = model().info_hash(0);
    const auto c_in_service = [&] {
        const auto c = file_named(service->files(hash), "c.bin");
        return c && c->included;
    };
    ASSERT_TRUE(wait_live([&] { return cell(0, ui::TorrentListModel::status) == "Downloading"; }, 30s))
        << cell(0, ui::TorrentListModel::status).toStdString();
    EXPECT_FALSE(c_in_service());

    // While it downloads: b.bin up to High in the Files tab.
    choose_tab(1);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 3; }, 10s));
    ASSERT_TRUE(wait_live([&] { return !file_row_named("c.bin")->included; }, 10s)) << "the tab shows c.bin in";
    ASSERT_NO_FATAL_FAILURE(raise_priority("b.bin"));
    ASSERT_TRUE(wait_live([&] { return file_row_named("b.bin")->priority_text == "High"; }, 10s));
    refresh_once();
    EXPECT_FALSE(c_in_service()) << "a priority change brought the left-out file back";
    EXPECT_FALSE(file_row_named("c.bin")->included);

    // A second tracker, in a new tier, through the Trackers tab.
    choose_tab(3);
    const std::string second = "http://127.0.0.1:1/announce";
    click(named(panel(), "tracker_url_field"));
    type(window(), QString::fromStdString(second));
    click(named(panel(), "add_tracker_button"));
    ASSERT_TRUE(wait_live([&] { return service->trackers(hash).size() == 2; }, 10s));

    ASSERT_NO_FATAL_FAILURE(restart());
    select_first_row();
    // The tiers as stored: a heading, the first tracker, a heading, the second.
    choose_tab(3);
    const auto shown_rows = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& r : details().tracker_model()->rows()) {
            if (r->is_tracker || r->url.startsWith("Tier")) {
                out.emplace_back(r->url.toStdString(), r->is_tracker);
            }
        }
        return out;
    };
    ASSERT_TRUE(wait_live([&] { return shown_rows().size() == 4; }, 10s)) << shown_rows().size() << " rows";
    EXPECT_EQ(shown_rows(), (std::vector<std::pair<std::string, bool>>{{shown_rows()[0].first, false},
                                                                       {seed.tracker.url(), true},
                                                                       {shown_rows()[2].first, false},
                                                                       {second, true}}));
    EXPECT_NE(shown_rows()[0].first, shown_rows()[2].first);
    EXPECT_EQ(panel_value("tracker_tier_choices").toStringList(), (QStringList{"Tier #0", "Tier #1", "New tier"}));
    screenshot(window(), "window_peers_trackers_after_restart");

    // After the restart: a.bin up to High; the rest comes, c.bin does not.
    choose_tab(1);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 3; }, 10s));
    EXPECT_FALSE(file_row_named("c.bin")->included);
    ASSERT_NO_FATAL_FAILURE(raise_priority("a.bin"));
    ASSERT_TRUE(wait_live([&] { return file_row_named("a.bin")->priority_text == "High"; }, 10s));
    refresh_once();
    EXPECT_FALSE(c_in_service()) << "a priority change after a restart brought the left-out file back";
    // Finished: everything chosen is whole, so c.bin, had it come back, would be too.
    ASSERT_TRUE(wait_live([&] { return cell(0, ui::TorrentListModel::status) == "Seeding"; }, 30s))
        << cell(0, ui::TorrentListModel::status).toStdString();
    const fs::path got = quiet.downloads() / "album";
    EXPECT_TRUE(read_file(got / "a.bin") == read_file(seed.data / "a.bin"));
    EXPECT_TRUE(read_file(got / "b.bin") == read_file(seed.data / "b.bin"));
    std::error_code ec;
    (void)fs::file_size(got / "c.bin", ec);
    EXPECT_TRUE(ec || read_file(got / "c.bin") != read_file(seed.data / "c.bin")) << "c.bin was downloaded";
    EXPECT_FALSE(c_in_service());
    refresh_once();
    EXPECT_FALSE(file_row_named("c.bin")->included);
    screenshot(window(), "window_peers_files_left_out_done");
}

// The rate in the list and in the status bar is the rate the bytes arrive at from
// a rate-capped aria2c, and nothing once the torrent is paused.
TEST_F(WindowPeers, TheShownRatesFollowTheBytesThatArriveAndStopOnAPause) {
    if (!have_aria2()) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    ui::testing::Aria2Seed seeder;
    const std::string failed = seeder.start(8'000'000, 9, "400K");
    ASSERT_TRUE(failed.empty()) << failed;
    open();
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{read_file(seeder.torrent)}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(wait_live([&] { return model().rowCount() == 1; }, 10s));
    const std::string hash = model().info_hash(0);
    const auto done = [&] {
        const auto t = service->torrent(hash);
        return t ? double(t->size - t->remaining) : 0.0;
    };
    // Past the first seconds, so that the rate's window is full of the transfer.
    ASSERT_TRUE(wait_live([&] { return done() > 0; }, 30s));
    wait_until([] { return false; }, 5s);

    struct Look {
        double row;
        double bar;
    };
    std::vector<Look> looks;
    const double start_bytes = done();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 8000) {
        refresh_once();
        const auto row = parse_rate(cell(0, ui::TorrentListModel::down_speed));
        const auto bar = parse_rate(window()->property("download_rate_text").toString());
        ASSERT_TRUE(row && bar) << cell(0, ui::TorrentListModel::down_speed).toStdString() << " / "
                                << window()->property("download_rate_text").toString().toStdString();
        // The time left is what is left at the rate shown beside it (the size to two decimals).
        const auto eta = parse_eta(cell(0, ui::TorrentListModel::eta));
        const auto left = parse_size(cell(0, ui::TorrentListModel::remaining));
        ASSERT_TRUE(eta && left) << cell(0, ui::TorrentListModel::eta).toStdString() << " / "
                                 << cell(0, ui::TorrentListModel::remaining).toStdString();
        if (*row > 0) {
            EXPECT_NEAR(*eta, *left / *row, 1.0 + 0.02 * *left / *row)
                << cell(0, ui::TorrentListModel::eta).toStdString() << " for "
                << cell(0, ui::TorrentListModel::remaining).toStdString() << " at "
                << cell(0, ui::TorrentListModel::down_speed).toStdString();
        }
        looks.push_back({*row, *bar});
        QTest::qWait(200);
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    const double arrived = (done() - start_bytes) / seconds;
    ASSERT_LT(done(), double(service->torrent(hash)->size)) << "finished inside the span";
    ASSERT_GT(arrived, 50'000.0);
    double row_sum = 0;
    double bar_sum = 0;
    for (const Look& look : looks) {
        row_sum += look.row;
        bar_sum += look.bar;
        // One look covers the last few seconds only, and a seeder may stall for a
        // moment, so it is held to a looser bound than the mean: no gap, no multiple.
        EXPECT_GT(look.row, 0.5 * arrived) << look.row << " B/s shown in the row, " << arrived << " B/s arrived";
        EXPECT_LT(look.row, 2.0 * arrived) << look.row << " B/s shown in the row, " << arrived << " B/s arrived";
        EXPECT_EQ(look.bar, look.row) << "the status bar's sum of one torrent is its row's rate";
    }
    const double row_mean = row_sum / double(looks.size());
    const double bar_mean = bar_sum / double(looks.size());
    EXPECT_NEAR(row_mean / arrived, 1.0, 0.15) << row_mean << " B/s shown in the row, " << arrived << " B/s arrived";
    EXPECT_NEAR(bar_mean / arrived, 1.0, 0.15)
        << bar_mean << " B/s shown in the status bar, " << arrived << " B/s arrived";
    select_first_row();
    screenshot(window(), "window_peers_rates_downloading");

    // Paused from the toolbar: no rate in the row or the bar within two seconds.
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_pause);
    QElapsedTimer paused;
    paused.start();
    ASSERT_TRUE(wait_live(
        [&] {
            return cell(0, ui::TorrentListModel::status) == "Paused" &&
                   cell(0, ui::TorrentListModel::down_speed) == "-" &&
                   parse_rate(window()->property("download_rate_text").toString()) == 0.0;
        },
        2s))
        << cell(0, ui::TorrentListModel::status).toStdString() << ", "
        << cell(0, ui::TorrentListModel::down_speed).toStdString() << ", "
        << window()->property("download_rate_text").toString().toStdString();
    screenshot(window(), "window_peers_rates_paused");
}

// A person makes a v2-only torrent in the Create dialog and has it added to seed
// while the only seeding slot is taken: it shows as waiting for a slot, not as
// paused; once the other seed is paused it seeds, and qbittorrent-nox downloads
// all of it from us.
TEST_F(WindowPeers, AV2TorrentMadeInTheCreateDialogWaitsAsQueuedThenSeedsWholeToQbittorrent) {
    if (!fw_test::QbittorrentPeer::installed()) {
        GTEST_SKIP() << "qbittorrent-nox is not installed";
    }
    std::string why;
    auto qbt = fw_test::QbittorrentPeer::start({.protocol = fw_test::QbittorrentOptions::Protocol::tcp}, why);
    ASSERT_TRUE(qbt) << why;
    namespace lt = core::settings::libtorrent;
    lt::active_seeds.set(*config, 1);
    // Sent at 1 MiB/s, the transfer lasts a few of the window's refreshes, so that
    // the Peers tab is seen with qBittorrent in it before both sides are seeds.
    lt::enable_upload_rate_limit.set(*config, true);
    lt::upload_rate_limit.set(*config, 1024);
    service.reset();
    service = quiet.start();
    ASSERT_TRUE(service);

    // A seed already in the one slot.
    const fs::path first = dir.path() / "share" / "first";
    write_random_file(first / "one.bin", 200'000, 51);
    tc::TorrentCreateOptions first_options;
    first_options.source = first;
    first_options.piece_size = 32768;
    first_options.version = tc::TorrentVersion::V1;
    const auto first_bytes = tc::create(first_options);
    ASSERT_TRUE(first_bytes);
    open();
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{*first_bytes},
                                     bs::AddTorrentOptions{.save_path = first.parent_path().string()}));
    ASSERT_TRUE(
        wait_live([&] { return model().rowCount() == 1 && cell(0, ui::TorrentListModel::status) == "Seeding"; }, 30s))
        << cell(0, ui::TorrentListModel::status).toStdString();

    // Files of sizes off every block, so the v2 layout pads between them.
    const fs::path album = dir.path() / "share" / "Album";
    write_random_file(album / "01 intro.flac", 1'300'001, 52);
    write_random_file(album / "disc 2" / "02 song.flac", 2'100'000, 53);
    write_random_file(album / "notes.txt", 1'234, 54);
    for (const char* text : {"File", "Create torrent"}) {
        QQuickItem* item = find_labelled(window()->contentItem(), text);
        ASSERT_NE(item, nullptr) << text;
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre_of(item));
        QTest::qWait(50);
    }
    ASSERT_TRUE(wait_until(
        [&] { return controller->create_torrent_dialog() && controller->create_torrent_dialog()->isExposed(); }, 5s));
    QPointer<QQuickWindow> create = controller->create_torrent_dialog();
    folder_to_pick = album.string();
    click(create->findChild<QQuickItem*>("choose_folder_button"));
    click(create->findChild<QQuickItem*>("trackers_input"));
    type(create, "http://127.0.0.1:1/announce");
    QQuickItem* version = create->findChild<QQuickItem*>("version_choice");
    ASSERT_NE(version, nullptr);
    click(version);
    QTest::keyClick(create, Qt::Key_Escape);
    version->forceActiveFocus();
    while (create->property("torrent_version_index").toInt() != int(tc::TorrentVersion::V2)) {
        const int before = create->property("torrent_version_index").toInt();
        QTest::keyClick(create, before > int(tc::TorrentVersion::V2) ? Qt::Key_Up : Qt::Key_Down);
        ASSERT_NE(create->property("torrent_version_index").toInt(), before) << "the version list takes no keys";
    }
    EXPECT_TRUE(create->property("add_to_session").toBool());
    screenshot(create, "window_peers_create_v2");
    const fs::path out = dir.path() / "Album.torrent";
    save_to = out.string();
    QSignalSpy ended(controller->create_torrent(), &ui::CreateTorrentController::creation_ended);
    click(create->findChild<QQuickItem*>("create_button"));
    ASSERT_TRUE(ended.wait(60000));

    const auto written = read_file(out);
    const auto decoded = swarmkeep_bencode::decode(written);
    ASSERT_TRUE(decoded);
    const auto* info = decoded->if_dict()->find("info");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->if_dict()->find("pieces"), nullptr) << "not v2-only";
    const std::string v2_id = swarmkeep_bencode::sha256(info->raw()).to_hex().substr(0, 40);

    // Waiting for the slot: "Queued" in its row and in the Overview, and not paused.
    ASSERT_TRUE(wait_live([&] { return model().rowCount() == 2; }, 30s));
    const auto row_of = [&](const std::string& hash) {
        for (int r = 0; r < model().rowCount(); ++r) {
            if (model().info_hash(r) == hash) {
                return r;
            }
        }
        return -1;
    };
    ASSERT_TRUE(wait_live([&] { return row_of(v2_id) >= 0; }, 10s));
    ASSERT_TRUE(wait_live([&] { return cell(row_of(v2_id), ui::TorrentListModel::status) == "Queued"; }, 30s))
        << cell(row_of(v2_id), ui::TorrentListModel::status).toStdString();
    const auto queued = service->torrent(v2_id);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->state, bs::TorrentStatus::UploadingQueued);
    EXPECT_FALSE(queued->paused);
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(row_of(v2_id)));
    ASSERT_TRUE(wait_live([&] { return panel_value("overview_name").toString() == "Album"; }, 10s));
    ASSERT_TRUE(wait_live([&] { return panel_value("overview_status").toString() == "Queued"; }, 10s))
        << panel_value("overview_status").toString().toStdString();
    screenshot(window(), "window_peers_queued_seed");
    // Its Trackers tab says the same: waiting, not paused.
    choose_tab(3);
    const auto tracker_statuses = [&] {
        std::set<std::string> statuses;
        for (const auto& r : details().tracker_model()->rows()) {
            if (!r->status.isEmpty()) {
                statuses.insert(r->status.toStdString());
            }
        }
        return statuses;
    };
    ASSERT_TRUE(wait_live([&] { return tracker_statuses() == std::set<std::string>{"Queued"}; }, 10s))
        << testing::PrintToString(tracker_statuses());
    screenshot(window(), "window_peers_queued_seed_trackers");
    controller->main_window()->on_theme_chosen("dark");
    screenshot(window(), "window_peers_queued_seed_trackers_dark");
    controller->main_window()->on_theme_chosen("light");
    choose_tab(0);

    // The first seed paused from the toolbar: its slot goes to the new one.
    const std::string first_hash = model().info_hash(row_of(v2_id) == 0 ? 1 : 0);
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(row_of(first_hash)));
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_pause);
    ASSERT_TRUE(wait_live([&] { return cell(row_of(v2_id), ui::TorrentListModel::status) == "Seeding"; }, 30s))
        << cell(row_of(v2_id), ui::TorrentListModel::status).toStdString();
    // A seed the user paused reads "Completed", the text of a finished torrent that is stopped.
    EXPECT_EQ(cell(row_of(first_hash), ui::TorrentListModel::status), "Completed");

    // qbittorrent-nox fetches it from us, every byte, while the Peers tab shows it
    // at the address it came from (and no other).
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(row_of(v2_id)));
    ASSERT_TRUE(wait_live([&] { return panel_value("overview_name").toString() == "Album"; }, 10s));
    choose_tab(2);
    const fs::path fetched = dir.path() / "qbt";
    const auto added = qbt->add_torrent(out, fetched, v2_id);
    ASSERT_TRUE(added) << added.error() << "\n" << qbt->diagnostics();
    const auto told = qbt->add_peers(*added, {"127.0.0.1:" + std::to_string(quiet.listen_port())});
    ASSERT_TRUE(told) << told.error();
    const auto qrow = [&] { return qbt->torrent(*added).value_or(fw_test::QbittorrentTorrent{}); };
    std::set<std::string> peers_shown;
    ASSERT_TRUE(wait_live(
        [&] {
            const bool first_look = peers_shown.empty();
            for (const auto& r : details().peer_model()->rows()) {
                peers_shown.insert(r->address.toStdString());
            }
            if (first_look && !peers_shown.empty()) {
                screenshot(window(), "window_peers_v2_seeding_to_qbittorrent");
            }
            return qrow().complete();
        },
        30s))
        << qbt->diagnostics(*added);
    EXPECT_EQ(fw_test::compare_trees(album, fetched / "Album"), "");
    ASSERT_FALSE(peers_shown.empty()) << "the Peers tab never showed qBittorrent";
    for (const std::string& address : peers_shown) {
        EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    }
    screenshot(window(), "window_peers_v2_seeded");
}

}  // namespace
