// The import from another client's unit: finds the client's data (its usual
// place, else a folder the user picks), asks in the import dialog
// (dialogs/MigrationDialog.qml) whether to clear the list first and, for the
// predecessor client, whether to copy its settings, then shows the progress
// window (dialogs/MigrateProgressWindow.qml) and runs the service's import on
// a thread of its own. Each import has its own cancel flag and its own answers
// to its window's buttons, so two imports never stop or undo each other. The
// report ends in the progress window and, for 5 s, in the main window's banner.
// UI thread only, but for the import threads, which only post to it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include "bittorrent/migrate.hpp"
#include "ui/dialogs/dialog_slot.hpp"

namespace ui {

class UiController;

// One import's own answers to its progress window: its cancel flag, shared
// with its thread, and the window it was started with.
class ImportJob : public QObject {
    Q_OBJECT

public:
    ImportJob(QQuickWindow* window, DialogSlot& slot);

    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return m_cancel; }

public Q_SLOTS:
    void on_cancel_clicked();
    void on_close_clicked();

private:
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    QPointer<QQuickWindow> m_window;
    DialogSlot& m_slot;
};

class ImportDialogController : public QObject {
    Q_OBJECT

public:
    explicit ImportDialogController(UiController& owner);
    // Raises every running import's cancel flag and waits for its thread.
    ~ImportDialogController() override;
    ImportDialogController(const ImportDialogController&) = delete;
    ImportDialogController& operator=(const ImportDialogController&) = delete;

    // The File menu's import list: index 0 to 4 is the client; others do nothing.
    void open(int index);
    [[nodiscard]] QQuickWindow* dialog_window() const { return m_dialog.window(); }
    [[nodiscard]] QQuickWindow* progress_window() const { return m_progress.window(); }
    [[nodiscard]] DialogSlot& dialog_slot() { return m_dialog; }
    [[nodiscard]] DialogSlot& progress_slot() { return m_progress; }

private Q_SLOTS:
    void on_confirmed(bool purge, bool copy_settings);
    void on_cancelled();

private:
    void start(bool purge, bool copy_settings);

    UiController& m_owner;
    DialogSlot m_dialog;
    DialogSlot m_progress;
    // What the open import dialog was made for.
    bittorrent::migrate::MigrationSource m_source = bittorrent::migrate::MigrationSource::QBittorrent;
    std::filesystem::path m_location;
    // Every import started, kept to be stopped and joined at the end.
    std::vector<std::shared_ptr<std::atomic<bool>>> m_cancel_flags;
    std::vector<std::thread> m_threads;
};

}  // namespace ui
