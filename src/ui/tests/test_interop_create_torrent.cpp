// The Create torrent dialog as a person meets it, run by the window controller
// against the real torrent service: opened from the File menu, filled with the
// keyboard and the pickers, it writes the torrent the service's creation makes
// of the same folder and options (v1, v2 and hybrid, with trackers and web
// seeds), the torrent is checked complete from the source and seeded to
// aria2c; cancel stops the hashing and leaves no file; the form's edge cases
// and its keyboard order; screenshots in both themes.
#include <gtest/gtest.h>

#include <fstream>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "bittorrent/torrent_create.hpp"
#include "core/settings.hpp"
#include "one_peer_tracker.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "ui/controller/controller.hpp"
#include "ui/dialogs/create_torrent.hpp"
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
using ui::testing::wait_until;

// The visible menu entry or menu-bar title of the main window that shows this text.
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

// Types the text key by key into the window's focused element (QTest types into
// widgets only).
void type_text(QWindow* window, const QString& text) {
    for (const QChar c : text) {
        QTest::keyClick(window, char(c.toLatin1()));
    }
}

// The bencoded value of a key of a decoded dictionary, as its exact bytes.
std::string raw_of(const swarmkeep_bencode::Value& dict, std::string_view key) {
    const auto* value = dict.if_dict()->find(key);
    return value ? std::string(swarmkeep_bencode::as_text(value->raw())) : std::string("(missing)");
}

std::string bencoded_list(const std::vector<std::string>& items) {
    std::string out = "l";
    for (const auto& item : items) {
        out += std::to_string(item.size()) + ":" + item;
    }
    return out + "e";
}

// What the test's desktop shell was asked and answers.
struct Shell {
    std::optional<std::string> folder_to_pick;
    std::optional<std::string> file_to_pick;
    std::optional<std::string> save_to;
    std::vector<QString> titles;
    std::vector<std::string> proposed;
};

class CreateDialog : public testing::Test {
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
        ui::ShellHooks hooks;
        hooks.pick_folder = [this](const QString& title, const std::string&) {
            shell.titles.push_back(title);
            return shell.folder_to_pick;
        };
        hooks.pick_file = [this](const QString& title, const QString&, const std::vector<std::string>&) {
            shell.titles.push_back(title);
            return shell.file_to_pick;
        };
        hooks.pick_save_file = [this](const QString& title, const QString& proposed, const QString& filter_name,
                                      const std::vector<std::string>& extensions) {
            shell.titles.push_back(title + " | " + filter_name + " | " +
                                   QString::fromStdString(extensions.empty() ? "" : extensions.front()));
            shell.proposed.push_back(proposed.toStdString());
            return shell.save_to;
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
    bool blocked() const { return window()->property("window_blocked").toBool(); }

    // File > Create torrent, as the user chooses it.
    QQuickWindow* open_from_the_menu() {
        for (const char* text : {"File", "Create torrent"}) {
            QQuickItem* item = find_labelled(window()->contentItem(), text);
            EXPECT_NE(item, nullptr) << text;
            if (!item) {
                return nullptr;
            }
            QTest::mouseClick(window(), Qt::LeftButton, {}, centre_of(item));
            QTest::qWait(50);
        }
        if (!wait_until([&] { return dialog() && dialog()->isExposed(); }, 5s)) {
            return nullptr;
        }
        EXPECT_TRUE(wait_until([&] { return blocked(); }, 2s));
        return dialog();
    }
    QQuickWindow* dialog() const { return controller->create_torrent_dialog(); }
    QQuickItem* element(const char* name) const {
        auto* item = dialog()->findChild<QQuickItem*>(name);
        EXPECT_NE(item, nullptr) << name;
        return item;
    }
    // The text area inside a multi-line box.
    QQuickItem* area(const char* name) const { return element(name)->property("input").value<QQuickItem*>(); }
    void click(const char* name) {
        QTest::mouseClick(dialog(), Qt::LeftButton, {}, centre_of(element(name)));
        QTest::qWait(50);
    }
    QString focused() const {
        QQuickItem* item = dialog()->activeFocusItem();
        for (; item; item = item->parentItem()) {
            if (!item->objectName().isEmpty()) {
                return item->objectName();
            }
        }
        return {};
    }
    QVariant property(const char* name) const { return dialog()->property(name); }
    bool create_enabled() const { return element("create_button")->isEnabled(); }

    // Clicks Create and waits until the creation's outcome was applied.
    void create_and_wait() {
        QSignalSpy ended(controller->create_torrent(), &ui::CreateTorrentController::creation_ended);
        click("create_button");
        ASSERT_TRUE(ended.wait(120000));
    }

    void set_theme(QQuickWindow* shown, int scheme) {
        auto* globals = shown->findChild<ui::SharedGlobals*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(globals, nullptr);
        globals->palette()->set_color_scheme(scheme);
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
    void screenshots(const QString& name) {
        set_theme(dialog(), 2);
        screenshot(dialog(), name + "_light");
        set_theme(dialog(), 1);
        screenshot(dialog(), name + "_dark");
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    Shell shell;
    TempDir dir;
};

// A folder of a few files in a sub-folder and beside it, with a name that has a blank.
std::vector<std::pair<fs::path, std::vector<std::byte>>> write_album(const fs::path& album) {
    std::vector<std::pair<fs::path, std::vector<std::byte>>> files;
    files.emplace_back("01 intro.flac", write_random_file(album / "01 intro.flac", 300'001, 21));
    files.emplace_back("disc 2/02 song.flac", write_random_file(album / "disc 2" / "02 song.flac", 700'000, 22));
    files.emplace_back("notes.txt", write_random_file(album / "notes.txt", 1'234, 23));
    return files;
}

struct VersionCase {
    const char* name;
    tc::TorrentVersion version;
    int ups;  // Up presses on the version list, which opens on hybrid
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

struct CreateEachVersion : CreateDialog, testing::WithParamInterface<VersionCase> {};

TEST_P(CreateEachVersion, MakesTheServicesTorrentFindsItCompleteAndSeedsItToAria2c) {
    const VersionCase& c = GetParam();
    const fs::path album = dir.path() / "share" / "Live Album";
    const auto files = write_album(album);
    tracker_test::OnePeerTracker tracker(quiet.listen_port());
    const std::string web_seed = "http://127.0.0.1:" + std::to_string(bittorrent::testing::free_tcp_port()) + "/seed/";
    open();

    QQuickWindow* shown = open_from_the_menu();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title(), "Create torrent");
    EXPECT_EQ(focused(), "source_input");
    EXPECT_FALSE(create_enabled());
    shell.folder_to_pick = album.string();
    click("choose_folder_button");
    EXPECT_EQ(shell.titles.back(), "Source folder");
    EXPECT_EQ(property("source_path").toString().toStdString(), album.string());
    EXPECT_TRUE(create_enabled());

    // The rest with the keyboard, in the form's order.
    click("trackers_input");
    type_text(shown, "  " + QString::fromStdString(tracker.url()) + "  ");
    QTest::keyClick(shown, Qt::Key_Return);
    QTest::keyClick(shown, Qt::Key_Return);
    type_text(shown, "udp://127.0.0.1:9/announce");
    QTest::keyClick(shown, Qt::Key_Tab);
    EXPECT_EQ(focused(), "web_seeds_input");
    type_text(shown, QString::fromStdString(web_seed));
    QTest::keyClick(shown, Qt::Key_Tab);
    EXPECT_EQ(focused(), "comment_input");
    type_text(shown, "<b>Recorded</b> live");
    QTest::keyClick(shown, Qt::Key_Tab);
    EXPECT_EQ(focused(), "piece_size_choice");
    QTest::keyClick(shown, Qt::Key_Down);
    EXPECT_EQ(property("piece_size_index").toInt(), 1);
    QTest::keyClick(shown, Qt::Key_Tab);
    EXPECT_EQ(focused(), "version_choice");
    EXPECT_EQ(property("torrent_version_index").toInt(), 2);
    for (int i = 0; i < c.ups; ++i) {
        QTest::keyClick(shown, Qt::Key_Up);
    }
    EXPECT_EQ(property("torrent_version_index").toInt(), int(c.version));
    EXPECT_TRUE(property("add_to_session").toBool());
    EXPECT_FALSE(property("private_torrent").toBool());
    if (c.version == tc::TorrentVersion::Hybrid) {
        screenshots("create_torrent_filled");
    }

    const fs::path out = dir.path() / "out" / (std::string(c.name) + ".torrent");
    fs::create_directories(out.parent_path());
    shell.save_to = out.string();
    create_and_wait();
    EXPECT_EQ(shell.proposed.back(), (dir.path() / "share" / "Live Album.torrent").string());
    EXPECT_EQ(shell.titles.back(), "Save torrent as | Torrent file(s) | torrent");
    // Done: the dialog is closed and the main window free again.
    EXPECT_FALSE(shown->isVisible());
    EXPECT_TRUE(wait_until([&] { return !blocked(); }, 2s));
    EXPECT_EQ(controller->create_torrent()->running(), 0U);

    // The info dictionary is the service's creation's for the same folder and options.
    tc::TorrentCreateOptions same;
    same.source = album;
    same.trackers = {tracker.url(), "udp://127.0.0.1:9/announce"};
    same.web_seeds = {web_seed};
    same.comment = "<b>Recorded</b> live";
    same.created_by = "Ferrowisp/0.4.8";
    same.piece_size = 65536;
    same.version = c.version;
    const auto expected_bytes = tc::create(same);
    ASSERT_TRUE(expected_bytes) << expected_bytes.error().chain();
    const auto written = read_file(out);
    auto decoded = swarmkeep_bencode::decode(written);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    auto expected = swarmkeep_bencode::decode(*expected_bytes);
    ASSERT_TRUE(expected);
    EXPECT_EQ(raw_of(*decoded, "info"), raw_of(*expected, "info"));
    EXPECT_EQ(raw_of(*decoded, "announce-list"),
              "l" + bencoded_list({same.trackers[0]}) + bencoded_list({same.trackers[1]}) + "e");
    EXPECT_EQ(raw_of(*decoded, "url-list"), bencoded_list({web_seed}));
    EXPECT_EQ(raw_of(*decoded, "comment"), "20:<b>Recorded</b> live");
    EXPECT_EQ(raw_of(*decoded, "created by"), "15:Ferrowisp/0.4.8");
    for (const auto& entry : fs::directory_iterator(out.parent_path())) {
        EXPECT_EQ(entry.path(), out) << "left behind";
    }

    // Added from where the source lies: the check finds every piece and it seeds.
    const std::string info_text = raw_of(*decoded, "info");
    const auto info = swarmkeep_bencode::as_bytes(info_text);
    const std::string hash = c.version == tc::TorrentVersion::V2
                                 ? swarmkeep_bencode::sha256(info).to_hex().substr(0, 40)
                                 : swarmkeep_bencode::sha1(info).to_hex();
    const auto row = bittorrent::testing::wait_for_row(
        *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 60s);
    ASSERT_TRUE(row) << "not added";
    EXPECT_EQ(row->state, bs::TorrentStatus::Uploading);
    EXPECT_FLOAT_EQ(row->progress, 1.0F);
    // The summary names the folder that holds the files: the torrent's own under the save folder.
    EXPECT_EQ(fs::path(row->save_path), album);
    EXPECT_EQ(row->name, "Live Album");

    // aria2c reads only v1 metadata: the v1 and hybrid torrents are fetched from us.
    if (c.version == tc::TorrentVersion::V2) {
        return;
    }
    if (!bittorrent::testing::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    // aria2c 1.36 drops the empty keys of a v2 file tree when it reads a hybrid
    // torrent and so files it under a wrong info hash, which no peer answers.
    const auto listed = bittorrent::testing::run_program({"aria2c", "-S", out.string()}).output;
    if (listed.find("Info Hash: " + hash) == std::string::npos) {
        GTEST_SKIP() << "this aria2c gets the info hash of a hybrid torrent wrong";
    }
    const fs::path fetched = dir.path() / "aria2c";
    auto argv = bittorrent::testing::aria2_args(fetched, bittorrent::testing::free_tcp_port());
    argv.insert(argv.end(), {"--seed-time=0", "--bt-stop-timeout=120", out.string()});
    bittorrent::testing::Child aria2;
    ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c.log"));
    const auto all_there = [&] {
        for (const auto& [name, data] : files) {
            std::error_code ec;
            if (fs::file_size(fetched / "Live Album" / name, ec) != data.size() || ec) {
                return false;
            }
        }
        return !aria2.running();
    };
    ASSERT_TRUE(wait_until(all_there, 120s)) << bittorrent::testing::read_text(dir.path() / "aria2c.log");
    for (const auto& [name, data] : files) {
        EXPECT_TRUE(read_file(fetched / "Live Album" / name) == data) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, CreateEachVersion,
                         testing::Values(VersionCase{"v1", tc::TorrentVersion::V1, 2},
                                         VersionCase{"v2", tc::TorrentVersion::V2, 1},
                                         VersionCase{"hybrid", tc::TorrentVersion::Hybrid, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// What this process has read from files so far (Linux's count, page cache included).
std::uint64_t bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

// A 64 GiB file without data blocks: hashing it through would read all of it,
// which is what shows whether a cancel stopped the hashing or only hid it.
TEST_F(CreateDialog, CancelStopsTheHashingAtOnceAndLeavesNoFileBehind) {
    constexpr std::uint64_t k_size = std::uint64_t{64} << 30;
    const fs::path big = dir.path() / "big.bin";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, k_size);
    open();
    ASSERT_NE(open_from_the_menu(), nullptr);
    shell.file_to_pick = big.string();
    click("choose_file_button");
    EXPECT_EQ(shell.titles.back(), "Source file");
    EXPECT_EQ(property("source_path").toString().toStdString(), big.string());
    dialog()->setProperty("piece_size_index", 6);
    dialog()->setProperty("torrent_version_index", 0);
    const fs::path out = dir.path() / "out" / "big.torrent";
    fs::create_directories(out.parent_path());
    shell.save_to = out.string();

    QSignalSpy ended(controller->create_torrent(), &ui::CreateTorrentController::creation_ended);
    const std::uint64_t read_before = bytes_read_by_this_process();
    click("create_button");
    EXPECT_TRUE(property("busy").toBool());
    EXPECT_EQ(property("status_text").toString(), "Hashing...");
    EXPECT_FALSE(create_enabled());
    EXPECT_EQ(element("create_button")->property("text").toString(), "Creating...");
    EXPECT_TRUE(element("progress_track")->isVisible());
    // The inputs and Cancel stay usable while it hashes.
    EXPECT_TRUE(element("comment_input")->isEnabled());
    EXPECT_TRUE(element("cancel_button")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return property("progress").toDouble() >= 0.05; }, 60s));
    screenshots("create_torrent_hashing");
    ASSERT_EQ(ended.count(), 0);
    EXPECT_LT(property("progress").toDouble(), 1.0);

    // Escape is Cancel: the dialog goes at once, and so does the creation.
    QTest::keyClick(dialog(), Qt::Key_Escape);
    EXPECT_FALSE(dialog() && dialog()->isVisible());
    EXPECT_TRUE(wait_until([&] { return !blocked(); }, 2s));
    ASSERT_TRUE(ended.count() > 0 || ended.wait(30000));
    EXPECT_EQ(controller->create_torrent()->running(), 0U);
    QTest::qWait(500);
    EXPECT_LT(bytes_read_by_this_process() - read_before, k_size / 2) << "hashed on after the cancel";
    EXPECT_TRUE(fs::is_empty(out.parent_path())) << "a file was left behind";
    EXPECT_TRUE(service->torrents({}).empty());
    // The next opening is a fresh dialog with nothing of the cancelled one.
    ASSERT_TRUE(wait_until([&] { return dialog() == nullptr; }, 2s));
    ASSERT_NE(open_from_the_menu(), nullptr);
    EXPECT_EQ(property("source_path").toString(), "");
    EXPECT_EQ(property("piece_size_index").toInt(), 0);
    EXPECT_EQ(property("torrent_version_index").toInt(), 2);
    EXPECT_FALSE(property("busy").toBool());
}

TEST_F(CreateDialog, TheFormsEdgeCasesAndItsLimits) {
    open();
    QQuickWindow* shown = open_from_the_menu();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->width(), 600);
    EXPECT_EQ(shown->minimumWidth(), shown->maximumWidth());
    EXPECT_EQ(shown->minimumHeight(), shown->maximumHeight());
    // The defaults.
    EXPECT_EQ(property("piece_size_index").toInt(), 0);
    EXPECT_EQ(property("torrent_version_index").toInt(), 2);
    EXPECT_EQ(property("piece_size_choices").toStringList(),
              (QStringList{"Automatic", "64 KB", "128 KB", "256 KB", "512 KB", "1 MB", "2 MB"}));
    EXPECT_EQ(property("torrent_version_choices").toStringList(), (QStringList{"v1", "v2", "Hybrid (v1 and v2)"}));
    EXPECT_FALSE(property("private_torrent").toBool());
    EXPECT_TRUE(property("add_to_session").toBool());
    EXPECT_FALSE(create_enabled());

    // Blanks are a name: Create is enabled and finds nothing there.
    type_text(shown, "   ");
    EXPECT_TRUE(create_enabled());
    click("create_button");
    EXPECT_EQ(property("status_text").toString(), "    does not exist");
    EXPECT_TRUE(shell.proposed.empty()) << "no save picker for a missing source";

    // A cancelled picker changes nothing.
    const fs::path empty_folder = dir.path() / "nothing here";
    fs::create_directories(empty_folder / "sub");
    shell.folder_to_pick = empty_folder.string();
    click("choose_folder_button");
    shell.folder_to_pick.reset();
    click("choose_folder_button");
    EXPECT_EQ(property("source_path").toString().toStdString(), empty_folder.string());
    shell.save_to.reset();
    click("create_button");
    ASSERT_EQ(shell.proposed.size(), 1U);
    EXPECT_FALSE(property("busy").toBool());
    EXPECT_EQ(property("status_text").toString(), "    does not exist");

    // A failed creation shows its error and keeps the dialog and its input.
    shell.save_to = (dir.path() / "empty.torrent").string();
    create_and_wait();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(property("busy").toBool());
    EXPECT_EQ(property("status_text").toString(), "no files to add");
    EXPECT_TRUE(create_enabled());
    EXPECT_FALSE(fs::exists(dir.path() / "empty.torrent"));
    screenshots("create_torrent_failed");

    // A long error is cut at the end; the buttons keep their places.
    const double cancel_x = element("cancel_button")->x();
    shown->setProperty("status_text", QString(300, QLatin1Char('x')));
    QTest::qWait(50);
    EXPECT_TRUE(element("status_label")->property("truncated").toBool());
    EXPECT_DOUBLE_EQ(element("cancel_button")->x(), cancel_x);

    // Opening it again while it shows is the same dialog as it is.
    controller->open_window("create");
    EXPECT_EQ(dialog(), shown);
    EXPECT_EQ(property("source_path").toString().toStdString(), empty_folder.string());

    // A screen lower than the form: the window is as tall as the screen allows and the form scrolls.
    const double full = shown->height();
    auto* globals = shown->findChild<ui::SharedGlobals*>(QString(), Qt::FindDirectChildrenOnly);
    globals->screen_limit()->set_max_height(300);
    QTest::qWait(50);
    EXPECT_EQ(shown->height(), 300);
    EXPECT_GT(element("form_scroll")->property("contentHeight").toDouble(), element("form_scroll")->height());
    EXPECT_TRUE(element("create_button")->isVisible());
    EXPECT_LE(element("create_button")->mapToScene(QPointF(0, element("create_button")->height())).y(), 300.0);
    screenshots("create_torrent_low_screen");
    globals->screen_limit()->set_max_height(100000);
    QTest::qWait(50);
    EXPECT_EQ(shown->height(), full);
}

TEST_F(CreateDialog, TheKeyboardGoesThroughTheFormInOrderAndReturnPressesCreate) {
    const fs::path file = dir.path() / "one file.bin";
    write_random_file(file, 100'000, 41);
    open();
    QQuickWindow* shown = open_from_the_menu();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(focused(), "source_input");
    type_text(shown, QString::fromStdString(file.string()));
    const std::vector<QString> order{"choose_file_button", "choose_folder_button", "trackers_input", "web_seeds_input",
                                     "comment_input",      "piece_size_choice",    "version_choice", "private_check",
                                     "seed_check",         "cancel_button",        "create_button",  "source_input"};
    for (const QString& next : order) {
        QTest::keyClick(shown, Qt::Key_Tab);
        EXPECT_EQ(focused(), next);
    }
    QTest::keyClick(shown, Qt::Key_Backtab);
    EXPECT_EQ(focused(), "create_button");
    // Space on a box ticks it; Return on Create creates.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(shown, Qt::Key_Backtab);
    }
    EXPECT_EQ(focused(), "private_check");
    QTest::keyClick(shown, Qt::Key_Space);
    EXPECT_TRUE(property("private_torrent").toBool());
    QTest::keyClick(shown, Qt::Key_Tab);
    QTest::keyClick(shown, Qt::Key_Space);
    EXPECT_FALSE(property("add_to_session").toBool());
    QTest::keyClick(shown, Qt::Key_Tab);
    QTest::keyClick(shown, Qt::Key_Tab);
    EXPECT_EQ(focused(), "create_button");
    const fs::path out = dir.path() / "one file.torrent";
    shell.save_to = out.string();
    QSignalSpy ended(controller->create_torrent(), &ui::CreateTorrentController::creation_ended);
    QTest::keyClick(shown, Qt::Key_Return);
    ASSERT_TRUE(ended.wait(60000));
    EXPECT_FALSE(shown->isVisible());
    EXPECT_TRUE(fs::exists(out));
    // Without "add to the list" nothing is added, and the window is still unblocked.
    EXPECT_TRUE(wait_until([&] { return !blocked(); }, 2s));
    QTest::qWait(500);
    EXPECT_TRUE(service->torrents({}).empty());
    const auto bytes = read_file(out);
    auto decoded = swarmkeep_bencode::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_NE(raw_of(*decoded, "info").find("7:privatei1e"), std::string::npos);
}

}  // namespace
