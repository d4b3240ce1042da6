// The window controller: owns the main window and its globals, keeps the list
// state (selection, sort, filters), drives the two timers, and talks to the
// window only through its properties, signals and the torrent list model. All
// service work goes to the worker thread; results come back to the UI thread.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "bittorrent/session.hpp"
#include "core/app_error.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/i18n.hpp"
#include "core/records.hpp"
#include "ipc/args_channel.hpp"
#include "ui/geometry.hpp"
#include "ui/menu_actions.hpp"
#include "ui/refresh.hpp"
#include "ui/selection_set.hpp"
#include "ui/sort.hpp"

class QQmlEngine;

namespace core {
class Profile;
}

namespace ui {

class SharedGlobals;
class ServiceWorker;
class SystemTheme;
class TorrentListModel;
class TrayIcon;

// Makes the notification-area icon, or says why there is none.
using TrayFactory = std::function<std::expected<std::unique_ptr<TrayIcon>, std::string>()>;

// What the shell hands to the window run.
struct UiStartContext {
    ipc::ArgsReceiver forwarded_args;
    i18n::Translations translations;
    std::vector<std::string> command_line_items;
    std::shared_ptr<const core::Profile> profile;
    core::DatabaseHandle database;
    std::shared_ptr<const core::Configuration> config;
    std::shared_ptr<bittorrent::session::Session> session;
    std::optional<std::string> renderer;  // --renderer, when given
    bool autostart = false;               // --autostart
    bool reset_window = false;            // --reset-window
    TrayFactory make_tray;                // none: the desktop's own (TrayIcon::create)
};

// What the controller asks of the desktop shell; tests put their own in.
struct ShellHooks {
    // The native folder picker: titled, starting in a folder when one is given;
    // none when the user cancels.
    std::function<std::optional<std::string>(const QString& title, const std::string& start)> pick_folder;
    // Shows a folder or file in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;
    // Opens a file or web address with its default handler.
    std::function<bool(const std::string&)> open;
    // Writes the clipboard; false when it cannot be written.
    std::function<bool(const QString&)> copy;
};
// The desktop's own: QFileDialog, the file manager, the default handlers.
[[nodiscard]] ShellHooks desktop_shell();

// What the main window's close button does.
enum class CloseDecision : std::uint8_t { exit, hide, ask };
// Without the notification-area icon (or with the setting off) closing ends the
// run; otherwise "ui.close_action": "minimize" hides, "exit" ends, else ask.
[[nodiscard]] CloseDecision close_decision(bool show_in_notification_area, bool tray_exists,
                                           std::string_view close_action);

// Picks the Qt Quick backend before the first window exists: the environment's
// QT_QUICK_BACKEND wins; else "gpu" (--renderer, then "ui.renderer") selects the
// hardware renderer and anything else the software one.
void choose_renderer(const core::Configuration* config, const std::optional<std::string>& flag);

class UiController : public QObject {
    Q_OBJECT

public:
    explicit UiController(UiStartContext context, QObject* parent = nullptr);
    ~UiController() override;

    // Builds the main window hidden, fills it and starts the timers (start-up
    // steps up to the first refresh); `show` then shows it, unless a start at
    // login goes to the notification-area icon only. False: it could not be shown.
    core::Status open_main_window();
    bool show();

    // Asks for a refresh now (coalesced with one in flight).
    void request_refresh();

    // For tests and the benchmark: the window, its globals and the list model.
    [[nodiscard]] QQuickWindow* window() const { return m_window; }
    [[nodiscard]] SharedGlobals* globals() const { return m_globals; }
    [[nodiscard]] TorrentListModel* model() const { return m_model; }
    [[nodiscard]] const std::set<std::string>& selection() const { return m_selection.hashes(); }
    [[nodiscard]] const std::optional<SortState>& sort() const { return m_sort; }
    // The notification-area icon; none when it could not be made.
    [[nodiscard]] TrayIcon* tray() const { return m_tray.get(); }

    // The removal request of the selection (info hashes in list order); the
    // removal dialogs answer it. Without a handler it is logged.
    void set_removal_handler(std::function<void(std::vector<std::string>)> handler) {
        m_removal_handler = std::move(handler);
    }

    // Shows a message in the status banner for 5 seconds (a newer one restarts them).
    void show_status_message(const QString& text, bool error);

    // Removes the selected torrents: asks through the confirmation dialog for
    // `ask`, and for the other modes while "ui.confirm_remove_torrent" is on.
    // The torrents are the ones selected when it is called.
    void remove_selected_torrents(RemovalMode mode);
    // Opens a downloaded file with its default handler; a file that would run
    // as a program asks first through the question dialog.
    void open_downloaded_file(const std::filesystem::path& file);

    void set_shell_hooks(ShellHooks hooks) { m_shell = std::move(hooks); }
    // Where the dialogs' markup is loaded from (tests point it elsewhere).
    void set_dialog_location(QString location) { m_dialog_location = std::move(location); }
    // The open dialogs, for tests: none while the slot is empty.
    [[nodiscard]] QQuickWindow* confirm_dialog() const { return m_confirm_dialog; }
    [[nodiscard]] QQuickWindow* question_dialog() const { return m_question_dialog; }

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The geometry to save when the run ends, if the window was ever recorded.
    [[nodiscard]] const std::optional<WindowGeometry>& recorded_geometry() const { return m_geometry; }

Q_SIGNALS:
    // After each refresh has been applied to the window.
    void refreshed();
    // A window this build does not have was asked for ("add-torrent",
    // "add-magnet", "create", "preferences", "about", "cli-help", "rename",
    // "check-update", "import:<index>").
    void window_requested(const QString& what);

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
    // Shows the main window, un-minimised, in front.
    void raise_main_window();
    void on_label_chosen(int index);
    void on_tag_toggled(int index);
    void on_ratio_limit_chosen(int index);
    void on_seed_time_limit_chosen(int index);
    void on_import_source_chosen(int index);
    void on_plugin_menu_opened(int index);
    void on_plugin_menu_entry_chosen(const QString& id);
    void on_removal_confirmed(bool alternative, bool dont_ask_again);
    void on_confirmation_cancelled();
    void on_file_question_answered(bool accepted);

private:
    struct WorkerState;

    void set_window(const char* name, const QVariant& value);
    void connect_window();
    void install_translations(std::shared_ptr<const i18n::Translations> translations);
    void apply(RefreshResult result, std::shared_ptr<const i18n::Translations> loaded);
    void after_selection_change();
    [[nodiscard]] std::vector<std::string> selected_in_list_order() const;
    void on_tick();
    void on_modal_watch();
    void on_close_requested(bool& accept);
    // The menus' and toolbar's actions beyond the queue and run control.
    bool run_menu_action(const std::string& action, const std::vector<std::string>& hashes);
    void fill_context_menu();
    // Puts the text on the clipboard and says so in the banner; a clipboard
    // that cannot be written is logged.
    void copy_to_clipboard(const QString& text);
    void refresh_plugin_menus();
    void fill_tag_checks();
    void remove_torrents_now(std::vector<std::string> hashes, bool delete_files);
    [[nodiscard]] std::optional<QString> shown_name(const std::string& hash) const;
    // Dialogs: made with globals of their own, shown over the main window,
    // hidden by their answers and released by the modal watch.
    QQuickWindow* create_dialog(const char* name, std::string& error);
    void setup_dialog(QPointer<QQuickWindow>& slot, QQuickWindow* dialog);
    void close_dialog(QQuickWindow* dialog);
    bool any_dialog_open();
    void set_main_window_blocked(bool blocked);
    bool dialog_close_filter(QObject* watched, QEvent* event);
    void open_command_line_items(std::vector<std::string> items);
    void restore_geometry();
    void record_geometry_now();
    void open_tray_icon();
    void tick_tray();
    // The sidebar's lists: "none", then the names; a read error leaves "none" alone.
    void fill_label_list(const std::vector<core::Label>& labels);
    void fill_filter_list(const std::vector<core::Filter>& filters);
    void set_window_if_declared(const char* name, const QVariant& value);
    // The cells of the rows a list shows now, row by row.
    [[nodiscard]] std::vector<QStringList> shown_cell_texts(int list) const;

    UiStartContext m_context;
    std::shared_ptr<const i18n::Translations> m_translations;
    QQmlEngine* m_engine = nullptr;
    SharedGlobals* m_globals = nullptr;
    QPointer<QQuickWindow> m_window;
    TorrentListModel* m_model = nullptr;
    SystemTheme* m_system_theme = nullptr;
    QTimer m_tick;
    QTimer m_modal_watch;

    SelectionSet m_selection;
    std::size_t m_selection_anchor = 0;
    std::optional<SortState> m_sort;
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> m_saved_filter;
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> m_text_filter;
    std::optional<std::int32_t> m_label_filter;
    // The ids behind the sidebar's entries as the user saw them (after "none"),
    // so that a choice names a label or filter, not a place in a list read again.
    std::vector<std::int32_t> m_shown_label_ids;
    std::vector<std::int32_t> m_shown_filter_ids;
    std::unique_ptr<TrayIcon> m_tray;
    bool m_tray_shown = false;

    std::shared_ptr<std::atomic<bool>> m_quiet_adds = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> m_import_done = std::make_shared<std::atomic<bool>>(false);
    bool m_refresh_in_flight = false;
    bool m_refresh_again = false;
    bool m_shown_once = false;
    bool m_main_window_blocked = false;
    bool m_was_hidden = true;
    unsigned m_banner_generation = 0;
    std::optional<WindowGeometry> m_geometry;
    std::function<void(std::vector<std::string>)> m_removal_handler;
    ShellHooks m_shell = desktop_shell();
    QString m_dialog_location = QStringLiteral("qrc:/Ferrowisp/Ui/dialogs/");
    QPointer<QQuickWindow> m_confirm_dialog;
    QPointer<QQuickWindow> m_question_dialog;
    // What the open context menu's lists stand for, taken when it was filled,
    // so that a row chosen there means what it showed.
    std::vector<std::int32_t> m_menu_label_ids;
    std::vector<std::int32_t> m_menu_tag_ids;
    std::vector<std::string> m_plugin_menu_plugins;
    // The removal the open confirmation dialog asks about.
    struct PendingRemoval {
        std::vector<std::string> hashes;
        RemovalMode mode = RemovalMode::ask;
        QPointer<QQuickWindow> dialog;
    };
    std::optional<PendingRemoval> m_pending_removal;
    // The file the open question dialog asks about.
    std::optional<std::filesystem::path> m_pending_file;

    std::shared_ptr<WorkerState> m_worker_state;
    std::unique_ptr<ServiceWorker> m_worker;
};

// Whether a window can be opened: a platform is named (QT_QPA_PLATFORM), or a
// display is (DISPLAY, WAYLAND_DISPLAY).
[[nodiscard]] bool display_available();

// The whole window run on the calling (main) thread: the application object,
// the controller and the event loop; saves the window geometry at the end.
core::Status run(UiStartContext context);

}  // namespace ui
