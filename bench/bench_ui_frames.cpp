// The main window with FW_BENCH_TORRENTS torrents (10,000 unless set) and the
// software renderer: the time from loading its markup to its first frame, and
// each frame's time while the list scrolls from top to bottom. Run with QT_QPA_PLATFORM=offscreen or under Xvfb;
// prints the machine's core count, the opening time and the frame times.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "ui/controller/window_text.hpp"
#include "ui/main/refresh.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/models/column_state.hpp"
#include "ui/runtime/register.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "ui_fake_torrents.hpp"

int main(int argc, char** argv) {
    qputenv("QT_QUICK_BACKEND", "software");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    auto tr = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));

    QElapsedTimer opening;
    opening.start();
    ui::register_windows();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    ui::SharedGlobals globals;
    globals.translator()->set_handler([&](const QString& key) { return ui::ui_text(*tr, key.toStdString()); });
    QStringList titles;
    for (const auto& column : ui::columns_of(0)) {
        titles.push_back(ui::column_title(*tr, column.id));
    }
    const auto widths = ui::starting_widths(*tr, 0);
    globals.torrent_columns()->apply(titles, std::vector<qreal>(widths.begin(), widths.end()));
    ui::TorrentListModel model;
    ui::RefreshRequest request;
    request.translations = tr;
    ui::RefreshState state;
    ui::ServiceSnapshot snapshot;
    snapshot.torrents = ui::share_rows(ui_bench::fake_torrents(ui_bench::torrent_count()));
    model.update(ui::compute_refresh(std::move(snapshot), request, {}, state).rows,
                 [](const std::string&) { return false; });

    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ferrowisp/Ui/main/MainWindow.qml")));
    auto* window = qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("globals"), QVariant::fromValue(&globals)}}));
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    window->setProperty("rows", QVariant::fromValue(static_cast<QObject*>(&model)));
    bool first_frame = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { first_frame = true; });
    window->show();
    while (!first_frame) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double open_ms = double(opening.nsecsElapsed()) / 1e6;

    auto* list = window->findChild<QQuickItem*>(QStringLiteral("torrent_list"));
    if (!list) {
        std::fprintf(stderr, "no torrent list\n");
        return 1;
    }
    const double bottom = list->property("contentHeight").toDouble() - list->height();
    std::vector<double> frames;
    QElapsedTimer frame;
    bool swapped = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    // A page-sized wheel step per frame, top to bottom.
    const double step = std::max(26.0, list->height() / 2);
    for (double y = 0; y <= bottom + step; y += step) {
        swapped = false;
        frame.start();
        list->setProperty("contentY", std::min(y, bottom));
        window->update();
        while (!swapped) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        frames.push_back(double(frame.nsecsElapsed()) / 1e6);
    }
    std::sort(frames.begin(), frames.end());
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    std::printf("window opens in %.1f ms (10,000 torrents, software renderer)\n", open_ms);
    std::printf("scrolling: %zu frames, median %.2f ms, 95th %.2f ms, slowest %.2f ms\n", frames.size(),
                frames[frames.size() / 2], frames[frames.size() * 95 / 100], frames.back());
    delete window;
    return 0;
}
