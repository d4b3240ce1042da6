// The details panel's unit of the window controller: the panel under the
// torrent list of the main window (ui/details/DetailsPanel.qml, its root API),
// its three list models, and the answers to its tabs: folders opened and
// closed, file priorities and include boxes, opening a file, the plugin
// entries of the files' context menu, and adding, editing and removing
// trackers. It shows the first selected torrent of the list: the refresh asks
// the service for it on the worker thread (details_refresh.hpp) and this unit
// applies the result; its actions run on the worker too. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

#include "ui/details/details_refresh.hpp"
#include "ui/details/details_rows.hpp"

namespace bittorrent::session {
class Session;
}

namespace ui {

class FileTreeModel;
class MainWindowController;
class PeerListModel;
class TrackerListModel;
class UiController;

// A plugin entry chosen in the files' context menu, for the file it was opened on.
struct PluginFileMenuChoice {
    QString plugin_id;
    QString id;
    std::string info_hash;
    int file_index = -1;
    QString file_name;
};

class DetailsPanelController : public QObject {
    Q_OBJECT

public:
    DetailsPanelController(UiController& owner, MainWindowController& main);
    ~DetailsPanelController() override;
    DetailsPanelController(const DetailsPanelController&) = delete;
    DetailsPanelController& operator=(const DetailsPanelController&) = delete;

    // Finds the panel in the main window ("details_panel"), gives it its models
    // and connects its signals. False when the window has no panel.
    bool attach(QQuickWindow* window);

    [[nodiscard]] QQuickItem* panel() const { return m_panel; }
    [[nodiscard]] FileTreeModel* file_model() const { return m_files; }
    [[nodiscard]] PeerListModel* peer_model() const { return m_peers; }
    [[nodiscard]] TrackerListModel* tracker_model() const { return m_trackers; }
    // The torrent shown; none while nothing is selected.
    [[nodiscard]] const std::optional<std::string>& shown() const { return m_shown; }

    // What the next refresh computes for the panel.
    void fill_request(DetailsRequest& request) const;
    // Takes the panel's share of a refresh; a result for a torrent no longer
    // shown is dropped.
    void apply(DetailsResult& result);
    // The main window's selection may have changed: another first selected
    // torrent empties the lists at once, veils the panel and asks for a refresh.
    void selection_changed();

    // The cells a list (1 files, 2 peers, 3 trackers) shows now, row by row,
    // for fitting its columns.
    [[nodiscard]] std::vector<QStringList> cell_texts(int list) const;

    // The plugin entries of the files' context menu, and who answers them; the
    // plugin windows' unit fills both (without a handler a choice is logged).
    void set_plugin_file_menu_items(const std::vector<PluginFileMenuItem>& items);
    void set_plugin_file_menu_handler(std::function<void(const PluginFileMenuChoice&)> handler) {
        m_plugin_file_menu_handler = std::move(handler);
    }

public Q_SLOTS:
    void on_tab_changed();
    void on_folder_toggled(const QString& path);
    void on_priority_clicked(int file_index);
    void on_include_toggled(int file_index, const QString& path);
    void on_open_file(int file_index);
    void on_plugin_file_menu(const QString& plugin_id, const QString& id, int file_index, const QString& file_name);
    void on_add_tracker();
    void on_edit_tracker();
    void on_remove_tracker();
    void on_tracker_edit_accepted();
    // The main window's width changed: the overview's split is fitted again,
    // unless the user moved it since it was last fitted.
    void on_window_width_changed(double width);
    // A double-click on the overview's divider: fitted again and stored; it
    // follows the window's width and the selection again.
    void on_fit_requested();

private:
    void set(const char* name, const QVariant& value);
    [[nodiscard]] QVariant get(const char* name) const;
    void show_torrent(std::optional<std::string> hash);
    void apply_overview(const OverviewTexts& texts);
    void apply_tiers(std::size_t tiers);
    // Runs work with the service on the worker thread, then asks for a refresh.
    void post(std::function<void(bittorrent::session::Session&)> work);
    // Back on the UI thread from the worker, while this unit lives.
    void later(std::function<void()> step);
    void show_status_message(const QString& text, bool error);
    // The question before a tracker change, unless "ui.confirm_tracker_change" is off.
    void confirm_tracker_change(const QString& heading, const QString& message, std::function<void()> action);

    UiController& m_owner;
    MainWindowController& m_main;
    QPointer<QQuickItem> m_panel;
    FileTreeModel* m_files = nullptr;
    PeerListModel* m_peers = nullptr;
    TrackerListModel* m_trackers = nullptr;

    std::optional<std::string> m_shown;
    // The overview's texts last shown, and the split last fitted to them.
    OverviewTexts m_overview;
    std::optional<double> m_fitted_split;
    std::uint64_t m_generation = 0;
    // Folder paths shown closed, in every torrent; replaced on each change so
    // that a request can share it with the worker.
    std::shared_ptr<const std::unordered_set<std::string>> m_collapsed =
        std::make_shared<const std::unordered_set<std::string>>();
    std::function<void(const PluginFileMenuChoice&)> m_plugin_file_menu_handler;
};

}  // namespace ui
