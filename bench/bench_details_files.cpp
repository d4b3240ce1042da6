// The details panel's Files tab with 10,000 files in one torrent and the
// software renderer: the cost of one refresh tick of the panel (the rows
// computed on the worker, then brought into the list model) while a tenth of
// the files move, the time from handing the list its rows to its first frame,
// and each frame's time while it scrolls from top to bottom. Run with
// QT_QPA_PLATFORM=offscreen or under Xvfb; prints the machine's core count and
// the figures.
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
#include "ui/details/details_refresh.hpp"
#include "ui/models/column_state.hpp"
#include "ui/models/file_tree_model.hpp"
#include "ui/runtime/register.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace {

namespace bs = bittorrent::session;

// 100 folders of 100 files, each folder with a sub-folder holding its last 20.
std::vector<bs::FileSummary> fake_files() {
    std::vector<bs::FileSummary> out;
    out.reserve(10000);
    char path[96];
    for (int folder = 0; folder < 100; ++folder) {
        for (int file = 0; file < 100; ++file) {
            if (file < 80) {
                std::snprintf(path, sizeof path, "season %02d/episode %05d.mkv", folder, folder * 100 + file);
            } else {
                std::snprintf(path, sizeof path, "season %02d/extras/clip %05d.srt", folder, folder * 100 + file);
            }
            out.push_back(bs::FileSummary{.index = std::uint64_t(out.size()),
                                          .path = path,
                                          .length = 700'000'000ULL + std::uint64_t(file) * 1'000,
                                          .progress = 0,
                                          .included = file % 7 != 0});
        }
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    QStringList titles;
    for (const auto& column : ui::columns_of(1)) {
        titles.push_back(ui::column_title(*tr, column.id));
    }
    const auto widths = ui::starting_widths(*tr, 1);
    globals.file_columns()->apply(titles, std::vector<qreal>(widths.begin(), widths.end()));

    // The refresh ticks: the first builds the tree, the others see a tenth of the
    // files move on (a download in progress) and one priority change.
    const std::string hash(40, 'a');
    ui::DetailsRequest request;
    request.shown = true;
    request.info_hash = hash;
    request.tab = ui::k_files_tab;
    request.collapsed = std::make_shared<const std::unordered_set<std::string>>();
    ui::DetailsState state;
    ui::FileTreeModel model;
    std::vector<bs::FileSummary> files = fake_files();
    std::map<std::int64_t, std::int64_t> priorities;
    std::vector<double> ticks;
    std::vector<double> applies;
    double first_tick = 0;
    for (int round = 0; round < 40; ++round) {
        for (std::size_t i = std::size_t(round) % 10; i < files.size(); i += 10) {
            files[i].progress = std::min(1.0F, files[i].progress + 0.01F);
        }
        priorities[round] = 2;
        ui::DetailsSnapshot snapshot;
        snapshot.summary = bs::TorrentSummary{};
        snapshot.summary->info_hash = hash;
        snapshot.files = files;
        snapshot.priorities = priorities;
        QElapsedTimer tick;
        tick.start();
        ui::DetailsResult result =
            ui::compute_details(std::move(snapshot), request, tr, nullptr, state, std::chrono::system_clock::now());
        const double computed = double(tick.nsecsElapsed()) / 1e6;
        model.update(std::move(*result.files));
        const double ms = double(tick.nsecsElapsed()) / 1e6;
        if (round == 0) {
            first_tick = ms;
        } else {
            ticks.push_back(ms);
            applies.push_back(ms - computed);
        }
    }

    // The Files tab's list in a window of the main window's default size.
    QQuickWindow window;
    window.resize(1280, 260);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ferrowisp/Ui/components/FileTreeList.qml")));
    QElapsedTimer opening;
    opening.start();
    auto* list = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("globals"), QVariant::fromValue(&globals)},
         {QStringLiteral("columns"), QVariant::fromValue(globals.file_columns())}}));
    if (!list) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    list->setParentItem(window.contentItem());
    list->setSize(QSizeF(1280, 260));
    list->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
    bool swapped = false;
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    window.show();
    while (!swapped) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double open_ms = double(opening.nsecsElapsed()) / 1e6;

    auto* view = list->findChild<QQuickItem*>(QStringLiteral("file_tree_list"));
    if (!view) {
        std::fprintf(stderr, "no file list\n");
        return 1;
    }
    const double bottom = view->property("contentHeight").toDouble() - view->height();
    std::vector<double> frames;
    QElapsedTimer frame;
    // Half a page per frame, top to bottom.
    const double step = std::max(22.0, view->height() / 2);
    for (double y = 0; y <= bottom + step; y += step) {
        swapped = false;
        frame.start();
        view->setProperty("contentY", std::min(y, bottom));
        window.update();
        while (!swapped) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        frames.push_back(double(frame.nsecsElapsed()) / 1e6);
    }
    std::vector<std::size_t> over;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] > 16.0) {
            over.push_back(i);
        }
    }
    std::sort(frames.begin(), frames.end());
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    std::printf("refresh tick (10,000 files, a tenth moving): first %.2f ms, then median %.2f ms, slowest %.2f ms\n",
                first_tick, median(ticks), *std::max_element(ticks.begin(), ticks.end()));
    std::printf("  of which the list model's update on the window's thread: median %.2f ms\n", median(applies));
    std::printf("files list shows its first frame in %.1f ms (software renderer)\n", open_ms);
    std::printf("scrolling: %zu frames, median %.2f ms, 95th %.2f ms, slowest %.2f ms\n", frames.size(),
                frames[frames.size() / 2], frames[frames.size() * 95 / 100], frames.back());
    std::printf("  frames over 16 ms: %zu", over.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(over.size(), 8); ++i) {
        std::printf("%s#%zu", i == 0 ? " (" : ", ", over[i]);
    }
    std::printf("%s\n", over.empty() ? "" : ")");
    delete list;
    return 0;
}
