// The dialogs behind the main window's Help menu and its Rename entry, and the
// settings database's questions, as a person meets them against the real torrent
// service: About shows the version and opens its links, the command-line help
// shows what --help prints, Rename renames a seeding torrent's folder on disk
// and aria2c still downloads it from us, the update check asks a release feed on
// a loopback HTTPS server (newer, equal and malformed answers, and a refused
// connection), the encryption offer seals the database once, and the portable
// copy's question names both folders. Keys as the dialogs give them; every
// dialog saved as a screenshot in both themes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/help.hpp"
#include "bittorrent/torrent_create.hpp"
#include "core/database.hpp"
#include "core/profile.hpp"
#include "core/sealed.hpp"
#include "core/settings.hpp"
#include "core/updatechecker.hpp"
#include "core/version.hpp"
#include "loopback_https_server.hpp"
#include "one_peer_tracker.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/tray_icon.hpp"
#include "ui/dialogs/about_dialog.hpp"
#include "ui/dialogs/portable_question.hpp"
#include "ui/dialogs/rename_dialog.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ui::testing::application;
using ui::testing::centre_of;
using ui::testing::wait_until;

// Row centres in window coordinates (menu bar 30, toolbar 38, header 28, rows 26).
QPoint row_point(int row) { return {120, 30 + 38 + 28 + 13 + 26 * row}; }

QQuickItem* find_labelled(QQuickItem* item, const QString& text) {
    if (!item->isVisible()) {
        return nullptr;
    }
    const std::string_view type = item->metaObject()->className();
    const char* shown = type.starts_with("MenuRow") ? "label" : (type.starts_with("MenuBarItem") ? "text" : nullptr);
    if (shown && item->property(shown).toString() == text && item->height() > 0) {
        return item;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = find_labelled(child, text)) {
            return found;
        }
    }
    return nullptr;
}

QQuickItem* item_in(QQuickWindow* dialog, const char* name) { return dialog->findChild<QQuickItem*>(name); }

// The object name of the item that has the keyboard focus ("" for none).
QString focused(QQuickWindow* dialog) {
    QQuickItem* item = dialog->activeFocusItem();
    while (item && item->objectName().isEmpty()) {
        item = item->parentItem();
    }
    return item ? item->objectName() : QString();
}

std::string text_of(const QVariant& value) { return value.toString().toStdString(); }

// Clicks an element of a dialog by its object name.
void click_in(QQuickWindow* dialog, const char* name) {
    QQuickItem* item = item_in(dialog, name);
    ASSERT_NE(item, nullptr) << name;
    QTest::mouseClick(dialog, Qt::LeftButton, {}, centre_of(item));
    QTest::qWait(50);
}

void save_screenshot(QQuickWindow* shown, const QString& name) {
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

// Each dialog in both colour schemes.
void screenshots(QQuickWindow* dialog, const QString& name) {
    auto* globals = dialog->findChild<ui::SharedGlobals*>();
    ASSERT_NE(globals, nullptr);
    for (const int scheme : {2, 1}) {
        globals->palette()->set_color_scheme(scheme);
        save_screenshot(dialog, name + (scheme == 1 ? "_dark" : "_light"));
    }
}

struct Shell {
    std::vector<std::string> opened;
    std::vector<std::string> picked_titles;
    std::optional<std::string> folder_to_pick;
};

class MenuDialogs : public testing::Test {
public:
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

    // With a profile the database questions apply; the update checks trust
    // the loopback feed's certificate when one is given.
    void open(bool with_profile = false) {
        ui::UiStartContext context{.forwarded_args = {},
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
                                   .command_line_items = {},
                                   .profile = with_profile ? profile : nullptr,
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service};
        context.make_tray = make_tray;
        context.update_slot = update_slot;
        context.build_client = [this]() -> swarmkeep::base::Result<swarmkeep_http::HttpClient> {
            swarmkeep_http::ClientOptions options;
            options.user_agent = "Ferrowisp/0.4.8";
            options.connect_timeout = 5s;
            options.trusted_certificates = trusted_certificate;
            return swarmkeep_http::HttpClient::create(service->runtime().executor(), options);
        };
        context.help_text = &app::help_text;
        controller = std::make_unique<ui::UiController>(std::move(context));
        ui::ShellHooks hooks;
        hooks.open = [this](const std::string& path) {
            shell.opened.push_back(path);
            return true;
        };
        hooks.copy = [](const QString&) { return true; };
        hooks.reveal = [](const fs::path&) {};
        hooks.pick_folder = [this](const QString& title, const std::string&) {
            shell.picked_titles.push_back(title.toStdString());
            return shell.folder_to_pick;
        };
        controller->set_shell_hooks(std::move(hooks));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        ASSERT_TRUE(refreshed.wait(10000));
    }

    QQuickWindow* window() const { return controller->window(); }
    QVariant property(const char* name) const { return window()->property(name); }
    bool blocked() const { return property("window_blocked").toBool(); }
    ui::TorrentListModel& model() const { return *controller->model(); }

    void click(const QString& text) {
        QQuickItem* item = find_labelled(window()->contentItem(), text);
        ASSERT_NE(item, nullptr) << text.toStdString();
        // The pointer moves there first, as a hand would: coming back from a
        // dialog it would otherwise hover the menu bar wherever it was last.
        QTest::mouseMove(window(), centre_of(item));
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre_of(item));
        QTest::qWait(50);
    }
    void menu(const QString& title, const QString& entry) {
        click(title);
        click(entry);
    }
    // The context menu's Rename on a row.
    void rename_row(int row) {
        QTest::mouseClick(window(), Qt::RightButton, {}, row_point(row));
        ASSERT_TRUE(wait_until([&] { return find_labelled(window()->contentItem(), "Rename") != nullptr; }, 5s));
        click("Rename");
    }
    // The dialog a route gives once it is on screen, with the main window blocked.
    QQuickWindow* shown(const std::function<QQuickWindow*()>& dialog) {
        if (!wait_until([&] { return dialog() && dialog()->isExposed(); }, 10s)) {
            return nullptr;
        }
        wait_until([&] { return blocked(); }, 2s);
        return dialog();
    }
    bool gone(const std::function<QQuickWindow*()>& dialog) {
        return wait_until([&] { return (!dialog() || !dialog()->isVisible()) && !blocked(); }, 3s);
    }
    // Escape binds nothing in these dialogs: the dialog is still there after it.
    static bool escape_keeps(QQuickWindow* dialog) {
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::qWait(150);
        return dialog->isVisible();
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<const core::Profile> profile =
        std::make_shared<const core::Profile>(quiet.store().folder(), std::chrono::system_clock::now(), false);
    std::shared_ptr<updatechecker::UpdateSlot> update_slot = std::make_shared<updatechecker::UpdateSlot>();
    std::optional<std::string> trusted_certificate;
    // None: the desktop's notification area, which the offscreen platform lacks.
    ui::TrayFactory make_tray;
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    Shell shell;
};

TEST_F(MenuDialogs, AboutShowsTheVersionAndOpensBothLinksThenCloses) {
    open();
    menu("Help", "About");
    QQuickWindow* dialog = shown([&] { return controller->about_dialog(); });
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(blocked());
    EXPECT_EQ(dialog->title(), "About Ferrowisp");
    EXPECT_EQ(dialog->width(), 400);
    EXPECT_EQ(dialog->height(), qRound(dialog->property("content_height").toDouble()));
    EXPECT_EQ(text_of(item_in(dialog, "version_line")->property("text")), "Version " + std::string(core::version));
    EXPECT_EQ(text_of(item_in(dialog, "build_line")->property("text")), "Build " + std::string(core::build_stamp()));
    EXPECT_EQ(text_of(item_in(dialog, "website_link")->property("text")), ui::k_product_site);
    EXPECT_EQ(text_of(item_in(dialog, "maker_link")->property("text")), "Brantwick");
    EXPECT_EQ(item_in(dialog, "logo")->property("status").toInt(), 1) << "the logo is loaded";
    screenshots(dialog, "about_dialog");

    // The links open their pages and leave the dialog open.
    click_in(dialog, "website_link_area");
    click_in(dialog, "maker_link");
    EXPECT_EQ(shell.opened, (std::vector<std::string>{ui::k_product_site, ui::k_maker_site}));
    EXPECT_TRUE(dialog->isVisible());
    // Asked again while it is open: the same dialog.
    controller->main_window()->on_action("about");
    EXPECT_EQ(controller->about_dialog(), dialog);

    // Keys: Tab reaches Close, and Return presses it (Escape closes: DialogKeys).
    QTest::keyClick(dialog, Qt::Key_Tab);
    EXPECT_EQ(focused(dialog), "close");
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_TRUE(gone([&] { return controller->about_dialog(); }));
    // Released by the watch; the next request makes a new one.
    EXPECT_TRUE(wait_until([&] { return controller->about_dialog() == nullptr; }, 2s));
}

TEST_F(MenuDialogs, CommandLineHelpShowsWhatHelpPrintsAndScrolls) {
    open();
    menu("Help", "Command line help");
    QQuickWindow* dialog = shown([&] { return controller->cli_help_dialog(); });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), "Command line help");
    const std::string help = app::help_text(controller->translations());
    EXPECT_EQ(text_of(dialog->property("help_text")), help);
    for (const char* command : {"ferrowisp --portable", "ferrowisp --headless", "ferrowisp --export-settings FILE",
                                "ferrowisp --encrypt-database"}) {
        EXPECT_NE(help.find(command), std::string::npos) << command;
    }
    EXPECT_EQ(text_of(item_in(dialog, "help_body")->property("text")), help);
    EXPECT_EQ(text_of(item_in(dialog, "hint")->property("text")), "The same text that 'ferrowisp --help' prints.");
    // The lines are not wrapped: the text is wider and taller than its frame, which scrolls.
    QQuickItem* scroll = item_in(dialog, "help_scroll");
    EXPECT_GT(scroll->property("contentWidth").toDouble(), scroll->width());
    EXPECT_GT(scroll->property("contentHeight").toDouble(), scroll->height());
    // Scrolled to its end, the last line keeps the margin of the first above the
    // bar that lies along the bottom, and the longest its margin before the side bar.
    QQuickItem* body = item_in(dialog, "help_body");
    EXPECT_GE(scroll->property("contentHeight").toDouble() - (body->y() + body->height()),
              item_in(dialog, "help_horizontal_bar")->height() + body->y());
    EXPECT_GE(scroll->property("contentWidth").toDouble() - (body->x() + body->width()),
              item_in(dialog, "help_vertical_bar")->width() + body->x());
    EXPECT_EQ(dialog->width(), 700);
    screenshots(dialog, "cli_help_dialog");

    QTest::keyClick(dialog, Qt::Key_Tab);
    EXPECT_EQ(focused(dialog), "close");
    QTest::keyClick(dialog, Qt::Key_Space);
    EXPECT_TRUE(gone([&] { return controller->cli_help_dialog(); }));
    // Opened again, Escape closes it too.
    ASSERT_TRUE(wait_until([&] { return controller->cli_help_dialog() == nullptr; }, 2s));
    menu("Help", "Command line help");
    dialog = shown([&] { return controller->cli_help_dialog(); });
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(gone([&] { return controller->cli_help_dialog(); }));
}

TEST_F(MenuDialogs, RenameRenamesASeedingTorrentsFolderAndItKeepsSeeding) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    bittorrent::testing::TempDir dir;
    const fs::path parent = dir.path() / "data";
    const auto first = bittorrent::testing::write_random_file(parent / "Season" / "episode1.bin", 300'000, 11);
    const auto second = bittorrent::testing::write_random_file(parent / "Season" / "extras" / "notes.bin", 40'000, 12);
    tracker_test::OnePeerTracker tracker(quiet.listen_port());
    const fs::path torrent = dir.path() / "season.torrent";
    ASSERT_EQ(bittorrent::testing::run_program(
                  {"mktorrent", "-l", "15", "-a", tracker.url(), "-o", torrent.string(), (parent / "Season").string()})
                  .exit_code,
              0);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)},
                                     bs::AddTorrentOptions{.save_path = parent.string()}));
    open();
    ASSERT_TRUE(wait_until([&] { return model().row_count() == 1; }, 10s));
    const std::string hash = model().info_hash(0);
    ASSERT_TRUE(bittorrent::testing::wait_for_row(
        *service, hash, [](const bs::TorrentSummary& t) { return t.state == bs::TorrentStatus::Uploading; }, 60s));

    // From the context menu of its row.
    rename_row(0);
    QQuickWindow* dialog = shown([&] { return controller->rename_dialog(); });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), "Rename torrent");
    EXPECT_EQ(text_of(dialog->property("name")), "Season");
    EXPECT_TRUE(dialog->property("has_own_folder").toBool());
    EXPECT_FALSE(dialog->property("rename_folder").toBool());
    EXPECT_EQ(dialog->width(), 480);
    screenshots(dialog, "rename_dialog");

    // Keys: the field has the focus with the name selected, so that typing
    // replaces it; Tab goes box, Cancel, OK; Space ticks the box (Escape
    // cancels: DialogKeys).
    EXPECT_EQ(focused(dialog), "name_field");
    EXPECT_EQ(item_in(dialog, "name_field")->property("selectedText").toString(), "Season");
    QTest::keyClick(dialog, Qt::Key_Tab);
    EXPECT_EQ(focused(dialog), "rename_folder");
    QTest::keyClick(dialog, Qt::Key_Space);
    EXPECT_TRUE(dialog->property("rename_folder").toBool());
    QTest::keyClick(dialog, Qt::Key_Tab);
    EXPECT_EQ(focused(dialog), "cancel");
    QTest::keyClick(dialog, Qt::Key_Tab);
    EXPECT_EQ(focused(dialog), "ok");

    // A name of white space only does nothing: the dialog stays open and the
    // torrent keeps its name.
    const auto type_name = [&](const QString& text) {
        QQuickItem* field = item_in(dialog, "name_field");
        QTest::mouseClick(dialog, Qt::LeftButton, {}, centre_of(field));
        QTest::keySequence(dialog, QKeySequence::SelectAll);
        QTest::keyClick(dialog, Qt::Key_Delete);
        for (const QChar c : text) {
            QTest::keyClick(dialog, c.toLatin1());
        }
    };
    type_name("   ");
    QTest::keyClick(dialog, Qt::Key_Return);
    QTest::qWait(200);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(fs::is_directory(parent / "Season"));
    EXPECT_EQ(service->torrent(hash)->name, "Season");

    // Enter in the field confirms: the folder on disk takes the trimmed name.
    type_name(" Season 1 ");
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_TRUE(gone([&] { return controller->rename_dialog(); }));
    const fs::path renamed = parent / "Season 1";
    ASSERT_TRUE(wait_until([&] { return fs::is_directory(renamed) && !fs::exists(parent / "Season"); }, 30s));
    EXPECT_EQ(bittorrent::testing::read_file(renamed / "episode1.bin"), first);
    EXPECT_EQ(bittorrent::testing::read_file(renamed / "extras" / "notes.bin"), second);
    const auto seeding = bittorrent::testing::wait_for_row(
        *service, hash,
        [&](const bs::TorrentSummary& t) {
            return t.name == "Season 1" && t.state == bs::TorrentStatus::Uploading && fs::path(t.save_path) == renamed;
        },
        60s);
    ASSERT_TRUE(seeding) << (seeding ? "" : "not seeding from the renamed folder");
    ASSERT_TRUE(wait_until([&] { return model().row(0).name == "Season 1"; }, 10s));

    // It keeps seeding: aria2c downloads the whole torrent from us.
    const fs::path fetched = dir.path() / "fetched";
    auto argv = bittorrent::testing::aria2_args(fetched, bittorrent::testing::free_tcp_port());
    argv.insert(argv.end(), {"--seed-time=0", "--bt-stop-timeout=60", torrent.string()});
    const auto leech = bittorrent::testing::run_program(argv, 120s);
    ASSERT_EQ(leech.exit_code, 0) << leech.output;
    EXPECT_EQ(bittorrent::testing::read_file(fetched / "Season" / "episode1.bin"), first);
    EXPECT_EQ(bittorrent::testing::read_file(fetched / "Season" / "extras" / "notes.bin"), second);
}

// A folder that cannot take the name leaves the torrent its new name and asks
// whether to keep it: Revert brings back the name the list showed, Keep leaves
// the new one; the folders on disk stay as they were either way.
TEST_F(MenuDialogs, AFolderThatKeepsItsNameAsksToKeepOrRevertTheName) {
    bittorrent::testing::TempDir dir;
    const fs::path parent = dir.path() / "data";
    bittorrent::testing::write_random_file(parent / "Album" / "a.bin", 20'000, 3);
    bittorrent::testing::write_random_file(parent / "Album" / "b.bin", 20'000, 4);
    fs::create_directories(parent / "Taken");
    const fs::path torrent = dir.path() / "album.torrent";
    if (!bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    ASSERT_EQ(
        bittorrent::testing::run_program({"mktorrent", "-l", "15", "-o", torrent.string(), (parent / "Album").string()})
            .exit_code,
        0);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)},
                                     bs::AddTorrentOptions{.save_path = parent.string()}));
    open();
    ASSERT_TRUE(wait_until([&] { return model().row_count() == 1; }, 10s));
    const std::string hash = model().info_hash(0);
    ASSERT_TRUE(bittorrent::testing::wait_for_row(
        *service, hash, [](const bs::TorrentSummary& t) { return t.state == bs::TorrentStatus::Uploading; }, 60s));
    const std::string taken = (parent / "Taken").string() + " already exists";

    struct Answer {
        const char* button;
        const char* typed;
        std::string name_after;
    };
    for (const auto& [button, typed, name_after] :
         {Answer{"decline", "Taken", "Album"}, Answer{"accept", "Taken", "Taken"}}) {
        SCOPED_TRACE(button);
        ASSERT_TRUE(wait_until([&] { return model().row(0).name == "Album"; }, 10s));
        swarmkeep::log::Capture logs;
        rename_row(0);
        QQuickWindow* dialog = shown([&] { return controller->rename_dialog(); });
        ASSERT_NE(dialog, nullptr);
        dialog->setProperty("name", typed);
        click_in(dialog, "rename_folder");
        click_in(dialog, "ok");
        EXPECT_TRUE(
            wait_until([&] { return !controller->rename_dialog() || !controller->rename_dialog()->isVisible(); }, 3s));

        // The torrent has the new name; the folder kept its own, and the question says why.
        QQuickWindow* question = shown([&] { return controller->question_dialog(); });
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->title(), "Rename torrent");
        EXPECT_EQ(text_of(question->property("detail_text")), taken);
        EXPECT_EQ(text_of(item_in(question, "decline")->property("text")), "Go back to the old name");
        EXPECT_EQ(text_of(item_in(question, "accept")->property("text")), "Keep the new name");
        EXPECT_EQ(service->torrent(hash)->name, "Taken");
        EXPECT_TRUE(logs.contains(swarmkeep::log::Level::warn, "renaming the folder of " + hash + " failed: " + taken));
        EXPECT_TRUE(fs::is_directory(parent / "Album"));
        EXPECT_TRUE(fs::is_empty(parent / "Taken"));
        if (std::string_view(button) == "decline") {
            screenshots(question, "rename_question");
            EXPECT_TRUE(escape_keeps(question));
            QTest::keyClick(question, Qt::Key_Tab);
            EXPECT_EQ(focused(question), "decline");
            QTest::keyClick(question, Qt::Key_Tab);
            EXPECT_EQ(focused(question), "accept");
        }
        click_in(question, button);
        EXPECT_TRUE(gone([&] { return controller->question_dialog(); }));
        EXPECT_TRUE(wait_until([&] { return service->torrent(hash)->name == name_after; }, 10s))
            << service->torrent(hash)->name;
        EXPECT_TRUE(wait_until([&] { return model().row(0).name.toStdString() == name_after; }, 10s));
        EXPECT_TRUE(fs::is_directory(parent / "Album"));
        EXPECT_TRUE(fs::is_empty(parent / "Taken"));
    }
}

// A name that is no folder name, with the folder box ticked, goes the way of a
// taken one: the dialog closes, the torrent takes the name, the service's
// refusal is logged and the question asks to keep it or go back; the folder
// on disk stays as it was.
struct NotAFolderName {
    const char* name;
    std::string typed;
};

void PrintTo(const NotAFolderName& c, std::ostream* os) { *os << c.name; }

class RenameToNoFolderName : public MenuDialogs, public testing::WithParamInterface<NotAFolderName> {};

TEST_P(RenameToNoFolderName, StoresTheNameAndAsksToKeepOrRevert) {
    if (!bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    bittorrent::testing::TempDir dir;
    const fs::path parent = dir.path() / "data";
    bittorrent::testing::write_random_file(parent / "Album" / "a.bin", 20'000, 5);
    bittorrent::testing::write_random_file(parent / "Album" / "b.bin", 20'000, 6);
    const fs::path torrent = dir.path() / "album.torrent";
    ASSERT_EQ(
        bittorrent::testing::run_program({"mktorrent", "-l", "15", "-o", torrent.string(), (parent / "Album").string()})
            .exit_code,
        0);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)},
                                     bs::AddTorrentOptions{.save_path = parent.string()}));
    open();
    ASSERT_TRUE(wait_until([&] { return model().row_count() == 1; }, 10s));
    const std::string hash = model().info_hash(0);
    ASSERT_TRUE(bittorrent::testing::wait_for_row(
        *service, hash, [](const bs::TorrentSummary& t) { return t.state == bs::TorrentStatus::Uploading; }, 60s));
    const std::string& typed = GetParam().typed;
    const std::string refusal = typed + " is not a folder name";

    swarmkeep::log::Capture logs;
    rename_row(0);
    QQuickWindow* dialog = shown([&] { return controller->rename_dialog(); });
    ASSERT_NE(dialog, nullptr);
    dialog->setProperty("name", QString::fromStdString(typed));
    click_in(dialog, "rename_folder");
    ASSERT_TRUE(dialog->property("rename_folder").toBool());
    click_in(dialog, "ok");
    EXPECT_TRUE(
        wait_until([&] { return !controller->rename_dialog() || !controller->rename_dialog()->isVisible(); }, 3s));

    QQuickWindow* question = shown([&] { return controller->question_dialog(); });
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(text_of(question->property("detail_text")), refusal);
    EXPECT_EQ(service->torrent(hash)->name, typed);
    EXPECT_TRUE(logs.contains(swarmkeep::log::Level::warn, "renaming the folder of " + hash + " failed: " + refusal));
    click_in(question, "decline");
    EXPECT_TRUE(gone([&] { return controller->question_dialog(); }));
    EXPECT_TRUE(wait_until([&] { return service->torrent(hash)->name == "Album"; }, 10s))
        << service->torrent(hash)->name;
    EXPECT_TRUE(fs::is_directory(parent / "Album"));
    EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1) << "only the folder it had";
}

INSTANTIATE_TEST_SUITE_P(Names, RenameToNoFolderName,
                         testing::Values(NotAFolderName{"Slash", "x/y"}, NotAFolderName{"Backslash", "x\\y"},
                                         NotAFolderName{"Dot", "."}, NotAFolderName{"DotDot", ".."},
                                         NotAFolderName{"Nul", std::string("x\0y", 3)}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(MenuDialogs, UpdateCheckAsksTheReleaseFeedAndOffersOnlyANewerRelease) {
    bittorrent::testing::TempDir dir;
    // What the feed answers next: a newer release, the running one, a broken document.
    std::string answer;
    const std::string page = "https://github.com/Brantwick/ferrowisp/releases/tag/v9.1.0";
    auto feed = std::make_unique<tls_test::LoopbackHttpsServer>(dir.path(), [&](const std::string&) {
        return tls_test::HttpsReply{200, answer};
    });
    trusted_certificate = feed->certificate().string();
    const std::string release_path = "/repos/Brantwick/ferrowisp/releases/latest";
    core::settings::update_checks::url.set(*config, feed->url(release_path));
    open();
    swarmkeep::log::Capture logs;

    answer = R"({"tag_name":"v9.1.0","html_url":")" + page + R"("})";
    menu("Help", "Check for update");
    QQuickWindow* dialog = shown([&] { return controller->update_dialog(); });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(feed->targets(), std::vector<std::string>{release_path});
    EXPECT_EQ(dialog->title(), "Update available");
    EXPECT_EQ(dialog->width(), 460);
    EXPECT_EQ(text_of(item_in(dialog, "version_line")->property("text")), "Version 9.1.0");
    EXPECT_EQ(text_of(item_in(dialog, "current_version_line")->property("text")),
              "Current version " + std::string(core::version));
    screenshots(dialog, "update_dialog");
    // Keys: Enter binds nothing; Tab goes Download, Ignore, Close (Escape closes, below).
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    for (const char* button : {"download", "ignore", "close"}) {
        QTest::keyClick(dialog, Qt::Key_Tab);
        EXPECT_EQ(focused(dialog), button);
    }
    // Ignore remembers the version for the automatic checks.
    click_in(dialog, "ignore");
    EXPECT_TRUE(gone([&] { return controller->update_dialog(); }));
    EXPECT_EQ(core::settings::update_checks::ignored_version.get(*config), "9.1.0");
    EXPECT_TRUE(shell.opened.empty());

    // A manual check offers it again; Escape closes it, ignoring nothing more
    // and opening nothing; offered once more, Download opens the page.
    menu("Help", "Check for update");
    dialog = shown([&] { return controller->update_dialog(); });
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(gone([&] { return controller->update_dialog(); }));
    EXPECT_TRUE(shell.opened.empty());
    ASSERT_TRUE(wait_until([&] { return controller->update_dialog() == nullptr; }, 2s));
    menu("Help", "Check for update");
    dialog = shown([&] { return controller->update_dialog(); });
    ASSERT_NE(dialog, nullptr);
    click_in(dialog, "download");
    EXPECT_TRUE(gone([&] { return controller->update_dialog(); }));
    EXPECT_EQ(shell.opened, std::vector<std::string>{page});

    // The running version: no dialog, a banner that is not an error.
    answer = R"({"tag_name":"v)" + std::string(core::version) + R"(","html_url":")" + page + R"("})";
    menu("Help", "Check for update");
    ASSERT_TRUE(wait_until(
        [&] { return property("status_message").toString() == "You are running the latest version."; }, 10s));
    EXPECT_FALSE(property("status_is_error").toBool());
    EXPECT_EQ(controller->update_dialog(), nullptr);

    // A broken answer: the failure banner, and the reason in the log only.
    answer = "{\"tag_name\": ";
    menu("Help", "Check for update");
    ASSERT_TRUE(wait_until([&] { return property("status_message").toString() == "The update check failed."; }, 10s));
    EXPECT_TRUE(property("status_is_error").toBool());
    EXPECT_TRUE(logs.contains(swarmkeep::log::Level::warn, "update check failed: error decoding response body"));
    EXPECT_EQ(controller->update_dialog(), nullptr);
    EXPECT_EQ(feed->targets().size(), 5U);

    // Nobody listening: the failure banner again.
    controller->show_status_message("", false);
    feed.reset();
    menu("Help", "Check for update");
    ASSERT_TRUE(wait_until([&] { return property("status_message").toString() == "The update check failed."; }, 30s));
    EXPECT_TRUE(property("status_is_error").toBool());
    EXPECT_EQ(controller->update_dialog(), nullptr);
}

TEST_F(MenuDialogs, DownloadOpensOnlyAnHttpsReleasePage) {
    open();
    swarmkeep::log::Capture logs;
    for (const std::string link : {"http://example.org/release", "file:///etc/passwd", "javascript:alert(1)"}) {
        update_slot->put(updatechecker::UpdateOutcome{updatechecker::FoundRelease{"9.0", link}, std::nullopt, true});
        QQuickWindow* dialog = shown([&] { return controller->update_dialog(); });
        ASSERT_NE(dialog, nullptr) << link;
        click_in(dialog, "download");
        EXPECT_TRUE(gone([&] { return controller->update_dialog(); })) << link;
        EXPECT_TRUE(shell.opened.empty()) << link;
        EXPECT_TRUE(logs.contains(swarmkeep::log::Level::warn, "refusing to open the release page")) << link;
        EXPECT_EQ(property("status_message").toString(), "The update check failed.");
        EXPECT_TRUE(property("status_is_error").toBool());
        wait_until([&] { return controller->update_dialog() == nullptr; }, 2s);
    }
}

TEST_F(MenuDialogs, TheEncryptionOfferIsMadeOnceAndYesSealsTheDatabase) {
    namespace database = core::database;
    ASSERT_FALSE(database::is_sealed(quiet.store().database()));
    // Closed from its frame: no answer, so it comes again at the next start.
    open(true);
    QQuickWindow* question = shown([&] { return controller->question_dialog(); });
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->title(), "Database encryption");
    EXPECT_EQ(question->property("accept_key").toString(), "database_encrypt");
    screenshots(question, "database_prompt");
    EXPECT_TRUE(escape_keeps(question));
    question->close();
    EXPECT_TRUE(gone([&] { return controller->question_dialog(); }));
    EXPECT_FALSE(core::settings::database::encryption_prompted.get(*config));

    // Not now: asked, and nothing sealed.
    controller.reset();
    open(true);
    question = shown([&] { return controller->question_dialog(); });
    ASSERT_NE(question, nullptr);
    click_in(question, "decline");
    EXPECT_TRUE(gone([&] { return controller->question_dialog(); }));
    EXPECT_TRUE(core::settings::database::encryption_prompted.get(*config));
    EXPECT_FALSE(database::is_sealed(quiet.store().database()));

    // Never again once answered.
    controller.reset();
    open(true);
    QTest::qWait(1500);
    EXPECT_EQ(controller->question_dialog(), nullptr);

    // Asked again (the setting put back): yes seals it, with the key beside it.
    controller.reset();
    core::settings::database::encryption_prompted.set(*config, false);
    open(true);
    question = shown([&] { return controller->question_dialog(); });
    ASSERT_NE(question, nullptr);
    click_in(question, "accept");
    EXPECT_TRUE(gone([&] { return controller->question_dialog(); }));
    EXPECT_TRUE(database::is_sealed(quiet.store().database()));
    EXPECT_TRUE(database::has_sealed_magic(profile->database_path()));
    EXPECT_TRUE(fs::exists(database::key_file_path(profile->folder())));
    EXPECT_TRUE(core::settings::database::encryption_prompted.get(*config));

    // A sealed database is not offered again, whatever the setting says.
    controller.reset();
    core::settings::database::encryption_prompted.set(*config, false);
    open(true);
    QTest::qWait(1500);
    EXPECT_EQ(controller->question_dialog(), nullptr);
}

// Return presses the default button and Escape closes, in the dialogs a person
// meets first, each opened as a person opens it and answered from the
// keyboard alone; what the key did is read back from the service and the settings.
struct DialogKey {
    const char* name;
    Qt::Key key;
    // Opens the dialog; the dialog, none when it did not come.
    std::function<QQuickWindow*(MenuDialogs&)> open;
    // What the key must have done, once the dialog is gone.
    std::function<bool(MenuDialogs&)> done;
    // Whether the main window is still shown after it.
    bool main_shown = true;
};

// The main window with the ways to the dialogs that need a torrent.
class DialogRoutes : public MenuDialogs {
public:
    // A small torrent of a folder of two files, written for the test.
    std::string torrent_file() {
        bittorrent::torrent_create::TorrentCreateOptions options;
        bittorrent::testing::write_random_file(dir.path() / "album" / "a.flac", 30'000, 5);
        bittorrent::testing::write_random_file(dir.path() / "album" / "b.flac", 30'000, 6);
        options.source = dir.path() / "album";
        const auto bytes = bittorrent::torrent_create::create(options);
        EXPECT_TRUE(bytes);
        const fs::path file = dir.path() / "album.torrent";
        if (bytes) {
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        }
        return file.string();
    }
    QQuickWindow* open_add_torrent() {
        controller->main_window()->open_command_line_items({torrent_file()});
        return shown([&] { return controller->add_torrent_dialog(); });
    }
    // That torrent added beside its data, and listed.
    bool listed() {
        return service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent_file())},
                                    bs::AddTorrentOptions{.save_path = dir.path().string()}) &&
               wait_until([&] { return model().row_count() == 1; }, 10s);
    }
    // The question that removing the listed torrent asks.
    QQuickWindow* open_remove() {
        if (!listed()) {
            return nullptr;
        }
        QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
        QTest::keyClick(window(), Qt::Key_Delete);
        return shown([&] { return controller->confirm_dialog(); });
    }

    bittorrent::testing::TempDir dir;
};

class DialogKeys : public DialogRoutes, public testing::WithParamInterface<DialogKey> {};

TEST_P(DialogKeys, TheKeyAnswersTheDialog) {
    make_tray = [] {
        return std::expected<std::unique_ptr<ui::TrayIcon>, std::string>(std::make_unique<ui::TrayIcon>());
    };
    open();
    // Hidden, or released at once (the Add torrent dialog).
    QPointer<QQuickWindow> dialog = GetParam().open(*this);
    ASSERT_NE(dialog, nullptr);
    // The key as a hand presses it: on the dialog, wherever its focus is when it opens.
    QTest::keyClick(dialog.data(), GetParam().key);
    EXPECT_TRUE(wait_until([&] { return !dialog || !dialog->isVisible(); }, 5s)) << "the dialog stayed open";
    EXPECT_TRUE(wait_until([&] { return GetParam().done(*this); }, 10s));
    EXPECT_EQ(window()->isVisible(), GetParam().main_shown);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, DialogKeys,
    testing::Values(DialogKey{"add_torrent_return", Qt::Key_Return,
                              [](MenuDialogs& fixture) { return static_cast<DialogKeys&>(fixture).open_add_torrent(); },
                              [](MenuDialogs& fixture) {
                                  return static_cast<DialogKeys&>(fixture).service->torrents({}).size() == 1;
                              }},
                    DialogKey{"add_torrent_escape", Qt::Key_Escape,
                              [](MenuDialogs& fixture) { return static_cast<DialogKeys&>(fixture).open_add_torrent(); },
                              [](MenuDialogs& fixture) {
                                  QTest::qWait(500);
                                  return static_cast<DialogKeys&>(fixture).service->torrents({}).empty();
                              }},
                    DialogKey{"remove_return", Qt::Key_Return,
                              [](MenuDialogs& fixture) { return static_cast<DialogKeys&>(fixture).open_remove(); },
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  // Removed from the list, its data kept.
                                  return k.service->torrents({}).empty() &&
                                         fs::exists(k.dir.path() / "album" / "a.flac");
                              }},
                    DialogKey{"preferences_return", Qt::Key_Return,
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  k.controller->open_preferences();
                                  QQuickWindow* dialog = k.shown([&] { return k.controller->preferences_dialog(); });
                                  if (dialog) {
                                      // Ticked as its box writes it back.
                                      dialog->setProperty("speed_in_title", true);
                                  }
                                  return dialog;
                              },
                              [](MenuDialogs& fixture) {
                                  return core::settings::ui::speed_in_title.get(
                                      *static_cast<DialogKeys&>(fixture).config);
                              }},
                    DialogKey{"about_escape", Qt::Key_Escape,
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  k.menu("Help", "About");
                                  return k.shown([&] { return k.controller->about_dialog(); });
                              },
                              [](MenuDialogs&) { return true; }},
                    DialogKey{"about_return", Qt::Key_Return,
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  k.menu("Help", "About");
                                  return k.shown([&] { return k.controller->about_dialog(); });
                              },
                              [](MenuDialogs&) { return true; }},
                    DialogKey{"rename_escape", Qt::Key_Escape,
                              [](MenuDialogs& fixture) -> QQuickWindow* {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  if (!k.listed()) {
                                      return nullptr;
                                  }
                                  k.rename_row(0);
                                  return k.shown([&] { return k.controller->rename_dialog(); });
                              },
                              [](MenuDialogs& fixture) {
                                  // Nothing renamed.
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  return k.model().row(0).name == "album" && fs::is_directory(k.dir.path() / "album");
                              }},
                    DialogKey{"close_prompt_escape", Qt::Key_Escape,
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  k.window()->close();
                                  return k.shown([&] { return k.controller->close_prompt(); });
                              },
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  const auto stored = core::database::get_persistent_object(k.quiet.store().database(),
                                                                                            "ui.close_action");
                                  return !(stored && *stored);
                              }},
                    // Return is the default button: minimised to the notification
                    // area, the answer not remembered.
                    DialogKey{"close_prompt_return", Qt::Key_Return,
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  k.window()->close();
                                  return k.shown([&] { return k.controller->close_prompt(); });
                              },
                              [](MenuDialogs& fixture) {
                                  auto& k = static_cast<DialogKeys&>(fixture);
                                  const auto stored = core::database::get_persistent_object(k.quiet.store().database(),
                                                                                            "ui.close_action");
                                  return !k.window()->isVisible() && !(stored && *stored);
                              },
                              false}),
    [](const testing::TestParamInfo<DialogKey>& c) { return std::string(c.param.name); });

// The dialogs a person meets in German, at their opening size: every one-line
// text shows whole (its natural width fits the width it is given, and it lies
// inside the window), and no two buttons overlap.
struct DialogText {
    const char* name;
    std::function<QQuickWindow*(DialogRoutes&)> open;
};

class DialogTexts : public DialogRoutes, public testing::WithParamInterface<DialogText> {};

// The visible one-line, uncut texts and the buttons of a window.
void collect_shown(QQuickItem* item, std::vector<QQuickItem*>& texts, std::vector<QQuickItem*>& buttons) {
    if (!item->isVisible() || item->opacity() == 0) {
        return;
    }
    if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty() &&
        item->property("wrapMode").toInt() == 0 && item->property("elide").toInt() == Qt::ElideNone) {
        texts.push_back(item);
    }
    if (std::string_view(item->metaObject()->className()).starts_with("DialogButton")) {
        buttons.push_back(item);
    }
    for (QQuickItem* child : item->childItems()) {
        collect_shown(child, texts, buttons);
    }
}

TEST_P(DialogTexts, EveryTextShowsWholeAtTheOpeningSize) {
    make_tray = [] {
        return std::expected<std::unique_ptr<ui::TrayIcon>, std::string>(std::make_unique<ui::TrayIcon>());
    };
    core::settings::locale_name.set(*config, std::string("de-DE"));
    open();
    const auto* translator = controller->globals()->translator();
    ASSERT_TRUE(wait_until([&] { return translator->translate(translator->revision(), "cancel") == "Abbrechen"; }, 5s));
    QQuickWindow* dialog = GetParam().open(*this);
    ASSERT_NE(dialog, nullptr);
    QTest::qWait(200);
    save_screenshot(dialog, QString::fromLatin1("text_fit_de_") + GetParam().name);
    std::vector<QQuickItem*> texts;
    std::vector<QQuickItem*> buttons;
    collect_shown(dialog->contentItem(), texts, buttons);
    ASSERT_FALSE(buttons.empty());
    for (QQuickItem* text : texts) {
        const std::string shown = text->property("text").toString().toStdString();
        EXPECT_LE(text->implicitWidth(), text->width() + 0.5) << shown;
        const QRectF place = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
        EXPECT_GE(place.left(), -0.5) << shown;
        EXPECT_LE(place.right(), dialog->width() + 0.5) << shown;
    }
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const QRectF a = buttons[i]->mapRectToScene(QRectF(0, 0, buttons[i]->width(), buttons[i]->height()));
        EXPECT_GE(a.left(), -0.5) << buttons[i]->property("text").toString().toStdString();
        EXPECT_LE(a.right(), dialog->width() + 0.5) << buttons[i]->property("text").toString().toStdString();
        for (std::size_t j = i + 1; j < buttons.size(); ++j) {
            const QRectF b = buttons[j]->mapRectToScene(QRectF(0, 0, buttons[j]->width(), buttons[j]->height()));
            EXPECT_FALSE(a.intersects(b)) << buttons[i]->property("text").toString().toStdString() << " and "
                                          << buttons[j]->property("text").toString().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(German, DialogTexts,
                         testing::Values(DialogText{"remove", [](DialogRoutes& k) { return k.open_remove(); }},
                                         DialogText{"close_prompt",
                                                    [](DialogRoutes& k) {
                                                        k.window()->close();
                                                        return k.shown([&] { return k.controller->close_prompt(); });
                                                    }},
                                         DialogText{"create_torrent",
                                                    [](DialogRoutes& k) {
                                                        k.controller->open_window(QStringLiteral("create"));
                                                        return k.shown(
                                                            [&] { return k.controller->create_torrent_dialog(); });
                                                    }}),
                         [](const testing::TestParamInfo<DialogText>& c) { return std::string(c.param.name); });

TEST_F(MenuDialogs, TheClosePromptOffersThreeAnswersAndRemembersTheChosenOne) {
    namespace database = core::database;
    const auto close_action = [&] {
        const auto stored = database::get_persistent_object(quiet.store().database(), "ui.close_action");
        return stored && *stored ? **stored : std::string("(none)");
    };
    // An icon to hide to, or closing would always end the run.
    make_tray = [] {
        return std::expected<std::unique_ptr<ui::TrayIcon>, std::string>(std::make_unique<ui::TrayIcon>());
    };
    open();
    const auto ask = [&] {
        window()->close();
        return shown([&] { return controller->close_prompt(); });
    };

    QQuickWindow* prompt = ask();
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(prompt->title(), "Ferrowisp");
    EXPECT_EQ(prompt->width(), 440);
    EXPECT_EQ(item_in(prompt, "exit_button")->property("text").toString(), "Exit");
    EXPECT_EQ(item_in(prompt, "minimize_button")->property("text").toString(), "Minimize to tray");
    EXPECT_EQ(item_in(prompt, "cancel_button")->property("text").toString(), "Cancel");
    EXPECT_EQ(item_in(prompt, "remember_box")->property("text").toString(), "Remember my choice (don't ask again)");
    screenshots(prompt, "close_prompt");
    // Keys: Tab goes box, Exit, Minimize, Cancel; Space ticks the box (Escape cancels: DialogKeys).
    for (const char* element : {"remember_box", "exit_button", "minimize_button", "cancel_button"}) {
        QTest::keyClick(prompt, Qt::Key_Tab);
        EXPECT_EQ(focused(prompt), element);
    }
    QTest::keyClick(prompt, Qt::Key_Tab);
    QTest::keyClick(prompt, Qt::Key_Space);
    EXPECT_TRUE(prompt->property("remember_choice").toBool());

    // Cancel stores nothing, even ticked, and the window stays.
    click_in(prompt, "cancel_button");
    EXPECT_TRUE(gone([&] { return controller->close_prompt(); }));
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(close_action(), "(none)");

    // The next close asks with a new prompt, unticked; its frame's close is Cancel.
    ASSERT_TRUE(wait_until([&] { return controller->close_prompt() == nullptr; }, 2s));
    prompt = ask();
    ASSERT_NE(prompt, nullptr);
    EXPECT_FALSE(prompt->property("remember_choice").toBool());
    prompt->close();
    EXPECT_TRUE(gone([&] { return controller->close_prompt(); }));
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(close_action(), "(none)");

    // Minimize without the tick hides the window and stores nothing.
    ASSERT_TRUE(wait_until([&] { return controller->close_prompt() == nullptr; }, 2s));
    prompt = ask();
    ASSERT_NE(prompt, nullptr);
    click_in(prompt, "minimize_button");
    EXPECT_TRUE(gone([&] { return controller->close_prompt(); }));
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(close_action(), "(none)");

    // Minimize with the tick is remembered: the next close hides without asking.
    ASSERT_TRUE(controller->show());
    ASSERT_TRUE(wait_until([&] { return controller->close_prompt() == nullptr; }, 2s));
    prompt = ask();
    ASSERT_NE(prompt, nullptr);
    click_in(prompt, "remember_box");
    click_in(prompt, "minimize_button");
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(close_action(), "minimize");
    ASSERT_TRUE(controller->show());
    window()->close();
    QTest::qWait(300);
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(controller->close_prompt(), nullptr);

    // A stored text the prompt does not know asks; Exit with the tick ends the run and stores "exit".
    ASSERT_TRUE(database::put_persistent_object(quiet.store().database(), "ui.close_action", "Minimize"));
    ASSERT_TRUE(controller->show());
    prompt = ask();
    ASSERT_NE(prompt, nullptr);
    click_in(prompt, "remember_box");
    QTimer::singleShot(0, prompt, [&] { click_in(prompt, "exit_button"); });
    QTimer never;
    never.setSingleShot(true);
    QObject::connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    never.start(10000);
    EXPECT_EQ(QGuiApplication::exec(), 0);
    EXPECT_EQ(close_action(), "exit");
}

// The import fixtures the service's import tests use: a BT_backup folder that
// qbittorrent-nox wrote.
const fs::path import_fixtures =
    fs::path(FW_TEST_DATA_DIR).parent_path().parent_path().parent_path() / "bittorrent" / "tests" / "data" / "import";

void write_text(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string bstr(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

// The bencoded text under a key of a flat resume dictionary replaced.
std::string with_text(std::string dict, std::string_view key, std::string_view value) {
    const std::string marker = bstr(key);
    const auto at = dict.find(marker);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) {
        return dict;
    }
    const auto start = at + marker.size();
    const auto colon = dict.find(':', start);
    const auto length = std::stoul(dict.substr(start, colon - start));
    dict.replace(start, colon + 1 + length - start, bstr(value));
    return dict;
}

// A BT_backup folder: the fixture's torrent with its data, and `extra` torrents
// of small files of their own, each with a resume file naming its save folder.
// Returns the info hashes of the extra torrents with their bytes.
std::vector<std::pair<std::string, std::vector<std::byte>>> write_qbittorrent_folder(const fs::path& folder,
                                                                                     const fs::path& data, int extra) {
    const fs::path backup = folder / "BT_backup";
    fs::create_directories(backup);
    std::string pattern(200'000, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<char>((i * 31 + 3) % 251);
    }
    write_text(data / "qbt-alpha.bin", pattern);
    for (const auto& entry : fs::directory_iterator(import_fixtures / "qbittorrent" / "BT_backup")) {
        std::string bytes = read_text(entry.path());
        if (entry.path().extension() == ".fastresume") {
            bytes = with_text(with_text(bytes, "qBt-savePath", data.string()), "save_path", data.string());
        }
        write_text(backup / entry.path().filename(), bytes);
    }
    std::vector<std::pair<std::string, std::vector<std::byte>>> made;
    for (int i = 0; i < extra; ++i) {
        const fs::path file = data / ("extra" + std::to_string(i) + ".bin");
        bittorrent::testing::write_random_file(file, 2000, unsigned(100 + i));
        bittorrent::torrent_create::TorrentCreateOptions options;
        options.source = file;
        options.piece_size = 16384;
        auto bytes = bittorrent::torrent_create::create(options);
        EXPECT_TRUE(bytes) << bytes.error().chain();
        if (!bytes) {
            return made;
        }
        const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto meta = swarmkeep_bencode::parse_torrent(swarmkeep_bencode::as_bytes(text));
        EXPECT_TRUE(meta);
        if (!meta) {
            return made;
        }
        const std::string hash = meta->info_hash.to_hex();
        write_text(backup / (hash + ".torrent"), text);
        write_text(backup / (hash + ".fastresume"), "d" + bstr("qBt-savePath") + bstr(data.string()) + "e");
        made.emplace_back(hash, std::vector<std::byte>(bytes->begin(), bytes->end()));
    }
    return made;
}

TEST_F(MenuDialogs, AnImportFromABtBackupFolderShowsProgressAndCancelTakesBackWhatItAdded) {
    bittorrent::testing::TempDir dir;
    const fs::path folder = dir.path() / "qBittorrent";
    const fs::path data = dir.path() / "data";
    const auto extra = write_qbittorrent_folder(folder, data, 120);
    ASSERT_EQ(extra.size(), 120U);
    // One of them is in the list already: the import leaves it, and so does its undo.
    ASSERT_TRUE(
        service->add_torrent(bs::TorrentFile{extra.front().second}, bs::AddTorrentOptions{.save_path = data.string()}));
    ASSERT_TRUE(wait_until([&] { return service->contains(extra.front().first); }, 30s));
    const auto listed = [&] {
        std::set<std::string> hashes;
        for (const auto& torrent : service->torrents(service->labels())) {
            hashes.insert(torrent.info_hash);
        }
        return hashes;
    };
    const std::set<std::string> before = listed();
    ASSERT_EQ(before.size(), 1U);
    shell.folder_to_pick = dir.path().string();
    open();
    const auto choose_qbittorrent = [&] {
        click("File");
        // The import list stays expanded from the last time.
        if (!property("import_menu_open").toBool()) {
            click("Migrate from  +");
        }
        click("    qBittorrent...");
        return shown([&] { return controller->import_dialog(); });
    };

    // No usual place here: the folder is asked for; its subfolder named after the client holds the data.
    QQuickWindow* dialog = choose_qbittorrent();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(shell.picked_titles.size(), 1U);
    EXPECT_EQ(shell.picked_titles.back(), "Select the folder holding your qBittorrent data");
    EXPECT_EQ(dialog->title(), "Import from qBittorrent…");
    EXPECT_EQ(dialog->width(), 520);
    EXPECT_EQ(text_of(item_in(dialog, "question")->property("text")), "Import every torrent from qBittorrent?");
    EXPECT_EQ(item_in(dialog, "settings_box"), nullptr) << "only the predecessor's settings can be copied";
    EXPECT_EQ(item_in(dialog, "purge_warning"), nullptr);
    screenshots(dialog, "import_dialog");
    // Ticking the purge box brings its warning in, and the window grows by it.
    const int short_height = dialog->height();
    click_in(dialog, "purge_box");
    QQuickItem* warning = item_in(dialog, "purge_warning");
    ASSERT_NE(warning, nullptr);
    ASSERT_TRUE(wait_until([&] { return dialog->height() == short_height + int(warning->height()) + 12; }, 2s))
        << dialog->height() << " after " << short_height;
    screenshots(dialog, "import_dialog_purge");
    click_in(dialog, "purge_box");
    ASSERT_TRUE(wait_until([&] { return dialog->height() == short_height; }, 2s));
    // Keys: Tab goes purge box, Cancel, Import; Escape is Cancel.
    for (const char* element : {"purge_box", "cancel", "import"}) {
        QTest::keyClick(dialog, Qt::Key_Tab);
        EXPECT_EQ(focused(dialog), element);
    }
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(gone([&] { return controller->import_dialog(); }));
    EXPECT_EQ(listed(), before);

    // Import: the progress window follows what the import does; Cancel while it adds.
    ASSERT_TRUE(wait_until([&] { return controller->import_dialog() == nullptr; }, 2s));
    dialog = choose_qbittorrent();
    ASSERT_NE(dialog, nullptr);
    click_in(dialog, "import");
    QQuickWindow* progress = shown([&] { return controller->import_progress(); });
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->title(), "Migrating from qBittorrent");
    EXPECT_EQ(progress->width(), 480);
    std::vector<std::string> counts;
    bool cancelled = false;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string status = text_of(progress->property("status_text"));
            const std::string detail = text_of(progress->property("detail_text"));
            if (status == "Adding torrents..." && !detail.empty() && !cancelled) {
                counts.push_back(detail);
                screenshots(progress, "import_progress");
                click_in(progress, "cancel");
                cancelled = true;
            }
            return cancelled || progress->property("finished").toBool();
        },
        30s));
    ASSERT_TRUE(cancelled) << "the import ended before Cancel: " << text_of(progress->property("result_text"));
    EXPECT_TRUE(progress->property("cancelling").toBool());
    ASSERT_TRUE(wait_until([&] { return progress->property("finished").toBool(); }, 60s));
    const std::string report = text_of(progress->property("result_text"));
    EXPECT_TRUE(report.starts_with("Cancelled. ") &&
                report.ends_with(" torrents were removed again. Nothing on disk was touched."))
        << report;
    EXPECT_NE(report, "Cancelled. 0 torrents were removed again. Nothing on disk was touched.");
    EXPECT_EQ(item_in(progress, "progress_bar"), nullptr);
    ASSERT_NE(item_in(progress, "close"), nullptr);
    screenshots(progress, "import_progress_finished");
    // The undo removed exactly what the import added: the list is as it was, the files stay.
    EXPECT_EQ(listed(), before);
    EXPECT_TRUE(fs::exists(data / "qbt-alpha.bin"));
    EXPECT_TRUE(fs::exists(data / "extra119.bin"));
    EXPECT_TRUE(wait_until([&] { return property("status_message").toString().toStdString() == report; }, 5s));
    EXPECT_FALSE(property("status_is_error").toBool());

    // The working face once more, as it stands while the undo runs: Cancel reads
    // "Undoing..." and is greyed, and Escape does nothing.
    progress->setProperty("finished", false);
    QQuickItem* cancel_button = item_in(progress, "cancel");
    ASSERT_NE(cancel_button, nullptr);
    EXPECT_EQ(cancel_button->property("text").toString(), "Undoing...");
    EXPECT_FALSE(cancel_button->isEnabled());
    screenshots(progress, "import_progress_undoing");
    QSignalSpy cancels(progress, SIGNAL(cancel_clicked()));
    QTest::keyClick(progress, Qt::Key_Escape);
    QTest::qWait(150);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(cancels.count(), 0);

    // The moving indicator steps 0.02 each tick in single precision and turns on the 51st.
    progress->setProperty("busy", true);
    QQuickItem* indicator = nullptr;
    ASSERT_TRUE(wait_until([&] { return (indicator = item_in(progress, "busy_indicator")) != nullptr; }, 2s));
    indicator->setProperty("running", false);
    const auto tick = [&](int times) {
        for (int i = 0; i < times; ++i) {
            QMetaObject::invokeMethod(indicator, "tick");
        }
        return indicator->property("phase").toDouble();
    };
    EXPECT_FLOAT_EQ(float(tick(1)), 0.02F);
    EXPECT_LT(tick(49), 1.0);
    EXPECT_EQ(tick(1), 1.0);
    EXPECT_LT(indicator->property("step").toDouble(), 0.0);
    EXPECT_GT(tick(50), 0.0);
    EXPECT_EQ(tick(1), 0.0);
    EXPECT_GT(indicator->property("step").toDouble(), 0.0);
    screenshots(progress, "import_progress_busy");
    progress->setProperty("busy", false);
    progress->setProperty("finished", true);

    // Escape closes the finished window.
    QTest::keyClick(progress, Qt::Key_Escape);
    EXPECT_TRUE(gone([&] { return controller->import_progress(); }));

    // A second import has a cancel flag of its own: it runs to its end and adds
    // everything, and its report reaches the banner though its window was
    // closed from the frame while it ran.
    ASSERT_TRUE(wait_until([&] { return controller->import_progress() == nullptr; }, 2s));
    controller->show_status_message("", false);
    dialog = choose_qbittorrent();
    ASSERT_NE(dialog, nullptr);
    click_in(dialog, "import");
    progress = shown([&] { return controller->import_progress(); });
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->property("cancelling").toBool());
    progress->close();
    EXPECT_TRUE(gone([&] { return controller->import_progress(); }));
    ASSERT_TRUE(wait_until(
        [&] { return property("status_message").toString() == "Imported 120, skipped 1 already here."; }, 60s))
        << property("status_message").toString().toStdString();
    EXPECT_EQ(listed().size(), 121U);
    EXPECT_EQ(controller->import_progress(), nullptr) << "no progress window comes back";
}

TEST_F(MenuDialogs, OnlyThePredecessorsImportOffersItsSettingsAndAFolderWithoutDataIsSaidSo) {
    bittorrent::testing::TempDir dir;
    open();
    const auto choose = [&](const QString& entry) {
        click("File");
        if (!property("import_menu_open").toBool()) {
            click("Migrate from  +");
        }
        click(entry);
    };

    // A folder without the client's data: the error banner, no dialog.
    fs::create_directories(dir.path() / "empty");
    shell.folder_to_pick = (dir.path() / "empty").string();
    choose("    Transmission...");
    ASSERT_TRUE(wait_until(
        [&] { return property("status_message").toString() == "No Transmission data was found in that folder."; }, 5s));
    EXPECT_TRUE(property("status_is_error").toBool());
    EXPECT_EQ(controller->import_dialog(), nullptr);
    // The picker cancelled: nothing at all.
    controller->show_status_message("", false);
    shell.folder_to_pick.reset();
    choose("    Transmission...");
    QTest::qWait(200);
    EXPECT_EQ(property("status_message").toString(), "");
    EXPECT_EQ(controller->import_dialog(), nullptr);

    // The predecessor's database file in the picked folder: its settings can come too.
    write_text(dir.path() / "old" / "Wrenfield.sqlite", "not a database");
    shell.folder_to_pick = (dir.path() / "old").string();
    choose("    Wrenfield...");
    QQuickWindow* dialog = shown([&] { return controller->import_dialog(); });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), "Import from Wrenfield…");
    QQuickItem* settings_box = item_in(dialog, "settings_box");
    ASSERT_NE(settings_box, nullptr);
    EXPECT_EQ(settings_box->property("text").toString(), "Also copy Wrenfield's settings");
    screenshots(dialog, "import_dialog_wrenfield");
    for (const char* element : {"purge_box", "settings_box", "cancel", "import"}) {
        QTest::keyClick(dialog, Qt::Key_Tab);
        EXPECT_EQ(focused(dialog), element);
    }
    click_in(dialog, "settings_box");
    EXPECT_TRUE(dialog->property("copy_settings").toBool());
    QSignalSpy confirmed(dialog, SIGNAL(confirmed(bool, bool)));
    click_in(dialog, "import");
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_FALSE(confirmed.at(0).at(0).toBool());
    EXPECT_TRUE(confirmed.at(0).at(1).toBool());

    // A source that cannot be read: its reason is the report, in the window and the banner.
    QQuickWindow* progress = shown([&] { return controller->import_progress(); });
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(wait_until([&] { return progress->property("finished").toBool(); }, 30s));
    const QString report = progress->property("result_text").toString();
    EXPECT_FALSE(report.isEmpty());
    EXPECT_FALSE(report.startsWith("Imported")) << report.toStdString();
    EXPECT_TRUE(wait_until([&] { return property("status_message").toString() == report; }, 5s));
    EXPECT_FALSE(property("status_is_error").toBool());
    screenshots(progress, "import_progress_failed");
    // The frame's close hides it and gives the main window back.
    progress->close();
    EXPECT_TRUE(gone([&] { return controller->import_progress(); }));
}

class PortableQuestion : public testing::Test {
protected:
    void SetUp() override { application(); }

    // Runs the question and does `act` to it once it is on screen.
    bool ask(const std::function<void(QQuickWindow*)>& act) {
        QQuickWindow* asked = nullptr;
        QTimer poll;
        poll.setInterval(50);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWindow* w : QGuiApplication::topLevelWindows()) {
                auto* quick = qobject_cast<QQuickWindow*>(w);
                if (quick && quick->objectName() == "portable_question" && quick->isExposed() && !asked) {
                    asked = quick;
                    poll.stop();
                    act(quick);
                }
            }
        });
        poll.start();
        const bool copy = ui::ask_portable_copy(translations, portable, installed);
        EXPECT_NE(asked, nullptr);
        return copy;
    }

    i18n::Translations translations = i18n::load_translations(i18n::default_lang_dir(), "de-DE");
    fs::path portable = "/media/stick/Ferrowisp";
    fs::path installed = "/home/someone/.local/share/Ferrowisp";
};

TEST_F(PortableQuestion, NamesBothFoldersInTheInstalledProfilesLanguage) {
    const bool copy = ask([&](QQuickWindow* question) {
        EXPECT_EQ(question->width(), 520);
        EXPECT_EQ(question->title().toStdString(), i18n::translate(translations, "portable_copy_title"));
        auto* globals = question->findChild<ui::SharedGlobals*>();
        ASSERT_NE(globals, nullptr);
        const QString body = globals->translator()->translate(0, "portable_copy_body");
        EXPECT_TRUE(body.contains(QString::fromStdString(portable.string()))) << body.toStdString();
        EXPECT_TRUE(body.contains(QString::fromStdString(installed.string()))) << body.toStdString();
        EXPECT_EQ(globals->translator()->translate(0, "rename_torrent"), "") << "only its own four texts";
        screenshots(question, "portable_question");
        click_in(question, "accept");
    });
    EXPECT_TRUE(copy);
}

TEST_F(PortableQuestion, StartFreshAndTheFramesCloseButtonDecline) {
    EXPECT_FALSE(ask([](QQuickWindow* question) { click_in(question, "decline"); }));
    EXPECT_FALSE(ask([](QQuickWindow* question) { question->close(); }));
}

}  // namespace
