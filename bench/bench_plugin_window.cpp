// A plugin window whose row list holds 10,000 rows, with the software renderer:
// each refresh goes the way a plugin's ui_rows does (the registry stores the
// rows, the window's side copies them out and the row model follows them), and
// the time from the copy to the frame that shows it is one frame's time. Four
// runs: the same rows sent again, a hundred rows changed, every row changed,
// and a hundred rows changed while the list scrolls from top to bottom. Run
// with QT_QPA_PLATFORM=offscreen or under Xvfb; prints the machine's core count
// and each run's frame times.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/i18n.hpp"
#include "plugins/ui_registry.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/plugins/plugin_models.hpp"
#include "ui/runtime/register.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace {

constexpr int k_rows = 10000;
constexpr const char* k_plugin = "bench";

std::vector<plugins::PluginUiRow> rows(int round, int changed_every) {
    std::vector<plugins::PluginUiRow> out;
    out.reserve(k_rows);
    for (int i = 0; i < k_rows; ++i) {
        const bool changed = changed_every > 0 && i % changed_every == 0;
        out.push_back(
            {"item-" + std::to_string(i), "Show.S01E" + std::to_string(i % 100) + ".1080p.WEB-" + std::to_string(i),
             changed ? "Checked in round " + std::to_string(round) : "Mon, 01 Jan 2024 00:00:00 GMT", i == 0});
    }
    return out;
}

QQuickItem* named(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) {
        return item;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = named(child, name)) {
            return found;
        }
    }
    return nullptr;
}

QQuickItem* flickable_in(QQuickItem* item) {
    if (item->inherits("QQuickFlickable")) {
        return item;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = flickable_in(child)) {
            return found;
        }
    }
    return nullptr;
}

struct Run {
    const char* name;
    std::vector<double> frames;
    // The part of each frame before the render: the copy and the model's update.
    std::vector<double> updates;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print(const Run& run) {
    auto f = run.frames;
    std::sort(f.begin(), f.end());
    std::printf(
        "%-34s %3zu frames, median %6.2f ms, 95th %6.2f ms, slowest %6.2f ms (copy and update: median %.2f ms)\n",
        run.name, f.size(), f[f.size() / 2], f[f.size() * 95 / 100], f.back(), median(run.updates));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QUICK_BACKEND", "software");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    auto tr = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));

    ui::register_windows();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    ui::SharedGlobals globals;
    globals.translator()->set_handler([&](const QString& key) { return ui::ui_text(*tr, key.toStdString()); });
    ui::PluginItemModel buttons;
    ui::PluginRowModel groups;
    ui::PluginRowModel list;
    buttons.update({{"add", "Add feed"}, {"refresh", "Refresh"}});
    groups.update({{"feed", "Feed", "https://example.org/feed.xml", true}, {"rules", "Rules", "", false}});

    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ferrowisp/Ui/plugins/PluginWindow.qml")));
    auto* window = qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("globals"), QVariant::fromValue(&globals)}}));
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    window->setProperty("buttons", QVariant::fromValue(static_cast<QObject*>(&buttons)));
    window->setProperty("groups", QVariant::fromValue(static_cast<QObject*>(&groups)));
    window->setProperty("rows", QVariant::fromValue(static_cast<QObject*>(&list)));
    window->setProperty("placeholder", QStringLiteral("Feed URL"));
    window->setProperty("status", QStringLiteral("10000 item(s). Click one to download it."));
    window->resize(620, 440);

    bool swapped = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    const auto wait_frame = [&] {
        while (!swapped) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
    };
    plugins::ui_set_rows(k_plugin, rows(0, 0));
    list.update(plugins::ui_state(k_plugin)->rows);
    window->show();
    wait_frame();

    QQuickItem* rows_block = named(window->contentItem(), QStringLiteral("plugin_rows"));
    QQuickItem* view = rows_block ? flickable_in(rows_block) : nullptr;
    if (!view || list.rowCount() != k_rows) {
        std::fprintf(stderr, "no row list of %d rows\n", k_rows);
        return 1;
    }
    // One refresh: the plugin's rows into the registry (the host's side), then
    // what the window's side does with the notification, up to the frame.
    QElapsedTimer frame;
    int round = 1;
    const auto refresh = [&](Run& run, int changed_every, const std::function<void()>& before) {
        plugins::ui_set_rows(k_plugin, rows(round++, changed_every));
        swapped = false;
        frame.start();
        if (before) {
            before();
        }
        list.update(plugins::ui_state(k_plugin)->rows);
        run.updates.push_back(double(frame.nsecsElapsed()) / 1e6);
        window->update();
        wait_frame();
        run.frames.push_back(double(frame.nsecsElapsed()) / 1e6);
    };

    Run same{"the same rows sent again", {}};
    Run hundred{"100 rows changed", {}};
    Run all{"every row changed", {}};
    Run scrolling{"100 rows changed while scrolling", {}};
    for (int i = 0; i < 60; ++i) {
        refresh(same, 0, nullptr);
    }
    for (int i = 0; i < 60; ++i) {
        refresh(hundred, k_rows / 100, nullptr);
    }
    for (int i = 0; i < 60; ++i) {
        refresh(all, 1, nullptr);
    }
    const double bottom = view->property("contentHeight").toDouble() - view->height();
    const double step = std::max(30.0, bottom / 120);
    for (double y = 0; y <= bottom + step; y += step) {
        refresh(scrolling, k_rows / 100, [&] { view->setProperty("contentY", std::min(y, bottom)); });
    }
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    std::printf("plugin window, %d rows, software renderer, frame = registry copy + model update + render\n", k_rows);
    for (const Run* run : {&same, &hundred, &all, &scrolling}) {
        print(*run);
    }
    delete window;
    return 0;
}
