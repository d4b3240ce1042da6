// The main window's unit of the window controller: the window object and its
// globals, the torrent list's state (selection, sort, filters) and model, the
// answers to its menus, toolbar, context menu and headers, the status banner,
// the window's geometry and its close button. It talks to the window only
// through its properties, signals and the list model. The shared controller
// (UiController) makes it, routes each refresh and the modal watch to it, and
// lends it the worker thread, the language, the desktop shell and the dialogs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include "bittorrent/filter_expr.hpp"
#include "core/app_error.hpp"
#include "core/records.hpp"
#include "ui/main/geometry.hpp"
#include "ui/main/menu_actions.hpp"
#include "ui/main/selection_set.hpp"
#include "ui/main/sort.hpp"

class QQmlEngine;

namespace ui {

class SharedGlobals;
class TorrentListModel;
class UiController;
struct RefreshRequest;
struct RefreshResult;

// What the main window's close button does.
enum class CloseDecision : std::uint8_t { exit, hide, ask };
// With the notification-area icon off closing ends the run; otherwise
// "ui.close_action": "minimize" hides, "exit" ends, else ask. While the desktop
// has no notification area for the icon (it may start later) there is nothing
// to hide behind: "minimize" asks too.
[[nodiscard]] CloseDecision close_decision(bool show_in_notification_area, bool tray_available,
                                           std::string_view close_action);

class MainWindowController : public QObject {
    Q_OBJECT

public:
    explicit MainWindowController(UiController& owner);
    ~MainWindowController() override;
    MainWindowController(const MainWindowController&) = delete;
    MainWindowController& operator=(const MainWindowController&) = delete;

    // Builds the window hidden in the engine and fills it from the settings and
    // the database; restores its stored geometry unless `reset_geometry`.
    core::Status open(QQmlEngine& engine, bool reset_geometry);
    // Shows it: minimised, else maximised when it was; false when it is not shown.
    bool show(bool minimized);
    // Shows it, un-minimised, in front.
    void raise();

    [[nodiscard]] QQuickWindow* window() const { return m_window; }
    [[nodiscard]] SharedGlobals* globals() const { return m_globals; }
    [[nodiscard]] TorrentListModel* model() const { return m_model; }
    [[nodiscard]] const std::set<std::string>& selection() const { return m_selection.hashes(); }
    // The first selected torrent in list order; none while nothing is selected.
    [[nodiscard]] std::optional<std::string> first_selected() const;
    [[nodiscard]] const std::optional<SortState>& sort() const { return m_sort; }
    // The geometry to save when the run ends, if the window was ever recorded.
    [[nodiscard]] const std::optional<WindowGeometry>& recorded_geometry() const { return m_geometry; }

    // The list state a refresh is computed for: sort and filters.
    void fill_request(RefreshRequest& request) const;
    // Takes one refresh: the rows (keeping the selection of the torrents still
    // listed), the status bar, the title and the charts.
    void apply(RefreshResult& result);
    // The language changed: the column titles and every text of the window.
    void retranslate();
    // Shows the window in the theme "system", "light" or "dark".
    void show_theme(const QString& theme) { set_window("theme_id", theme); }
    // The once-a-second part of the tick: the plugin menus and the geometry.
    void tick();
    // The 100 ms watch: blocked while a dialog is visible; one repaint when a
    // minimised or hidden window comes back.
    void watch(bool dialog_open);
    // A dialog was closed: unblocked, and the keys go back to the list.
    void dialog_closed();
    // The menu bar's plugin menus as the plugin UI registry has them now; an
    // open one whose plugin has no menu any more closes.
    void refresh_plugin_menus();

    // Shows a message in the status banner for 5 seconds (a newer one restarts them).
    void show_status_message(const QString& text, bool error);
    // The removal request of the selection (info hashes in list order); the
    // removal dialogs answer it. Without a handler it is asked in ConfirmDialog.
    void set_removal_handler(std::function<void(std::vector<std::string>)> handler) {
        m_removal_handler = std::move(handler);
    }
    // Removes the selected torrents: asks through the confirmation dialog for
    // `ask`, and for the other modes while "ui.confirm_remove_torrent" is on.
    // The torrents are the ones selected when it is called.
    void remove_selected_torrents(RemovalMode mode);
    // Opens a downloaded file with its default handler; a file that would run
    // as a program asks first through the question dialog.
    void open_downloaded_file(const std::filesystem::path& file);
    // Adds the magnet links and .torrent files given on a command line.
    void open_command_line_items(std::vector<std::string> items);
    // The info hashes of the selected torrents, in list order.
    [[nodiscard]] std::vector<std::string> selected_in_list_order() const;

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // A window was asked for; UiController routes it to the window's unit.
    void window_requested(const QString& what);
    // The selection changed (a click, a key, a torrent that left the list).
    void selection_changed();

public Q_SLOTS:
    void on_action(const QString& id);
    void on_row_clicked(int row, bool control, bool shift);
    void on_row_context_requested(int row);
    void on_list_background_clicked();
    void on_select_all();
    void on_remove_requested();
    void on_remove_selected(bool delete_files);
    void on_sort_by_column(int column);
    void on_column_resized(int list, int column, double width);
    void on_column_width_reset(int list, int column);
    void on_reset_column_widths(int list);
    void on_chart_width_committed(const QString& key, double width);
    void on_details_layout_changed(double height, double split);
    void on_theme_chosen(const QString& theme);
    void on_setting_toggled(const QString& key, bool value);
    void on_filter_text_changed(const QString& text);
    void on_saved_filter_chosen(int index);
    void on_label_filter_chosen(int index);
    // Labels or saved filters were written elsewhere (Preferences): the sidebar
    // and the View menu show them at once; one in force that is gone no longer
    // filters, and an edited one filters by its new expression.
    void labels_and_filters_changed();
    void on_label_chosen(int index);
    void on_tag_toggled(int index);
    void on_ratio_limit_chosen(int index);
    void on_seed_time_limit_chosen(int index);
    void on_import_source_chosen(int index);
    void on_plugin_menu_opened(int index);
    void on_plugin_menu_entry_chosen(const QString& id);

private:
    void set_window(const char* name, const QVariant& value);
    void set_window_if_declared(const char* name, const QVariant& value);
    void connect_window();
    void after_selection_change();
    void on_close_requested(bool& accept);
    void set_blocked(bool blocked);
    // The menus' and toolbar's actions beyond the queue and run control.
    bool run_menu_action(const std::string& action, const std::vector<std::string>& hashes);
    void fill_context_menu();
    // Puts the text on the clipboard and says so in the banner; a clipboard
    // that cannot be written is logged.
    void copy_to_clipboard(const QString& text);
    void fill_tag_checks();
    void remove_torrents_now(std::vector<std::string> hashes, bool delete_files);
    [[nodiscard]] std::optional<QString> shown_name(const std::string& hash) const;
    void restore_geometry();
    // Reduces and moves the window to fit its screen's work area with its
    // frame: before it is shown with a guessed frame, and once mapped, when the
    // window manager tells the frame, again (a move only where the guess was short).
    void fit_to_screen();
    void record_geometry_now();
    // The sidebar's lists: "none", then the names; a read error leaves "none" alone.
    void fill_label_list(const std::vector<core::Label>& labels);
    void fill_filter_list(const std::vector<core::Filter>& filters);
    // The cells of the rows a list shows now, row by row.
    [[nodiscard]] std::vector<QStringList> shown_cell_texts(int list) const;
    void request_refresh();

    UiController& m_owner;
    SharedGlobals* m_globals = nullptr;
    QPointer<QQuickWindow> m_window;
    TorrentListModel* m_model = nullptr;
    std::uint64_t m_shown_list = 0;  // the refresh list the model shows (RefreshResult::list)

    SelectionSet m_selection;
    std::size_t m_selection_anchor = 0;
    std::optional<SortState> m_sort;
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> m_saved_filter;
    std::optional<std::int32_t> m_saved_filter_id;  // the stored filter m_saved_filter was read from
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> m_text_filter;
    std::optional<std::int32_t> m_label_filter;
    // The ids behind the sidebar's entries as the user saw them (after "none"),
    // so that a choice names a label or filter, not a place in a list read again.
    std::vector<std::int32_t> m_shown_label_ids;
    std::vector<std::int32_t> m_shown_filter_ids;
    // What the open context menu's lists stand for, taken when it was filled,
    // so that a row chosen there means what it showed.
    std::vector<std::int32_t> m_menu_label_ids;
    std::vector<std::int32_t> m_menu_tag_ids;
    std::vector<std::string> m_plugin_menu_plugins;

    bool m_blocked = false;
    bool m_was_hidden = true;
    unsigned m_banner_generation = 0;
    std::optional<WindowGeometry> m_geometry;
    bool m_place_set = false;      // a stored place was restored, not left to the window manager
    bool m_fitted_mapped = false;  // the fit with the frame the window manager gave is done
    std::function<void(std::vector<std::string>)> m_removal_handler;
};

}  // namespace ui
