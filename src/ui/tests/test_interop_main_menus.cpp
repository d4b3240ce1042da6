// The main window's menus, torrent context menu and removal question as a
// person meets them, run by the window controller against the real torrent
// service: clicks on the entries act on a torrent downloading from an aria2c
// seeder on loopback, the confirmation dialog removes exactly what it named,
// the File, View, Help and plugin drop-downs raise what they offer, a
// downloaded program asks before it runs, and every menu and dialog is saved
// as a screenshot in both themes.
#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <ostream>

#include "aria2_seed.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/sqlite.hpp"
#include "core/torrent_records.hpp"
#include "one_peer_tracker.hpp"
#include "plugins/ui_registry.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "ui/controller/controller.hpp"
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

// Forty copies of one character have the length of an info hash in hex, so the digit must be 0-9
// or a-f. The tests name a torrent by this digit throughout: the one added as magnet('b', ...) is
// found again as hash_of('b').
std::string hash_of(char digit) { return std::string(40, digit); }
// The name goes into the link exactly as given, without percent-encoding. A caller that wants
// encoded spaces writes %20 itself, as the test with the tall confirmation does.
std::string magnet(char digit, const char* name) { return "magnet:?xt=urn:btih:" + hash_of(digit) + "&dn=" + name; }

// Row centres in window coordinates (menu bar 30, toolbar 38, header 28, rows 26).
QPoint row_point(int row) { return {120, 30 + 38 + 28 + 13 + 26 * row}; }
// The toolbar's remove button. Its y lies in the middle of the toolbar: 30 for the menu bar plus
// half of 38 gives 49. A change to either height moves this point along with row_point().
constexpr QPoint k_remove{106, 49};

// The visible menu entry or menu-bar title of the scene (popups included) that
// shows this text.
QQuickItem* find_labelled(QQuickItem* item, const QString& text) {
    // A hidden item ends the search of its whole subtree, so entries of a closed menu are not
    // found even though their items may still exist.
    if (!item->isVisible()) {
        return nullptr;
    }
    // Types defined in QML get a generated suffix on their class name, which is why the name is
    // compared by its beginning. The two types keep their text in different properties, and any
    // other type leaves shown null and is merely searched through.
    const std::string_view type = item->metaObject()->className();
    const char* shown = type.starts_with("MenuRow") ? "label" : (type.starts_with("MenuBarItem") ? "text" : nullptr);
    // The text must match exactly, including the two spaces before a section's + and the four
    // leading spaces of most entries inside a section. An item without height counts as not shown,
    // even when Qt calls it visible.
    if (shown && item->property(shown).toString() == text && item->height() > 0) {
        return item;
    }
    // Depth first, in child order: where two items show the same text, the first one met is
    // returned.
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = find_labelled(child, text)) {
            return found;
        }
    }
    return nullptr;
}

// What the test's desktop shell was asked.
struct Shell {
    std::vector<QString> copied;
    std::vector<fs::path> revealed;
    std::vector<std::string> opened;
    // The title and the start folder of each request, in the order they came. The tests check
    // both, because the start folder tells where the controller believes the data lies.
    std::vector<std::pair<QString, std::string>> picks;
    // What the folder picker answers. Empty, as at the start of each test, stands for a picker the
    // person cancelled; once set, every later request gets the same folder.
    std::optional<std::string> folder_to_pick;
};

// The fixture starts the service but no window. A test first puts its torrents, labels and
// settings in place, then calls open(), and after that works through clicks and reads results from
// the model, the service, the database or the shell record. The helpers with ASSERT return void
// because a failed ASSERT leaves the function with a plain return.
class MainMenus : public testing::Test {
protected:
    void SetUp() override {
        application();
        service = quiet.start();
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        // The controller goes first: its hooks point into this fixture and it shares the session,
        // so it must not outlive either. Only then is the running state saved. The service is null
        // here when SetUp could not start it.
        controller.reset();
        if (service) {
            service->save_running_state();
        }
    }

    void open() {
        // The controller gets the same database, configuration and session that the test holds.
        // That is what lets a test change something behind the window's back and read back what a
        // click has stored.
        ui::UiStartContext context{.forwarded_args = {},
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
                                   .command_line_items = {},
                                   .profile = nullptr,
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service};
        controller = std::make_unique<ui::UiController>(std::move(context));
        ui::ShellHooks hooks;
        // The hooks capture this and write into shell. They stay valid because TearDown drops the
        // controller before the fixture's members go.
        hooks.copy = [this](const QString& text) {
            shell.copied.push_back(text);
            return true;
        };
        hooks.reveal = [this](const fs::path& path) { shell.revealed.push_back(path); };
        hooks.open = [this](const std::string& path) {
            shell.opened.push_back(path);
            return true;
        };
        hooks.pick_folder = [this](const QString& title, const std::string& start) {
            shell.picks.emplace_back(title, start);
            return shell.folder_to_pick;
        };
        // The hooks are in place before the window opens, so that no request from it can go past
        // the test's record.
        controller->set_shell_hooks(std::move(hooks));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        // The spy starts after the window is exposed, so open() returns after a refresh that came
        // later than the show. The tests still wait for their expected row count, since this
        // signal alone does not say which torrents are listed.
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        ASSERT_TRUE(refreshed.wait(10000));
    }

    QQuickWindow* window() const { return controller->window(); }
    ui::TorrentListModel& model() const { return *controller->model(); }
    QVariant property(const char* name) const { return window()->property(name); }
    QString cell(int row, int role) const { return model().data(model().index(row), role).toString(); }
    int rows() const { return model().rowCount(); }
    // Rows move with sorting and with additions, so tests look a torrent up by hash just before
    // they click. A hash that is not listed gives -1, and row_point(-1) would be y 83, which lies
    // in the column header (68 to 96) and not on a row.
    int row_of(const std::string& hash) const {
        for (int i = 0; i < rows(); ++i) {
            if (model().info_hash(std::size_t(i)) == hash) {
                return i;
            }
        }
        return -1;
    }

    void refresh_once() {
        // QSignalSpy::wait() counts signals that arrive while it waits, not earlier ones. The spy
        // is made before the request, and the wait follows directly on it.
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        controller->request_refresh();
        ASSERT_TRUE(refreshed.wait(10000));
    }

    // Clicks the menu entry, button or title that shows this text.
    void click(const QString& text) {
        // The item is looked up at the moment of the click, because opening a section or changing
        // the language moves the entries. A text that is not on show fails here with the text in
        // the message.
        QQuickItem* item = find_labelled(window()->contentItem(), text);
        ASSERT_NE(item, nullptr) << text.toStdString();
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre_of(item));
        // Gives the event loop time to handle the click and lay the menu out again before the next
        // lookup takes coordinates from it.
        QTest::qWait(50);
    }
    bool shows(const QString& text) const { return find_labelled(window()->contentItem(), text) != nullptr; }
    void context_menu_on(int row) {
        QTest::mouseClick(window(), Qt::RightButton, {}, row_point(row));
        // The entry "Force recheck" serves as the sign that the context menu is open, here and in
        // the tests that check whether it has closed. This works in English alone; the German test
        // opens the menu by hand.
        const bool opened = wait_until([&] { return shows("Force recheck"); }, 5s);
        if (!opened) {
            // The picture is taken before the assertion below, which would leave the function.
            screenshot(window(), "context_menu_failed_to_open");
        }
        ASSERT_TRUE(opened) << "rows " << rows() << ", blocked " << property("window_blocked").toBool();
    }
    // Clicks an element of an open dialog by its object name.
    static void click_in(QQuickWindow* dialog, const char* name) {
        // Dialog elements are found by object name instead of by label, so these clicks do not
        // depend on the wording. The search covers the dialog's object tree and gives null when
        // the name is missing.
        auto* item = dialog->findChild<QQuickItem*>(name);
        ASSERT_NE(item, nullptr) << name;
        QTest::mouseClick(dialog, Qt::LeftButton, {}, centre_of(item));
        QTest::qWait(50);
    }
    QQuickWindow* wait_for_confirm_dialog() {
        // The getter is null until the dialog exists, so each poll asks again and tests the
        // pointer before it asks for exposure. On a timeout the caller gets null and asserts on
        // it.
        if (!wait_until([&] { return controller->confirm_dialog() && controller->confirm_dialog()->isExposed(); },
                        5s)) {
            return nullptr;
        }
        // The dialog can be exposed a little before the main window reports that it is blocked.
        // The result is dropped on purpose of the return value: a test that cares checks
        // window_blocked itself.
        wait_until([&] { return property("window_blocked").toBool(); }, 2s);
        return controller->confirm_dialog();
    }

    void screenshot(QQuickWindow* shown, const QString& name) {
        // The wait comes before the check for a folder, so a test runs at the same pace whether or
        // not pictures are saved. It also lets a theme change or a menu settle before the window
        // is grabbed.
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

    // The order b, a, c gives the queue positions 0, 1 and 2, which the queue test relies on. It
    // differs from the order of the hashes (a, b, c) and of the names (alpha, bravo, Charlie), so
    // a list in the wrong order cannot pass for the right one.
    void add_magnets() {
        service->add_torrent(bs::Magnet{magnet('b', "bravo")}, bs::AddTorrentOptions{});
        service->add_torrent(bs::Magnet{magnet('a', "Charlie")}, bs::AddTorrentOptions{});
        service->add_torrent(bs::Magnet{magnet('c', "alpha")}, bs::AddTorrentOptions{});
    }

    // Declared first because config below is initialised from its store; members are built in the
    // order of declaration and destroyed in reverse.
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    Shell shell;
};

TEST_F(MainMenus, ContextMenuActsOnATorrentDownloadingFromALocalSeeder) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    ui::testing::Aria2Seed seeder;
    // An empty string means the seeder runs; otherwise the text says what failed and goes into the
    // assertion. The first argument is the size of video.bin in bytes, the size that is
    // overwritten further down.
    const std::string failed = seeder.start(3'000'000, 7, "150K");
    ASSERT_TRUE(failed.empty()) << failed;
    const fs::path& torrent = seeder.torrent;
    // Our own download is held at 100 KiB/s, so that it is still running while the menu acts.
    service.reset();
    core::settings::libtorrent::enable_download_rate_limit.set(*config, true);
    // At 100 KiB/s, which is 102,400 bytes, the 3,000,000 bytes take about 29 seconds. That leaves
    // room to open the menu, take two pictures and press Pause before the download ends.
    core::settings::libtorrent::download_rate_limit.set(*config, std::int64_t{100});
    // The session is started again with the limit already set. This has to happen before open(),
    // which hands this very pointer to the controller.
    service = quiet.start();
    ASSERT_TRUE(service);
    core::Label films;
    films.name = "Films";
    ASSERT_TRUE(core::database::upsert_label(quiet.store().database(), films));

    ASSERT_TRUE(
        service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)}, bs::AddTorrentOptions{}));
    open();
    // The status alone is not enough: the speed column shows "-" while nothing arrives, and the
    // steps after Pause need data on disk.
    ASSERT_TRUE(wait_until(
        [&] {
            return rows() == 1 && cell(0, ui::TorrentListModel::status) == "Downloading" &&
                   cell(0, ui::TorrentListModel::down_speed) != "-";
        },
        60s))
        << "status " << cell(0, ui::TorrentListModel::status).toStdString() << ", rate "
        << cell(0, ui::TorrentListModel::down_speed).toStdString();
    // This torrent comes from a file made at run time, so its hash is read from the list instead
    // of being built with hash_of().
    const std::string hash = model().info_hash(0);

    // A right press selects the row and opens the menu with Pause offered, Resume not.
    context_menu_on(0);
    EXPECT_EQ(controller->selection(), (std::set<std::string>{hash}));
    EXPECT_TRUE(property("can_pause").toBool());
    EXPECT_FALSE(property("can_resume").toBool());
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        screenshot(window(), QString("context_menu_%1").arg(theme));
    }
    click("Pause");
    // An ordinary entry closes the menu when it is chosen. Tag rows behave differently, as the tag
    // test shows.
    EXPECT_FALSE(shows("Force recheck"));
    ASSERT_TRUE(wait_until([&] { return cell(0, ui::TorrentListModel::status) == "Paused"; }, 30s));
    context_menu_on(0);
    EXPECT_FALSE(property("can_pause").toBool());
    EXPECT_TRUE(property("can_resume").toBool());
    // An entry that does not apply stays in the menu and is marked by its usable property, so it
    // has to be found first and then asked.
    EXPECT_FALSE(find_labelled(window()->contentItem(), "Pause")->property("usable").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shows("Force recheck"); }, 2s)) << "Escape closes the menu";

    // Recheck finds the pieces spoilt on disk while the torrent was paused.
    const fs::path data = fs::path(service->torrent(hash)->save_path) / "video.bin";
    // Both conditions carry the next steps. The recheck is recognised by a count below the present
    // one, and an unsigned count can never fall below 0; and the file must exist because the
    // stream below opens it without creating it.
    ASSERT_TRUE(wait_until([&] { return service->torrent(hash)->downloaded > 0 && fs::exists(data); }, 30s))
        << data << " " << fs::exists(data) << " " << service->torrent(hash)->downloaded << " "
        << service->torrent(hash)->progress;
    const std::uint64_t verified = service->torrent(hash)->downloaded;
    {
        // Opening with both in and out keeps the file and writes over it from the start, where out
        // alone would empty it first. The block ends before the recheck is asked for, so the
        // stream is closed and the zeros have left its buffer.
        std::fstream spoil(data, std::ios::binary | std::ios::in | std::ios::out);
        const std::string zeros(3'000'000, '\0');
        spoil.write(zeros.data(), std::streamsize(zeros.size()));
    }
    context_menu_on(0);
    click("Force recheck");
    // Until the check has looked at the data the list shows what it had.
    const auto downloaded = [&] {
        // While the service does not list the torrent, the old count is returned. The wait for a
        // smaller number then goes on, instead of taking a missing torrent for a successful check.
        const auto listed = service->torrent(hash);
        return listed ? listed->downloaded : verified;
    };
    EXPECT_TRUE(wait_until([&] { return downloaded() < verified; }, 30s))
        << "still " << downloaded() << " of " << verified;
    // The count above came from the service, while the row may still show the status from before
    // the check. One refresh brings the list up to date before the wait for the end of "Checking";
    // another follows so that the menu opens on settled data.
    refresh_once();
    ASSERT_TRUE(
        wait_until([&] { return rows() == 1 && !cell(0, ui::TorrentListModel::status).startsWith("Checking"); }, 30s));
    refresh_once();
    context_menu_on(0);
    click("Resume");
    ASSERT_TRUE(wait_until([&] { return cell(0, ui::TorrentListModel::status) != "Paused"; }, 30s));

    // Reannounce reaches the tracker again.
    const int announces = seeder.tracker.announces();
    context_menu_on(0);
    click("Force reannounce");
    // The count is compared with the one read just before the click. Starting, pausing and
    // resuming may have announced already, so a fixed number would not do.
    EXPECT_TRUE(wait_until([&] { return seeder.tracker.announces() > announces; }, 30s));

    // Copying and revealing.
    context_menu_on(0);
    click("Copy info hash");
    context_menu_on(0);
    click("Magnet link(s)");
    ASSERT_EQ(shell.copied.size(), 2U);
    EXPECT_EQ(shell.copied[0], QString::fromStdString(hash));
    // The copied link consists of the hash and the name from the torrent file. The comparison is
    // exact, so a link that also listed the tracker would fail here.
    EXPECT_EQ(shell.copied[1], QString::fromStdString("magnet:?xt=urn:btih:" + hash + "&dn=video.bin"));
    EXPECT_EQ(property("status_message").toString(), "Copied to clipboard");
    context_menu_on(0);
    click("Open containing folder");
    ASSERT_EQ(shell.revealed.size(), 1U);
    EXPECT_EQ(shell.revealed.front(), fs::path(service->torrent(hash)->save_path));

    // A label from the expandable list, by the label the row showed.
    context_menu_on(0);
    // The + belongs to the label of a closed section and turns into a - once it is open, so this
    // click also proves that the section was closed.
    click("Label  +");
    EXPECT_TRUE(property("label_menu_open").toBool());
    ASSERT_TRUE(shows("    Films"));
    screenshot(window(), "context_menu_label_list");
    click("    Films");
    ASSERT_TRUE(wait_until([&] { return service->torrent(hash)->label == "Films"; }, 10s));
    context_menu_on(0);
    EXPECT_FALSE(property("label_menu_open").toBool()) << "every opening starts collapsed";
    click("Ratio  +");
    click("    2.0");
    // The limit is read from the database, which shows that the choice was stored and not just
    // displayed. A limit that is not set compares unequal to 2.0, so the wait simply goes on.
    ASSERT_TRUE(wait_until(
        [&] { return core::database::torrent_share_limits(quiet.store().database(), hash)->ratio_limit == 2.0; }, 10s));

    // Moving asks for a folder; a cancelled picker changes nothing, a chosen one moves the data.
    const std::string first_folder = service->torrent(hash)->save_path;
    context_menu_on(0);
    click("Set location");
    ASSERT_EQ(shell.picks.size(), 1U);
    EXPECT_EQ(shell.picks.back(), (std::pair<QString, std::string>{"Set location", first_folder}));
    const fs::path moved = seeder.dir.path() / "moved";
    fs::create_directories(moved);
    // Up to here the picker has answered as if cancelled, which is how "Set location" left the
    // folder as it was. From now on it returns this folder.
    shell.folder_to_pick = moved.string();
    context_menu_on(0);
    click("Move");
    ASSERT_EQ(shell.picks.size(), 2U);
    // The picker opens where the data lies now.
    EXPECT_EQ(shell.picks.back(), (std::pair<QString, std::string>{"Move", first_folder}));
    // The fallback text is no real path, so a torrent that is briefly not listed keeps the wait
    // going, and a timeout prints the reason instead of reading an empty result.
    const auto save_path = [&] {
        const auto listed = service->torrent(hash);
        return listed ? listed->save_path : std::string("(not listed)");
    };
    ASSERT_TRUE(wait_until([&] { return fs::path(save_path()) == moved; }, 30s)) << save_path();
    const fs::path data_now = moved / "video.bin";
    // The new path in the listing and the file in its new place are separate facts and are awaited
    // one after the other. The removal at the end checks this same file.
    EXPECT_TRUE(wait_until([&] { return fs::exists(data_now); }, 30s));
    refresh_once();
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    refresh_once();

    // Rename opens its dialog over the window; closing it gives the window back.
    context_menu_on(0);
    click("Rename");
    ASSERT_TRUE(
        wait_until([&] { return controller->rename_dialog() && controller->rename_dialog()->isVisible(); }, 5s));
    controller->rename_dialog()->close();
    // Until the block is lifted the main window does not take clicks, and the next context menu
    // would fail to open.
    ASSERT_TRUE(wait_until([&] { return !property("window_blocked").toBool(); }, 2s));

    // Removing with the data: asked, then the torrent and its file are gone.
    context_menu_on(0);
    click("Remove torrent and files");
    QQuickWindow* dialog = wait_for_confirm_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->property("message").toString(), "video.bin");
    EXPECT_EQ(dialog->property("confirm_text").toString(), "Remove torrent and files");
    // The entry already says that the files go too, so the question offers no second way. Asked
    // through the Delete key, the dialog does offer "Remove torrent and files" as its alternative.
    EXPECT_EQ(dialog->property("alternative_text").toString(), "");
    click_in(dialog, "confirm");
    ASSERT_TRUE(wait_until([&] { return rows() == 0; }, 30s));
    EXPECT_FALSE(service->contains(hash));
    // The file is awaited on its own, since the torrent can leave the list before its data is
    // deleted.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(data_now); }, 30s));
    EXPECT_TRUE(wait_until([&] { return !property("window_blocked").toBool(); }, 2s));
}

TEST_F(MainMenus, QueueEntriesMoveTheSelectionAndKeepItsOrder) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    // Reads the position from the service and not from a row. It dereferences the result directly,
    // so it is meant for torrents that are surely listed.
    const auto position = [&](char digit) { return service->torrent(hash_of(digit))->queue_position; };
    ASSERT_EQ(position('b'), 0);
    ASSERT_EQ(position('c'), 2);

    // The last torrent to the top, through the queue list of the context menu.
    context_menu_on(row_of(hash_of('c')));
    click("Queue position  +");
    for (const char* entry : {"    Move to top", "    Up", "    Down", "    Move to bottom"}) {
        EXPECT_TRUE(shows(entry)) << entry;
    }
    click("    Move to top");
    ASSERT_TRUE(wait_until([&] { return position('c') == 0; }, 10s));
    EXPECT_EQ(position('b'), 1);
    EXPECT_EQ(position('a'), 2);
    // The queue as it goes through this test: b a c at the start, c b a after the move to the top,
    // then b c a after "Down", b a c after the move to the bottom and b c a after "Up". The row is
    // looked up again for each menu.
    context_menu_on(row_of(hash_of('c')));
    click("Queue position  +");
    click("    Down");
    ASSERT_TRUE(wait_until([&] { return position('c') == 1; }, 10s));
    context_menu_on(row_of(hash_of('c')));
    click("Queue position  +");
    click("    Move to bottom");
    ASSERT_TRUE(wait_until([&] { return position('c') == 2; }, 10s));
    context_menu_on(row_of(hash_of('c')));
    click("Queue position  +");
    click("    Up");
    ASSERT_TRUE(wait_until([&] { return position('c') == 1; }, 10s));
}

TEST_F(MainMenus, TagsAndLimitsFromTheContextMenuApplyToTheWholeSelection) {
    const auto& db = quiet.store().database();
    const auto news = core::database::tag_id_for_name(db, "news");
    // "news" is created before "archive", so the check below for "archive", "news" proves an order
    // by name and not by creation.
    ASSERT_TRUE(core::database::tag_id_for_name(db, "archive") && news);
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    // One of the three selected torrents carries the tag before the menu opens. This is the mixed
    // case, in which the row must start unchecked.
    ASSERT_TRUE(core::database::tag_torrent(db, hash_of('b'), *news));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(property("selection_count").toInt(), 3);

    // Right-clicking inside the selection keeps all of it; tags are listed by name.
    context_menu_on(1);
    EXPECT_EQ(controller->selection().size(), 3U);
    EXPECT_EQ(property("tag_names").toStringList(), (QStringList{"archive", "news"}));
    click("Tags  +");
    // Tag rows carry no leading spaces, unlike the entries of the other sections. The pointer is
    // used again after the clicks, which works because a tag row leaves the menu and its items in
    // place.
    auto* news_row = find_labelled(window()->contentItem(), "news");
    ASSERT_NE(news_row, nullptr);
    EXPECT_FALSE(news_row->property("checked").toBool()) << "only one of three carries it";
    click("news");
    EXPECT_TRUE(shows("Force recheck")) << "a tag row leaves the menu open";
    EXPECT_TRUE(news_row->property("checked").toBool());
    // From the mixed state a click tags the whole selection: a and c gain the tag and b, which had
    // it, keeps it. The next click takes it away again, even from b, so the earlier mix is not
    // restored.
    for (const char digit : {'a', 'b', 'c'}) {
        EXPECT_TRUE(core::database::torrents_have_tag(db, {hash_of(digit)}, *news)) << digit;
    }
    click("news");
    EXPECT_FALSE(news_row->property("checked").toBool());
    EXPECT_FALSE(core::database::torrents_have_tag(db, {hash_of('b')}, *news));

    click("Seeding time  +");
    for (const char* entry : {"    30m", "    1h", "    6h", "    24h"}) {
        EXPECT_TRUE(shows(entry)) << entry;
    }
    click("    6h");
    EXPECT_FALSE(shows("Force recheck"));
    const auto limit = [&](char digit) {
        return core::database::torrent_share_limits(db, hash_of(digit))->seed_time_limit;
    };
    // Limits are kept in minutes, so "6h" is 6 * 60 = 360. All three torrents are checked because
    // the choice must reach the whole selection and not just the row under the pointer.
    ASSERT_TRUE(wait_until([&] { return limit('a') == 360 && limit('b') == 360 && limit('c') == 360; }, 10s));
    context_menu_on(0);
    click("Seeding time  +");
    click("    Use the global setting");
    // The global setting is expressed by having no limit of one's own: the stored value becomes
    // empty again, not 0.
    ASSERT_TRUE(wait_until([&] { return !limit('a') && !limit('b') && !limit('c'); }, 10s));
}

// A context-menu choice the database refuses to store: the banner says so and
// the torrent keeps the value it had.
struct RefusedStore {
    // Used as the end of the test's name and in the name of the picture. GoogleTest accepts only
    // letters, digits and underscores there, and each name must be unique.
    const char* name;
    const char* column;  // the torrent column the database refuses to change
    // The section's label while it is closed, with both spaces and the +, as click() compares the
    // whole text.
    const char* submenu;
    const char* entry;
    const char* what;  // the setter's name for the value
};

// GoogleTest finds this function through the argument's namespace and prints the short name in its
// messages instead of the bytes of the struct.
void PrintTo(const RefusedStore& c, std::ostream* os) { *os << c.name; }

class MainMenusRefused : public MainMenus, public testing::WithParamInterface<RefusedStore> {};

TEST_P(MainMenusRefused, AChoiceTheDatabaseRefusesShowsInTheBannerAndChangesNothing) {
    const auto& db = quiet.store().database();
    core::Label films;
    films.name = "Films";
    ASSERT_TRUE(core::database::upsert_label(db, films));
    const auto labels = core::database::list_labels(db);
    ASSERT_TRUE(labels && labels->size() == 1);
    add_magnets();
    const std::string hash = hash_of('b');
    // Each case starts with all three values set, whichever of them it is going to change. The end
    // of the test can then check that the refused one kept its value and that the other two were
    // not touched.
    ASSERT_TRUE(service->set_label(hash, labels->front().id));
    ASSERT_TRUE(service->set_ratio_limit(hash, 2.0));
    ASSERT_TRUE(service->set_seed_time_limit(hash, 360));
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    ASSERT_EQ(cell(row_of(hash), ui::TorrentListModel::label), "Films");
    const auto refuse = [&](const std::string& sql) {
        return core::database::access(db, [&](core::sqlite::Connection& c) { return c.exec(sql); });
    };
    // The trigger fires for an UPDATE that names this column, and RAISE(ABORT) undoes the
    // statement and passes its text on as the error. It is created after the starting values are
    // stored, because those writes would otherwise be refused as well.
    ASSERT_TRUE(refuse(std::string("CREATE TRIGGER refuse BEFORE UPDATE OF ") + GetParam().column +
                       " ON torrent BEGIN SELECT RAISE(ABORT, 'disk refused the write'); END;"));

    context_menu_on(row_of(hash));
    click(GetParam().submenu);
    click(GetParam().entry);
    ASSERT_TRUE(wait_until([&] { return !property("status_message").toString().isEmpty(); }, 10s));
    EXPECT_TRUE(property("status_is_error").toBool());
    // For the label case the whole banner reads "Failed to apply the settings: could not store the
    // torrent label: disk refused the write": what was tried, which value it was, and the
    // database's own words.
    EXPECT_EQ(property("status_message").toString().toStdString(),
              std::string("Failed to apply the settings: could not store the ") + GetParam().what +
                  ": disk refused the write");
    screenshot(window(), QString("refused_store_%1").arg(GetParam().name));
    // Without a refresh the row could still show the label from before the choice and prove
    // nothing.
    refresh_once();
    EXPECT_EQ(cell(row_of(hash), ui::TorrentListModel::label), "Films");
    EXPECT_EQ(service->torrent(hash)->label, "Films");
    const auto limits = core::database::torrent_share_limits(db, hash);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->ratio_limit, 2.0);
    EXPECT_EQ(limits->seed_time_limit, 360);
    // TearDown saves the running state after this, so the trigger must not stay behind to refuse a
    // write there.
    ASSERT_TRUE(refuse("DROP TRIGGER refuse;"));
}

// Each entry differs from the value set beforehand: no label against "Films", 1.0 against 2.0, and
// 1h (60) against 360. A write that got through in spite of the trigger would therefore be
// noticed.
INSTANTIATE_TEST_SUITE_P(Choices, MainMenusRefused,
                         testing::Values(RefusedStore{"label", "label_id", "Label  +", "    None", "torrent label"},
                                         RefusedStore{"ratio", "ratio_limit", "Ratio  +", "    1.0",
                                                      "torrent ratio limit"},
                                         RefusedStore{"seed_time", "seed_time_limit", "Seeding time  +", "    1h",
                                                      "torrent seed time limit"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MainMenus, RemovalRemovesWhatTheQuestionNamedEvenAfterTheListChanged) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    // The click selects the row and the Delete key then acts on that selection. The dialog must
    // show the name "Charlie", which belongs to the hash of a's.
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(row_of(hash_of('a'))));
    QTest::keyClick(window(), Qt::Key_Delete);
    QQuickWindow* dialog = wait_for_confirm_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(property("window_blocked").toBool());
    EXPECT_EQ(dialog->property("message").toString(), "Charlie");
    EXPECT_EQ(dialog->property("alternative_text").toString(), "Remove torrent and files");
    EXPECT_EQ(dialog->width(), 500);
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        // The dialog has its own SharedGlobals, so its palette is switched separately from the
        // main window's; the code uses 1 for dark and 2 for light.
        dialog->findChild<ui::SharedGlobals*>()->palette()->set_color_scheme(std::string_view(theme) == "dark" ? 1 : 2);
        screenshot(dialog, QString("confirm_dialog_%1").arg(theme));
        screenshot(window(), QString("main_window_blocked_%1").arg(theme));
    }

    // While it is open the list is filled anew: a new torrent at the top, sorted by name.
    service->add_torrent(bs::Magnet{magnet('0', "aardvark")}, bs::AddTorrentOptions{});
    // Called on the window controller directly, because the open question blocks clicks on the
    // column header. Sorted by name, "aardvark" takes row 0 and pushes the selected torrent to
    // another row.
    controller->main_window()->on_sort_by_column(0);
    ASSERT_TRUE(wait_until([&] { return rows() == 4 && cell(0, ui::TorrentListModel::name) == "aardvark"; }, 10s));
    click_in(dialog, "cancel");
    EXPECT_TRUE(wait_until([&] { return !property("window_blocked").toBool(); }, 2s));
    refresh_once();
    EXPECT_EQ(rows(), 4) << "cancel removes nothing";
    EXPECT_TRUE(wait_until([&] { return controller->confirm_dialog() == nullptr; }, 2s)) << "a hidden dialog is let go";

    // Asks again for the same torrent without selecting it anew, so the selection must have
    // followed the torrent and not the row number.
    QTest::keyClick(window(), Qt::Key_Delete);
    dialog = wait_for_confirm_dialog();
    ASSERT_NE(dialog, nullptr);
    service->add_torrent(bs::Magnet{magnet('1', "aaa first")}, bs::AddTorrentOptions{});
    // "aaa first" sorts before "aardvark" because the third letter a comes before r. All rows
    // shift by one while the question is open, so a removal by row number would hit another
    // torrent than a.
    ASSERT_TRUE(wait_until([&] { return rows() == 5 && cell(0, ui::TorrentListModel::name) == "aaa first"; }, 10s));
    click_in(dialog, "alternative");
    ASSERT_TRUE(wait_until([&] { return rows() == 4; }, 10s));
    EXPECT_FALSE(service->contains(hash_of('a')));
    for (const char digit : {'0', '1', 'b', 'c'}) {
        EXPECT_TRUE(service->contains(hash_of(digit))) << digit;
    }
}

TEST_F(MainMenus, DoNotAskAgainSilencesTheContextMenuButNotTheToolbar) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(row_of(hash_of('b'))));
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_remove);
    QQuickWindow* dialog = wait_for_confirm_dialog();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return !dialog->isVisible(); }, 2s)) << "Escape cancels";
    // A cancelled question must leave the setting alone, so the next click on the toolbar asks
    // again.
    EXPECT_TRUE(core::settings::ui::confirm_remove_torrent.get(*config));

    QTest::mouseClick(window(), Qt::LeftButton, {}, k_remove);
    dialog = wait_for_confirm_dialog();
    ASSERT_NE(dialog, nullptr);
    // Ticking the box is followed by a confirmation; the setting is checked after that and is then
    // off.
    click_in(dialog, "dont_ask_again");
    click_in(dialog, "confirm");
    ASSERT_TRUE(wait_until([&] { return !service->contains(hash_of('b')); }, 10s));
    EXPECT_FALSE(core::settings::ui::confirm_remove_torrent.get(*config));

    // The context menu now removes at once; the toolbar still asks.
    ASSERT_TRUE(wait_until([&] { return rows() == 2; }, 10s));
    context_menu_on(row_of(hash_of('c')));
    click("Remove torrent");
    ASSERT_TRUE(wait_until([&] { return !service->contains(hash_of('c')); }, 10s));
    // The torrent is already gone at this point, so a null dialog means that the removal ran
    // without any question.
    EXPECT_EQ(controller->confirm_dialog(), nullptr);
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    // The toolbar acts on the selection. The torrent selected before has been removed, so the last
    // row is selected first.
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    QTest::mouseClick(window(), Qt::LeftButton, {}, k_remove);
    EXPECT_NE(wait_for_confirm_dialog(), nullptr);
}

TEST_F(MainMenus, AConfirmationThatCannotBeShownRemovesNothing) {
    add_magnets();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    // Points the controller to a resource folder that does not exist, so the dialog's QML cannot
    // be loaded. It is set after open(), since the main window itself must still come up.
    controller->set_dialog_location("qrc:/missing/");
    context_menu_on(0);
    click("Remove torrent and files");
    // Brings the list up to date with the service, so that three rows mean nothing was removed and
    // not that the list is old.
    refresh_once();
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(controller->confirm_dialog(), nullptr);
    EXPECT_TRUE(property("status_is_error").toBool());
    EXPECT_TRUE(property("status_message")
                    .toString()
                    .startsWith("Failed to remove the torrent: cannot create the confirmation dialog: "))
        << property("status_message").toString().toStdString();
}

// A question taller than the screen's limit is cut to it and scrolls; its long
// torrent name wraps inside the window's fixed width.
TEST_F(MainMenus, AConfirmationTallerThanTheScreenLimitIsCutToIt) {
    // Stands in for a low screen and must stay in scope for the whole test. The height of 220
    // comes back in every check below.
    const ui::testing::ScreenLimitForTest limit("220");
    std::string name;
    for (int i = 0; i < 24; ++i) {
        // Each round adds the 20 characters "a long release name " with encoded spaces. After 24
        // rounds the decoded name has 480 characters, far more than one line of a window 500 wide
        // can hold.
        name += "a%20long%20release%20name%20";
    }
    service->add_torrent(bs::Magnet{magnet('d', name.c_str())}, bs::AddTorrentOptions{});
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    QTest::mouseClick(window(), Qt::LeftButton, {}, row_point(0));
    QTest::keyClick(window(), Qt::Key_Delete);
    QQuickWindow* dialog = wait_for_confirm_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(wait_until([&] { return dialog->height() == 220; }, 2s)) << dialog->height();
    EXPECT_EQ(dialog->width(), 500);
    // The content stays taller than the window that was cut to 220, and that difference is what
    // scrolls.
    EXPECT_GT(dialog->property("content_height").toDouble(), 220.0);
    screenshot(dialog, "confirm_dialog_cut_to_the_screen");
    // The message gave up lines; the buttons stay in the window.
    auto* confirm = dialog->findChild<QQuickItem*>("confirm");
    ASSERT_NE(confirm, nullptr);
    // Takes the button's lower edge, not its top, in window coordinates. The whole button has to
    // lie within the 220.
    EXPECT_LE(confirm->mapToScene(QPointF(0, confirm->height())).y(), 220.0);
    click_in(dialog, "cancel");
    EXPECT_TRUE(service->contains(hash_of('d')));
}

TEST_F(MainMenus, DropDownMenusRaiseWhatTheyOffer) {
    ASSERT_TRUE(core::database::upsert_filter(quiet.store().database(), -1, "Big ones", "size > 1GB"));
    open();
    QSignalSpy requested(controller.get(), &ui::UiController::window_requested);
    // These three signals are declared in QML and have no C++ member to point to, hence the text
    // form with SIGNAL. The argument types must match the QML declaration exactly, or the spy
    // connects to nothing.
    QSignalSpy toggled(window(), SIGNAL(setting_toggled(QString, bool)));
    QSignalSpy filter(window(), SIGNAL(filter_chosen(int)));
    QSignalSpy import(window(), SIGNAL(import_source_chosen(int)));

    click("File");
    // The property holds the number of the open menu: 0 for none, 1 for File, 2 for View, 3 for
    // Help, and 4 for the first plugin menu.
    EXPECT_EQ(property("open_menu").toInt(), 1);
    click("Migrate from  +");
    EXPECT_TRUE(shows("    qBittorrent..."));
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        screenshot(window(), QString("file_menu_%1").arg(theme));
    }
    click("    qBittorrent...");
    ASSERT_EQ(import.count(), 1);
    EXPECT_EQ(import.at(0).at(0).toInt(), 1);
    // With no qBittorrent data at its usual place, the import asks for the folder (here: cancelled).
    ASSERT_EQ(shell.picks.size(), 1U);
    EXPECT_EQ(shell.picks.back().first, "Select the folder holding your qBittorrent data");
    EXPECT_EQ(controller->import_dialog(), nullptr);
    EXPECT_EQ(property("open_menu").toInt(), 0);
    for (const char* entry : {"Add torrent(s)", "Add magnet link(s)", "Create torrent"}) {
        click("File");
        click(entry);
        EXPECT_EQ(property("open_menu").toInt(), 0) << entry;
        // The dialog it opened goes again, so that the main window takes clicks.
        int closed = 0;
        // Both dialogs are looked at after each entry, with a count of those that were open. A
        // wrong dialog left open would show up as a window that stays blocked in the check below.
        for (QQuickWindow* shown : {controller->add_magnet_dialog(), controller->create_torrent_dialog()}) {
            if (shown && shown->isVisible()) {
                shown->close();
                ++closed;
            }
        }
        // Add torrent(s) asks the file picker, which this shell does not have.
        EXPECT_EQ(closed, std::string_view(entry) == "Add torrent(s)" ? 0 : 1) << entry;
        EXPECT_TRUE(ui::testing::wait_until([&] { return !property("window_blocked").toBool(); }, 2s)) << entry;
        window()->requestActivate();
        QTest::qWait(200);
    }

    click("View");
    EXPECT_EQ(property("open_menu").toInt(), 2);
    click("Filter  +");
    click("Theme  +");
    EXPECT_TRUE(shows("Big ones"));
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        screenshot(window(), QString("view_menu_%1").arg(theme));
    }
    const int big_ones = int(property("filter_names").toStringList().indexOf("Big ones"));
    // indexOf gives -1 for a missing name, and position 0 would mean that nothing stands before
    // the stored filter. The signal and selected_filter carry this position in the list, not the
    // filter's id in the database.
    ASSERT_GE(big_ones, 1);
    click("Big ones");
    ASSERT_EQ(filter.count(), 1);
    EXPECT_EQ(filter.at(0).at(0).toInt(), big_ones);
    EXPECT_EQ(property("selected_filter").toInt(), big_ones);
    click("View");
    click("Details panel");
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggled.at(0).at(0).toString(), "ui.show_details_panel");
    // The panel is shown at first, so the first choice turns it off. The setting read from config
    // must agree with the signal.
    EXPECT_FALSE(toggled.at(0).at(1).toBool());
    EXPECT_FALSE(core::settings::ui::show_details_panel.get(*config));
    click("View");
    click("Theme  +");
    click("Light");
    // The picture loop above ended on the dark theme, so "light" here can only come from this
    // click.
    EXPECT_EQ(core::settings::theme_id.get(*config), "light");
    EXPECT_EQ(property("theme_id").toString(), "light");
    click("View");
    click("Preferences");
    // Preferences opens over the window, which is blocked until it closes.
    ASSERT_TRUE(wait_until(
        [&] { return controller->preferences_dialog() && controller->preferences_dialog()->isVisible(); }, 5s));
    // Waiting for the block first matters: otherwise the wait for its end after close() could
    // succeed before the block had even begun.
    ASSERT_TRUE(wait_until([&] { return property("window_blocked").toBool(); }, 2s));
    controller->preferences_dialog()->close();
    ASSERT_TRUE(wait_until([&] { return !property("window_blocked").toBool(); }, 2s));
    window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    // The input blocker lets go with the frames that follow.
    QTest::qWait(300);

    click("Help");
    EXPECT_EQ(property("open_menu").toInt(), 3);
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        screenshot(window(), QString("help_menu_%1").arg(theme));
    }
    click("Documentation");
    click("Help");
    click("Plugin API documentation");
    ASSERT_EQ(shell.opened.size(), 2U);
    EXPECT_TRUE(shell.opened[1].ends_with("/plugins.html"));
    // Command line help and About open their dialogs; closing each gives the window back.
    const std::pair<const char*, QQuickWindow* (ui::UiController::*)() const> dialogs[] = {
        {"Command line help", &ui::UiController::cli_help_dialog}, {"About", &ui::UiController::about_dialog}};
    for (const auto& [entry, dialog] : dialogs) {
        // The pointer comes back from the dialog onto the menu bar's Help.
        QTest::mouseMove(window(), centre_of(find_labelled(window()->contentItem(), "Help")));
        // The menu number is checked before the entry is clicked, so a title click swallowed after
        // the previous dialog fails here, with the entry's name, and not later as a missing label.
        click("Help");
        ASSERT_EQ(property("open_menu").toInt(), 3) << entry;
        click(entry);
        // Calls the getter again at each poll through the pointer to member, because the dialog
        // does not exist until the entry has been handled.
        const auto shown = [&] { return (controller.get()->*dialog)(); };
        ASSERT_TRUE(wait_until([&] { return shown() && shown()->isVisible(); }, 5s)) << entry;
        shown()->close();
        ASSERT_TRUE(wait_until([&] { return !property("window_blocked").toBool(); }, 2s)) << entry;
    }
    std::vector<QString> asked;
    // The spy has listened since the start of the test, so the empty list covers every entry
    // clicked above and not just those of the Help menu.
    for (const auto& args : requested) {
        asked.push_back(args.at(0).toString());
    }
    // Every entry opens this build's own window; none is asked of the run.
    EXPECT_TRUE(asked.empty()) << asked.size();
}

// A drop-down opens with its sections closed, whatever was open the last time,
// so that an entry never sits where another one was.
// Escape closes the open drop-down, wherever the keyboard focus is, and the
// next click on a title opens that title's menu; after a context menu closed by
// Escape too.
// In German, whose entries are longer, the context menu widens so that every
// entry shows whole.
TEST_F(MainMenus, TheContextMenuShowsEveryEntryWholeInGerman) {
    service->add_torrent(bs::Magnet{magnet('b', "bravo")}, bs::AddTorrentOptions{});
    open();
    // The language changes after the window is open, so the test also covers giving new texts to a
    // menu that already exists.
    core::settings::locale_name.set(*config, std::string("de-DE"));
    ASSERT_TRUE(controller->apply_language());
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    QTest::mouseClick(window(), Qt::RightButton, {}, row_point(0));
    // This is the German text of "Force recheck". context_menu_on() waits for the English one and
    // would time out here.
    ASSERT_TRUE(wait_until([&] { return shows("Neuprüfung erzwingen"); }, 5s));
    int entries = 0;
    // A std::function, because the lambda calls itself for the children and needs a name it can
    // capture.
    std::function<void(QQuickItem*)> look = [&](QQuickItem* item) {
        if (!item->isVisible()) {
            return;
        }
        if (QString(item->metaObject()->className()).startsWith("MenuRow") && item->height() > 0) {
            ++entries;
            for (QQuickItem* child : item->childItems()) {
                // Text items report truncated when their text is cut. An item without that
                // property gives an invalid value, which reads as false, so icons and other
                // children pass.
                if (child->property("truncated").toBool()) {
                    ADD_FAILURE() << "cut: " << child->property("text").toString().toStdString();
                }
            }
        }
        for (QQuickItem* child : item->childItems()) {
            look(child);
        }
    };
    look(window()->contentItem());
    // Guards against an empty walk: if no entry were found, no text could be cut and the test
    // would pass without having looked at anything.
    EXPECT_GE(entries, 15);
    screenshot(window(), "context_menu_german");
}

TEST_F(MainMenus, EscapeClosesADropDownAndTheNextTitleOpensItsMenu) {
    open();
    click("File");
    ASSERT_EQ(property("open_menu").toInt(), 1);
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_EQ(property("open_menu").toInt(), 0);
    EXPECT_FALSE(shows("Add magnet link(s)"));
    click("View");
    EXPECT_EQ(property("open_menu").toInt(), 2);
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_EQ(property("open_menu").toInt(), 0);
    // The column header's menu, closed by Escape; then a title.
    QTest::mouseClick(window(), Qt::RightButton, {}, QPoint(300, 30 + 38 + 14));
    // The right click lands at y 82, the middle of the column header (68 to 96), and opens the
    // header's own menu.
    ASSERT_TRUE(wait_until([&] { return shows("Reset column widths"); }, 2s));
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shows("Reset column widths"); }, 2s));
    click("Help");
    EXPECT_EQ(property("open_menu").toInt(), 3);
}

TEST_F(MainMenus, EveryDropDownOpensWithItsSectionsClosed) {
    open();
    click("View");
    click("Theme  +");
    click("Filter  +");
    EXPECT_TRUE(shows("Theme  -"));
    // A click on the title of an open menu closes it, so it takes a second click to open it again.
    // The test uses this pair for View and for File.
    click("View");
    EXPECT_EQ(property("open_menu").toInt(), 0);
    click("View");
    ASSERT_EQ(property("open_menu").toInt(), 2);
    // Looks for the - form as well as the + form, because the label alone tells whether the
    // section is open.
    EXPECT_FALSE(shows("Theme  -")) << "the theme section stayed open";
    EXPECT_TRUE(shows("Theme  +"));
    EXPECT_TRUE(shows("Filter  +"));
    click("View");
    click("File");
    click("Migrate from  +");
    EXPECT_TRUE(shows("Migrate from  -"));
    click("File");
    click("File");
    EXPECT_TRUE(shows("Migrate from  +")) << "the import section stayed open";
    click("File");
}

TEST_F(MainMenus, APluginMenuListsItsEntriesAndHandsTheChoiceToThePlugin) {
    plugins::ui_set_menu("rss", "Feeds", {{"refresh", "Refresh feeds"}, {"<b>x</b>", "<b>Bold</b> entry"}});
    std::vector<plugins::UiEvent> events;
    // The hook holds a reference to the local events. It is removed at the end of the test, before
    // that vector goes out of scope, and returns true to report the event as taken.
    plugins::install_ui_event_hook([&](bool, plugins::UiEvent event) {
        events.push_back(std::move(event));
        return true;
    });
    open();
    QTest::qWait(1200);
    ASSERT_TRUE(wait_until([&] { return shows("Feeds"); }, 5s));
    click("Feeds");
    EXPECT_EQ(property("open_menu").toInt(), 4);
    ASSERT_TRUE(shows("<b>Bold</b> entry")) << "a plugin's title is plain text";
    for (const char* theme : {"light", "dark"}) {
        controller->main_window()->on_theme_chosen(theme);
        screenshot(window(), QString("plugin_menu_%1").arg(theme));
    }
    click("Refresh feeds");
    ASSERT_EQ(events.size(), 1U);
    // The plugin receives its own id and the entry's id, "refresh", and not the title "Refresh
    // feeds" that was clicked.
    EXPECT_EQ(events.front(), (plugins::UiEvent{plugins::ui_event::Menu{"rss", "refresh"}}));
    // No entries to show, then the plugin takes its menu away while it is open.
    click("Feeds");
    // One plugin menu is registered, so position 7 has no entries behind it. The open drop-down
    // then shows the grey line instead of an empty box.
    controller->main_window()->on_plugin_menu_opened(7);
    ASSERT_TRUE(shows("Nothing to show here..."));
    screenshot(window(), "plugin_menu_empty");
    click("Nothing to show here...");
    EXPECT_EQ(property("open_menu").toInt(), 4) << "the grey entry does nothing";
    EXPECT_EQ(events.size(), 1U);
    // An empty title with no entries withdraws the plugin's menu. The drop-down that is open at
    // that moment must close with it, which brings open_menu back to 0.
    plugins::ui_set_menu("rss", "", {});
    EXPECT_TRUE(wait_until([&] { return property("open_menu").toInt() == 0 && !shows("Feeds"); }, 5s));
    plugins::remove_ui_event_hook();
    // The menus and the hook live outside the fixture, so both are cleared here to keep them out
    // of the tests that follow in the same process.
    plugins::ui_clear();
}

// Exit from the menu ends the run even where the close button would only hide the window.
TEST_F(MainMenus, FileExitEndsTheRunWhateverTheCloseAction) {
    ASSERT_TRUE(core::database::put_persistent_object(quiet.store().database(), "ui.close_action", "minimize"));
    open();
    // exec() below does not return until the run ends, so the clicks are queued beforehand and
    // start once its event loop is running.
    QTimer::singleShot(0, window(), [this] {
        click("File");
        click("Exit");
    });
    QTimer never(window());
    never.setSingleShot(true);
    // A fallback: if Exit only hides the window, the loop ends after 10 seconds with 2 instead of
    // hanging, and the comparison with 0 fails.
    QObject::connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    never.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(MainMenus, ADownloadedProgramAsksBeforeItRuns) {
    bittorrent::testing::TempDir dir;
    const fs::path video = dir.path() / "film.mkv";
    const fs::path program = dir.path() / "film.mkv.desktop";
    std::ofstream(video) << "video";
    std::ofstream(program) << "[Desktop Entry]\nExec=sh -c true\n";
    open();
    controller->open_downloaded_file(video);
    // An ordinary file goes straight to the shell without a question. This entry stays first in
    // the list and is the baseline for the counts below.
    ASSERT_EQ(shell.opened, (std::vector<std::string>{video.string()}));
    EXPECT_EQ(controller->question_dialog(), nullptr);

    controller->open_downloaded_file(program);
    ASSERT_TRUE(
        wait_until([&] { return controller->question_dialog() && controller->question_dialog()->isExposed(); }, 5s));
    QQuickWindow* dialog = controller->question_dialog();
    // While the question is open the program's path has not reached the shell: the one entry is
    // still the video.
    EXPECT_EQ(shell.opened.size(), 1U);
    EXPECT_EQ(dialog->width(), 470);
    EXPECT_EQ(dialog->property("detail_text").toString(), QString::fromStdString(program.string()));
    EXPECT_TRUE(wait_until([&] { return property("window_blocked").toBool(); }, 2s));
    for (const char* theme : {"light", "dark"}) {
        dialog->findChild<ui::SharedGlobals*>()->palette()->set_color_scheme(std::string_view(theme) == "dark" ? 1 : 2);
        screenshot(dialog, QString("question_dialog_%1").arg(theme));
    }
    click_in(dialog, "decline");
    EXPECT_EQ(shell.opened.size(), 1U);
    EXPECT_TRUE(wait_until([&] { return !property("window_blocked").toBool(); }, 2s));

    // The refusal is not remembered, so the same file brings the question up again. Only after
    // "accept" does its path follow the video's in the list.
    controller->open_downloaded_file(program);
    ASSERT_TRUE(
        wait_until([&] { return controller->question_dialog() && controller->question_dialog()->isExposed(); }, 5s));
    click_in(controller->question_dialog(), "accept");
    EXPECT_EQ(shell.opened, (std::vector<std::string>{video.string(), program.string()}));
}

}  // namespace
