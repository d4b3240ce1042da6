// The windows on a real X display with a window manager, as a person meets
// them: a virtual X server (Xvfb) runs openbox, and the window controller runs
// in a child of this program on it. Every way a file or folder picker is opened
// shows a picker that is drawn (its screenshot is not one colour) and takes a
// path typed into it, and the path reaches the window that asked. Every kind of
// dialog is the main window's (transient for it, a dialog window), drawn, and
// centred on the main window.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "bittorrent/torrent_create.hpp"
#include "core/database.hpp"
#include "core/settings.hpp"
#include "plugins/ui_registry.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/tray_icon.hpp"
#include "ui/dialogs/add_torrent.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/main/main_window.hpp"
#include "ui/plugins/plugin_windows.hpp"
#include "ui/preferences/preferences.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bittorrent::testing::have_program;
using bittorrent::testing::run_program;
using bittorrent::testing::TempDir;
using ui::testing::application;
using ui::testing::wait_until;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The X tools the desktop side drives the display with.
const std::vector<std::string> k_tools{"Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "convert"};

// ---------------------------------------------------------------------------
// The parent: a display with a window manager, and this program run on it.

// The desktop side's tests, one display each (each is bounded by the run's own
// limit), on a screen of 1280 x 900 unless named with a smaller one.
struct DesktopRun {
    std::string test;
    std::string screen = "1280x900x24";
    DesktopRun(const char* name) : test(name) {}  // NOLINT(google-explicit-constructor): the list reads as names
    DesktopRun(const char* name, const char* size) : test(name), screen(size) {}
    friend std::ostream& operator<<(std::ostream& out, const DesktopRun& run) { return out << run.test; }
};

const std::vector<DesktopRun> k_desktop_tests{
    "Ways/X11Pickers.ThePickerIsDrawnAndTakesATypedPath/add_torrent_files",
    "Ways/X11Pickers.ThePickerIsDrawnAndTakesATypedPath/preferences_save_path",
    "Ways/X11Pickers.ThePickerIsDrawnAndTakesATypedPath/preferences_ip_filter",
    "Ways/X11Pickers.ThePickerIsDrawnAndTakesATypedPath/export_settings",
    "Ways/X11Pickers.ThePickerIsDrawnAndTakesATypedPath/create_torrent_source",
    "Ways/X11Pickers.ThePickerIsDrawnAndTakesATypedPath/add_torrent_save_folder",
    "Ways/X11Pickers.ThePickerIsDrawnAndTakesATypedPath/import_folder",
    "Kinds/X11DialogPlaces.ADialogIsTheMainWindowsDrawnAndCentredOnIt/preferences",
    "Kinds/X11DialogPlaces.ADialogIsTheMainWindowsDrawnAndCentredOnIt/about",
    "Kinds/X11DialogPlaces.ADialogIsTheMainWindowsDrawnAndCentredOnIt/confirm",
    "Kinds/X11DialogPlaces.ADialogIsTheMainWindowsDrawnAndCentredOnIt/create",
    "Kinds/X11DialogPlaces.ADialogIsTheMainWindowsDrawnAndCentredOnIt/preferences_shown_again",
    "X11Desktop.AClickOnTheMainWindowLeavesTheKeyboardWithTheDialog",
    "X11Desktop.PreferencesIsWalkedWithTheKeyboard",
    "X11Desktop.PreferencesGrownByATallerPageStaysWholeOnTheScreen",
    "X11Desktop.APluginWindowOpensCentredOnTheMainWindowAndStaysWhereTheUserPutsIt",
    "X11Desktop.APluginWindowOverAMainWindowPartlyOffTheScreenOpensWholeOnIt",
    {"X11SmallScreen.TheFirstWindowIsWholeInTheWorkArea", "1366x768x24"},
    {"X11SmallScreen.AStoredPlaceFromALargerScreenIsBroughtInside", "1366x768x24"},
    {"X11SmallScreen.TheClosePromptsMinimiseWithNoNotificationAreaLeavesItInTheTaskBar", "1366x768x24"},
};

class X11Dialogs : public testing::TestWithParam<DesktopRun> {};

TEST_P(X11Dialogs, RunOnADisplayWithAWindowManager) {
    for (const auto& tool : k_tools) {
        if (!have_program(tool)) {
            GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
        }
    }
    TempDir root;
    bittorrent::testing::Child server;
    // The server keeps its screen in a file there: what a person sees.
    const fs::path screen_dir = root.path() / "screen";
    fs::create_directories(screen_dir);
    ASSERT_TRUE(server.start({"Xvfb", "-displayfd", "1", "-screen", "0", GetParam().screen, "-nolisten", "tcp",
                              "-fbdir", screen_dir.string()},
                             root.path() / "xvfb.log"));
    // The server writes its display number on a line of its own, after any
    // complaint about displays already taken.
    std::string display;
    for (int i = 0; i < 100 && display.empty(); ++i) {
        std::smatch m;
        const std::string text = read_text(root.path() / "xvfb.log");
        if (std::regex_search(text, m, std::regex("(?:^|\n)([0-9]+)\n"))) {
            display = ":" + m[1].str();
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(display.empty()) << read_text(root.path() / "xvfb.log");
    bittorrent::testing::Child manager;
    ASSERT_TRUE(manager.start({"env", "DISPLAY=" + display, "HOME=" + root.path().string(), "openbox"},
                              root.path() / "openbox.log"));
    bool managed = false;
    for (int i = 0; i < 100 && !managed; ++i) {
        const auto check = run_program({"env", "DISPLAY=" + display, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5s);
        managed = check.output.find("window id #") != std::string::npos;
        if (!managed) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(managed) << read_text(root.path() / "openbox.log");
    // The X keyboard library reads its keymap names with strndup over bounded,
    // unterminated buffers, which the sanitizer's strict string checks take for
    // overflows; the later option wins.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto run =
        run_program({"env", "-u", "QT_QUICK_BACKEND", "-u", "QT_WIDGETS_RHI",
                     "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":strict_string_checks=0", "QT_QPA_PLATFORM=xcb",
                     "DISPLAY=" + display, "FW_X11_DESKTOP_DISPLAY=" + display,
                     "FW_X11_SCREEN_FILE=" + (screen_dir / "Xvfb_screen0").string(), "DBUS_SESSION_BUS_ADDRESS=",
                     "HOME=" + root.path().string(), "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                     std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + GetParam().test},
                    std::chrono::seconds(240));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("[  FAILED  ]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Desktop, X11Dialogs, testing::ValuesIn(k_desktop_tests),
                         [](const testing::TestParamInfo<DesktopRun>& c) {
                             return c.param.test.substr(c.param.test.find_last_of("./") + 1);
                         });

// ---------------------------------------------------------------------------
// The desktop side: runs on the display the parent started.

std::string display_of_parent() {
    const char* named = std::getenv("FW_X11_DESKTOP_DISPLAY");
    return named ? named : "";
}

// An X tool on the display; its output.
bittorrent::testing::ProgramResult x_tool(std::vector<std::string> argv, std::chrono::seconds limit = 10s) {
    return run_program(std::move(argv), limit);
}

// The pattern xdotool's search matches a window title of exactly this by.
std::string title_pattern(const std::string& title) {
    std::string pattern = "^";
    for (const char c : title) {
        if (std::string_view("()[]{}.*+?^$|\\").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "$";
}

// The first visible window whose title is exactly this, waited for; 0 when none came.
unsigned long wait_for_window(const std::string& title, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    const std::string pattern = title_pattern(title);
    while (std::chrono::steady_clock::now() < until) {
        const auto found = x_tool({"xdotool", "search", "--onlyvisible", "--name", pattern}, 5s);
        if (found.exit_code == 0) {
            return std::stoul(found.output);
        }
        std::this_thread::sleep_for(200ms);
    }
    return 0;
}

// The window's place on the screen: its content's top-left corner and size.
QRect place_of(unsigned long window) {
    const auto info = x_tool({"xwininfo", "-id", std::to_string(window)});
    std::smatch x, y, w, h;
    if (!std::regex_search(info.output, x, std::regex("Absolute upper-left X: +(-?[0-9]+)")) ||
        !std::regex_search(info.output, y, std::regex("Absolute upper-left Y: +(-?[0-9]+)")) ||
        !std::regex_search(info.output, w, std::regex("Width: ([0-9]+)")) ||
        !std::regex_search(info.output, h, std::regex("Height: ([0-9]+)"))) {
        return {};
    }
    return {std::stoi(x[1]), std::stoi(y[1]), std::stoi(w[1]), std::stoi(h[1])};
}

// The screen as the X server shows it (what a person sees, not what a window
// holds), saved for people to look at; the part a window covers is cut out.
// Read from the server's own screen memory: `xwd -root` composes its picture
// window by window when windows have colormaps of their own, as Qt's have,
// and shows one lying wholly over another of them as black.
QImage screenshot(unsigned long window, const QString& name) {
    const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR");
    const QString dir = folder.isEmpty() ? QDir::tempPath() : QString::fromUtf8(folder);
    QDir().mkpath(dir);
    const std::string file = (dir + "/" + name + ".png").toStdString();
    const auto grabbed =
        x_tool({"convert", "xwd:" + qEnvironmentVariable("FW_X11_SCREEN_FILE").toStdString(), "png:" + file}, 20s);
    EXPECT_EQ(grabbed.exit_code, 0) << grabbed.output;
    const QImage screen(QString::fromStdString(file));
    const QRect place = place_of(window);
    return place.isEmpty() || screen.isNull() ? QImage() : screen.copy(place);
}

// Whether an image holds more than one colour.
bool drawn(const QImage& image) {
    if (image.isNull()) {
        return false;
    }
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            if (image.pixel(x, y) != first) {
                return true;
            }
        }
    }
    return false;
}

// What the hand at the picker did: whether the picker came, was drawn, and took the path.
struct PickerRun {
    bool came = false;
    bool was_drawn = false;
    std::string note;
};

// A press of the left button at a place of the screen, as a person makes it.
void click_at(QPoint at) {
    (void)x_tool({"xdotool", "mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())});
    (void)x_tool({"xdotool", "click", "1"});
}

// Off the window thread: clicks at each place in turn (the last one opens the
// picker), waits for the picker titled `title`, grabs it, then types `path`
// into it and presses Return. The window thread sits in the picker's own event
// loop meanwhile.
std::future<PickerRun> answer_picker(std::vector<QPoint> clicks, std::string title, std::string path, QString shot) {
    return std::async(
        std::launch::async, [clicks = std::move(clicks), title = std::move(title), path = std::move(path), shot] {
            for (const QPoint at : clicks) {
                click_at(at);
                std::this_thread::sleep_for(300ms);
            }
            PickerRun run;
            const unsigned long window = wait_for_window(title, 20s);
            if (window == 0) {
                run.note = "no picker titled \"" + title + "\" came";
                return run;
            }
            run.came = true;
            // The picker paints within a moment of being mapped; a never-drawn one stays one colour.
            for (int i = 0; i < 20 && !run.was_drawn; ++i) {
                std::this_thread::sleep_for(250ms);
                run.was_drawn = drawn(screenshot(window, shot));
            }
            // The keys go to the active window: the picker is made it before anything is typed.
            for (int i = 0; i < 5; ++i) {
                (void)x_tool({"xdotool", "windowactivate", "--sync", std::to_string(window)}, 5s);
                const auto active = x_tool({"xdotool", "getactivewindow"});
                if (active.exit_code == 0 && active.output.starts_with(std::to_string(window) + "\n")) {
                    break;
                }
                std::this_thread::sleep_for(300ms);
            }
            (void)x_tool({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
            (void)x_tool({"xdotool", "type", "--delay", "5", path}, 30s);
            // A folder picker opens the folder typed at the first Return and takes it at the second.
            for (int presses = 0; presses < 2; ++presses) {
                (void)x_tool({"xdotool", "key", "Return"});
                for (int i = 0; i < 15; ++i) {
                    std::this_thread::sleep_for(200ms);
                    // The picker itself, by its window: "Add torrent(s)" read as a
                    // pattern matched no window, so a picker the first Return left open
                    // (on a loaded machine) counted as closed and was never given the
                    // second; by its title alone, the Add torrent dialog that follows it
                    // would count as the picker.
                    const auto open = x_tool({"xdotool", "search", "--onlyvisible", "--name", title_pattern(title)});
                    if (open.exit_code != 0 ||
                        ("\n" + open.output).find("\n" + std::to_string(window) + "\n") == std::string::npos) {
                        return run;
                    }
                }
            }
            // A picker still open (the path was not taken) is closed, so that the window thread comes back.
            run.note = "the picker stayed open after Return";
            (void)x_tool({"xdotool", "key", "Escape"});
            return run;
        });
}

// Keeps the window thread's event loop running until the hand is done.
PickerRun finish(std::future<PickerRun>& hand) {
    EXPECT_TRUE(wait_until([&] { return hand.wait_for(0s) == std::future_status::ready; }, 60s));
    return hand.get();
}

class X11Desktop : public testing::Test {
protected:
    void SetUp() override {
        if (display_of_parent().empty()) {
            GTEST_SKIP() << "run by X11Dialogs.RunOnADisplayWithAWindowManager";
        }
        // As the window run starts: the renderer of the settings (the software one), then the application.
        ui::choose_renderer(nullptr, std::string("cpu"));
        application();
        service = quiet.start();
        ASSERT_TRUE(service);
        // The one-time database encryption offer is answered before the window opens.
        core::settings::database::encryption_prompted.set(*config, true);
        open_window();
    }
    // The window as a start opens it.
    void open_window() {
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
        ASSERT_TRUE(controller->show());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    }
    void TearDown() override {
        controller.reset();
        if (service) {
            service->save_running_state();
        }
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    TempDir dir;
};

// A small .torrent file of a folder of one file, written beside it.
fs::path write_torrent(const fs::path& folder) {
    bittorrent::torrent_create::TorrentCreateOptions options;
    bittorrent::testing::write_random_file(folder / "album" / "track.flac", 40'000, 7);
    options.source = folder / "album";
    const auto bytes = bittorrent::torrent_create::create(options);
    EXPECT_TRUE(bytes);
    const fs::path torrent = folder / "album.torrent";
    if (bytes) {
        std::ofstream(torrent, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    return torrent;
}

// Raises a window's signal as its markup does, after the current event.
void raise_later(QObject* window, const char* signal) {
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(window, signal, Qt::QueuedConnection));
}

// One way a picker is opened: the places clicked or the signal raised, the
// picker's title, the path typed into it and where the path must arrive.
struct PickerCase {
    const char* name;
    const char* title;
    // Opens the picker; the clicks, if any, are made by the hand.
    std::function<std::vector<QPoint>(ui::UiController&, const fs::path& folder)> open;
    std::function<fs::path(const fs::path& folder)> path;
    std::function<bool(ui::UiController&, const fs::path& typed)> arrived;
};

QPoint on_screen(QQuickWindow* window, QPoint at) { return window->mapToGlobal(at); }

// A person presses a dialog's button once it is drawn: its first frames are let through.
void let_draw() { QTest::qWait(800); }

QQuickWindow* opened_preferences(ui::UiController& c) {
    c.open_preferences();
    QQuickWindow* dialog = c.preferences_dialog();
    EXPECT_TRUE(dialog && QTest::qWaitForWindowExposed(dialog));
    let_draw();
    return dialog;
}

QQuickWindow* opened_create(ui::UiController& c) {
    c.open_window("create");
    QQuickWindow* dialog = c.create_torrent_dialog();
    EXPECT_TRUE(dialog && QTest::qWaitForWindowExposed(dialog));
    let_draw();
    return dialog;
}

const std::vector<PickerCase>& picker_cases() {
    static const std::vector<PickerCase> cases{
        // The several-file picker, from the File menu's entry as a person clicks it.
        {"add_torrent_files", "Add torrent(s)",
         [](ui::UiController& c, const fs::path&) {
             QQuickWindow* main = c.window();
             return std::vector<QPoint>{on_screen(main, {23, 14}), on_screen(main, {62, 45})};
         },
         [](const fs::path& folder) { return write_torrent(folder); },
         [](ui::UiController& c, const fs::path&) {
             return wait_until([&] { return c.add_torrent_dialog() && c.add_torrent()->entries().size() == 1; }, 10s);
         }},
        // The folder picker of a Preferences "..." button.
        {"preferences_save_path", "Save path",
         [](ui::UiController& c, const fs::path&) {
             raise_later(opened_preferences(c), "browse_save_path");
             return std::vector<QPoint>{};
         },
         [](const fs::path& folder) { return folder; },
         [](ui::UiController& c, const fs::path& typed) {
             return wait_until(
                 [&] {
                     return fs::path(c.preferences_dialog()->property("default_save_path").toString().toStdString()) ==
                            typed;
                 },
                 5s);
         }},
        // The open-file picker of a Preferences "..." button.
        {"preferences_ip_filter", "IP filter",
         [](ui::UiController& c, const fs::path&) {
             raise_later(opened_preferences(c), "browse_ip_filter");
             return std::vector<QPoint>{};
         },
         [](const fs::path& folder) {
             std::ofstream(folder / "filter.dat") << "1.2.3.4 - 1.2.3.5 , 000 , x\n";
             return folder / "filter.dat";
         },
         [](ui::UiController& c, const fs::path& typed) {
             return wait_until(
                 [&] {
                     return fs::path(c.preferences_dialog()->property("ipfilter_file_path").toString().toStdString()) ==
                            typed;
                 },
                 5s);
         }},
        // The save picker of Export settings.
        {"export_settings", "Export settings...",
         [](ui::UiController& c, const fs::path&) {
             raise_later(opened_preferences(c), "export_settings");
             return std::vector<QPoint>{};
         },
         [](const fs::path& folder) { return folder / "exported.json"; },
         [](ui::UiController&, const fs::path& typed) { return wait_until([&] { return fs::exists(typed); }, 10s); }},
        // The Create torrent dialog's source file.
        {"create_torrent_source", "Source file",
         [](ui::UiController& c, const fs::path&) {
             raise_later(opened_create(c), "choose_file_clicked");
             return std::vector<QPoint>{};
         },
         [](const fs::path& folder) {
             bittorrent::testing::write_random_file(folder / "source.bin", 1000, 3);
             return folder / "source.bin";
         },
         [](ui::UiController& c, const fs::path& typed) {
             return wait_until(
                 [&] {
                     return fs::path(c.create_torrent_dialog()->property("source_path").toString().toStdString()) ==
                            typed;
                 },
                 5s);
         }},
        // The Add torrent dialog's save folder.
        {"add_torrent_save_folder", "Save torrent to",
         [](ui::UiController& c, const fs::path& folder) {
             c.main_window()->open_command_line_items({write_torrent(folder).string()});
             EXPECT_TRUE(
                 wait_until([&] { return c.add_torrent_dialog() && c.add_torrent_dialog()->isExposed(); }, 10s));
             let_draw();
             raise_later(c.add_torrent_dialog(), "browse_clicked");
             return std::vector<QPoint>{};
         },
         [](const fs::path& folder) { return folder; },
         [](ui::UiController& c, const fs::path& typed) {
             return wait_until(
                 [&] {
                     return fs::path(c.add_torrent_dialog()->property("save_path").toString().toStdString()) == typed;
                 },
                 5s);
         }},
        // The import's folder picker (no other client's data is found here), from the File menu.
        {"import_folder", "Select the folder holding your qBittorrent data",
         [](ui::UiController& c, const fs::path&) {
             EXPECT_TRUE(
                 QMetaObject::invokeMethod(c.window(), "import_source_chosen", Qt::QueuedConnection, Q_ARG(int, 1)));
             return std::vector<QPoint>{};
         },
         [](const fs::path& folder) { return folder; },
         [](ui::UiController& c, const fs::path&) {
             return wait_until(
                 [&] {
                     return c.window()->property("status_message").toString().contains("qBittorrent") ||
                            c.import_dialog() != nullptr;
                 },
                 5s);
         }},
    };
    return cases;
}

class X11Pickers : public X11Desktop, public testing::WithParamInterface<PickerCase> {};

// Each way a picker is opened shows a picker drawn on the screen that takes a
// typed path, and the path reaches the window that asked.
TEST_P(X11Pickers, ThePickerIsDrawnAndTakesATypedPath) {
    const PickerCase& c = GetParam();
    const fs::path path = c.path(dir.path());
    const std::vector<QPoint> clicks = c.open(*controller, dir.path());
    // The picker runs its own event loop on this thread: one the hand's keys never
    // reached is closed here, so that the test ends with the hand's account
    // instead of waiting in that loop for good.
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [title = QString::fromUtf8(c.title)] {
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->isVisible() && w->title() == title) {
                w->close();
            }
        }
    });
    stuck.start(90s);
    auto hand = answer_picker(clicks, c.title, path.string(), QStringLiteral("x11_picker_") + c.name);
    const PickerRun run = finish(hand);
    EXPECT_TRUE(run.came) << run.note;
    EXPECT_TRUE(run.was_drawn) << "the picker is one colour on the screen";
    EXPECT_EQ(run.note, "");
    EXPECT_TRUE(c.arrived(*controller, path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Ways, X11Pickers, testing::ValuesIn(picker_cases()),
                         [](const testing::TestParamInfo<PickerCase>& c) { return std::string(c.param.name); });

// One dialog opened over the main window: how it is opened and found.
struct DialogCase {
    const char* name;
    std::function<QQuickWindow*(ui::UiController&)> open;
};

const std::vector<DialogCase>& dialog_cases() {
    static const std::vector<DialogCase> cases{
        {"preferences", [](ui::UiController& c) { return opened_preferences(c); }},
        {"about",
         [](ui::UiController& c) {
             c.open_window("about");
             return c.about_dialog();
         }},
        {"confirm",
         [](ui::UiController& c) {
             ui::ConfirmTexts texts{.heading = "Remove?",
                                    .message = "The torrent goes from the list.",
                                    .note = {},
                                    .confirm_text = "Remove",
                                    .alternative_text = {}};
             EXPECT_TRUE(c.dialogs()->confirm(texts, [](bool, bool) {}));
             return c.confirm_dialog();
         }},
        {"create", [](ui::UiController& c) { return opened_create(c); }},
        // Closed, the main window moved, and opened again: over the main window where it is now.
        {"preferences_shown_again",
         [](ui::UiController& c) {
             QQuickWindow* dialog = opened_preferences(c);
             EXPECT_TRUE(QMetaObject::invokeMethod(dialog, "cancel"));
             EXPECT_TRUE(wait_until([&] { return !dialog->isVisible(); }, 5s));
             c.window()->setPosition(c.window()->position() + QPoint(120, 60));
             QTest::qWait(500);
             return opened_preferences(c);
         }},
    };
    return cases;
}

class X11DialogPlaces : public X11Desktop, public testing::WithParamInterface<DialogCase> {};

// A dialog is the main window's: the window manager is told so (transient for
// it, a modal dialog window), it is drawn on the screen, and it opens centred
// on the main window, wholly on the screen.
TEST_P(X11DialogPlaces, ADialogIsTheMainWindowsDrawnAndCentredOnIt) {
    QQuickWindow* main = controller->window();
    // Away from the screen's centre, where the window manager would put a dialog of its own accord.
    main->setGeometry(QRect(60, 80, 1000, 720));
    const unsigned long main_id = main->winId();
    ASSERT_TRUE(wait_until([&] { return place_of(main_id) == QRect(60, 80, 1000, 720); }, 5s)) << [&] {
        const QRect p = place_of(main_id);
        return std::to_string(p.x()) + "," + std::to_string(p.y()) + " " + std::to_string(p.width()) + "x" +
               std::to_string(p.height());
    }();
    QQuickWindow* dialog = GetParam().open(*controller);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    let_draw();
    const unsigned long id = dialog->winId();

    const auto props =
        x_tool({"xprop", "-id", std::to_string(id), "WM_TRANSIENT_FOR", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"});
    std::smatch owner;
    ASSERT_TRUE(
        std::regex_search(props.output, owner, std::regex("WM_TRANSIENT_FOR\\(WINDOW\\): window id # (0x[0-9a-f]+)")))
        << props.output;
    EXPECT_EQ(std::stoul(owner[1], nullptr, 16), main_id) << props.output;
    EXPECT_NE(props.output.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << props.output;
    EXPECT_NE(props.output.find("_NET_WM_STATE_MODAL"), std::string::npos) << props.output;

    bool was_drawn = false;
    for (int i = 0; i < 20 && !was_drawn; ++i) {
        was_drawn = drawn(screenshot(id, QStringLiteral("x11_dialog_") + GetParam().name));
        if (!was_drawn) {
            QTest::qWait(250);
        }
    }
    EXPECT_TRUE(was_drawn) << "the dialog is one colour on the screen";

    const QRect over = place_of(main_id);
    const QRect place = place_of(id);
    ASSERT_FALSE(place.isEmpty());
    // Centred to the pixel where it fits (an odd difference of sizes rounds down).
    EXPECT_LE(std::abs(place.center().x() - over.center().x()), 1) << place.x() << " over " << over.x();
    if (place.height() + 40 < main->screen()->availableGeometry().height()) {
        EXPECT_LE(std::abs(place.center().y() - over.center().y()), 1) << place.y() << " over " << over.y();
    }
    const QRect screen = main->screen()->geometry();
    EXPECT_TRUE(screen.contains(place)) << place.x() << "," << place.y() << " " << place.width() << "x"
                                        << place.height();
}

INSTANTIATE_TEST_SUITE_P(Kinds, X11DialogPlaces, testing::ValuesIn(dialog_cases()),
                         [](const testing::TestParamInfo<DialogCase>& c) { return std::string(c.param.name); });

// A click on the dimmed main window while a dialog is open, as a hand makes it
// on the X server, leaves the keyboard with the dialog: the key typed next goes
// to the dialog (Escape cancels the confirmation), not to the main window.
TEST_F(X11Desktop, AClickOnTheMainWindowLeavesTheKeyboardWithTheDialog) {
    QQuickWindow* main = controller->window();
    main->setGeometry(QRect(60, 80, 1000, 720));
    ui::ConfirmTexts texts{.heading = "Remove?",
                           .message = "The torrent goes from the list.",
                           .note = {},
                           .confirm_text = "Remove",
                           .alternative_text = {}};
    ASSERT_TRUE(controller->dialogs()->confirm(texts, [](bool, bool) {}));
    // Released by the modal watch once it is hidden.
    QPointer<QQuickWindow> dialog = controller->confirm_dialog();
    ASSERT_TRUE(dialog && QTest::qWaitForWindowExposed(dialog));
    let_draw();
    const std::string id = std::to_string(dialog->winId());
    (void)x_tool({"xdotool", "windowactivate", "--sync", id});
    ASSERT_TRUE(wait_until([&] { return dialog->isActive(); }, 5s));
    // The torrent list's empty area, away from the dialog in the middle.
    const QPoint list = main->mapToGlobal(QPoint(120, 600));
    auto hand = std::async(std::launch::async, [list] {
        click_at(list);
        std::this_thread::sleep_for(500ms);
        (void)x_tool({"xdotool", "key", "Escape"});
    });
    EXPECT_TRUE(wait_until([&] { return hand.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_TRUE(wait_until([&] { return !dialog || !dialog->isVisible(); }, 5s)) << "Escape did not reach the dialog";
}

// Preferences from the keyboard alone, keys pressed on the X server as a
// person presses them: Tab comes to the page tabs, Right walks them to Labels
// and filters, Tab goes into that page, Escape closes the dialog.
TEST_F(X11Desktop, PreferencesIsWalkedWithTheKeyboard) {
    QQuickWindow* dialog = opened_preferences(*controller);
    ASSERT_NE(dialog, nullptr);
    const std::string id = std::to_string(dialog->winId());
    (void)x_tool({"xdotool", "windowactivate", "--sync", id});
    ASSERT_TRUE(wait_until([&] { return dialog->isActive(); }, 5s));
    const auto focused_name = [&] {
        QQuickItem* item = dialog->activeFocusItem();
        return item ? item->objectName() : QString();
    };
    (void)x_tool({"xdotool", "key", "--window", id, "Tab"});
    ASSERT_TRUE(wait_until([&] { return focused_name() == "tab_general"; }, 5s)) << focused_name().toStdString();
    // The strip's ninth tab: Labels and filters.
    for (int i = 0; i < 8; ++i) {
        (void)x_tool({"xdotool", "key", "--window", id, "Right"});
    }
    ASSERT_TRUE(wait_until([&] { return focused_name() == "tab_labels_and_filters"; }, 5s))
        << focused_name().toStdString();
    EXPECT_EQ(dialog->property("current_page").toInt(), 6);
    let_draw();
    EXPECT_TRUE(drawn(screenshot(dialog->winId(), "x11_preferences_keyboard_tab")));
    (void)x_tool({"xdotool", "key", "--window", id, "Tab"});
    ASSERT_TRUE(wait_until(
        [&] {
            for (QQuickItem* up = dialog->activeFocusItem(); up; up = up->parentItem()) {
                if (up->objectName() == "page_labels_and_filters") {
                    return true;
                }
            }
            return false;
        },
        5s))
        << focused_name().toStdString();
    let_draw();
    (void)screenshot(dialog->winId(), "x11_preferences_keyboard_field");
    (void)x_tool({"xdotool", "key", "--window", id, "Escape"});
    EXPECT_TRUE(wait_until([&] { return !dialog->isVisible(); }, 5s)) << "Escape leaves the dialog open";
}

// Preferences opens centred for the page it shows (the one shown last); a
// taller page makes it grow. It stays where it is while it fits, and is moved
// up only as far as the screen needs when it would run past the bottom; a
// shorter page again leaves it where it is.
TEST_F(X11Desktop, PreferencesGrownByATallerPageStaysWholeOnTheScreen) {
    QQuickWindow* main = controller->window();
    QQuickWindow* dialog = opened_preferences(*controller);
    ASSERT_NE(dialog, nullptr);
    const unsigned long id = dialog->winId();
    const QMargins frame = dialog->frameMargins();
    // The shortest and the tallest page; the shortest is left shown.
    int shortest = 0;
    int tallest = 0;
    std::vector<int> heights;
    for (int page = 0; page < 10; ++page) {
        dialog->setProperty("current_page", page);
        ASSERT_TRUE(wait_until([&] { return place_of(id).height() == dialog->height(); }, 5s));
        heights.push_back(dialog->height());
        shortest = heights[page] < heights[shortest] ? page : shortest;
        tallest = heights[page] > heights[tallest] ? page : tallest;
    }
    ASSERT_GT(heights[tallest], heights[shortest] + 100);
    dialog->setProperty("current_page", shortest);
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "cancel"));
    ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }, 5s));

    // The main window so low that the dialog centred on it has 10 px to spare below.
    const QRect screen = main->screen()->availableGeometry();
    const int centre = screen.y() + screen.height() - frame.bottom() - 10 - heights[shortest] / 2;
    const QRect low(60, centre - 280, 1000, 560);
    main->setGeometry(low);
    const unsigned long main_id = main->winId();
    ASSERT_TRUE(wait_until([&] { return place_of(main_id) == low; }, 5s));
    ASSERT_EQ(opened_preferences(*controller), dialog);
    ASSERT_EQ(dialog->property("current_page").toInt(), shortest);
    const QRect first = place_of(id);
    ASSERT_EQ(first.height(), heights[shortest]);
    ASSERT_TRUE(screen.contains(first.marginsAdded(frame)));
    ASSERT_LE(std::abs(first.center().y() - low.center().y()), 1);

    dialog->setProperty("current_page", tallest);
    ASSERT_TRUE(wait_until([&] { return place_of(id).height() == heights[tallest]; }, 5s));
    QTest::qWait(300);
    const QRect grown = place_of(id);
    (void)screenshot(id, "x11_preferences_grown");
    EXPECT_TRUE(screen.contains(grown.marginsAdded(frame)))
        << grown.x() << "," << grown.y() << " " << grown.width() << "x" << grown.height();
    EXPECT_EQ(grown.x(), first.x());
    // Only as far as needed: its frame's bottom on the area's bottom edge.
    EXPECT_EQ(grown.y() + grown.height() + frame.bottom(), screen.y() + screen.height());

    dialog->setProperty("current_page", shortest);
    ASSERT_TRUE(wait_until([&] { return place_of(id).height() == heights[shortest]; }, 5s));
    QTest::qWait(300);
    EXPECT_EQ(place_of(id).topLeft(), grown.topLeft()) << "a shorter page moved the dialog";
}

// A plugin's window is a window of its own beside the main window (not
// transient for it, a normal window) with the program's icon. The first time
// it shows it is centred on the main window, whole on the screen; moved by the
// user, it stays there when shown again and when opened again after a close.
TEST_F(X11Desktop, APluginWindowOpensCentredOnTheMainWindowAndStaysWhereTheUserPutsIt) {
    QQuickWindow* main = controller->window();
    // Away from the screen's centre and corners, where the window manager would put a window of its own accord.
    main->setGeometry(QRect(60, 80, 1000, 720));
    const unsigned long main_id = main->winId();
    ASSERT_TRUE(wait_until([&] { return place_of(main_id) == QRect(60, 80, 1000, 720); }, 5s));
    plugins::ui_set_window("rss", "RSS");
    ui::PluginWindowController& windows = *controller->plugin_windows();
    windows.open("rss");
    QQuickWindow* window = windows.window("rss");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    let_draw();
    const unsigned long id = window->winId();

    const auto props =
        x_tool({"xprop", "-id", std::to_string(id), "WM_TRANSIENT_FOR", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"});
    EXPECT_EQ(props.output.find("WM_TRANSIENT_FOR(WINDOW)"), std::string::npos) << props.output;
    EXPECT_NE(props.output.find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos) << props.output;
    // The program's icon: its size, and two pixels as drawn, the arrow's centre
    // and the square's left edge (_NET_WM_ICON holds width, height, then ARGB
    // pixels row by row).
    const QImage icon = ui::application_icon_image().convertToFormat(QImage::Format_ARGB32);
    const QPoint centre(icon.width() / 2, icon.height() / 2);
    const QPoint edge(16, icon.height() / 2);
    const auto field = [&](QPoint at) { return " $" + std::to_string(2 + at.y() * icon.width() + at.x()); };
    const auto icons = x_tool({"xprop", "-id", std::to_string(id), "-notype", "-f", "_NET_WM_ICON", "32c",
                               " $0 $1" + field(centre) + field(edge), "_NET_WM_ICON"});
    EXPECT_EQ(icons.output, "_NET_WM_ICON " + std::to_string(icon.width()) + " " + std::to_string(icon.height()) + " " +
                                std::to_string(icon.pixel(centre)) + " " + std::to_string(icon.pixel(edge)));
    QRect place = place_of(id);
    ASSERT_FALSE(place.isEmpty());
    EXPECT_TRUE(drawn(screenshot(id, "x11_plugin_window")));
    const QRect over = place_of(main_id);
    EXPECT_LE(std::abs(place.center().x() - over.center().x()), 1) << place.x() << " over " << over.x();
    EXPECT_LE(std::abs(place.center().y() - over.center().y()), 1) << place.y() << " over " << over.y();
    EXPECT_TRUE(main->screen()->availableGeometry().contains(place.marginsAdded(window->frameMargins())))
        << place.x() << "," << place.y() << " " << place.width() << "x" << place.height();

    // Moved as a person moves it; opened again while it shows, it stays there.
    const QPoint moved(place.x() + 150, place.y() - 50);
    (void)x_tool(
        {"xdotool", "windowmove", "--sync", std::to_string(id), std::to_string(moved.x()), std::to_string(moved.y())});
    ASSERT_TRUE(wait_until([&] { return window->position() != place.topLeft(); }, 5s));
    QTest::qWait(300);
    place = place_of(id);
    windows.open("rss");
    QTest::qWait(500);
    EXPECT_EQ(place_of(id).topLeft(), place.topLeft()) << "shown again, the window went back";

    // Closed with Escape and opened again: a new window, where the user left the old one.
    (void)x_tool({"xdotool", "windowactivate", "--sync", std::to_string(id)});
    ASSERT_TRUE(wait_until([&] { return window->isActive(); }, 5s));
    (void)x_tool({"xdotool", "key", "--window", std::to_string(id), "Escape"});
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }, 5s));
    windows.open("rss");
    QQuickWindow* again = windows.window("rss");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
    let_draw();
    (void)screenshot(again->winId(), "x11_plugin_window_opened_again");
    EXPECT_EQ(place_of(again->winId()).topLeft(), place.topLeft()) << "opened again, the window went back";
    plugins::ui_clear();
}

// Centred on a main window that hangs over the screen's bottom left corner,
// a plugin's window would hang over it too: it is moved just inside instead.
TEST_F(X11Desktop, APluginWindowOverAMainWindowPartlyOffTheScreenOpensWholeOnIt) {
    QQuickWindow* main = controller->window();
    const QRect screen = main->screen()->availableGeometry();
    const QRect hanging(screen.left() - 500, screen.bottom() - 300, 1000, 720);
    main->setGeometry(hanging);
    const unsigned long main_id = main->winId();
    ASSERT_TRUE(wait_until([&] { return place_of(main_id) == hanging; }, 5s));
    plugins::ui_set_window("rss", "RSS");
    controller->plugin_windows()->open("rss");
    QQuickWindow* window = controller->plugin_windows()->window("rss");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    let_draw();
    const QRect place = place_of(window->winId());
    (void)screenshot(window->winId(), "x11_plugin_window_at_the_edge");
    const QRect framed = place.marginsAdded(window->frameMargins());
    EXPECT_TRUE(screen.contains(framed)) << place.x() << "," << place.y() << " " << place.width() << "x"
                                         << place.height();
    // Only as far as the screen needs: its frame on the area's left and bottom edges.
    EXPECT_EQ(framed.left(), screen.left());
    EXPECT_EQ(framed.bottom(), screen.bottom());
    plugins::ui_clear();
}

// A laptop's screen of 1366 x 768 (the parent starts it so).
class X11SmallScreen : public X11Desktop {};

// The window's frame, the window manager's title bar and border included.
QRect framed_place(QWindow* window) { return place_of(window->winId()).marginsAdded(window->frameMargins()); }

// The first start (nothing stored, as after a first run or a kill) opens the
// window smaller than its 1280 x 800 where the screen's work area needs it,
// whole in it (the status bar on the screen), and it does not jump once shown.
TEST_F(X11SmallScreen, TheFirstWindowIsWholeInTheWorkArea) {
    QQuickWindow* main = controller->window();
    const QRect area = main->screen()->availableGeometry();
    ASSERT_EQ(area.height(), 768);
    const QRect first = framed_place(main);
    QTest::qWait(500);
    const QRect settled = framed_place(main);
    (void)screenshot(main->winId(), "x11_first_window_small_screen");
    EXPECT_TRUE(area.contains(settled)) << settled.x() << "," << settled.y() << " " << settled.width() << "x"
                                        << settled.height();
    EXPECT_EQ(first, settled) << "the window moved after it was shown";
    EXPECT_EQ(main->width(), 1280);
    EXPECT_GE(main->height(), 700);
}

// A place and size stored on a larger screen (1900 x 1100 at 300,200) come
// back reduced and moved inside this one's work area, frame included.
TEST_F(X11SmallScreen, AStoredPlaceFromALargerScreenIsBroughtInside) {
    controller.reset();
    ASSERT_TRUE(core::database::put_persistent_object(quiet.store().database(), "ui.window_geometry",
                                                      "300,200,1900,1100,false"));
    open_window();
    QQuickWindow* main = controller->window();
    const QRect area = main->screen()->availableGeometry();
    const QRect first = framed_place(main);
    QTest::qWait(500);
    const QRect settled = framed_place(main);
    (void)screenshot(main->winId(), "x11_stored_window_small_screen");
    EXPECT_TRUE(area.contains(settled)) << settled.x() << "," << settled.y() << " " << settled.width() << "x"
                                        << settled.height();
    EXPECT_EQ(first, settled) << "the window moved after it was shown";
    // About as large as the area holds: the fit before the window is shown
    // allows for a frame a little larger than most, so that it need not move later.
    EXPECT_GE(settled.width(), area.width() - 16);
    EXPECT_GE(settled.height(), area.height() - 40);
}

// With "Ask every time" and no notification area (none runs, and no session
// bus for one): closed as a person closes it (Alt+F4) and the prompt answered
// with Return (its default, minimise), the window goes to the task bar
// (iconified), not out of reach, and is given back from there.
TEST_F(X11SmallScreen, TheClosePromptsMinimiseWithNoNotificationAreaLeavesItInTheTaskBar) {
    QQuickWindow* main = controller->window();
    ASSERT_FALSE(controller->tray_available());
    const std::string id = std::to_string(main->winId());
    (void)x_tool({"xdotool", "windowactivate", "--sync", id});
    ASSERT_TRUE(wait_until([&] { return main->isActive(); }, 5s));
    (void)x_tool({"xdotool", "key", "--clearmodifiers", "alt+F4"});
    ASSERT_TRUE(wait_until([&] { return controller->close_prompt() && controller->close_prompt()->isVisible(); }, 5s));
    QQuickWindow* prompt = controller->close_prompt();
    ASSERT_TRUE(wait_until([&] { return prompt->isActive(); }, 5s));
    let_draw();
    (void)screenshot(prompt->winId(), "x11_close_prompt_no_tray");
    (void)x_tool({"xdotool", "key", "--window", std::to_string(prompt->winId()), "Return"});
    ASSERT_TRUE(wait_until([&] { return controller->close_prompt() == nullptr || !prompt->isVisible(); }, 5s));
    // Iconified by the window manager, not withdrawn; still so after the icon's tick.
    const auto iconic = [&] {
        return x_tool({"xprop", "-id", id, "WM_STATE"}).output.find("Iconic") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(iconic, 5s)) << x_tool({"xprop", "-id", id, "WM_STATE"}).output;
    QTest::qWait(1500);
    EXPECT_TRUE(iconic());
    EXPECT_TRUE(main->isVisible());
    // The task bar's click: the window manager maps it again.
    (void)x_tool({"xdotool", "windowactivate", "--sync", id});
    EXPECT_TRUE(wait_until([&] { return main->isExposed() && main->visibility() != QWindow::Minimized; }, 5s));
}

}  // namespace
