// The desktop's own notification-area icon on a virtual X server (Xvfb): first
// with no notification area on the desktop, where the run goes on and closing
// asks rather than hiding the window out of reach, until a notification-area
// host starts, which the icon then asks to dock it; then with the host there
// from the start.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QAction>
#include <QMenu>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "core/database.hpp"
#include "core/settings.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/tray_icon.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t out = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return out;
}

// The least a notification-area host does: own the screen's tray selection on
// a window of its own, announce it, and take the icons' dock requests.
class TrayHost {
public:
    explicit TrayHost(const std::string& display) : m_c(xcb_connect(display.c_str(), nullptr)) {}
    ~TrayHost() { xcb_disconnect(m_c); }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool claim() {
        if (xcb_connection_has_error(m_c)) {
            return false;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        const xcb_atom_t selection = atom(m_c, "_NET_SYSTEM_TRAY_S0");
        m_opcode = atom(m_c, "_NET_SYSTEM_TRAY_OPCODE");
        const xcb_window_t window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_set_selection_owner(m_c, window, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = atom(m_c, "MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = window;
        xcb_send_event(m_c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
        xcb_flush(m_c);
        const auto owner = xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, selection), nullptr);
        const bool ours = owner && owner->owner == window;
        std::free(owner);
        return ours;
    }

    // Whether an icon has asked to be docked (opcode 0) since the last look.
    bool dock_requested() {
        bool seen = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                seen = seen || (message->type == m_opcode && message->data.data32[1] == 0);
            }
            std::free(event);
        }
        return seen;
    }

private:
    xcb_connection_t* m_c;
    xcb_atom_t m_opcode = XCB_ATOM_NONE;
};

TEST(TrayHost, TheIconAppearsWhenTheDesktopHasANotificationAreaEvenOneThatStartsLater) {
    if (!bittorrent::testing::have_program("Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    bittorrent::testing::TempDir root;
    bittorrent::testing::Child server;
    ASSERT_TRUE(server.start(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-extension", "XKEYBOARD"},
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
    // The desktop side runs in a child of this program on that server. The X
    // keyboard library reads its keymap names with strndup over bounded,
    // unterminated buffers, which the sanitizer's strict string checks take for
    // overflows; the later option wins.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto run = bittorrent::testing::run_program(
        {"env", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":strict_string_checks=0", "QT_QPA_PLATFORM=xcb",
         "DISPLAY=" + display, "FW_TRAY_HOST_DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=",
         std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=TrayHostDesktop.*"},
        std::chrono::seconds(90));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(TrayHostDesktop, RunsOnTheServerTheParentStarted) {
    const char* named = std::getenv("FW_TRAY_HOST_DISPLAY");
    if (!named) {
        GTEST_SKIP() << "run by TrayHost.TheIconAppearsWhenTheDesktopHasANotificationAreaEvenOneThatStartsLater";
    }
    const std::string display = named;
    ui::testing::application();

    bittorrent::testing::QuietService quiet;
    const auto service = quiet.start();
    ASSERT_TRUE(service);
    const auto config = std::make_shared<const core::Configuration>(quiet.store().config());
    const auto open = [&] {
        ui::UiStartContext context{.forwarded_args = {},
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
                                   .command_line_items = {},
                                   .profile = nullptr,
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service};
        auto controller = std::make_unique<ui::UiController>(std::move(context));
        const auto opened = controller->open_main_window();
        EXPECT_TRUE(opened) << opened.error().chain();
        EXPECT_TRUE(controller->show());
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        EXPECT_TRUE(refreshed.wait(10000));
        return controller;
    };

    {
        // No notification area yet, as at a login where the panel starts after
        // the program: the window is there, and closing it with "minimize" as
        // the close action asks instead of hiding it where nothing could bring
        // it back (or ending the run).
        ASSERT_TRUE(core::database::put_persistent_object(quiet.store().database(), "ui.close_action", "minimize"));
        const auto controller = open();
        ui::TrayIcon* tray = controller->tray();
        ASSERT_NE(tray, nullptr);
        EXPECT_FALSE(controller->tray_available());
        EXPECT_TRUE(controller->window()->isVisible());
        controller->window()->close();
        EXPECT_TRUE(ui::testing::wait_until(
            [&] { return controller->close_prompt() && controller->close_prompt()->isVisible(); }, 5s));
        EXPECT_TRUE(controller->window()->isVisible());
        // Its minimise answer puts the window in the task bar, not out of reach.
        QMetaObject::invokeMethod(controller->close_prompt(), "choice_made", Q_ARG(bool, false));
        EXPECT_TRUE(
            ui::testing::wait_until([&] { return controller->window()->visibility() == QWindow::Minimized; }, 5s));
        EXPECT_TRUE(controller->window()->isVisible());

        // The notification area starts: the icon asks to be docked in it, and
        // the close action hides the window behind it from then on.
        TrayHost host(display);
        ASSERT_TRUE(host.claim());
        EXPECT_TRUE(ui::testing::wait_until([&] { return host.dock_requested(); }, 5s));
        EXPECT_TRUE(controller->tray_available());
        EXPECT_TRUE(tray->visible());
        controller->window()->showNormal();
        ASSERT_TRUE(ui::testing::wait_until([&] { return controller->close_prompt() == nullptr; }, 2s));
        controller->window()->close();
        EXPECT_TRUE(ui::testing::wait_until([&] { return !controller->window()->isVisible(); }, 3s));
        EXPECT_EQ(controller->close_prompt(), nullptr);
        tray->menu()->actions().front()->trigger();
        EXPECT_TRUE(controller->window()->isVisible());
        ASSERT_TRUE(core::database::put_persistent_object(quiet.store().database(), "ui.close_action", "ask"));
    }

    TrayHost host(display);
    ASSERT_TRUE(host.claim());
    {
        const auto controller = open();
        ui::TrayIcon* tray = controller->tray();
        ASSERT_NE(tray, nullptr);
        EXPECT_TRUE(tray->visible());
        EXPECT_TRUE(ui::testing::wait_until([&] { return host.dock_requested(); }, 5s));
        EXPECT_EQ(tray->tooltip(), "Ferrowisp - 0 Downloading, 0 Seeding - DL: 0 bytes/s, UL: 0 bytes/s");
        // Hidden with its setting, and asking to be docked again when it comes back.
        core::settings::show_in_notification_area.set(*config, false);
        ASSERT_TRUE(ui::testing::wait_until([&] { return !tray->visible(); }, 3s));
        (void)host.dock_requested();
        core::settings::show_in_notification_area.set(*config, true);
        ASSERT_TRUE(ui::testing::wait_until([&] { return tray->visible(); }, 3s));
        EXPECT_TRUE(ui::testing::wait_until([&] { return host.dock_requested(); }, 5s));
        controller->window()->hide();
        tray->menu()->actions().front()->trigger();
        EXPECT_TRUE(controller->window()->isVisible());
    }
    {
        // A notification area but the icon turned off in the settings: nothing
        // there to bring a hidden window back, so the notification area is not
        // offered to hide behind, and a minimise with "minimize to notification
        // area" leaves the window in the task bar.
        core::settings::show_in_notification_area.set(*config, false);
        core::settings::minimize_to_notification_area.set(*config, true);
        const auto controller = open();
        EXPECT_FALSE(controller->tray_available());
        controller->window()->showMinimized();
        EXPECT_TRUE(
            ui::testing::wait_until([&] { return controller->window()->visibility() == QWindow::Minimized; }, 5s));
        // The icon's tick, which hides a minimised window behind a shown icon, has run.
        QTest::qWait(1500);
        EXPECT_TRUE(controller->window()->isVisible());
        EXPECT_EQ(controller->window()->visibility(), QWindow::Minimized);
        core::settings::show_in_notification_area.set(*config, true);
        core::settings::minimize_to_notification_area.set(*config, false);
    }
    service->save_running_state();
}

}  // namespace
