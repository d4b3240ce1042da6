// The Add torrent dialog as a person meets it, run by the window controller
// against the real torrent service and an aria2c seeder on loopback: a
// .torrent handed over by a second launch opens it, a file left out in its
// tree is not downloaded while the others are (checked on disk), the save
// folder, label and start choices reach the service; a magnet link pasted
// into the Add magnet links dialog fetches its metadata from the seeder and
// the add dialog then shows the real file list; a batch of several shows the
// torrents pane, and an entry that fails is reported while the rest is added.
#include <gtest/gtest.h>

#include <fstream>

#include <QDir>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "bittorrent/torrent_create.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "ipc/args_channel.hpp"
#include "one_peer_tracker.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "ui/controller/controller.hpp"
#include "ui/dialogs/add_magnet.hpp"
#include "ui/dialogs/add_torrent.hpp"
#include "ui/main/main_window.hpp"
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

void type_text(QWindow* window, const QString& text) {
    for (const QChar c : text) {
        QTest::keyClick(window, char(c.toLatin1()));
    }
}

// The first visible item under `item` of that type whose property has that value.
QQuickItem* find_item(QQuickItem* item, std::string_view type, const char* property, const QVariant& value) {
    if (!item->isVisible()) {
        return nullptr;
    }
    if (std::string_view(item->metaObject()->className()).starts_with(type) && item->property(property) == value) {
        return item;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = find_item(child, type, property, value)) {
            return found;
        }
    }
    return nullptr;
}

// A folder of files in two sub-folders, made into a v1 torrent announced by the tracker.
struct Album {
    fs::path folder;
    fs::path torrent;
    std::vector<std::pair<fs::path, std::vector<std::byte>>> files;
    std::string hash;
};

// The files of an album: where each lies in it and its size.
using AlbumFiles = std::vector<std::pair<fs::path, std::size_t>>;

const AlbumFiles k_album_files{
    {"cover.jpg", 50'001}, {"disc 1/01 intro.flac", 300'000}, {"disc 2/02 song.flac", 400'000}};

Album write_album(const fs::path& root, const std::string& name, const std::string& tracker, std::uint64_t seed,
                  const AlbumFiles& files = k_album_files) {
    Album album;
    album.folder = root / name;
    for (const auto& [path, size] : files) {
        album.files.emplace_back(path, write_random_file(album.folder / path, size, seed++));
    }
    tc::TorrentCreateOptions options;
    options.source = album.folder;
    options.trackers = {tracker};
    options.piece_size = 32768;
    options.version = tc::TorrentVersion::V1;
    const auto bytes = tc::create(options);
    EXPECT_TRUE(bytes);
    album.torrent = root / (name + ".torrent");
    std::ofstream(album.torrent, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    const auto decoded = swarmkeep_bencode::decode(*bytes);
    EXPECT_TRUE(decoded);
    album.hash = swarmkeep_bencode::sha1(decoded->if_dict()->find("info")->raw()).to_hex();
    return album;
}

class AddDialog : public testing::Test {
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
        ui::ShellHooks hooks;
        hooks.pick_folder = [this](const QString& title, const std::string&) {
            titles.push_back(title);
            return folder_to_pick;
        };
        hooks.paste = [this]() -> std::optional<QString> { return clipboard; };
        controller->set_shell_hooks(std::move(hooks));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    }

    // Starts aria2c seeding the album from where it lies.
    // The port was free a moment ago; another test may take it first, so a
    // seeder that does not come up is started again on another one.
    void seed(const Album& album) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                aria2.stop();
                seeder_port = bittorrent::testing::free_tcp_port();
                tracker.set_peer_port(seeder_port);
            }
            auto argv = bittorrent::testing::aria2_args(album.folder.parent_path(), seeder_port);
            argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", album.torrent.string()});
            ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c.log"));
            if (wait_until([&] { return bittorrent::testing::accepts_connections(seeder_port); }, 20s)) {
                return;
            }
        }
        FAIL() << "aria2c did not take connections:\n" << bittorrent::testing::read_text(dir.path() / "aria2c.log");
    }

    QQuickWindow* dialog() const { return controller->add_torrent_dialog(); }
    QQuickWindow* wait_for_dialog() {
        if (!wait_until([&] { return dialog() && dialog()->isExposed(); }, 10s)) {
            return nullptr;
        }
        EXPECT_TRUE(wait_until([&] { return controller->window()->property("window_blocked").toBool(); }, 2s));
        return dialog();
    }
    QQuickItem* element(const char* name) const {
        auto* item = dialog()->findChild<QQuickItem*>(name);
        EXPECT_NE(item, nullptr) << name;
        return item;
    }
    QVariant property(const char* name) const { return dialog()->property(name); }
    int file_rows() const {
        auto* model = property("files").value<QAbstractItemModel*>();
        return model ? model->rowCount() : -1;
    }
    // The include box of the tree row that shows this name.
    void click_include_of(const QString& name) {
        // A delegate waiting in the list's reuse pool still reports itself
        // visible where it last stood: wait for the list to lay out its rows.
        auto* list = dialog()->findChild<QQuickItem*>("file_tree_list");
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(wait_until([&] { return list->property("contentHeight").toInt() == 22 * file_rows(); }, 2s));
        QQuickItem* row = find_item(dialog()->contentItem(), "FileTreeRow", "name", name);
        ASSERT_NE(row, nullptr) << name.toStdString();
        QQuickItem* box = find_item(row, "IncludeBox", "visible", true);
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(dialog(), Qt::LeftButton, {}, centre_of(box));
        QTest::qWait(50);
    }
    void click(const char* name) {
        QTest::mouseClick(dialog(), Qt::LeftButton, {}, centre_of(element(name)));
        QTest::qWait(50);
    }
    // Every banner the main window shows from now on, each once, in order.
    void sample_banners(QTimer& sampler, std::vector<QString>& banners) const {
        QObject::connect(&sampler, &QTimer::timeout, [main = controller->window(), &banners] {
            const QString now = main->property("status_message").toString();
            if (!now.isEmpty() && (banners.empty() || banners.back() != now)) {
                banners.push_back(now);
            }
        });
        sampler.start(20);
    }
    void screenshots(QQuickWindow* shown, const QString& name) {
        auto* globals = shown->findChild<ui::SharedGlobals*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(globals, nullptr);
        const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR");
        for (const auto& [scheme, suffix] : {std::pair{2, "_light"}, std::pair{1, "_dark"}}) {
            globals->palette()->set_color_scheme(scheme);
            QTest::qWait(300);
            if (!folder.isEmpty()) {
                QDir().mkpath(QString::fromUtf8(folder));
                ASSERT_TRUE(shown->grabWindow().save(QString::fromUtf8(folder) + "/" + name + suffix + ".png"));
            }
        }
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    TempDir dir;
    std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker{seeder_port};
    bittorrent::testing::Child aria2;
    std::optional<std::string> folder_to_pick;
    std::optional<QString> clipboard;
    std::vector<QString> titles;
};

TEST_F(AddDialog, ASecondLaunchsTorrentOpensItAndOnlyTheChosenFilesAreDownloadedWithTheChosenOptions) {
    if (!bittorrent::testing::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const Album album = write_album(dir.path() / "seed", "Live <b>Album", tracker.url(), 31);
    ASSERT_NO_FATAL_FAILURE(seed(album));
    ASSERT_TRUE(core::database::upsert_label(quiet.store().database(), core::Label{.name = "Music"}));
    auto [sender, receiver] = ipc::args_channel();
    open(std::move(receiver));
    ASSERT_TRUE(sender.send({album.torrent.string()}));
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title(), "Add torrent(s)");
    EXPECT_EQ(property("entry_name").toString(), "Live <b>Album");
    EXPECT_EQ(element("entry_name")->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(property("entry_size").toString(), "732.42 KB");
    EXPECT_TRUE(property("free_space").toString().startsWith("Free on disk: "));
    EXPECT_EQ(property("files_message").toString(), "");
    EXPECT_EQ(element("add_button")->property("text").toString(), "Add");
    EXPECT_EQ(dialog()->findChild<QQuickItem*>("torrents_pane"), nullptr);
    // cover.jpg, disc 1, 01 intro.flac, disc 2, 02 song.flac.
    EXPECT_EQ(file_rows(), 5);
    EXPECT_EQ(property("label_choices").toStringList(), (QStringList{"None", "Music"}));

    // Fold a folder and open it again; leave one file out: its folder is mixed... no, empty.
    QQuickItem* disc = find_item(shown->contentItem(), "FileTreeRow", "name", QString("disc 2"));
    ASSERT_NE(disc, nullptr);
    QTest::mouseClick(shown, Qt::LeftButton, {}, centre_of(disc));
    ASSERT_TRUE(wait_until([&] { return file_rows() == 4; }, 2s));
    QTest::mouseClick(shown, Qt::LeftButton, {},
                      centre_of(find_item(shown->contentItem(), "FileTreeRow", "name", QString("disc 2"))));
    ASSERT_TRUE(wait_until([&] { return file_rows() == 5; }, 2s));
    click_include_of("02 song.flac");
    ASSERT_EQ(controller->add_torrent()->entries().at(0).excluded.size(), 1U);
    auto* model = property("files").value<QAbstractItemModel*>();
    const auto included_of = [&](int row) {
        return model->data(model->index(row, 0), ui::FileTreeModel::included).toBool();
    };
    EXPECT_FALSE(included_of(3)) << "disc 2 holds only left-out files";
    EXPECT_FALSE(included_of(4));
    EXPECT_TRUE(included_of(0));
    // None and All, then the same file again.
    click("none_button");
    EXPECT_FALSE(included_of(0));
    click("all_button");
    EXPECT_TRUE(included_of(4));
    click_include_of("02 song.flac");
    EXPECT_FALSE(included_of(4));

    // The save folder typed, the label chosen.
    const fs::path target = dir.path() / "downloads here";
    QTest::mouseClick(shown, Qt::LeftButton, {}, centre_of(element("save_input")));
    QTest::keyClick(shown, Qt::Key_A, Qt::ControlModifier);
    type_text(shown, QString::fromStdString(target.string()));
    EXPECT_EQ(property("save_path").toString().toStdString(), target.string());
    dialog()->setProperty("label_index", 1);
    EXPECT_EQ(property("top_of_queue").toBool(), false);
    screenshots(shown, "add_torrent_one");

    click("add_button");
    EXPECT_TRUE(!shown || !shown->isVisible());
    ASSERT_TRUE(wait_until([&] { return !controller->window()->property("window_blocked").toBool(); }, 2s));
    const auto row = bittorrent::testing::wait_for_row(
        *service, album.hash, [](const bs::TorrentSummary& r) { return r.progress >= 1.0F; }, 90s);
    ASSERT_TRUE(row) << bittorrent::testing::read_text(dir.path() / "aria2c.log");
    EXPECT_FLOAT_EQ(row->progress, 1.0F) << "the chosen files are not all there";
    EXPECT_EQ(row->label, "Music");
    EXPECT_EQ(fs::path(row->save_path), target / "Live <b>Album");
    const fs::path got = target / "Live <b>Album";
    EXPECT_TRUE(read_file(got / "cover.jpg") == album.files[0].second);
    EXPECT_TRUE(read_file(got / "disc 1" / "01 intro.flac") == album.files[1].second);
    // The file left out is not there whole (at most the pieces it shares are).
    std::error_code ec;
    const auto left = fs::file_size(got / "disc 2" / "02 song.flac", ec);
    EXPECT_TRUE(ec || read_file(got / "disc 2" / "02 song.flac") != album.files[2].second) << left;
}

TEST_F(AddDialog, StartUntickedAddsItPausedAtTheTopAndABlankFolderIsTheDefault) {
    const Album album = write_album(dir.path() / "seed", "Quiet", tracker.url(), 41);
    open();
    controller->main_window()->open_command_line_items({album.torrent.string()});
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    dialog()->setProperty("save_path", QStringLiteral("   "));
    click("start_check");
    EXPECT_FALSE(property("start_after_add").toBool());
    EXPECT_FALSE(element("stop_choice")->isEnabled());
    click("top_check");
    QSignalSpy added(controller->add_torrent(), &ui::AddTorrentController::batch_added);
    click("add_button");
    ASSERT_TRUE(added.count() > 0 || added.wait(10000));
    const auto row = bittorrent::testing::wait_for_row(
        *service, album.hash, [](const bs::TorrentSummary&) { return true; }, 10s);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, bs::TorrentStatus::DownloadingPaused);
    EXPECT_EQ(fs::path(row->save_path), quiet.downloads() / "Quiet");
    EXPECT_EQ(row->label, "");
}

TEST_F(AddDialog, APastedMagnetFetchesItsMetadataAndTheDialogShowsItsRealFiles) {
    if (!bittorrent::testing::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const Album album = write_album(dir.path() / "seed", "Fetched", tracker.url(), 51);
    ASSERT_NO_FATAL_FAILURE(seed(album));
    open();
    const std::string link =
        "magnet:?xt=urn:btih:" + album.hash + "&tr=" + tracker.url() + "&dn=Fetched%20%3Ci%3Elater%3C%2Fi%3E";
    clipboard = QString::fromStdString("some text\n  " + link + "  \n");
    controller->open_window("add-magnet");
    QQuickWindow* magnet = controller->add_magnet_dialog();
    ASSERT_NE(magnet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(magnet));
    EXPECT_EQ(magnet->property("magnet_text").toString().toStdString(), link);
    screenshots(magnet, "add_magnet");
    QTest::mouseClick(magnet, Qt::LeftButton, {}, centre_of(magnet->findChild<QQuickItem*>("add_button")));
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(magnet->isVisible());
    // While it fetches: the dn as plain text, no size, no files, the message.
    QSignalSpy answered(controller->add_torrent(), &ui::AddTorrentController::metadata_answered);
    if (property("entry_size").toString().isEmpty()) {
        EXPECT_EQ(property("entry_name").toString(), "Fetched <i>later</i>");
        EXPECT_EQ(file_rows(), 0);
        EXPECT_FALSE(element("all_button")->isEnabled());
        EXPECT_TRUE(property("files_message").toString().startsWith("Fetching torrent details from the magnet link"));
        screenshots(shown, "add_torrent_fetching");
        ASSERT_TRUE(answered.count() > 0 || answered.wait(60000))
            << bittorrent::testing::read_text(dir.path() / "aria2c.log");
    }
    EXPECT_EQ(property("entry_name").toString(), "Fetched");
    EXPECT_EQ(property("entry_size").toString(), "732.42 KB");
    EXPECT_EQ(property("files_message").toString(), "");
    EXPECT_EQ(file_rows(), 5);
    EXPECT_TRUE(wait_until([&] { return element("all_button")->isEnabled(); }, 2s));
    screenshots(shown, "add_torrent_fetched");
    click_include_of("cover.jpg");
    click("add_button");
    const auto row = bittorrent::testing::wait_for_row(
        *service, album.hash, [](const bs::TorrentSummary& r) { return r.progress >= 1.0F; }, 90s);
    ASSERT_TRUE(row);
    const fs::path got = quiet.downloads() / "Fetched";
    EXPECT_TRUE(read_file(got / "disc 2" / "02 song.flac") == album.files[2].second);
    std::error_code ec;
    (void)fs::file_size(got / "cover.jpg", ec);
    EXPECT_TRUE(ec || read_file(got / "cover.jpg") != album.files[0].second);

    // Cancel keeps what was typed for the next opening; the clipboard is not read again.
    controller->open_window("add-magnet");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(magnet));
    EXPECT_EQ(magnet->property("magnet_text").toString(), "");
    magnet->setProperty("magnet_text", QStringLiteral("typed"));
    QTest::mouseClick(magnet, Qt::LeftButton, {}, centre_of(magnet->findChild<QQuickItem*>("cancel_button")));
    EXPECT_FALSE(magnet->isVisible());
    clipboard = QString::fromStdString(link);
    controller->open_window("add-magnet");
    EXPECT_EQ(controller->add_magnet_dialog(), magnet);
    EXPECT_EQ(magnet->property("magnet_text").toString(), "typed");
}

// The magnet dialog opens ready to be typed into: its text edit has the focus.
TEST_F(AddDialog, TheMagnetDialogTakesWhatIsTypedAtOnce) {
    open();
    controller->open_window("add-magnet");
    QQuickWindow* magnet = controller->add_magnet_dialog();
    ASSERT_NE(magnet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(magnet));
    magnet->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(magnet));
    for (const char c : {'a', 'b', 'c'}) {
        QTest::keyClick(magnet, c);
    }
    EXPECT_EQ(magnet->property("magnet_text").toString(), "abc");
}

TEST_F(AddDialog, ABatchShowsThePaneReportsWhatFailsAndStillAddsTheRest) {
    const Album first = write_album(dir.path() / "a", "First", tracker.url(), 61);
    const Album second = write_album(dir.path() / "b", "Second", tracker.url(), 71);
    const fs::path broken = dir.path() / "broken.torrent";
    std::ofstream(broken) << "d4:infoi3ee";
    core::database::put_persistent_object(quiet.store().database(), "ui.add_queue_width", "250.5");
    open();
    controller->main_window()->open_command_line_items({first.torrent.string(), broken.string(),
                                                        "magnet:?xt=urn:btih:not-a-hash",
                                                        "magnet:", second.torrent.string()});
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    // The broken file and the links the service would refuse are in the banner,
    // each with its reason; the two torrents are the batch.
    EXPECT_TRUE(controller->window()->property("status_is_error").toBool());
    const QString banner = controller->window()->property("status_message").toString();
    EXPECT_TRUE(banner.startsWith("Some torrents could not be added:\n")) << banner.toStdString();
    EXPECT_TRUE(banner.contains("\nmagnet:?xt=urn:btih:not-a-hash: provided path is not a valid magnet URL: "))
        << banner.toStdString();
    EXPECT_TRUE(banner.contains("\nmagnet:: provided path is not a valid magnet URL: ")) << banner.toStdString();
    EXPECT_EQ(property("queue").toList().size(), 2);
    EXPECT_EQ(element("add_button")->property("text").toString(), "Add (2)");
    EXPECT_DOUBLE_EQ(property("queue_width").toDouble(), 250.5);
    ASSERT_NE(dialog()->findChild<QQuickItem*>("torrents_pane"), nullptr);
    EXPECT_EQ(property("entry_name").toString(), "First");
    // The second row of the pane shows the second entry, the options stay.
    click("top_check");
    auto* list = dialog()->findChild<QQuickItem*>("queue_list");
    ASSERT_NE(list, nullptr);
    QTest::mouseClick(shown, Qt::LeftButton, {}, list->mapToScene(QPointF(40, 38 + 19)).toPoint());
    EXPECT_EQ(property("current_entry").toInt(), 1);
    EXPECT_EQ(property("entry_name").toString(), "Second");
    EXPECT_TRUE(property("top_of_queue").toBool());
    screenshots(shown, "add_torrent_batch");
    // At its smallest every row still shows whole.
    const QSize full = shown->size();
    shown->resize(shown->minimumWidth(), shown->minimumHeight());
    QTest::qWait(100);
    EXPECT_GE(element("file_tree")->height(), 50);
    EXPECT_LE(element("add_button")->mapToScene(QPointF(element("add_button")->width(), 0)).x(), shown->width());
    const auto free_space_whole = [&] {
        QQuickItem* free = element("free_space");
        return free->property("text").toString().startsWith("Free on disk: ") &&
               !free->property("truncated").toBool() &&
               free->mapToScene(QPointF(free->width(), 0)).x() <= shown->width() - 12;
    };
    EXPECT_TRUE(free_space_whole());
    screenshots(shown, "add_torrent_batch_minimum");
    shown->resize(full);
    QTest::qWait(100);
    // The torrents pane as wide as it goes: the free space is still whole.
    {
        QQuickItem* splitter = element("queue_splitter");
        const QPoint from = centre_of(splitter);
        QTest::mousePress(shown, Qt::LeftButton, {}, from);
        QTest::mouseMove(shown, from + QPoint(400, 0));
        QTest::mouseRelease(shown, Qt::LeftButton, {}, from + QPoint(400, 0));
        QTest::qWait(100);
        EXPECT_DOUBLE_EQ(property("queue_width").toDouble(), shown->width() - 331);
        // The dialog keeps its width: its minimum does not grow past it.
        EXPECT_LE(shown->minimumWidth(), shown->width());
        EXPECT_TRUE(free_space_whole());
        screenshots(shown, "add_torrent_batch_wide_pane");
    }

    // The splitter: dragged far left it stops at 120, and the width is stored on release.
    QQuickItem* splitter = element("queue_splitter");
    const QPoint from = centre_of(splitter);
    QTest::mousePress(shown, Qt::LeftButton, {}, from);
    QTest::mouseMove(shown, from - QPoint(300, 0));
    QTest::mouseRelease(shown, Qt::LeftButton, {}, from - QPoint(300, 0));
    EXPECT_DOUBLE_EQ(property("queue_width").toDouble(), 120);
    EXPECT_EQ(core::database::get_persistent_object(quiet.store().database(), "ui.add_queue_width").value(),
              std::optional<std::string>("120"));

    QSignalSpy added(controller->add_torrent(), &ui::AddTorrentController::batch_added);
    click("add_button");
    ASSERT_TRUE(added.count() > 0 || added.wait(20000));
    QTest::qWait(400);
    EXPECT_TRUE(bittorrent::testing::wait_for_row(
        *service, first.hash, [](const auto&) { return true; }, 10s));
    EXPECT_TRUE(bittorrent::testing::wait_for_row(
        *service, second.hash, [](const auto&) { return true; }, 10s));
    EXPECT_EQ(service->torrents({}).size(), 2U);
}

// A magnet link nobody has been asked for yet waits in the list for its
// metadata, and the banner tells it added with the rest of its batch; the
// added torrents are counted once each.
TEST_F(AddDialog, AnUnknownHashAddedWithATorrentIsToldAddedWithIt) {
    const Album album = write_album(dir.path() / "seed", "Known", tracker.url(), 121);
    const std::string unknown = "magnet:?xt=urn:btih:" + std::string(40, '7');
    core::settings::skip_add_torrent_dialog.set(*config, true);
    open();
    std::vector<QString> banners;
    QTimer sampler;
    sample_banners(sampler, banners);
    controller->main_window()->open_command_line_items({album.torrent.string(), unknown});
    ASSERT_TRUE(wait_until([&] { return service->torrents({}).size() == 2; }, 10s));
    EXPECT_TRUE(wait_until([&] { return !banners.empty() && banners.back().startsWith("Added 2 torrents"); }, 10s))
        << (banners.empty() ? QString() : banners.back()).toStdString();
    // The rounds of the batch tell each of the two once, a later round neither again.
    QTest::qWait(1500);
    for (const QString& banner : banners) {
        EXPECT_FALSE(banner.contains("Added 3")) << banner.toStdString();
    }
    EXPECT_TRUE(banners.back().startsWith("Added 2 torrents")) << banners.back().toStdString();
}

QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// In a language written right to left the dialog reads from the right: the
// torrents pane right of the files, each caption right of its field, a check
// box right of its text, and Add left of Cancel.
TEST_F(AddDialog, InArabicTheDialogReadsFromTheRight) {
    const Album first = write_album(dir.path() / "a", "First", tracker.url(), 131);
    const Album second = write_album(dir.path() / "b", "Second", tracker.url(), 141);
    open({}, "ar-SA");
    controller->main_window()->open_command_line_items({first.torrent.string(), second.torrent.string()});
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    QTest::qWait(200);
    const QRectF pane = scene_rect(element("torrents_pane"));
    const QRectF files = scene_rect(element("file_tree"));
    EXPECT_GE(pane.left(), files.right());
    EXPECT_NEAR(pane.right(), shown->width() - 12, 0.5);
    const QRectF field = scene_rect(element("save_input"));
    const QRectF browse = scene_rect(element("browse_button"));
    EXPECT_GE(field.left(), browse.right());
    EXPECT_LE(field.right(), shown->width() - 12 - 90);
    QQuickItem* start = element("start_check");
    EXPECT_GE(scene_rect(start->childItems().at(0)).left(), scene_rect(start->childItems().at(1)).right() - 0.5);
    EXPECT_NEAR(scene_rect(start).right(), shown->width() - 12, 0.5);
    EXPECT_GE(scene_rect(element("cancel_button")).left(), scene_rect(element("add_button")).right());
    EXPECT_NEAR(scene_rect(element("add_button")).left(), 12, 0.5);
    screenshots(shown, "add_torrent_batch_arabic");
}

// What each laid-out row of the file list shows, as "name size", in row order;
// the list is waited for to lay out the model's rows first.
std::vector<std::string> shown_rows(QQuickWindow* shown, QAbstractItemModel* model) {
    auto* list = shown->findChild<QQuickItem*>("file_tree_list");
    EXPECT_NE(list, nullptr);
    if (!list || !model) {
        return {};
    }
    EXPECT_TRUE(wait_until(
        [&] {
            return list->property("count").toInt() == model->rowCount() &&
                   list->property("contentHeight").toInt() == 22 * model->rowCount();
        },
        2s));
    std::vector<std::string> rows;
    for (int i = 0; i < model->rowCount(); ++i) {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
        rows.push_back(
            row ? (row->property("name").toString() + " " + row->property("size_text").toString()).toStdString()
                : std::string("(none)"));
    }
    return rows;
}

// The same rows as the model holds them.
std::vector<std::string> model_rows(QAbstractItemModel* model) {
    std::vector<std::string> rows;
    for (int i = 0; model && i < model->rowCount(); ++i) {
        const QModelIndex at = model->index(i, 0);
        rows.push_back((model->data(at, ui::FileTreeModel::name).toString() + " " +
                        model->data(at, ui::FileTreeModel::size_text).toString())
                           .toStdString());
    }
    return rows;
}

// A folder closed in one torrent of a batch leaves its rows in the list's pool
// of reusable rows; the next torrent shown, and the first one again, show their
// own files in every row, not a row of the other torrent.
TEST_F(AddDialog, EachTorrentOfABatchShowsItsOwnFilesAfterAFolderWasClosed) {
    const Album first = write_album(dir.path() / "a", "First", tracker.url(), 81);
    const Album second =
        write_album(dir.path() / "b", "Second", tracker.url(), 91,
                    {{"notes.txt", 1'000}, {"cd/track01.flac", 2'000'000}, {"cd/track02.flac", 2'500'000}});
    open();
    controller->main_window()->open_command_line_items({first.torrent.string(), second.torrent.string()});
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(property("entry_name").toString(), "First");
    const auto files = [&] { return property("files").value<QAbstractItemModel*>(); };
    ASSERT_EQ(shown_rows(shown, files()), model_rows(files()));

    QQuickItem* disc = find_item(shown->contentItem(), "FileTreeRow", "name", QString("disc 2"));
    ASSERT_NE(disc, nullptr);
    QTest::mouseClick(shown, Qt::LeftButton, {}, centre_of(disc));
    ASSERT_TRUE(wait_until([&] { return file_rows() == 4; }, 2s));
    const std::vector<std::string> first_rows = model_rows(files());
    EXPECT_EQ(shown_rows(shown, files()), first_rows);

    auto* queue = dialog()->findChild<QQuickItem*>("queue_list");
    ASSERT_NE(queue, nullptr);
    QTest::mouseClick(shown, Qt::LeftButton, {}, queue->mapToScene(QPointF(40, 38 * 1 + 19)).toPoint());
    ASSERT_EQ(property("entry_name").toString(), "Second");
    const std::vector<std::string> second_rows = model_rows(files());
    ASSERT_EQ(second_rows.size(), 4U);
    EXPECT_EQ(shown_rows(shown, files()), second_rows);
    screenshots(shown, "add_torrent_batch_second");

    QTest::mouseClick(shown, Qt::LeftButton, {}, queue->mapToScene(QPointF(40, 19)).toPoint());
    ASSERT_EQ(property("entry_name").toString(), "First");
    EXPECT_EQ(model_rows(files()), first_rows);
    EXPECT_EQ(shown_rows(shown, files()), first_rows);
}

// A batch from the keyboard alone: Tab reaches the torrents pane, where Down
// shows the next torrent; Tab reaches its file tree, whose first row is then
// chosen; Down and Space leave a file out, Space again takes it back.
TEST_F(AddDialog, ABatchsTorrentAndItsFilesAreChosenFromTheKeyboardAlone) {
    const Album first = write_album(dir.path() / "a", "First", tracker.url(), 61);
    const Album second = write_album(dir.path() / "b", "Second", tracker.url(), 71,
                                     {{"notes.txt", 1'000}, {"track01.flac", 20'000}, {"track02.flac", 25'000}});
    open();
    controller->main_window()->open_command_line_items({first.torrent.string(), second.torrent.string()});
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    shown->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shown));
    ASSERT_EQ(property("entry_name").toString(), "First");
    QQuickItem* queue = element("queue_list");
    QQuickItem* tree_list = element("file_tree_list");
    ASSERT_TRUE(queue && tree_list);
    QQuickItem* tree_body = tree_list->parentItem();
    // Tab until the item takes the focus, at most a round and a half of the dialog's stops.
    const auto tab_to = [&](QQuickItem* item) {
        for (int i = 0; i < 30 && !item->hasActiveFocus(); ++i) {
            QTest::keyClick(shown, Qt::Key_Tab);
        }
        return item->hasActiveFocus();
    };
    ASSERT_TRUE(tab_to(queue)) << "Tab never reaches the torrents pane";
    QTest::keyClick(shown, Qt::Key_Down);
    ASSERT_TRUE(wait_until([&] { return property("entry_name").toString() == "Second"; }, 2s));
    QTest::keyClick(shown, Qt::Key_Up);
    ASSERT_TRUE(wait_until([&] { return property("entry_name").toString() == "First"; }, 2s));
    QTest::keyClick(shown, Qt::Key_End);
    ASSERT_TRUE(wait_until([&] { return property("entry_name").toString() == "Second"; }, 2s));

    ASSERT_TRUE(tab_to(tree_body)) << "Tab never reaches the file tree";
    EXPECT_EQ(property("file_row").toInt(), 0);
    QTest::keyClick(shown, Qt::Key_Down);
    ASSERT_EQ(property("file_row").toInt(), 1);
    auto* model = property("files").value<QAbstractItemModel*>();
    ASSERT_NE(model, nullptr);
    QVariantMap row;
    ASSERT_TRUE(QMetaObject::invokeMethod(model, "entry", Q_RETURN_ARG(QVariantMap, row), Q_ARG(int, 1)));
    const int index = row.value("file_index").toInt();
    ASSERT_GE(index, 0);
    QTest::keyClick(shown, Qt::Key_Space);
    const auto& entries = controller->add_torrent()->entries();
    ASSERT_EQ(entries.size(), 2U);
    ASSERT_TRUE(wait_until([&] { return entries.at(1).excluded.count(std::uint64_t(index)) == 1; }, 2s))
        << "Space left no file out";
    EXPECT_EQ(entries.at(1).excluded.size(), 1U);
    EXPECT_TRUE(entries.at(0).excluded.empty());
    screenshots(shown, "add_torrent_keyboard_file_left_out");
    QTest::keyClick(shown, Qt::Key_Space);
    EXPECT_TRUE(wait_until([&] { return entries.at(1).excluded.empty(); }, 2s)) << "Space took the file not back";
}

// A batch of magnet links of every kind: one the seeder has, one of a torrent
// in the list, the first again, one nobody can be asked for and one without a
// hash. The link without a hash is told at once, with its reason, and not
// listed in the dialog; once the rest is added the banner tells all of it at
// once: what was added (the link nobody can be asked for too: it is in the list,
// waiting), how many were in the list already, and each failure with the link
// it concerns; the link that could not be resolved stays in the list with its error.
TEST_F(AddDialog, AMixedMagnetBatchIsReportedWhole) {
    if (!bittorrent::testing::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const Album listed = write_album(dir.path() / "l", "Listed", tracker.url(), 101);
    const Album fresh = write_album(dir.path() / "f", "Fresh", tracker.url(), 111);
    ASSERT_NO_FATAL_FAILURE(seed(fresh));
    open();
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{read_file(listed.torrent)}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(bittorrent::testing::wait_for_row(
        *service, listed.hash, [](const auto&) { return true; }, 10s));
    QWindow* main = controller->window();
    // The banner of the listed torrent's own add goes first.
    ASSERT_TRUE(wait_until([&] { return main->property("status_message").toString().startsWith("Added: "); }, 5s));
    ASSERT_TRUE(wait_until([&] { return main->property("status_message").toString().isEmpty(); }, 8s));

    const std::string good = "magnet:?xt=urn:btih:" + fresh.hash + "&tr=" + tracker.url() + "&dn=Fresh";
    const std::string unknown = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Nobody";
    const std::string bad = "magnet:?xt=urn:btih:not-a-hash";
    controller->open_window("add-magnet");
    QQuickWindow* magnet = controller->add_magnet_dialog();
    ASSERT_NE(magnet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(magnet));
    magnet->setProperty("magnet_text", QString::fromStdString(good + "\n" + "magnet:?xt=urn:btih:" + listed.hash +
                                                              "&dn=Listed\n" + good + "\n" + unknown + "\n" + bad));
    QTest::mouseClick(magnet, Qt::LeftButton, {}, centre_of(magnet->findChild<QQuickItem*>("add_button")));
    QPointer<QQuickWindow> shown = wait_for_dialog();
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(property("queue").toList().size(), 4);
    EXPECT_TRUE(main->property("status_is_error").toBool());
    EXPECT_TRUE(main->property("status_message")
                    .toString()
                    .startsWith(QString::fromStdString("Some torrents could not be added:\n" + bad +
                                                       ": provided path is not a valid magnet URL: did not find "
                                                       "infohash")))
        << main->property("status_message").toString().toStdString();
    ASSERT_TRUE(wait_until([&] { return property("entry_size").toString() == "732.42 KB"; }, 60s))
        << bittorrent::testing::read_text(dir.path() / "aria2c.log");

    std::vector<QString> banners;
    QTimer sampler;
    sample_banners(sampler, banners);
    click("add_button");
    const auto whole = [&] {
        if (banners.empty()) {
            return false;
        }
        const QString& last = banners.back();
        return last.startsWith("Added 2 torrents - 2 already in the list\n") &&
               last.contains("Failed to add the torrent: Nobody: ");
    };
    EXPECT_TRUE(wait_until(whole, 20s)) << (banners.empty() ? QString() : banners.back()).toStdString();
    EXPECT_TRUE(main->property("status_is_error").toBool());
    // Each failure is told once, not also in a banner of the dialog's own.
    EXPECT_EQ(banners.back().count("Nobody: "), 1) << banners.back().toStdString();
    EXPECT_FALSE(banners.back().contains("Some torrents could not be added"));
    EXPECT_FALSE(banners.back().contains("not-a-hash"));
    if (const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR"); !folder.isEmpty()) {
        QDir().mkpath(QString::fromUtf8(folder));
        EXPECT_TRUE(
            controller->window()->grabWindow().save(QString::fromUtf8(folder) + "/main_mixed_batch_report.png"));
    }
    const auto nobody = bittorrent::testing::wait_for_row(
        *service, "0123456789abcdef0123456789abcdef01234567",
        [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Error; }, 10s);
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->state, bs::TorrentStatus::Error);
    EXPECT_EQ(service->torrents({}).size(), 3U);
}

}  // namespace
