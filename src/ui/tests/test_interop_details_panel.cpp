// The details panel as a person meets it, run by the window controller against
// the real torrent service and two aria2c seeders on loopback: the Overview's
// live values and pieces bar, the Files tab's include boxes and priorities
// reaching the engine (a file left out is not completed, a high-priority file
// completes first), the peers of both seeders, and the trackers added, edited
// and removed in the Trackers tab surviving a restart. Screenshots of each tab in both themes and at the
// minimum size are saved for people to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <functional>

#include "bittorrent/torrent_create.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "one_peer_tracker.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/shell_hooks.hpp"
#include "ui/details/details_models.hpp"
#include "ui/details/details_panel.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/models/column_state.hpp"
#include "ui/models/file_tree_model.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ui::testing::application;
using ui::testing::find_item;
using ui::testing::named;
using ui::testing::wait_until;

// Row centres in window coordinates (menu bar 30, toolbar 38, header 28, rows 26).
QPoint row_point(int row) { return {120, 30 + 38 + 28 + 13 + 26 * row}; }

// The share of a pieces layer's pixels that show anything.
double filled_share(const QVariant& layer) {
    const QImage image = layer.value<QImage>();
    if (image.isNull() || image.width() == 0) {
        return 0;
    }
    int filled = 0;
    for (int x = 0; x < image.width(); ++x) {
        filled += qAlpha(image.pixel(x, 0)) > 0 ? 1 : 0;
    }
    return double(filled) / image.width();
}

std::vector<char> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three files in a folder "album", seeded by two aria2c on loopback; the torrent
// announces to a tracker that names the first seeder only.
struct TwoSeeders {
    bittorrent::testing::TempDir dir;
    std::uint16_t first_port = bittorrent::testing::free_tcp_port();
    std::uint16_t second_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker first_tracker{first_port};
    tracker_test::OnePeerTracker second_tracker{second_port};
    fs::path torrent = dir.path() / "album.torrent";
    fs::path data = dir.path() / "seed" / "album";
    bittorrent::testing::Child first;
    bittorrent::testing::Child second;

    std::string start(const std::string& upload_limit) {
        bittorrent::testing::write_random_file(data / "a.bin", 1'500'000, 11);
        bittorrent::testing::write_random_file(data / "b.bin", 1'500'000, 12);
        bittorrent::testing::write_random_file(data / "c.bin", 1'000'000, 13);
        if (bittorrent::testing::run_program(
                {"mktorrent", "-l", "16", "-a", first_tracker.url(), "-o", torrent.string(), data.string()})
                .exit_code != 0) {
            return "mktorrent failed";
        }
        const fs::path copy = dir.path() / "copy";
        fs::create_directories(copy);
        fs::copy(data, copy / "album");
        const auto run = [&](bittorrent::testing::Child& child, const fs::path& folder, std::uint16_t port,
                             const char* log) {
            auto argv = bittorrent::testing::aria2_args(folder, port);
            argv.insert(argv.end(), {"--max-upload-limit=" + upload_limit, "--seed-ratio=0", "--check-integrity=true",
                                     torrent.string()});
            return child.start(argv, dir.path() / log);
        };
        if (!run(first, data.parent_path(), first_port, "first.log") || !run(second, copy, second_port, "second.log")) {
            return "aria2c did not start";
        }
        for (const std::uint16_t port : {first_port, second_port}) {
            if (!bittorrent::testing::wait_until([&] { return bittorrent::testing::accepts_connections(port); }, 60s)) {
                return "aria2c does not accept connections";
            }
        }
        return {};
    }
};

class DetailsPanel : public testing::Test {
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

    void open() {
        ui::UiStartContext context{.forwarded_args = {},
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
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
    ui::DetailsPanelController& details() const { return *controller->details(); }
    QQuickItem* panel() const { return details().panel(); }
    QVariant panel_value(const char* name) const { return panel()->property(name); }

    void refresh_once() {
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        controller->request_refresh();
        ASSERT_TRUE(refreshed.wait(10000));
    }
    // A wait that keeps the refreshes coming and runs `each` at every look.
    bool wait_live(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        return wait_until(
            [&] {
                controller->request_refresh();
                if (each) {
                    each();
                }
                return done();
            },
            bound);
    }

    void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton, QPointF at = {-1, -1}) {
        ASSERT_NE(item, nullptr);
        if (at.x() < 0) {
            at = {item->width() / 2, item->height() / 2};
        }
        QTest::mouseClick(window(), button, {}, item->mapToScene(at).toPoint());
    }
    // A torrent added stopped still checks its data first, and the engine takes no
    // file selection during the check: this waits until it shows "Paused".
    bool wait_checked(const std::string& hash) {
        return wait_live(
            [&] {
                const auto t = service->torrent(hash);
                return t && t->state == bs::TorrentStatus::DownloadingPaused;
            },
            60s);
    }
    // The tab's button, once the veil of a newly selected torrent is gone (it takes every press).
    void choose_tab(int tab) {
        ASSERT_TRUE(wait_live([&] { return !panel_value("details_loading").toBool(); }, 10s));
        click(named(panel(), QString("details_tab_%1").arg(tab)));
        ASSERT_EQ(panel_value("details_tab").toInt(), tab);
    }
    // The shown row of the files list for a file index, or a folder's path.
    QQuickItem* file_row(int file_index) const {
        QQuickItem* list = named(panel(), "file_tree_list");
        return find_item(list, [&](QQuickItem* item) {
            return item->property("file_index").isValid() && item->property("priority_text").isValid() &&
                   item->property("file_index").toInt() == file_index && item->isVisible();
        });
    }
    QQuickItem* include_box(int file_index) const {
        return find_item(file_row(file_index), [](QQuickItem* item) { return item->property("mixed").isValid(); });
    }
    int file_row_of(const QString& name) const {
        const auto& rows = details().file_model()->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]->name == name) {
                return int(i);
            }
        }
        return -1;
    }
    static std::optional<bs::FileSummary> summary_of(const std::vector<bs::FileSummary>& files,
                                                     const std::string& name) {
        for (const auto& f : files) {
            if (f.path.ends_with(name)) {
                return f;
            }
        }
        return std::nullopt;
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
    // Every tab in both themes, at the default and the minimum size.
    void screenshots(const QString& prefix) {
        for (const char* theme : {"light", "dark"}) {
            controller->main_window()->on_theme_chosen(theme);
            for (const QSize size : {QSize(1280, 800), QSize(800, 520)}) {
                window()->resize(size);
                QTest::qWait(100);
                for (int tab = 0; tab < 4; ++tab) {
                    choose_tab(tab);
                    refresh_once();
                    screenshot(QString("details_%1_%2_%3_%4x%5")
                                   .arg(prefix)
                                   .arg(tab)
                                   .arg(theme)
                                   .arg(size.width())
                                   .arg(size.height()));
                }
            }
        }
        controller->main_window()->on_theme_chosen("light");
        window()->resize(1280, 800);
    }

    // A drag by the left button from `from`, `dx` pixels sideways in `steps` moves.
    void drag(QPoint from, int dx, int steps) {
        QTest::mousePress(window(), Qt::LeftButton, {}, from);
        for (int step = 1; step <= steps; ++step) {
            QTest::mouseMove(window(), from + QPoint(dx * step / steps, 0));
        }
        QTest::mouseRelease(window(), Qt::LeftButton, {}, from + QPoint(dx, 0));
    }
    // Shows the windows in that language, as a change of the setting does.
    void switch_language(const std::string& code) {
        core::settings::locale_name.set(*config, code);
        ASSERT_TRUE(controller->apply_language());
    }

    // Types text into what has the keys, one key at a time.
    void type(const QString& text) {
        for (const QChar c : text) {
            QTest::keyClick(window(), c.toLatin1());
        }
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    std::function<void()> each;
};

bool have_seeders() {
    return bittorrent::testing::have_program("aria2c") && bittorrent::testing::have_program("mktorrent");
}

TEST_F(DetailsPanel, FilesChosenInTheFilesTabAreWhatTheEngineDownloads) {
    if (!have_seeders()) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    TwoSeeders seeders;
    const std::string failed = seeders.start("400K");
    ASSERT_TRUE(failed.empty()) << failed;
    open();
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(seeders.torrent)},
                                     bs::AddTorrentOptions{.start = false}));
    ASSERT_TRUE(wait_live([&] { return controller->model()->rowCount() == 1; }, 10s));
    const std::string hash = controller->model()->info_hash(0);
    // The files are chosen once its check is over.
    ASSERT_TRUE(wait_checked(hash));

    // Nothing selected: the panel shows dashes.
    EXPECT_EQ(panel_value("overview_name").toString(), "-");
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    ASSERT_TRUE(wait_live([&] { return panel_value("overview_name").toString() == "album"; }, 10s));
    EXPECT_EQ(panel_value("overview_hash").toString().toStdString(), hash);
    EXPECT_FALSE(panel_value("details_loading").toBool());

    // The Files tab: the three files inside the torrent's folder; c.bin is left
    // out and b.bin goes up to high by a click on its priority.
    choose_tab(1);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 3; }, 10s))
        << details().file_model()->row_count() << " rows";
    const int b_index = details().file_model()->row(std::size_t(file_row_of("b.bin"))).file_index;
    const int c_index = details().file_model()->row(std::size_t(file_row_of("c.bin"))).file_index;
    ASSERT_TRUE(wait_until([&] { return include_box(c_index) != nullptr; }, 5s));
    click(include_box(c_index));
    ASSERT_TRUE(wait_live(
        [&] {
            const auto c = summary_of(service->files(hash), "c.bin");
            return c && !c->included;
        },
        10s));
    ASSERT_TRUE(
        wait_live([&] { return !details().file_model()->row(std::size_t(file_row_of("c.bin"))).included; }, 10s));
    const auto priority_cell = [&](int file_index) {
        QQuickItem* row = file_row(file_index);
        const auto offsets = controller->globals()->file_columns()->offsets();
        return std::pair{row, QPointF(offsets.at(3).toDouble() + 20, row ? row->height() / 2 : 0)};
    };
    const auto [b_row, b_at] = priority_cell(b_index);
    click(b_row, Qt::LeftButton, b_at);
    ASSERT_TRUE(wait_live(
        [&] { return details().file_model()->row(std::size_t(file_row_of("b.bin"))).priority_text == "High"; }, 10s));
    EXPECT_EQ(details().file_model()->row(std::size_t(file_row_of("a.bin"))).priority_text, "Normal");

    // Downloading: the pieces bar fills as pieces arrive, and b.bin, set high
    // while the torrent was stopped, completes while a.bin is still on its way.
    std::optional<bool> a_done_when_b_done;
    each = [&] {
        if (a_done_when_b_done) {
            return;
        }
        const auto files = service->files(hash);
        const auto a = summary_of(files, "a.bin");
        const auto b = summary_of(files, "b.bin");
        if (a && b && b->progress >= 1) {
            a_done_when_b_done = a->progress >= 1;
        }
    };
    choose_tab(0);
    service->resume(hash);
    ASSERT_TRUE(wait_live([&] { return filled_share(panel_value("overview_pieces_image")) > 0; }, 60s));
    const double early = filled_share(panel_value("overview_pieces_image"));
    EXPECT_NE(panel_value("overview_status").toString(), "-");
    EXPECT_TRUE(panel_value("overview_save_path").toString().startsWith(QString::fromStdString(quiet.downloads())));
    screenshot("details_overview_downloading");
    ASSERT_TRUE(wait_live([&] { return filled_share(panel_value("overview_pieces_image")) > early; }, 60s))
        << "the pieces bar stays at " << early;

    // The Peers tab shows the seeder the tracker named, with its state, what came
    // from it and the pieces it has: all of them (pieces of 64 KiB).
    std::uint64_t size = 0;
    for (const auto& file : service->files(hash)) {
        size += file.length;
    }
    const QString all_pieces = QString::number((size + 65'535) / 65'536);
    choose_tab(2);
    ASSERT_TRUE(wait_live(
        [&] {
            const auto& rows = details().peer_model()->rows();
            return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
                return r->address == QString("127.0.0.1:%1").arg(seeders.first_port) && !r->status.isEmpty() &&
                       r->downloaded != "0 B" && r->pieces == all_pieces;
            });
        },
        60s))
        << "the seeder's row does not show " << all_pieces.toStdString() << " pieces";
    screenshot("details_peers_downloading");

    ASSERT_TRUE(wait_live(
        [&] {
            const auto files = service->files(hash);
            const auto a = summary_of(files, "a.bin");
            const auto b = summary_of(files, "b.bin");
            return a && b && a->progress >= 1 && b->progress >= 1;
        },
        90s));
    ASSERT_TRUE(a_done_when_b_done.has_value());
    EXPECT_FALSE(*a_done_when_b_done) << "a.bin was complete before the high-priority b.bin";
    each = nullptr;

    const fs::path got = quiet.downloads() / "album";
    EXPECT_EQ(file_bytes(got / "a.bin"), file_bytes(seeders.data / "a.bin"));
    EXPECT_EQ(file_bytes(got / "b.bin"), file_bytes(seeders.data / "b.bin"));
    // The left-out file is not completed: it is missing, short, or holds at most the
    // pieces it shares with b.bin.
    EXPECT_NE(file_bytes(got / "c.bin"), file_bytes(seeders.data / "c.bin"));
    EXPECT_LT(summary_of(service->files(hash), "c.bin")->progress, 1.0F);

    choose_tab(1);
    refresh_once();
    screenshot("details_files_done");
}

TEST_F(DetailsPanel, TrackersAddedEditedAndRemovedInTheTrackersTabReachTheEngineAndStay) {
    if (!have_seeders()) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    TwoSeeders seeders;
    const std::string failed = seeders.start("100K");
    ASSERT_TRUE(failed.empty()) << failed;
    // The changes go ahead unasked; the question is the dialogs' test.
    core::settings::ui::confirm_tracker_change.set(*config, false);
    open();
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(seeders.torrent)},
                                     bs::AddTorrentOptions{}));
    ASSERT_TRUE(wait_live([&] { return controller->model()->rowCount() == 1; }, 10s));
    const std::string hash = controller->model()->info_hash(0);
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    choose_tab(3);
    const auto shown_urls = [&] {
        std::vector<std::string> out;
        for (const auto& r : details().tracker_model()->rows()) {
            if (r->is_tracker) {
                out.push_back(r->url.toStdString());
            }
        }
        return out;
    };
    const auto has = [](const std::vector<std::string>& urls, const std::string& url) {
        return std::find(urls.begin(), urls.end(), url) != urls.end();
    };
    const auto engine_urls = [&] {
        std::vector<std::string> out;
        for (const auto& tier : service->trackers(hash)) {
            for (const auto& t : tier) {
                out.push_back(t);
            }
        }
        return out;
    };
    ASSERT_TRUE(wait_live([&] { return has(shown_urls(), seeders.first_tracker.url()); }, 10s));

    // Typed into the add row and added: the second seeder's tracker, in a new tier.
    QQuickItem* field = named(panel(), "tracker_url_field");
    click(field);
    type(QString::fromStdString(seeders.second_tracker.url()));
    EXPECT_EQ(panel_value("new_tracker_url").toString().toStdString(), seeders.second_tracker.url());
    click(named(panel(), "add_tracker_button"));
    ASSERT_TRUE(wait_live([&] { return has(shown_urls(), seeders.second_tracker.url()); }, 10s));
    EXPECT_TRUE(has(engine_urls(), seeders.second_tracker.url()));
    EXPECT_EQ(panel_value("new_tracker_url").toString(), "");
    // Both seeders' peers come: the engine announced to the added tracker.
    choose_tab(2);
    ASSERT_TRUE(wait_live(
        [&] {
            const auto& rows = details().peer_model()->rows();
            const auto seen = [&](std::uint16_t port) {
                return std::any_of(rows.begin(), rows.end(),
                                   [&](const auto& r) { return r->address == QString("127.0.0.1:%1").arg(port); });
            };
            return seen(seeders.first_port) && seen(seeders.second_port);
        },
        60s));
    screenshot("details_peers_two_seeders");
    // Every tab in a language written right to left, while both seeders are peers.
    switch_language("ar-SA");
    for (int tab = 0; tab < 4; ++tab) {
        choose_tab(tab);
        refresh_once();
        screenshot(QString("details_two_seeders_arabic_%1").arg(tab));
    }
    switch_language("en-US");
    choose_tab(3);
    ASSERT_TRUE(wait_live([&] { return has(shown_urls(), seeders.second_tracker.url()); }, 10s));

    // The first tracker's URL edited in place through its menu.
    const auto tracker_row = [&](const std::string& url) {
        QQuickItem* list = named(panel(), "tracker_list");
        // A row the list keeps in its reuse pool still answers to its old URL, so
        // only a shown one counts.
        return find_item(list, [&](QQuickItem* item) {
            return item->isVisible() && item->property("is_tracker").toBool() &&
                   item->property("url").toString().toStdString() == url;
        });
    };
    // Right after an edit the list lays its rows out again, and a press during
    // that lands on the list: the menu is asked for again until it shows.
    const auto open_menu = [&](const std::string& url, const QString& entry) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (QQuickItem* row = tracker_row(url)) {
                click(row, Qt::RightButton, {60, 11});
                if (wait_until([&] { return named(window()->contentItem(), entry) != nullptr; }, 2s)) {
                    return true;
                }
            } else {
                wait_until([] { return false; }, 200ms);
            }
        }
        return false;
    };
    ASSERT_TRUE(open_menu(seeders.first_tracker.url(), "edit_tracker_row"));
    click(named(window()->contentItem(), "edit_tracker_row"));
    ASSERT_TRUE(wait_until([&] { return named(panel(), "tracker_url_editor") != nullptr; }, 5s));
    const std::string edited = seeders.first_tracker.url() + "?edited=1";
    QTest::keyClick(window(), Qt::Key_End);
    type("?edited=1");
    QTest::keyClick(window(), Qt::Key_Return);
    ASSERT_TRUE(wait_live([&] { return has(shown_urls(), edited); }, 20s));
    EXPECT_FALSE(has(shown_urls(), seeders.first_tracker.url()));
    EXPECT_TRUE(has(engine_urls(), edited));

    // The second removed through its menu.
    ASSERT_TRUE(open_menu(seeders.second_tracker.url(), "remove_tracker_row"));
    click(named(window()->contentItem(), "remove_tracker_row"));
    ASSERT_TRUE(wait_live([&] { return !has(shown_urls(), seeders.second_tracker.url()); }, 20s));
    EXPECT_FALSE(has(engine_urls(), seeders.second_tracker.url()));
    screenshot("details_trackers_edited");
    screenshots("seeding");

    // After a restart the engine has what the tab left.
    controller.reset();
    service->save_running_state();
    service.reset();
    service = quiet.start();
    ASSERT_TRUE(service);
    ASSERT_TRUE(bittorrent::testing::wait_until([&] { return !engine_urls().empty(); }, 30s));
    EXPECT_EQ(engine_urls(), std::vector<std::string>{edited});
}

// A torrent of nested folders, made here and added stopped: the rows of its
// tree are 0 top.txt, 1 d1, 2 x.bin, 3 sub, 4 y.bin, 5 d2, 6 z.bin.
class DetailsKeys : public DetailsPanel {
protected:
    void SetUp() override {
        DetailsPanel::SetUp();
        if (!bittorrent::testing::have_program("mktorrent")) {
            GTEST_SKIP() << "mktorrent is not installed";
        }
        const fs::path root = folder.path() / "nest";
        for (const char* file : {"top.txt", "d1/x.bin", "d1/sub/y.bin", "d2/z.bin"}) {
            bittorrent::testing::write_random_file(root / file, 40'000, 7);
        }
        const fs::path torrent = folder.path() / "nest.torrent";
        const auto made = bittorrent::testing::run_program(
            {"mktorrent", "-l", "15", "-a", std::string(k_tracker), "-o", torrent.string(), root.string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        core::settings::ui::confirm_tracker_change.set(*config, false);
        open();
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)},
                                         bs::AddTorrentOptions{.start = false}));
        ASSERT_TRUE(wait_live([&] { return controller->model()->rowCount() == 1; }, 10s));
        hash = controller->model()->info_hash(0);
        // Its check over, so that the engine takes the files the keys leave out.
        ASSERT_TRUE(wait_checked(hash));
        QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    }

    // The Overview tab, once it shows the torrent.
    void show_overview() {
        choose_tab(0);
        ASSERT_TRUE(wait_live([&] { return panel_value("overview_name").toString() == "nest"; }, 10s));
    }
    // Gives the files list the keys (a press on top.txt's size cell) and makes `row` the selected one.
    void focus_files_at(int row) {
        choose_tab(1);
        ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 7; }, 10s));
        QQuickItem* top = file_row(details().file_model()->row(0).file_index);
        ASSERT_NE(top, nullptr);
        const auto offsets = controller->globals()->file_columns()->offsets();
        click(top, Qt::LeftButton, {offsets.at(1).toDouble() + 20, 11});
        panel()->setProperty("files_current_row", row);
    }
    // Adds a hybrid torrent "both" of one file, stopped: the list's second row.
    void add_hybrid() {
        const fs::path source = folder.path() / "both";
        bittorrent::testing::write_random_file(source / "a.bin", 70'000, 3);
        bittorrent::torrent_create::TorrentCreateOptions options;
        options.source = source;
        options.piece_size = 16384;
        options.version = bittorrent::torrent_create::TorrentVersion::Hybrid;
        const auto bytes = bittorrent::torrent_create::create(options);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{*bytes}, bs::AddTorrentOptions{.start = false}));
        ASSERT_TRUE(wait_live([&] { return controller->model()->rowCount() == 2; }, 10s));
    }
    int current_row() const { return panel_value("files_current_row").toInt(); }
    std::vector<QString> shown_names() const {
        std::vector<QString> out;
        for (const auto& r : details().file_model()->rows()) {
            out.push_back(r->name);
        }
        return out;
    }

    static constexpr std::string_view k_tracker = "http://127.0.0.1:1/announce";
    bittorrent::testing::TempDir folder;
    std::string hash;
};

struct FileKeyCase {
    const char* name;
    int start;
    Qt::Key key;
    int row;                         // the selected row afterwards
    std::vector<QString> names;      // the rows shown afterwards; empty: all seven
    const char* left_out = nullptr;  // the file the key left out, if any
};

class FileKeys : public DetailsKeys, public testing::WithParamInterface<FileKeyCase> {};

TEST_P(FileKeys, MoveOpenCloseAndInclude) {
    const FileKeyCase& c = GetParam();
    focus_files_at(c.start);
    QTest::keyClick(window(), c.key);
    const std::vector<QString> all{"top.txt", "d1", "x.bin", "sub", "y.bin", "d2", "z.bin"};
    const std::vector<QString>& names = c.names.empty() ? all : c.names;
    ASSERT_TRUE(wait_live([&] { return shown_names() == names && current_row() == c.row; }, 10s))
        << "row " << current_row() << ", " << shown_names().size() << " rows";
    if (c.left_out) {
        ASSERT_TRUE(wait_live(
            [&] {
                const auto f = summary_of(service->files(hash), c.left_out);
                return f && !f->included;
            },
            10s));
    }
    for (const auto& f : service->files(hash)) {
        if (!c.left_out || !f.path.ends_with(c.left_out)) {
            EXPECT_TRUE(f.included) << f.path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    FilesTab, FileKeys,
    testing::Values(
        FileKeyCase{"DownMovesOneRow", 0, Qt::Key_Down, 1, {}},
        FileKeyCase{"UpStopsAtTheFirstRow", 0, Qt::Key_Up, 0, {}},
        FileKeyCase{"DownStopsAtTheLastRow", 6, Qt::Key_Down, 6, {}},
        FileKeyCase{"EndGoesToTheLastRow", 0, Qt::Key_End, 6, {}},
        FileKeyCase{"HomeGoesToTheFirstRow", 6, Qt::Key_Home, 0, {}},
        FileKeyCase{"PageDownStopsAtTheLastRow", 0, Qt::Key_PageDown, 6, {}},
        FileKeyCase{"PageUpStopsAtTheFirstRow", 5, Qt::Key_PageUp, 0, {}},
        FileKeyCase{"LeftOnAFileGoesToItsFolder", 4, Qt::Key_Left, 3, {}},
        FileKeyCase{"LeftOnAnOpenFolderClosesIt", 1, Qt::Key_Left, 1, {"top.txt", "d1", "d2", "z.bin"}},
        FileKeyCase{"LeftOnATopFileDoesNothing", 0, Qt::Key_Left, 0, {}},
        FileKeyCase{"RightOnAnOpenFolderGoesIn", 1, Qt::Key_Right, 2, {}},
        FileKeyCase{"RightOnAFileDoesNothing", 2, Qt::Key_Right, 2, {}},
        FileKeyCase{"ReturnClosesAnOpenFolder", 5, Qt::Key_Return, 5, {"top.txt", "d1", "x.bin", "sub", "y.bin", "d2"}},
        FileKeyCase{"SpaceLeavesOutTheSelectedFile", 2, Qt::Key_Space, 2, {}, "x.bin"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A closed folder opens with Right (and the selection stays on it).
TEST_F(DetailsKeys, RightOnAClosedFolderOpensIt) {
    focus_files_at(3);
    QTest::keyClick(window(), Qt::Key_Left);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 6; }, 10s));
    QTest::keyClick(window(), Qt::Key_Right);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 7; }, 10s));
    EXPECT_EQ(current_row(), 3);
    // Space on a folder leaves out every file below it.
    QTest::keyClick(window(), Qt::Key_Space);
    ASSERT_TRUE(wait_live(
        [&] {
            const auto y = summary_of(service->files(hash), "y.bin");
            return y && !y->included;
        },
        10s));
    EXPECT_TRUE(summary_of(service->files(hash), "x.bin")->included);
}

// "Open file" opens the file the menu was opened on, by its index, even when
// the rows moved since; a downloaded file that would run as a program asks first.
TEST_F(DetailsKeys, OpenFileActsOnTheFileTheMenuWasOpenedForAndAProgramAsksFirst) {
    std::vector<std::string> opened;
    ui::ShellHooks hooks = controller->shell();
    hooks.open = [&](const std::string& what) {
        opened.push_back(what);
        return true;
    };
    controller->set_shell_hooks(std::move(hooks));
    focus_files_at(0);
    const auto& y = details().file_model()->row(4);
    ASSERT_EQ(y.name, "y.bin");
    click(file_row(y.file_index), Qt::RightButton, {60, 11});
    ASSERT_TRUE(wait_until([&] { return named(window()->contentItem(), "open_file_row") != nullptr; }, 5s));
    // The folder above closes while the menu is open: y.bin's row is gone.
    details().on_folder_toggled("d1");
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 4; }, 10s));
    click(named(window()->contentItem(), "open_file_row"));
    ASSERT_TRUE(wait_until([&] { return !opened.empty(); }, 10s));
    EXPECT_TRUE(opened.front().ends_with("nest/d1/sub/y.bin")) << opened.front();

    // top.txt on disk as a script: opening it asks, and nothing opens before the answer.
    const fs::path script = quiet.downloads() / "nest" / "top.txt";
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\necho hi\n";
    opened.clear();
    click(file_row(details().file_model()->row(0).file_index), Qt::RightButton, {60, 11});
    ASSERT_TRUE(wait_until([&] { return named(window()->contentItem(), "open_file_row") != nullptr; }, 5s));
    click(named(window()->contentItem(), "open_file_row"));
    ASSERT_TRUE(wait_until([&] { return controller->question_dialog() != nullptr; }, 10s));
    QTest::qWait(200);
    EXPECT_TRUE(opened.empty());
}

// The Overview's divider follows a drag, stops 200 from the left, and the split
// is stored once, when the drag ends.
TEST_F(DetailsKeys, TheOverviewDividerFollowsADragAndIsKeptOnRelease) {
    ASSERT_NO_FATAL_FAILURE(show_overview());
    QQuickItem* divider = named(panel(), "overview_divider");
    ASSERT_NE(divider, nullptr);
    const double before = window()->property("details_split").toDouble();
    const QPoint from = divider->mapToScene({divider->width() / 2, divider->height() / 2}).toPoint();
    const auto stored = [&] {
        return core::database::get_persistent_object(quiet.store().database(), "ui.details_split")
            .value_or(std::nullopt);
    };
    const auto stored_before = stored();
    QTest::mousePress(window(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step) {
        QTest::mouseMove(window(), from - QPoint(step * 10, 0));
    }
    EXPECT_NEAR(window()->property("details_split").toDouble(), before - 100, 1.0);
    EXPECT_EQ(stored(), stored_before) << "stored before the release";
    QTest::mouseMove(window(), {20, from.y()});
    EXPECT_EQ(window()->property("details_split").toDouble(), 200.0);
    QTest::mouseRelease(window(), Qt::LeftButton, {}, {20, from.y()});
    ASSERT_TRUE(stored().has_value());
    EXPECT_EQ(std::stod(*stored()), 200.0);
}

// The split fitted to a torrent leaves its info hash whole, at the window's
// usual widths, in the font the window draws it with.
TEST_F(DetailsKeys, TheFittedSplitLeavesTheInfoHashWhole) {
    ASSERT_NO_FATAL_FAILURE(show_overview());
    const QString shown_hash = panel_value("overview_hash").toString();
    ASSERT_EQ(shown_hash.size(), 40);
    for (const int width : {900, 1100, 1400}) {
        SCOPED_TRACE(width);
        window()->resize(width, window()->height());
        QTest::qWait(50);
        QQuickItem* text = find_item(panel(), [&](QQuickItem* item) {
            return item->isVisible() && item->property("text").toString() == shown_hash &&
                   item->property("truncated").isValid();
        });
        ASSERT_NE(text, nullptr);
        EXPECT_FALSE(text->property("truncated").toBool())
            << "split " << window()->property("details_split").toDouble() << ", hash width " << text->width() << " of "
            << text->property("contentWidth").toDouble();
    }
}

// The overview's split follows the main window's width while the user has not
// moved it; once they drag it, it stays where they put it.
TEST_F(DetailsKeys, TheOverviewSplitFollowsTheWindowWidthUntilTheUserMovesIt) {
    ASSERT_NO_FATAL_FAILURE(show_overview());
    const auto split = [&] { return window()->property("details_split").toDouble(); };
    const int height = window()->height();
    window()->resize(1200, height);
    QTest::qWait(50);
    const double narrow = split();
    window()->resize(1500, height);
    ASSERT_TRUE(wait_live([&] { return split() != narrow; }, 5s)) << "the split stays at " << narrow;
    EXPECT_NEAR(split(), narrow + 300, 1.0) << "the right column keeps its width";

    QQuickItem* divider = named(panel(), "overview_divider");
    ASSERT_NE(divider, nullptr);
    const QPoint from = divider->mapToScene({divider->width() / 2, divider->height() / 2}).toPoint();
    QTest::mousePress(window(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 5; ++step) {
        QTest::mouseMove(window(), from - QPoint(step * 10, 0));
    }
    QTest::mouseRelease(window(), Qt::LeftButton, {}, from - QPoint(50, 0));
    const double dragged = split();
    window()->resize(1300, height);
    QTest::qWait(50);
    EXPECT_EQ(split(), dragged) << "a split the user moved is kept";
}

// A divider the user dragged stays where they put it while other torrents are
// chosen; a double-click on it fits it again (and stores that), after which it
// follows the window's width again.
TEST_F(DetailsKeys, ADraggedSplitStaysAcrossChoicesUntilADoubleClickFitsIt) {
    ASSERT_NO_FATAL_FAILURE(show_overview());
    ASSERT_TRUE(service->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + std::string(40, 'e') + "&dn=other"},
                                     bs::AddTorrentOptions{.start = false}));
    ASSERT_TRUE(wait_live([&] { return controller->model()->rowCount() == 2; }, 10s));
    const auto split = [&] { return window()->property("details_split").toDouble(); };
    const double fitted = split();
    QQuickItem* divider = named(panel(), "overview_divider");
    ASSERT_NE(divider, nullptr);
    const QPoint from = divider->mapToScene({divider->width() / 2, divider->height() / 2}).toPoint();
    QTest::mousePress(window(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 6; ++step) {
        QTest::mouseMove(window(), from - QPoint(step * 10, 0));
    }
    QTest::mouseRelease(window(), Qt::LeftButton, {}, from - QPoint(60, 0));
    const double dragged = split();
    ASSERT_NEAR(dragged, fitted - 60, 1.0);
    for (const auto& [row, name] : {std::pair{1, "other"}, std::pair{0, "nest"}}) {
        QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(row));
        ASSERT_TRUE(wait_live([&] { return panel_value("overview_name").toString() == name; }, 10s));
        EXPECT_EQ(split(), dragged) << "after choosing " << name;
    }

    const QPoint at = divider->mapToScene({divider->width() / 2, divider->height() / 2}).toPoint();
    QTest::mouseDClick(window(), Qt::LeftButton, {}, at);
    EXPECT_EQ(split(), fitted);
    const auto stored = core::database::get_persistent_object(quiet.store().database(), "ui.details_split");
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_NEAR(std::stod(**stored), fitted, 0.01);
    const int height = window()->height();
    window()->resize(window()->width() + 200, height);
    ASSERT_TRUE(wait_live([&] { return split() != fitted; }, 5s));
    EXPECT_NEAR(split(), fitted + 200, 1.0) << "fitted again, it follows the window";
}

// A hybrid torrent's v2 hash does not fit beside the left column at the
// window's smallest width: the right column then goes under the left one and
// every value shows whole; in a wide window the two columns stand side by side.
TEST_F(DetailsKeys, AtTheMinimumWidthAHybridsHashesShowWholeUnderTheLeftColumn) {
    ASSERT_NO_FATAL_FAILURE(add_hybrid());
    choose_tab(0);
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(1));
    ASSERT_TRUE(wait_live([&] { return panel_value("overview_name").toString() == "both"; }, 10s));
    const QString v2 = panel_value("overview_second_hash").toString();
    ASSERT_EQ(v2.size(), 64);
    QQuickItem* tab = named(panel(), "overview_tab");
    ASSERT_NE(tab, nullptr);
    for (const auto& [width, stacked] : {std::pair{800, true}, std::pair{1280, false}}) {
        SCOPED_TRACE(width);
        window()->resize(width, 700);
        QTest::qWait(150);
        EXPECT_EQ(tab->property("stacked").toBool(), stacked);
        for (const char* key : {"overview_hash", "overview_second_hash", "overview_status", "overview_name"}) {
            const QString value = panel_value(key).toString();
            QQuickItem* text = find_item(panel(), [&](QQuickItem* item) {
                return item->isVisible() && item->property("text").toString() == value &&
                       item->property("truncated").isValid();
            });
            ASSERT_NE(text, nullptr) << key;
            EXPECT_FALSE(text->property("truncated").toBool()) << key;
            EXPECT_LE(text->mapToScene({text->width(), 0}).x(), width) << key;
        }
        screenshot(QString("details_hybrid_overview_%1").arg(width));
    }
}

QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// The details panel at the window's opening size, in each language, for a v1
// torrent and a hybrid one: every one-line text shows whole (its natural width
// fits the width it is given, and it lies inside the window), the hashes
// included, and no wrapped label runs out of its column. A language's longer
// labels widen the one label column of every line, the hash's too, so the
// split fitted to a torrent must leave the hash room beside that column.
struct OverviewLanguage {
    const char* name;
    const char* locale;
};

class OverviewInLanguage : public DetailsKeys, public testing::WithParamInterface<OverviewLanguage> {};

// The visible texts of an item and its children.
void gather_texts(QQuickItem* item, std::vector<QQuickItem*>& texts) {
    if (!item->isVisible() || item->opacity() == 0) {
        return;
    }
    if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
        texts.push_back(item);
    }
    for (QQuickItem* child : item->childItems()) {
        gather_texts(child, texts);
    }
}

TEST_P(OverviewInLanguage, EveryTextShowsWholeAtTheOpeningSize) {
    const QSize opening = window()->size();
    ASSERT_NO_FATAL_FAILURE(add_hybrid());
    const bool english = std::string_view(GetParam().locale) == "en-US";
    if (!english) {
        ASSERT_NO_FATAL_FAILURE(switch_language(GetParam().locale));
    }
    const QString hash_label = QString::fromStdString(i18n::translate(controller->translations(), "info_hash"));
    choose_tab(0);
    for (const auto& [row, name] : {std::pair{0, "nest"}, std::pair{1, "both"}}) {
        SCOPED_TRACE(name);
        QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(row));
        // The torrent's texts in the language chosen (the split is fitted with them).
        ASSERT_TRUE(wait_live(
            [&] {
                return panel_value("overview_name").toString() == name &&
                       panel_value("overview_hash_label").toString().startsWith(hash_label);
            },
            10s));
        QTest::qWait(150);
        ASSERT_EQ(window()->size(), opening);
        std::vector<QQuickItem*> texts;
        gather_texts(panel(), texts);
        std::vector<QString> hashes{panel_value("overview_hash").toString()};
        if (std::string_view(name) == "both") {
            hashes.push_back(panel_value("overview_second_hash").toString());
            ASSERT_EQ(hashes.back().size(), 64);
        }
        for (QQuickItem* text : texts) {
            const QString shown = text->property("text").toString();
            std::erase(hashes, shown);
            if (text->property("wrapMode").toInt() == 0) {
                EXPECT_LE(text->implicitWidth(), text->width() + 0.5)
                    << shown.toStdString() << " (split " << window()->property("details_split").toDouble() << ")";
            } else {
                EXPECT_LE(text->property("contentWidth").toDouble(), text->width() + 0.5) << shown.toStdString();
            }
            const QRectF place = scene_rect(text);
            EXPECT_GE(place.left(), -0.5) << shown.toStdString();
            EXPECT_LE(place.right(), window()->width() + 0.5) << shown.toStdString();
        }
        EXPECT_TRUE(hashes.empty()) << "a hash is not shown";
        screenshot(QString("details_overview_%1_%2").arg(QString(GetParam().name).toLower(), name));
    }
    if (!english) {
        switch_language("en-US");
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, OverviewInLanguage,
                         testing::Values(OverviewLanguage{"English", "en-US"}, OverviewLanguage{"German", "de-DE"},
                                         OverviewLanguage{"Arabic", "ar-SA"}, OverviewLanguage{"Welsh", "cy-GB"}),
                         [](const testing::TestParamInfo<OverviewLanguage>& c) { return std::string(c.param.name); });

// In a language whose labels are longer than the 110 px column (Welsh:
// "Wedi'i lwytho i lawr"), the label column widens for them, one column for
// every row; a label it still cannot hold wraps between its words, never inside
// one, and its line grows: no label runs into its value, and no row overlaps
// the one below it, side by side and stacked alike.
TEST_F(DetailsKeys, ALongLabelWrapsInItsColumnAndItsLineMakesRoom) {
    switch_language("cy-GB");
    ASSERT_NO_FATAL_FAILURE(show_overview());
    QQuickItem* tab = named(panel(), "overview_tab");
    ASSERT_NE(tab, nullptr);
    for (const int width : {800, 1280}) {
        SCOPED_TRACE(width);
        window()->resize(width, 760);
        QTest::qWait(150);
        std::vector<QQuickItem*> rows;
        std::function<void(QQuickItem*)> gather = [&](QQuickItem* item) {
            if (item->isVisible() && QString(item->metaObject()->className()).startsWith("LabelValueRow")) {
                rows.push_back(item);
            }
            for (QQuickItem* child : item->childItems()) {
                gather(child);
            }
        };
        gather(tab);
        ASSERT_EQ(rows.size(), 10U);
        const double column = rows.front()->property("label_width").toDouble();
        EXPECT_GT(column, 110.0) << "the longer labels got no room";
        for (QQuickItem* row : rows) {
            QQuickItem* label = row->childItems().at(0);
            const std::string name = label->property("text").toString().toStdString();
            EXPECT_EQ(row->property("label_width").toDouble(), column) << name;
            EXPECT_LE(label->property("contentWidth").toDouble(), column + 0.5) << name;
            EXPECT_LE(label->property("contentHeight").toDouble(), row->height() + 0.5) << name;
            // Two lines only where there is a space to break at.
            EXPECT_TRUE(label->property("lineCount").toInt() == 1 || name.find(' ') != std::string::npos) << name;
            const QRectF place = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            for (QQuickItem* other : rows) {
                const QRectF there = other->mapRectToScene(QRectF(0, 0, other->width(), other->height()));
                if (other != row) {
                    EXPECT_FALSE(place.adjusted(0.5, 0.5, -0.5, -0.5).intersects(there))
                        << name << " overlaps " << other->childItems().at(0)->property("text").toString().toStdString();
                }
            }
        }
        screenshot(QString("details_overview_welsh_%1").arg(width));
    }
    switch_language("en-US");
}

// In a language written right to left the panel reads from the right: the
// Overview's first column is on the right, each label to the right of its
// value; the Files tab's name column starts at the panel's right edge under its
// title, the include box to the right of the file's name.
TEST_F(DetailsKeys, InArabicLabelsSitRightOfTheirValuesAndTheFilesReadFromTheRight) {
    switch_language("ar-SA");
    ASSERT_NO_FATAL_FAILURE(show_overview());
    QQuickItem* tab = named(panel(), "overview_tab");
    ASSERT_NE(tab, nullptr);
    const auto row_showing = [&](const QString& value) {
        return find_item(tab, [&](QQuickItem* item) {
            return QString(item->metaObject()->className()).startsWith("LabelValueRow") &&
                   item->property("value").toString() == value;
        });
    };
    QQuickItem* name = row_showing("nest");
    QQuickItem* hash_row = row_showing(QString::fromStdString(hash));
    ASSERT_TRUE(name && hash_row);
    for (QQuickItem* row : {name, hash_row}) {
        const QRectF label = scene_rect(row->childItems().at(0));
        const QRectF value = scene_rect(row->childItems().at(1));
        EXPECT_GE(label.left() + 0.5, value.right()) << row->property("label").toString().toStdString();
        EXPECT_NEAR(label.right(), scene_rect(row).right(), 0.5);
    }
    EXPECT_GE(scene_rect(name).left() + 0.5, scene_rect(hash_row).right()) << "the first column is not on the right";
    screenshot("details_arabic_overview");

    choose_tab(1);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 7; }, 10s));
    QQuickItem* top = file_row(details().file_model()->row(0).file_index);
    QQuickItem* list = named(panel(), "file_tree_list");
    ASSERT_TRUE(top && list);
    const auto text_in = [](QQuickItem* root, const QString& text) {
        return find_item(root, [&](QQuickItem* item) {
            return item->inherits("QQuickText") && item->isVisible() && item->property("text").toString() == text;
        });
    };
    const QStringList titles = controller->globals()->file_columns()->titles();
    QQuickItem* name_title = text_in(panel(), titles.at(0));
    QQuickItem* size_title = text_in(panel(), titles.at(1));
    QQuickItem* file_name = text_in(top, "top.txt");
    QQuickItem* box = include_box(details().file_model()->row(0).file_index);
    ASSERT_TRUE(name_title && size_title && file_name && box);
    const QRectF name_column = scene_rect(name_title->parentItem());
    EXPECT_NEAR(name_column.right(), scene_rect(list).right(), 0.5);
    EXPECT_GE(name_column.left() + 0.5, scene_rect(size_title->parentItem()).right());
    // The name's cell lies under its title.
    const QRectF name_cell = scene_rect(box->parentItem());
    EXPECT_NEAR(name_cell.left(), name_column.left(), 0.5);
    EXPECT_NEAR(name_cell.right(), name_column.right(), 0.5);
    EXPECT_GE(scene_rect(box).left(), scene_rect(file_name).right() - 0.5);
    screenshot("details_arabic_files");
    choose_tab(2);
    screenshot("details_arabic_peers");
    choose_tab(3);
    refresh_once();
    screenshot("details_arabic_trackers");
    switch_language("en-US");
    // The same tabs left to right, to set beside them.
    for (int shown = 0; shown < 4; ++shown) {
        choose_tab(shown);
        refresh_once();
        screenshot(QString("details_english_%1").arg(shown));
    }
}

// Mirrored, the Overview's first column is on the right and a column's grip
// at its left edge: each widens as it is dragged left; in the file tree Right
// closes an open folder and Left goes into it, as Left and Right do left to right.
TEST_F(DetailsKeys, InArabicDragsAndArrowKeysGoTheLinesWay) {
    switch_language("ar-SA");
    ASSERT_NO_FATAL_FAILURE(show_overview());
    QQuickItem* divider = named(panel(), "overview_divider");
    ASSERT_NE(divider, nullptr);
    const double split = window()->property("details_split").toDouble();
    drag(divider->mapToScene({divider->width() / 2, divider->height() / 2}).toPoint(), -50, 5);
    EXPECT_NEAR(window()->property("details_split").toDouble(), split + 50, 1.0);

    choose_tab(1);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 7; }, 10s));
    ui::ColumnSet& columns = *controller->globals()->file_columns();
    const double size = columns.width_values().at(1);
    QQuickItem* title = find_item(panel(), [&](QQuickItem* item) {
        return item->inherits("QQuickText") && item->isVisible() && item->property("text") == columns.titles().at(1);
    });
    ASSERT_NE(title, nullptr);
    const QRectF cell = scene_rect(title->parentItem());
    drag(QPoint(int(cell.left() + 3), int(cell.center().y())), -40, 8);
    EXPECT_NEAR(columns.width_values().at(1), size + 40, 1.0);

    // Row 1 is the open folder d1, row 2 its x.bin.
    focus_files_at(1);
    QTest::keyClick(window(), Qt::Key_Left);
    ASSERT_TRUE(wait_live([&] { return current_row() == 2; }, 10s)) << "row " << current_row();
    focus_files_at(1);
    QTest::keyClick(window(), Qt::Key_Right);
    ASSERT_TRUE(wait_live([&] { return shown_names().size() == 4; }, 10s)) << shown_names().size() << " rows";
    switch_language("en-US");
}

// The whole info hash of a cut value shows in a tooltip that stays inside the
// window, also when the pointer rests at the window's right edge.
TEST_F(DetailsKeys, TheInfoHashTooltipAtTheWindowsEdgeStaysInside) {
    ASSERT_NO_FATAL_FAILURE(show_overview());
    window()->resize(800, window()->height());
    QTest::qWait(100);
    // The divider far right, so that the hash is cut.
    window()->setProperty("details_split", 560.0);
    QTest::qWait(100);
    const QString shown_hash = panel_value("overview_hash").toString();
    QQuickItem* text = find_item(panel(), [&](QQuickItem* item) {
        return item->isVisible() && item->property("text").toString() == shown_hash &&
               item->property("truncated").isValid();
    });
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(text->property("truncated").toBool());
    const QPoint at = text->mapToScene({text->width() - 6, text->height() / 2}).toPoint();
    QTest::mouseMove(window(), at - QPoint(20, 0));
    QTest::mouseMove(window(), at);
    QQuickItem* bubble = nullptr;
    ASSERT_TRUE(wait_live(
        [&] {
            bubble = find_item(window()->contentItem(), [&](QQuickItem* item) {
                return item->isVisible() && QString(item->metaObject()->className()).startsWith("TooltipBubble") &&
                       item->property("text").toString() == shown_hash;
            });
            return bubble != nullptr;
        },
        5s));
    QTest::qWait(100);
    const QRectF shown = bubble->mapRectToScene(QRectF(0, 0, bubble->width(), bubble->height()));
    // The frame holds the whole line (a popup pushed against the edge is narrowed
    // and its text runs out of it), and it ends inside the window.
    EXPECT_GE(bubble->width(), bubble->implicitWidth() - 0.5) << "the tooltip is squeezed at the window's edge";
    EXPECT_GE(shown.left(), 0.0);
    EXPECT_LE(shown.left() + bubble->implicitWidth(), window()->width() + 0.5)
        << "the tooltip runs off the window's edge";
    screenshot("details_hash_tooltip_800");
}

// A Files column dragged wider follows the pointer live and its width is stored
// on release for the next start; a double click on its grip fits it to its texts.
TEST_F(DetailsKeys, AFilesColumnFollowsAGripDragAndKeepsItsWidth) {
    choose_tab(1);
    ASSERT_TRUE(wait_live([&] { return details().file_model()->row_count() == 7; }, 10s));
    ui::ColumnSet& columns = *controller->globals()->file_columns();
    const double size_before = columns.width_values().at(1);
    QQuickItem* list = named(panel(), "file_tree_list");
    ASSERT_NE(list, nullptr);
    const double grip_x = columns.offsets().at(1).toDouble() + size_before - 3;
    const QPoint from = list->mapToScene({grip_x, -12}).toPoint();
    QTest::mousePress(window(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 8; ++step) {
        QTest::mouseMove(window(), from + QPoint(step * 5, 0));
    }
    EXPECT_NEAR(columns.width_values().at(1), size_before + 40, 1.0);
    QTest::mouseRelease(window(), Qt::LeftButton, {}, from + QPoint(40, 0));
    ui::SharedGlobals next_start;
    ui::apply_column_state(next_start, quiet.store().database(), controller->translations());
    EXPECT_NEAR(next_start.file_columns()->width_values().at(1), size_before + 40, 1.0);

    // The grip's double click: the widest of the title and the shown sizes, plus 18.
    QTest::mouseDClick(window(), Qt::LeftButton, {}, list->mapToScene({grip_x + 40, -12}).toPoint());
    const double fitted = columns.width_values().at(1);
    EXPECT_LT(fitted, size_before + 40);
    EXPECT_GE(fitted, 40.0);
}

// The tracker URL editor's states: a press on the selected tracker starts it;
// Return commits a tracker URL, Escape cancels, and a URL that is no tracker's
// is refused with an error while the stored URL stays.
struct EditorCase {
    const char* name;
    const char* typed;
    Qt::Key key;
    const char* stored;  // the tracker URL afterwards
    bool error = false;  // the window shows an error message
};

class TrackerEditor : public DetailsKeys, public testing::WithParamInterface<EditorCase> {};

TEST_P(TrackerEditor, StartCommitCancelOrRefuse) {
    const EditorCase& c = GetParam();
    choose_tab(3);
    const auto tracker_row = [&] {
        return find_item(named(panel(), "tracker_list"), [](QQuickItem* item) {
            return item->property("is_tracker").toBool() && item->property("url").isValid();
        });
    };
    ASSERT_TRUE(wait_live([&] { return tracker_row() != nullptr; }, 10s));
    EXPECT_EQ(panel_value("tracker_edit_index").toInt(), -1);
    click(tracker_row(), Qt::LeftButton, {60, 11});
    EXPECT_EQ(panel_value("tracker_edit_index").toInt(), -1) << "the first press only selects";
    click(tracker_row(), Qt::LeftButton, {60, 11});
    ASSERT_GE(panel_value("tracker_edit_index").toInt(), 0);
    ASSERT_TRUE(wait_until([&] { return named(panel(), "tracker_url_editor") != nullptr; }, 5s));
    EXPECT_EQ(panel_value("tracker_edit_text").toString().toStdString(), k_tracker);
    QQuickItem* editor = named(panel(), "tracker_url_editor");
    editor->setProperty("text", QString());
    type(c.typed);
    QTest::keyClick(window(), c.key);
    EXPECT_EQ(panel_value("tracker_edit_index").toInt(), -1);
    ASSERT_TRUE(wait_live(
        [&] {
            const auto tiers = service->trackers(hash);
            return tiers.size() == 1 && tiers.front() == std::vector<std::string>{c.stored};
        },
        20s));
    if (c.error) {
        EXPECT_TRUE(window()->property("status_is_error").toBool());
        EXPECT_EQ(window()->property("status_message").toString(), "That is not a tracker URL.");
    } else {
        EXPECT_FALSE(window()->property("status_is_error").toBool());
    }
    EXPECT_TRUE(wait_until([&] { return named(panel(), "tracker_url_editor") == nullptr; }, 5s));
}

// A removed row's delegate answers to no row, and the list may keep it for reuse:
// it must not open the URL editor, which would take the keyboard unseen.
TEST_F(DetailsKeys, ARemovedTrackerRowOpensNoEditor) {
    choose_tab(3);
    const std::string second = "http://127.0.0.1:2/announce";
    const auto shown = [&](const std::string& url) {
        const auto& rows = details().tracker_model()->rows();
        return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r->url.toStdString() == url; });
    };
    ASSERT_TRUE(service->add_tracker(hash, second, 1));
    controller->request_refresh();
    ASSERT_TRUE(wait_live([&] { return shown(second); }, 10s));
    service->remove_tracker(hash, second);
    controller->request_refresh();
    ASSERT_TRUE(wait_live([&] { return !shown(second) && shown(std::string(k_tracker)); }, 10s));
    EXPECT_EQ(panel_value("tracker_edit_index").toInt(), -1);
    EXPECT_EQ(find_item(panel(), [](QQuickItem* item) { return item->objectName() == "tracker_url_editor"; }), nullptr)
        << "an editor, shown or not, in a row the list let go";
}

INSTANTIATE_TEST_SUITE_P(
    TrackersTab, TrackerEditor,
    testing::Values(
        EditorCase{"ReturnCommits", "udp://127.0.0.1:2/announce", Qt::Key_Return, "udp://127.0.0.1:2/announce"},
        EditorCase{"EscapeCancels", "udp://127.0.0.1:2/announce", Qt::Key_Escape, "http://127.0.0.1:1/announce"},
        EditorCase{"ANonTrackerUrlIsRefused", "not a tracker", Qt::Key_Return, "http://127.0.0.1:1/announce", true},
        EditorCase{"AFileUrlIsRefused", "file:///etc/passwd", Qt::Key_Return, "http://127.0.0.1:1/announce", true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
