// The main window as a person meets it, run by the window controller against
// the real torrent service: it opens at its sizes, lists the profile's
// torrents live (one downloading from an aria2c seeder on loopback), selects
// with the mouse and the keys, sorts by its headers, acts through its toolbar,
// resumes many rows in one call, takes a torrent handed over by a second launch,
// switches theme and language, exposes its accessible elements and saves
// screenshots for people to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string_view>

#include "aria2_seed.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "ipc/args_channel.hpp"
#include "one_peer_tracker.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/held_readd.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "support/stored_torrents.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "ui/controller/controller.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/row.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ui::testing::application;
using ui::testing::wait_until;

std::string magnet(char digit, const char* name) {
    return "magnet:?xt=urn:btih:" + std::string(40, digit) + "&dn=" + name;
}

// Row centres and toolbar buttons, in window coordinates (menu bar 30, toolbar 38, header 28, rows 26).
QPoint row_point(int row) { return {120, 30 + 38 + 28 + 13 + 26 * row}; }
QPoint header_point(int column_x) { return {column_x, 30 + 38 + 14}; }
constexpr QPoint k_remove{106, 49};
constexpr QPoint k_resume{142, 49};
constexpr QPoint k_pause{178, 49};

class MainWindow : public testing::Test {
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

    void open(ipc::ArgsReceiver forwarded = {}, const std::string& language = "en-US") {
        if (language != "en-US") {
            // The setting too, or the first refresh would switch back to it.
            core::settings::locale_name.set(*config, language);
        }
        ui::UiStartContext context{.forwarded_args = std::move(forwarded),
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), language),
                                   .command_line_items = {},
                                   .profile = nullptr,
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service};
        controller = std::make_unique<ui::UiController>(std::move(context));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        ASSERT_TRUE(refreshed.wait(10000));
    }

    QQuickWindow* window() const { return controller->window(); }
    ui::TorrentListModel& model() const { return *controller->model(); }
    QVariant property(const char* name) const { return window()->property(name); }
    QString cell(int row, int role) const { return model().data(model().index(row), role).toString(); }
    int rows() const { return model().rowCount(); }

    void refresh_once() {
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        controller->request_refresh();
        ASSERT_TRUE(refreshed.wait(10000));
    }

    // One single-file torrent per name, its data complete in the downloads
    // folder (made by mktorrent); their info hashes in `hashes`.
    void add_complete(std::initializer_list<const char*> names, std::vector<std::string>& hashes) {
        for (const char* name : names) {
            const fs::path data = quiet.downloads() / (std::string(name) + ".bin");
            bittorrent::testing::write_random_file(data, 100'000, hashes.size() + 1);
            const fs::path file = quiet.downloads().parent_path() / (std::string(name) + ".torrent");
            const auto made = bittorrent::testing::run_program(
                {"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/a", "-o", file.string(), data.string()});
            ASSERT_EQ(made.exit_code, 0) << made.output;
            const auto bytes = bittorrent::testing::read_file(file);
            const auto meta = swarmkeep_bencode::parse_torrent(bytes);
            ASSERT_TRUE(meta);
            hashes.push_back(meta->info_hash.to_hex());
            ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bytes}, bs::AddTorrentOptions{}));
        }
    }

    void add_magnets() {
        service->add_torrent(bs::Magnet{magnet('b', "bravo")}, bs::AddTorrentOptions{});
        service->add_torrent(bs::Magnet{magnet('a', "Charlie")}, bs::AddTorrentOptions{});
        service->add_torrent(bs::Magnet{magnet('c', "alpha")}, bs::AddTorrentOptions{});
    }

    void screenshot(const QString& name) {
        QTest::qWait(300);
        const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            return;
        }
        QDir().mkpath(QString::fromUtf8(folder));
        const QImage image = window()->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromUtf8(folder) + "/" + name + ".png"));
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
};

TEST_F(MainWindow, OpensAtItsDefaultSizeAndKeepsItsMinimum) {
    open();
    EXPECT_EQ(window()->width(), 1280);
    EXPECT_EQ(window()->height(), 800);
    EXPECT_EQ(window()->minimumWidth(), 800);
    EXPECT_EQ(window()->minimumHeight(), 520);
    EXPECT_TRUE(property("window_title").toString().startsWith("Ferrowisp 0.4.8 (build "));
    EXPECT_EQ(property("dht_nodes_text").toString(), "-");
    EXPECT_EQ(controller->globals()->torrent_columns()->titles().size(), 16);
    EXPECT_EQ(controller->globals()->torrent_columns()->titles().front(), "Name");
}

// Without a notification-area icon even the close action "minimize" ends the
// run: a hidden window could not be brought back.
// Without the notification-area icon (its setting off) closing ends the run,
// whatever the close action says.
TEST_F(MainWindow, ClosingTheWindowEndsTheRun) {
    ASSERT_TRUE(core::database::put_persistent_object(quiet.store().database(), "ui.close_action", "minimize"));
    core::settings::show_in_notification_area.set(*config, false);
    open();
    QTimer::singleShot(0, window(), [this] { window()->close(); });
    QTimer never(window());
    never.setSingleShot(true);
    QObject::connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    never.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(MainWindow, SelectionSurvivesRefreshesAndResorts) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));

    QTest::mouseClick(window(), Qt::LeftButton, {}, header_point(130));
    EXPECT_EQ(property("sort_column").toInt(), 0);
    ASSERT_TRUE(wait_until([&] { return cell(0, ui::TorrentListModel::name) == "alpha"; }, 10s));
    EXPECT_EQ(cell(0, ui::TorrentListModel::name), "alpha");
    EXPECT_EQ(cell(1, ui::TorrentListModel::name), "bravo");
    EXPECT_EQ(cell(2, ui::TorrentListModel::name), "Charlie");

    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(1));
    EXPECT_EQ(property("selection_count").toInt(), 1);
    EXPECT_TRUE(model().data(model().index(1), ui::TorrentListModel::selected).toBool());

    QTest::mouseClick(window(), Qt::LeftButton, {}, header_point(130));
    EXPECT_FALSE(property("sort_ascending").toBool());
    ASSERT_TRUE(wait_until([&] { return cell(0, ui::TorrentListModel::name) == "Charlie"; }, 10s));
    EXPECT_EQ(cell(1, ui::TorrentListModel::name), "bravo");
    EXPECT_TRUE(model().data(model().index(1), ui::TorrentListModel::selected).toBool());
    refresh_once();
    EXPECT_EQ(controller->selection(), (std::set<std::string>{std::string(40, 'b')}));

    // Keys: Down moves the keyboard row (row 2 now, alpha) and selects it; Ctrl+A selects all.
    QTest::keyClick(window(), Qt::Key_Down);
    EXPECT_EQ(controller->selection(), (std::set<std::string>{std::string(40, 'c')}));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(property("selection_count").toInt(), 3);
    // A click below the last row empties the selection.
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(6));
    EXPECT_EQ(property("selection_count").toInt(), 0);
}

// Page Down and Page Up move the selection by the rows the list shows, keep it
// in view and stop at either end.
TEST_F(MainWindow, PageUpAndPageDownMoveBySeveralRowsAndStopAtTheEnds) {
    for (int i = 0; i < 60; ++i) {
        char hash[41];
        std::snprintf(hash, sizeof hash, "%040x", i + 1);
        char name[8];
        std::snprintf(name, sizeof name, "t%02d", i);
        service->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + std::string(hash) + "&dn=" + name},
                             bs::AddTorrentOptions{});
    }
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 60; }, 20s));
    QTest::mouseClick(window(), Qt::LeftButton, {}, header_point(130));
    ASSERT_TRUE(wait_until([&] { return cell(0, ui::TorrentListModel::name) == "t00"; }, 10s));
    const auto selected_row = [&] {
        for (int row = 0; row < rows(); ++row) {
            if (model().data(model().index(row), ui::TorrentListModel::selected).toBool()) {
                return row;
            }
        }
        return -1;
    };
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    ASSERT_EQ(selected_row(), 0);
    auto* list = window()->findChild<QQuickItem*>("torrent_list");
    ASSERT_NE(list, nullptr);
    const int shown = int(list->height() / 26);
    QTest::keyClick(window(), Qt::Key_PageDown);
    const int page = selected_row();
    EXPECT_GT(page, 1);
    EXPECT_LE(page, shown);
    QTest::keyClick(window(), Qt::Key_PageDown);
    EXPECT_EQ(selected_row(), 2 * page);
    // The selected row is in view: its top lies within the list's scrolled area.
    const double y = list->property("contentY").toDouble();
    EXPECT_GE(2 * page * 26, y);
    EXPECT_LE((2 * page + 1) * 26, y + list->height() + 1);
    for (int i = 0; i < 10; ++i) {
        QTest::keyClick(window(), Qt::Key_PageDown);
    }
    EXPECT_EQ(selected_row(), 59);
    QTest::keyClick(window(), Qt::Key_PageUp);
    EXPECT_EQ(selected_row(), 59 - page);
    for (int i = 0; i < 10; ++i) {
        QTest::keyClick(window(), Qt::Key_PageUp);
    }
    EXPECT_EQ(selected_row(), 0);
    EXPECT_EQ(property("selection_count").toInt(), 1);
}

TEST_F(MainWindow, DeleteAsksForRemovalUnlessADialogBlocksTheWindow) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    std::vector<std::vector<std::string>> requests;
    controller->set_removal_handler([&](std::vector<std::string> hashes) { requests.push_back(std::move(hashes)); });
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    QTest::keyClick(window(), Qt::Key_Delete);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front(), (std::vector<std::string>{std::string(40, 'b')}));
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_remove);
    EXPECT_EQ(requests.size(), 2U);

    window()->setProperty("window_blocked", true);
    QTest::keyClick(window(), Qt::Key_Delete);
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_remove);
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(2));
    EXPECT_EQ(requests.size(), 2U);
    EXPECT_EQ(property("selection_count").toInt(), 1);
}

TEST_F(MainWindow, TorrentDownloadingFromALocalSeederIsShownLiveAndObeysTheToolbar) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    ui::testing::Aria2Seed seeder;
    const std::string failed = seeder.start(3'000'000, 5, "200K");
    ASSERT_TRUE(failed.empty()) << failed;
    const fs::path& torrent = seeder.torrent;

    // The window first: the few seconds of the download are for the checks below,
    // not for a loaded machine opening the window.
    open();
    ASSERT_TRUE(
        service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)}, bs::AddTorrentOptions{}));
    // Live: the status, a rate, a time left and a progress that grows. The rate is
    // measured over the last half second and aria2c sends in bursts about once a
    // second, as the window refreshes: the rows are asked for at every look, so that
    // the looks do not all fall between the bursts.
    ASSERT_TRUE(wait_until(
        [&] {
            controller->request_refresh();
            return rows() == 1 && cell(0, ui::TorrentListModel::status) == "Downloading" &&
                   cell(0, ui::TorrentListModel::down_speed) != "-" && cell(0, ui::TorrentListModel::eta) != "-";
        },
        60s))
        << "status " << cell(0, ui::TorrentListModel::status).toStdString();
    const double first = model().data(model().index(0), ui::TorrentListModel::progress).toDouble();
    ASSERT_TRUE(wait_until(
        [&] { return model().data(model().index(0), ui::TorrentListModel::progress).toDouble() > first; }, 30s));
    EXPECT_EQ(cell(0, ui::TorrentListModel::name), "video.bin");
    // The status bar adds up the rows' rates: with one torrent it shows the row's
    // rate of the same refresh (both follow aria2c's bursts).
    EXPECT_TRUE(wait_until(
        [&] {
            refresh_once();
            const QString row_rate = cell(0, ui::TorrentListModel::down_speed);
            return row_rate != "-" && property("download_rate_text").toString() == row_rate;
        },
        30s))
        << cell(0, ui::TorrentListModel::down_speed).toStdString() << " in the row, "
        << property("download_rate_text").toString().toStdString() << " in the status bar";
    ASSERT_TRUE(wait_until([&] { return !property("download_chart_path").toString().isEmpty(); }, 10s));
    EXPECT_TRUE(property("download_chart_path").toString().startsWith("M 0 100 L 0.00 "));
    EXPECT_TRUE(property("download_chart_tooltip").toString().startsWith("DL: "));

    // Nothing selected: the pause button drops the click.
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_pause);
    refresh_once();
    EXPECT_EQ(cell(0, ui::TorrentListModel::status), "Downloading");

    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    ASSERT_EQ(property("selection_count").toInt(), 1);
    screenshot("main_window_downloading");
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_pause);
    ASSERT_TRUE(wait_until([&] { return cell(0, ui::TorrentListModel::status) == "Paused"; }, 30s));
    EXPECT_EQ(cell(0, ui::TorrentListModel::down_speed), "-");
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_resume);
    ASSERT_TRUE(wait_until(
        [&] {
            const QString status = cell(0, ui::TorrentListModel::status);
            return status == "Downloading" || status == "Seeding";
        },
        30s));

    // The remove button asks for the removal of the selected torrent; the torrent stays until that is answered.
    std::vector<std::vector<std::string>> requests;
    controller->set_removal_handler([&](std::vector<std::string> hashes) { requests.push_back(std::move(hashes)); });
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_remove);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front(), (std::vector<std::string>{model().info_hash(0)}));
    refresh_once();
    EXPECT_EQ(rows(), 1);
}

// A profile of many stored seeds, all of them paused but every tenth.
class MainWindowOfPausedSeeds : public MainWindow {
protected:
    static constexpr std::size_t k_torrents = 60;
    static constexpr int k_running = 6;

    void SetUp() override {
        const fs::path session = quiet.store().folder() / "session";
        const auto stored = bittorrent::testing::write_stored_torrents(session, quiet.downloads(), k_torrents, 0, {});
        std::string index = bittorrent::testing::read_text(session / "session.json");
        std::size_t seen = 0;
        for (auto at = index.find("\"is_paused\":false"); at != std::string::npos;
             at = index.find("\"is_paused\":false", at + 1)) {
            if (seen++ % 10 != 0) {
                index.replace(at, 17, "\"is_paused\":true");
            }
        }
        std::ofstream(session / "session.json", std::ios::trunc) << index;
        for (const auto& t : stored) {
            ASSERT_TRUE(core::database::insert_torrent(quiet.store().database(), t.info_hash, std::nullopt,
                                                       std::chrono::system_clock::now(), false));
        }
        // No queue: every resumed seed seeds, none waits for a slot.
        const auto store = quiet.store().config();
        for (const auto* limit : {&core::settings::libtorrent::active_limit, &core::settings::libtorrent::active_seeds,
                                  &core::settings::libtorrent::active_downloads}) {
            limit->set(store, std::int64_t{0});
        }
        MainWindow::SetUp();
    }

    [[nodiscard]] int rows_with_status(const QString& status) const {
        int n = 0;
        for (int i = 0; i < rows(); ++i) {
            n += cell(i, ui::TorrentListModel::status) == status ? 1 : 0;
        }
        return n;
    }
};

// Resume on many selected rows reaches the service as one call: the session's
// index, which records each torrent's paused flag, is stored once for all of
// them instead of once for each (a thousand such writes kept the window showing
// nothing for seconds). The rows that were seeding already are no failure.
TEST_F(MainWindowOfPausedSeeds, ResumeOfManyRowsStoresTheSessionIndexOnce) {
    open();
    // A paused seed reads "Completed".
    ASSERT_TRUE(wait_until(
        [&] {
            return rows_with_status("Completed") == static_cast<int>(k_torrents) - k_running &&
                   rows_with_status("Seeding") == k_running;
        },
        30s))
        << rows_with_status("Completed") << " of " << rows() << " rows paused";
    // The engine's store logs each write of the index it finishes.
    const swarmkeep::log::Capture log;
    const auto index_stores = [&log] {
        return std::ranges::count_if(log.records(), [](const swarmkeep::log::Capture::Record& r) {
            return r.message.starts_with("wrote persistence") && r.message.find("session.json") != std::string::npos;
        });
    };
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(property("selection_count").toInt(), static_cast<int>(k_torrents));
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_resume);
    EXPECT_TRUE(wait_until([&] { return rows_with_status("Seeding") == static_cast<int>(k_torrents); }, 30s))
        << rows_with_status("Seeding") << " of " << rows() << " rows seeding";
    // The rows change before the store ends.
    EXPECT_TRUE(wait_until([&] { return index_stores() > 0; }, 10s));
    EXPECT_EQ(index_stores(), 1);
    // A refresh runs on the service's worker after the resume, so any failure it
    // reported has reached the window by its end.
    refresh_once();
    EXPECT_FALSE(property("status_is_error").toBool()) << property("status_message").toString().toStdString();
}

// A profile of many stored seeds, none paused, under a queue that lets six of
// them seed: the others wait for a slot, paused in the engine by the queue.
class MainWindowOfQueuedSeeds : public MainWindowOfPausedSeeds {
protected:
    void SetUp() override {
        const fs::path session = quiet.store().folder() / "session";
        const auto stored = bittorrent::testing::write_stored_torrents(session, quiet.downloads(), k_torrents, 0, {});
        for (const auto& t : stored) {
            ASSERT_TRUE(core::database::insert_torrent(quiet.store().database(), t.info_hash, std::nullopt,
                                                       std::chrono::system_clock::now(), false));
        }
        const auto store = quiet.store().config();
        core::settings::libtorrent::active_downloads.set(store, std::int64_t{0});
        core::settings::libtorrent::active_limit.set(store, std::int64_t{k_running});
        core::settings::libtorrent::active_seeds.set(store, std::int64_t{k_running});
        MainWindow::SetUp();
    }
};

// Pause on many selected rows reaches the service as one call, as Resume does:
// the session's index is stored once for all of them, and the rows the queue
// holds back (paused in the engine already) are paused by hand without a
// failure each (a thousand of them showed a red "already paused" and logged as
// many lines).
TEST_F(MainWindowOfQueuedSeeds, PauseOfManyRowsIsOneCallThatReportsNoFailure) {
    open();
    ASSERT_TRUE(wait_until(
        [&] {
            return rows_with_status("Queued") == static_cast<int>(k_torrents) - k_running &&
                   rows_with_status("Seeding") == k_running;
        },
        30s))
        << rows_with_status("Queued") << " of " << rows() << " rows queued";
    const swarmkeep::log::Capture log;
    const auto index_stores = [&log] {
        return std::ranges::count_if(log.records(), [](const swarmkeep::log::Capture::Record& r) {
            return r.message.starts_with("wrote persistence") && r.message.find("session.json") != std::string::npos;
        });
    };
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(property("selection_count").toInt(), static_cast<int>(k_torrents));
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_pause);
    // A paused seed reads "Completed".
    EXPECT_TRUE(wait_until([&] { return rows_with_status("Completed") == static_cast<int>(k_torrents); }, 30s))
        << rows_with_status("Completed") << " of " << rows() << " rows paused";
    EXPECT_TRUE(wait_until([&] { return index_stores() > 0; }, 10s));
    EXPECT_EQ(index_stores(), 1);
    refresh_once();
    EXPECT_FALSE(property("status_is_error").toBool()) << property("status_message").toString().toStdString();
    EXPECT_FALSE(std::ranges::any_of(log.records(), [](const swarmkeep::log::Capture::Record& r) {
        return r.message.find("error_pause_failed") != std::string::npos ||
               r.message.find("already paused") != std::string::npos;
    }));
}

// Two neighbours in the queue, selected and moved down, then up: they move as
// one block and keep their order (moved in list order, the first changed places
// with the second and the second moved it back, so Down did nothing).
TEST_F(MainWindowOfQueuedSeeds, ABlockOfNeighboursMovesDownAndUpTheQueueAsOne) {
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == static_cast<int>(k_torrents); }, 30s));
    const auto position = [&](const std::string& hash) {
        const auto row = service->torrent(hash);
        return row ? row->queue_position : std::int64_t{-1};
    };
    // The two rows of the lowest positions but one, wherever the list shows them.
    std::vector<std::pair<std::int64_t, int>> by_position;
    for (int i = 0; i < rows(); ++i) {
        by_position.emplace_back(position(model().info_hash(std::size_t(i))), i);
    }
    std::ranges::sort(by_position);
    const int first_row = by_position[1].second;
    const int second_row = by_position[2].second;
    const std::string first = model().info_hash(std::size_t(first_row));
    const std::string second = model().info_hash(std::size_t(second_row));
    const std::int64_t start = position(first);
    ASSERT_EQ(position(second), start + 1);
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(first_row));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::ControlModifier, row_point(second_row));
    ASSERT_EQ(property("selection_count").toInt(), 2);
    controller->main_window()->on_action("queue-down");
    EXPECT_TRUE(wait_until([&] { return position(first) == start + 1 && position(second) == start + 2; }, 10s))
        << position(first) << ", " << position(second) << " from " << start;
    controller->main_window()->on_action("queue-up");
    EXPECT_TRUE(wait_until([&] { return position(first) == start && position(second) == start + 1; }, 10s))
        << position(first) << ", " << position(second) << " from " << start;
}

// Ctrl+A over paused and running torrents, then Pause: every one is paused and
// no failure is shown for the one that already was; Resume likewise.
TEST_F(MainWindow, PauseAndResumeOfAMixedSelectionReportNoFailure) {
    if (!bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    std::vector<std::string> hashes;
    ASSERT_NO_FATAL_FAILURE(add_complete({"alpha", "bravo"}, hashes));
    open();
    const auto all = [&](bool paused) {
        return std::ranges::all_of(hashes, [&](const std::string& h) {
            const auto t = service->torrent(h);
            return t && t->paused == paused && t->state != bs::TorrentStatus::CheckingFiles;
        });
    };
    ASSERT_TRUE(wait_until([&] { return all(false); }, 30s));
    service->pause(hashes[0]);
    ASSERT_TRUE(wait_until([&] { return service->torrent(hashes[0])->paused; }, 10s));
    ASSERT_TRUE(wait_until([&] { return rows() == 2; }, 10s));
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(property("selection_count").toInt(), 2);
    for (const auto& [button, paused] : {std::pair{k_pause, true}, std::pair{k_resume, false}}) {
        if (!paused) {
            // Both paused now: one running again makes the selection mixed once more.
            service->resume(hashes[0]);
            ASSERT_TRUE(wait_until([&] { return !service->torrent(hashes[0])->paused; }, 10s));
        }
        QTest::mouseClick(window(), Qt::LeftButton, {}, button);
        EXPECT_TRUE(wait_until([&] { return all(paused); }, 10s)) << paused;
        refresh_once();
        refresh_once();
        EXPECT_FALSE(property("status_is_error").toBool() && !property("status_message").toString().isEmpty())
            << property("status_message").toString().toStdString();
    }
}

// A torrent the service is re-adding (a recheck, a move, a tracker edit) keeps
// its row, its place and its selection while it is out of the engine, showing
// that it checks, and is back there afterwards.
TEST_F(MainWindow, ATorrentBeingReaddedKeepsItsRowItsPlaceAndItsSelection) {
    if (!bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    std::vector<std::string> hashes;
    ASSERT_NO_FATAL_FAILURE(add_complete({"alpha", "bravo", "charlie"}, hashes));
    open();
    const auto seeding = [&] {
        for (int i = 0; i < 3; ++i) {
            if (cell(i, ui::TorrentListModel::status) != "Seeding") {
                return false;
            }
        }
        return rows() == 3;
    };
    ASSERT_TRUE(wait_until(seeding, 30s));
    // The middle one of the list, whatever the order the adds ended in.
    const std::string hash = model().info_hash(1);
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(1));
    ASSERT_EQ(controller->selection(), (std::set<std::string>{hash}));
    const QString name = cell(1, ui::TorrentListModel::name);

    bittorrent::testing::HeldReadd held(*service, hash);
    ASSERT_TRUE(held.held());
    refresh_once();
    refresh_once();
    ASSERT_EQ(rows(), 3);
    EXPECT_EQ(model().info_hash(1), hash);
    EXPECT_EQ(cell(1, ui::TorrentListModel::name), name);
    EXPECT_EQ(cell(1, ui::TorrentListModel::status), "Checking");
    EXPECT_TRUE(model().data(model().index(1), ui::TorrentListModel::selected).toBool());
    EXPECT_EQ(controller->selection(), (std::set<std::string>{hash}));
    EXPECT_EQ(property("selection_count").toInt(), 1);

    held.release();
    ASSERT_TRUE(wait_until(
        [&] {
            controller->request_refresh();
            return seeding();
        },
        30s));
    EXPECT_EQ(model().info_hash(1), hash);
    EXPECT_TRUE(model().data(model().index(1), ui::TorrentListModel::selected).toBool());
    EXPECT_EQ(controller->selection(), (std::set<std::string>{hash}));
}

TEST_F(MainWindow, ATorrentHandedOverByASecondLaunchAppearsInTheList) {
    // Added without the Add torrent dialog, as the setting asks.
    core::settings::skip_add_torrent_dialog.set(*config, true);
    auto [sender, receiver] = ipc::args_channel();
    open(std::move(receiver));
    EXPECT_EQ(rows(), 0);
    // A maximised window stays maximised when it is brought to the front.
    window()->showMaximized();
    ASSERT_TRUE(wait_until([&] { return window()->windowStates() == Qt::WindowMaximized; }, 5s));
    ASSERT_TRUE(sender.send({magnet('d', "handed-over")}));
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    EXPECT_EQ(cell(0, ui::TorrentListModel::name), "handed-over");
    EXPECT_EQ(window()->windowStates(), Qt::WindowMaximized);
    // A minimised one comes back as it was before: maximised.
    window()->setWindowStates(Qt::WindowMaximized | Qt::WindowMinimized);
    ASSERT_TRUE(sender.send({magnet('e', "handed-over-2")}));
    ASSERT_TRUE(wait_until([&] { return rows() == 2; }, 10s));
    EXPECT_EQ(window()->windowStates(), Qt::WindowMaximized);
}

TEST_F(MainWindow, ThemeAndLanguageSwitchWithoutARestart) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    auto* palette = controller->globals()->palette();
    controller->main_window()->on_theme_chosen("dark");
    EXPECT_EQ(property("theme_id").toString(), "dark");
    EXPECT_TRUE(palette->dark());
    EXPECT_EQ(window()->color(), QColor(0x1c, 0x1c, 0x1c));
    EXPECT_EQ(core::settings::theme_id.get(*config), "dark");
    controller->main_window()->on_theme_chosen("light");
    EXPECT_FALSE(palette->dark());
    EXPECT_EQ(window()->color(), QColor(0xfa, 0xfa, 0xfa));

    const int revision = controller->globals()->translator()->revision();
    core::settings::locale_name.set(*config, std::string("de-DE"));
    refresh_once();
    refresh_once();
    EXPECT_GT(controller->globals()->translator()->revision(), revision);
    EXPECT_EQ(controller->globals()->torrent_columns()->titles().at(2), QString::fromUtf8("Größe"));
    const auto shown = service->torrent(model().info_hash(0));
    ASSERT_TRUE(shown);
    const auto german = i18n::load_translations(i18n::default_lang_dir(), "de-DE");
    EXPECT_EQ(cell(0, ui::TorrentListModel::status), QString::fromStdString(ui::torrent_state_text(german, *shown)));
    const auto* translator = controller->globals()->translator();
    EXPECT_EQ(translator->translate(translator->revision(), "amp_file"), "Datei");
}

// Every text element of the window's scene, wherever it sits.
std::vector<QQuickItem*> text_items(QQuickItem* item) {
    std::vector<QQuickItem*> out;
    if (item->inherits("QQuickText")) {
        out.push_back(item);
    }
    for (QQuickItem* child : item->childItems()) {
        auto more = text_items(child);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

TEST_F(MainWindow, OutsideTextsShowTheirMarkupAsPlainText) {
    const char* const markup = "<b>bold</b><img src=\"http://127.0.0.1:9/x.png\">";
    service->add_torrent(
        bs::Magnet{"magnet:?xt=urn:btih:" + std::string(40, 'e') +
                   "&dn=%3Cb%3Ebold%3C%2Fb%3E%3Cimg%20src%3D%22http%3A%2F%2F127.0.0.1%3A9%2Fx.png%22%3E"},
        bs::AddTorrentOptions{});
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    ASSERT_EQ(cell(0, ui::TorrentListModel::name), markup);
    controller->show_status_message(QString(markup), true);
    QTest::qWait(200);
    std::size_t shown = 0;
    for (QQuickItem* text : text_items(window()->contentItem())) {
        if (text->property("text").toString() == markup) {
            ++shown;
            EXPECT_EQ(text->property("textFormat").toInt(), int(Qt::PlainText));
            // Drawn as its characters: far wider than the one bold word the markup would make.
            EXPECT_GT(text->property("implicitWidth").toDouble(), 200.0);
        }
    }
    EXPECT_EQ(shown, 2U);  // the name cell and the banner
}

// A status its column cuts ("Error: no kno...") is readable in full in the
// row's tooltip after the pointer rests on the row; a status that fits brings none.
TEST_F(MainWindow, AStatusCutByItsColumnIsReadableInTheRowsTooltip) {
    service->add_torrent(bs::Magnet{magnet('a', "failing")}, bs::AddTorrentOptions{});
    service->add_torrent(bs::Magnet{magnet('b', "paused")}, bs::AddTorrentOptions{});
    open();
    ASSERT_TRUE(
        wait_until([&] { return rows() == 2 && cell(0, ui::TorrentListModel::status).startsWith("Error: "); }, 30s));
    service->pause(std::string(40, 'b'));
    ASSERT_TRUE(wait_until(
        [&] {
            controller->request_refresh();
            return cell(1, ui::TorrentListModel::status) == "Paused";
        },
        30s));
    const QString status = cell(0, ui::TorrentListModel::status);
    ASSERT_GT(status.size(), 20) << status.toStdString();
    // The bubbles showing a text, wherever the popups put them.
    const auto bubbles = [&](const QString& text) {
        std::size_t n = 0;
        const std::function<void(QQuickItem*)> collect = [&](QQuickItem* from) {
            if (from->inherits("QQuickText") && from->isVisible() && from->property("text").toString() == text &&
                from->parentItem() &&
                std::string_view(from->parentItem()->metaObject()->className()).starts_with("TooltipBubble")) {
                ++n;
            }
            for (QQuickItem* child : from->childItems()) {
                collect(child);
            }
        };
        collect(window()->contentItem());
        return n;
    };
    const QPoint away(600, 400);
    QTest::mouseMove(window(), away);
    QTest::mouseMove(window(), row_point(0));
    ASSERT_TRUE(wait_until([&] { return bubbles(status) == 1; }, 3s));
    screenshot("main_window_status_tooltip");
    QTest::mouseMove(window(), away);
    ASSERT_TRUE(wait_until([&] { return bubbles(status) == 0; }, 2s));

    QTest::mouseMove(window(), row_point(1));
    QTest::qWait(900);
    EXPECT_EQ(bubbles("Paused"), 0U);
}

// The items of the scene with this object name, popups included.
std::vector<QQuickItem*> named_items(QQuickItem* item, const QString& name) {
    std::vector<QQuickItem*> out;
    if (item->objectName() == name) {
        out.push_back(item);
    }
    for (QQuickItem* child : item->childItems()) {
        auto more = named_items(child, name);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

// Relative luminance of a colour drawn over an opaque one.
double luminance_over(const QColor& top, const QColor& under) {
    const double a = top.alphaF();
    const auto channel = [&](double t, double u) { return t * a + u * (1 - a); };
    return 0.2126 * channel(top.redF(), under.redF()) + 0.7152 * channel(top.greenF(), under.greenF()) +
           0.0722 * channel(top.blueF(), under.blueF());
}

// The progress track stands out from what it lies on: the row's background in
// both themes and the selection's colour.
TEST_F(MainWindow, TheProgressTrackShowsInBothThemesAndOnTheSelection) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    QTest::qWait(100);
    auto* palette = controller->globals()->palette();
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        QTest::qWait(100);
        const auto tracks = named_items(window()->contentItem(), "progress_track");
        ASSERT_EQ(tracks.size(), 3U) << theme;
        for (QQuickItem* track : tracks) {
            // The row the track sits in gives what lies under it.
            QQuickItem* row = track->parentItem()->parentItem();
            const QColor under = row->property("color").value<QColor>();
            const QColor shown = track->property("color").value<QColor>();
            const double background = luminance_over(under, palette->background());
            EXPECT_GT(std::abs(luminance_over(shown, under) - background), 0.06)
                << theme << " track " << shown.name(QColor::HexArgb).toStdString() << " on "
                << under.name(QColor::HexArgb).toStdString();
        }
    }
}

// At the window's minimum width every column up to the time left is whole (its
// right-aligned values no longer go under the window's edge), and the rate
// columns hold the longest rate the list writes.
TEST_F(MainWindow, AtTheMinimumWidthTheColumnsUpToTheTimeLeftAreWholeAndRatesAndPositionsFit) {
    open();
    window()->resize(800, 520);
    QTest::qWait(100);
    auto* columns = controller->globals()->torrent_columns();
    double right = 0;
    for (int column = 0; column <= 6; ++column) {
        right += columns->width_of(column);
    }
    EXPECT_LE(right, window()->width() - 8.0) << "the vertical scroll bar lies over the last pixels";
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    const double needed = QFontMetricsF(font).horizontalAdvance("1023.99 MB/s") + 12;
    EXPECT_GE(columns->width_of(7), needed);
    EXPECT_GE(columns->width_of(8), needed);
    // A queue of a thousand torrents and more: four-digit positions show whole.
    EXPECT_GE(columns->width_of(1), QFontMetricsF(font).horizontalAdvance("1017") + 12);
}

// At the smallest window the list scrolls sideways: its scroll bar lies below
// the rows, never over one, and scrolling down brings the last row whole above it.
TEST_F(MainWindow, AtTheMinimumSizeTheSidewaysScrollBarCoversNoRow) {
    add_magnets();
    for (const auto& [digit, name] : {std::pair{'d', "delta"}, {'e', "echo"}, {'f', "foxtrot"}, {'9', "golf"}}) {
        service->add_torrent(bs::Magnet{magnet(digit, name)}, bs::AddTorrentOptions{});
    }
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 7; }, 10s));
    window()->resize(800, 520);
    QTest::qWait(300);
    auto* list = window()->findChild<QQuickItem*>("torrent_list");
    ASSERT_NE(list, nullptr);
    auto* bar = window()->findChild<QQuickItem*>("torrent_list_sideways_bar");
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->isVisible() && bar->property("size").toDouble() < 1.0)
        << "the list does not scroll sideways at 800 px";
    const double bar_top = bar->mapToScene(QPointF(0, 0)).y();
    const double list_bottom = list->mapToScene(QPointF(0, list->height())).y();
    EXPECT_LE(list_bottom, bar_top) << "the rows run under the scroll bar";
    // Scrolled to the end, the last row ends above the bar.
    list->setProperty("contentY", list->property("contentHeight").toDouble() - list->height());
    QTest::qWait(100);
    QQuickItem* last = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last), Q_ARG(int, 6));
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last->mapToScene(QPointF(0, last->height())).y(), bar_top + 0.5);
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        list->setProperty("contentY", 0);
        screenshot(QString("main_window_rows_%1_800x520").arg(theme));
    }
}

QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// The first shown text under `root` that begins with `text`.
QQuickItem* text_item(QQuickItem* root, const QString& text) {
    return ui::testing::find_item(root, [&](QQuickItem* item) {
        return item->inherits("QQuickText") && item->isVisible() && item->property("text").toString().startsWith(text);
    });
}

// In a language written right to left the list reads from the right: the name
// column starts at the window's right edge, the next columns follow on its
// left, and each cell lies under its column's title; also after a switch from
// another language, whose titles gave the columns other widths.
TEST_F(MainWindow, InArabicTheListReadsFromTheRightWithEachCellUnderItsTitle) {
    add_magnets();
    open({}, "ar-SA");
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    auto* list = window()->findChild<QQuickItem*>("torrent_list");
    auto* header = window()->findChild<QQuickItem*>("torrent_list_header");
    ASSERT_TRUE(list && header);
    const auto expect_mirrored = [&] {
        QQuickItem* first = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
        ASSERT_NE(first, nullptr);
        const QStringList titles = controller->globals()->torrent_columns()->titles();
        std::vector<QRectF> columns;
        for (const auto& [column, role] : {std::pair{0, int(ui::TorrentListModel::name)},
                                           {1, int(ui::TorrentListModel::queue_position)},
                                           {4, int(ui::TorrentListModel::status)}}) {
            QQuickItem* title = text_item(header, titles.at(column));
            QQuickItem* value = text_item(first, cell(0, role));
            ASSERT_TRUE(title && value) << column;
            // A title's cell and a value's cell are the column's width.
            const QRectF above = scene_rect(title->parentItem());
            const QRectF below = scene_rect(value->parentItem());
            EXPECT_NEAR(above.left(), below.left(), 0.5) << column;
            EXPECT_NEAR(above.right(), below.right(), 0.5) << column;
            columns.push_back(above);
        }
        EXPECT_NEAR(columns[0].right(), window()->width(), 0.5);
        EXPECT_GE(columns[0].left() + 0.5, columns[1].right());
        EXPECT_GT(columns[1].left(), columns[2].right());
    };
    expect_mirrored();
    screenshot("main_window_arabic");
    for (const char* language : {"en-US", "ar-SA"}) {
        core::settings::locale_name.set(*config, std::string(language));
        ASSERT_TRUE(controller->apply_language());
        refresh_once();
    }
    expect_mirrored();
    // At the smallest size, with more rows than it shows: both scroll bars.
    for (const auto& [digit, name] : {std::pair{'d', "delta"},
                                      {'e', "echo"},
                                      {'f', "foxtrot"},
                                      {'9', "golf"},
                                      {'8', "hotel"},
                                      {'7', "india"},
                                      {'6', "juliet"},
                                      {'5', "kilo"}}) {
        service->add_torrent(bs::Magnet{magnet(digit, name)}, bs::AddTorrentOptions{});
    }
    ASSERT_TRUE(wait_until([&] { return rows() == 11; }, 10s));
    window()->resize(800, 520);
    QTest::qWait(300);
    expect_mirrored();
    // The add failures' banner (no peers are to be had here) gone first.
    ASSERT_TRUE(wait_until([&] { return property("status_message").toString().isEmpty(); }, 8s));
    screenshot("main_window_arabic_800x520");
}

// A window blocked by a dialog is dimmed; a free one is not.
TEST_F(MainWindow, AWindowBlockedByADialogLooksDimmed) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        window()->setProperty("window_blocked", false);
        QTest::qWait(100);
        const QImage free = window()->grabWindow();
        window()->setProperty("window_blocked", true);
        QTest::qWait(100);
        const QImage blocked = window()->grabWindow();
        window()->setProperty("window_blocked", false);
        // An empty part of the list and the first row's name.
        for (const QPoint at : {QPoint(640, 400), row_point(0)}) {
            const QPoint pixel(int(at.x() * free.devicePixelRatio()), int(at.y() * free.devicePixelRatio()));
            EXPECT_LT(qGray(blocked.pixel(pixel)) + 12, qGray(free.pixel(pixel)))
                << theme << " at " << at.x() << "," << at.y();
        }
    }
}

struct Accessible {
    QAccessible::Role role;
    QString name;
};

void walk(QAccessibleInterface* node, std::vector<Accessible>& out, int depth = 0) {
    if (!node || depth > 40) {
        return;
    }
    out.push_back({node->role(), node->text(QAccessible::Name)});
    for (int i = 0; i < node->childCount(); ++i) {
        walk(node->child(i), out, depth + 1);
    }
}

TEST_F(MainWindow, AccessibleRolesAndNamesAsTheWindowGivesThem) {
    QAccessible::setActive(true);
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    controller->show_status_message("Added: alpha", false);
    QTest::qWait(200);
    std::vector<Accessible> nodes;
    walk(QAccessible::queryAccessibleInterface(window()), nodes);
    const auto has = [&](QAccessible::Role role, const QString& name) {
        return std::ranges::any_of(nodes, [&](const Accessible& a) { return a.role == role && a.name == name; });
    };
    for (const char* text : {"File", "View", "Help", "DL", "UL", "Added: alpha", "Name", "Size", "bravo", "0 %"}) {
        EXPECT_TRUE(has(QAccessible::StaticText, text)) << text;
    }
    EXPECT_TRUE(std::ranges::any_of(nodes, [](const Accessible& a) { return a.role == QAccessible::List; }));
    // The toolbar is for the pointer only and shows nothing to assistive technology.
    EXPECT_FALSE(std::ranges::any_of(nodes, [](const Accessible& a) { return a.role == QAccessible::Button; }));
}

TEST_F(MainWindow, ScreenshotsInBothThemesAtTheDefaultAndTheMinimumSize) {
    add_magnets();
    service->add_torrent(
        bs::Magnet{magnet('f', "Debian%2012.4%20amd64%20netinst%20with%20a%20name%20longer%20than%20its%20column")},
        bs::AddTorrentOptions{});
    service->pause(std::string(40, 'b'));
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 4 && cell(0, ui::TorrentListModel::status) == "Paused"; }, 30s));
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(1));
    // The pointer off the list, so that no row's tooltip covers the screenshots.
    QTest::mouseMove(window(), QPoint(640, 650));
    controller->show_status_message("Added 4 torrents", false);
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        window()->resize(1280, 800);
        screenshot(QString("main_window_%1_1280x800").arg(theme));
        window()->resize(800, 520);
        screenshot(QString("main_window_%1_800x520").arg(theme));
    }
}

}  // namespace
