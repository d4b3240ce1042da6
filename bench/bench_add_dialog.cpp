// The Add torrent dialog with a torrent of 10,000 files (100 folders of 100)
// and the software renderer: the time from building the entry's tree and
// loading the markup to the first frame, and each include toggle of a folder
// (the selection changed, the rows rebuilt, the model updated, the frame
// drawn). Run with QT_QPA_PLATFORM=offscreen or under Xvfb; prints the
// machine's core count, the opening time and the toggle times.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "ui/controller/window_text.hpp"
#include "ui/dialogs/add_torrent.hpp"
#include "ui/runtime/register.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace {

bittorrent::session::TorrentInspection ten_thousand_files() {
    bittorrent::session::TorrentInspection inspection;
    inspection.name = "Pack";
    char path[64];
    for (std::uint64_t i = 0; i < 10000; ++i) {
        std::snprintf(path, sizeof path, "folder %03u\\file %04u.flac", unsigned(i / 100), unsigned(i));
        inspection.files.push_back({path, i, 1000000 + i, false});
        inspection.total_size += 1000000 + i;
    }
    return inspection;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QUICK_BACKEND", "software");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    auto tr = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));
    auto inspection = ten_thousand_files();

    QElapsedTimer opening;
    opening.start();
    ui::AddEntry entry;
    ui::set_inspection(entry, std::move(inspection));
    ui::AddFileTreeModel model([&](std::string_view folder) { return ui::folder_included(entry, folder); }, nullptr);
    model.update(ui::shared_entry_rows(entry));
    ui::register_windows();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    ui::SharedGlobals globals;
    globals.translator()->set_handler([&](const QString& key) { return ui::ui_text(*tr, key.toStdString()); });
    globals.file_columns()->apply(QStringList{ui::ui_text(*tr, "name"), ui::ui_text(*tr, "size")}, {400, 100});
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ferrowisp/Ui/dialogs/AddTorrentDialog.qml")));
    auto* window = qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("globals"), QVariant::fromValue(&globals)}}));
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    window->setProperty("queue", QVariantList{QVariantMap{{"name", "Pack"}, {"size", "9.31 GB"}}});
    window->setProperty("entry_name", QStringLiteral("Pack"));
    window->setProperty("files", QVariant::fromValue(static_cast<QObject*>(&model)));
    bool swapped = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    window->show();
    while (!swapped) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double open_ms = double(opening.nsecsElapsed()) / 1e6;

    // Each folder's box in turn: out, then in again.
    std::vector<double> toggles;
    QElapsedTimer toggle;
    double parts[3] = {0, 0, 0};
    for (int round = 0; round < 2; ++round) {
        for (unsigned f = 0; f < 100; f += 5) {
            char folder[32];
            std::snprintf(folder, sizeof folder, "folder %03u", f);
            swapped = false;
            toggle.start();
            QElapsedTimer part;
            part.start();
            ui::set_folder_included(entry, folder, round == 1);
            parts[0] += double(part.nsecsElapsed()) / 1e6;
            part.start();
            auto rows = ui::shared_entry_rows(entry);
            parts[1] += double(part.nsecsElapsed()) / 1e6;
            part.start();
            model.update(std::move(rows));
            parts[2] += double(part.nsecsElapsed()) / 1e6;
            window->update();
            while (!swapped) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            }
            toggles.push_back(double(toggle.nsecsElapsed()) / 1e6);
        }
    }
    std::sort(toggles.begin(), toggles.end());
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    std::printf("add dialog opens in %.1f ms (10,000 files, software renderer)\n", open_ms);
    std::printf("folder include toggles: %zu, median %.2f ms, 95th %.2f ms, slowest %.2f ms\n", toggles.size(),
                toggles[toggles.size() / 2], toggles[toggles.size() * 95 / 100], toggles.back());
    std::printf("of which selection %.2f ms, rows %.2f ms, model %.2f ms on average\n",
                parts[0] / double(toggles.size()), parts[1] / double(toggles.size()),
                parts[2] / double(toggles.size()));
    delete window;
    return 0;
}
