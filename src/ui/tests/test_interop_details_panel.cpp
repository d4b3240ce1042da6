// The details panel as a person meets it, run by the window controller against
// the real torrent service and two aria2c seeders on loopback: the Overview's
// live values and pieces bar, the Files tab's include boxes and priorities
// reaching the engine (a file left out is not completed), the peers of both
// seeders, and the trackers added, edited and removed in the Trackers tab
// surviving a restart. Screenshots of each tab in both themes and at the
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

#include "core/records.hpp"
#include "core/settings.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "ui/controller.hpp"
#include "ui/details_models.hpp"
#include "ui/details_panel.hpp"
#include "ui/file_tree_model.hpp"
#include "ui/main_window.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "ui/torrent_list_model.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ui::testing::application;
using ui::testing::wait_until;

// Row centres in window coordinates (menu bar 30, toolbar 38, header 28, rows 26).
QPoint row_point(int row) { return {120, 30 + 38 + 28 + 13 + 26 * row}; }

// The item under `root` (itself included) that `match` picks, depth first.
QQuickItem* find_item(QQuickItem* root, const std::function<bool(QQuickItem*)>& match) {
    if (!root) {
        return nullptr;
    }
    if (match(root)) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, match)) {
            return found;
        }
    }
    return nullptr;
}

QQuickItem* named(QQuickItem* root, const QString& name) {
    return find_item(root, [&](QQuickItem* item) { return item->objectName() == name && item->isVisible(); });
}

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
    // A wait that keeps the refreshes coming.
    bool wait_live(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        return wait_until(
            [&] {
                controller->request_refresh();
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
    void choose_tab(int tab) {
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

    // Downloading: the pieces bar fills as pieces arrive.
    choose_tab(0);
    service->resume(hash);
    ASSERT_TRUE(wait_live([&] { return filled_share(panel_value("overview_pieces_image")) > 0; }, 60s));
    const double early = filled_share(panel_value("overview_pieces_image"));
    EXPECT_NE(panel_value("overview_status").toString(), "-");
    EXPECT_TRUE(panel_value("overview_save_path").toString().startsWith(QString::fromStdString(quiet.downloads())));
    screenshot("details_overview_downloading");
    ASSERT_TRUE(wait_live([&] { return filled_share(panel_value("overview_pieces_image")) > early; }, 60s))
        << "the pieces bar stays at " << early;

    // The Peers tab shows the seeder the tracker named, with its state and what came from it.
    choose_tab(2);
    ASSERT_TRUE(wait_live(
        [&] {
            const auto& rows = details().peer_model()->rows();
            return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
                return r->address == QString("127.0.0.1:%1").arg(seeders.first_port) && !r->status.isEmpty() &&
                       r->downloaded != "0 B";
            });
        },
        60s));
    screenshot("details_peers_downloading");

    ASSERT_TRUE(wait_live(
        [&] {
            const auto files = service->files(hash);
            const auto a = summary_of(files, "a.bin");
            const auto b = summary_of(files, "b.bin");
            return a && b && a->progress >= 1 && b->progress >= 1;
        },
        90s));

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
    choose_tab(3);
    ASSERT_TRUE(wait_live([&] { return has(shown_urls(), seeders.second_tracker.url()); }, 10s));

    // The first tracker's URL edited in place through its menu.
    const auto tracker_row = [&](const std::string& url) {
        QQuickItem* list = named(panel(), "tracker_list");
        return find_item(list, [&](QQuickItem* item) {
            return item->property("is_tracker").toBool() && item->property("url").toString().toStdString() == url;
        });
    };
    click(tracker_row(seeders.first_tracker.url()), Qt::RightButton, {60, 11});
    ASSERT_TRUE(wait_until([&] { return named(window()->contentItem(), "edit_tracker_row") != nullptr; }, 5s));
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
    click(tracker_row(seeders.second_tracker.url()), Qt::RightButton, {60, 11});
    ASSERT_TRUE(wait_until([&] { return named(window()->contentItem(), "remove_tracker_row") != nullptr; }, 5s));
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

}  // namespace
