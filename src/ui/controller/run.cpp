// The window run.
#include <QApplication>
#include <QQuickWindow>

#include <fmt/core.h>

#include "core/records.hpp"
#include "core/settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/stop_signals.hpp"
#include "ui/main/geometry.hpp"

namespace ui {

bool display_available() {
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY") ||
           qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

core::Status run(UiStartContext context) {
    // Caught before the application exists, so that a stop while the window is
    // built ends the run once its event loop starts, instead of the process.
    const std::shared_ptr<StopSignals> stop = context.stop_signals ? context.stop_signals : StopSignals::install();
    choose_renderer(context.config.get(), context.renderer);
    // The notification-area icon needs the widgets' application object.
    static int argc = 1;
    static char name[] = "ferrowisp-gui";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const core::DatabaseHandle database = context.database;

    if (stop) {
        // A log-out, a kill or a closed terminal ends the run as File > Exit does.
        stop->watch(&app, [](std::string_view signal) {
            swarmkeep::log::info("ferrowisp_gui::ui", "{} received: ending the window run", signal);
            QCoreApplication::quit();
        });
    }
    auto controller = std::make_unique<UiController>(std::move(context));
    if (auto opened = controller->open_main_window(); !opened) {
        return opened;
    }
    if (!controller->show()) {
        return core::fail("the window could not be shown");
    }
    const int code = QApplication::exec();
    if (const auto& geometry = controller->recorded_geometry()) {
        (void)core::database::put_persistent_object(database, "ui.window_geometry", format_geometry(*geometry));
    }
    controller.reset();
    if (code != 0) {
        return core::fail(fmt::format("the event loop failed with code {}", code));
    }
    return {};
}

}  // namespace ui
