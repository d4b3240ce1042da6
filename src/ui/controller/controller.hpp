// The window controller: owns every window of the run and the QML engine they
// are made in, the language they show, the two timers and the worker thread,
// and routes to the windows: each refresh of the torrent service to the main
// window, the modal watch to the main window and the dialogs, the
// notification-area icon's requests to the main window. What a window shows
// and answers is its own unit's: the main window's (main_window.hpp), the
// dialogs' (dialogs.hpp), the Create torrent dialog's (create_torrent.hpp), the
// Add magnet links dialog's (add_magnet.hpp), the add flow with the Add torrent
// dialog (add_torrent.hpp) and the notification-area icon (tray_icon.hpp). All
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
#include "core/http_client_factory.hpp"
#include "core/i18n.hpp"
#include "ipc/args_channel.hpp"
#include "ui/controller/shell_hooks.hpp"
#include "ui/main/geometry.hpp"
#include "ui/main/sort.hpp"
#include "webui/server/handle.hpp"

class QQmlEngine;

namespace core {
class Profile;
}
namespace core::geoip {
class GeoIpDatabase;
}
namespace updatechecker {
class UpdateSlot;
}

namespace ui {

class AboutDialogController;
class AddMagnetController;
class AddTorrentController;
class CliHelpDialogController;
class ClosePromptController;
class CreateTorrentController;
class DetailsPanelController;
class DialogsController;
class ImportDialogController;
class MainWindowController;
class RenameDialogController;
class UpdateDialogController;
class PreferencesController;
class PluginWindowController;
class SharedGlobals;
class ServiceWorker;
class StopSignals;
class SystemTheme;
class TorrentListModel;
class TrayIcon;
class WaitingLinks;
struct DetailsResult;
struct RefreshResult;

// The web interface the run serves, shared with the shell that started it and
// stops it at the end; the Preferences restart it in place.
struct WebServerSlot {
    std::optional<webui::WebServerHandle> server;
};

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
    // SIGTERM, SIGHUP and SIGINT, caught since the service started; `run`
    // catches them itself when none.
    std::shared_ptr<StopSignals> stop_signals;
    // The peers' countries; none: the peers list shows no countries.
    std::shared_ptr<core::geoip::GeoIpDatabase> geoip;
    // Where the update checks (start-up's and the Help menu's) leave their
    // outcomes, and the HTTP client they ask with; none: no checks.
    std::shared_ptr<updatechecker::UpdateSlot> update_slot;
    core::HttpClientFactory build_client;
    // The command-line help in a language, as --help prints it.
    std::function<std::string(const i18n::Translations&)> help_text;
    // The running web interface; none: the controller keeps one of its own.
    std::shared_ptr<WebServerSlot> web;
};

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
    // Where the add flow hands the magnet links it stored that wait for their
    // metadata, for the refresh to tell them added.
    [[nodiscard]] const std::shared_ptr<WaitingLinks>& waiting_links() const { return m_waiting_links; }

    // The windows' units: none before open_main_window.
    [[nodiscard]] MainWindowController* main_window() const { return m_main.get(); }
    [[nodiscard]] DialogsController* dialogs() const { return m_dialogs.get(); }
    [[nodiscard]] CreateTorrentController* create_torrent() const { return m_create.get(); }
    [[nodiscard]] AddMagnetController* add_magnet() const { return m_magnet.get(); }
    [[nodiscard]] AddTorrentController* add_torrent() const { return m_add.get(); }
    [[nodiscard]] DetailsPanelController* details() const { return m_details.get(); }
    [[nodiscard]] PreferencesController* preferences() const { return m_preferences.get(); }
    // The notification-area icon; none when it could not be made.
    [[nodiscard]] TrayIcon* tray() const { return m_tray.get(); }
    // Whether the icon is there to hide the main window behind: it exists, its
    // setting shows it, and the desktop has a notification area for it now.
    [[nodiscard]] bool tray_available() const;
    // The plugins' windows, menus and file entries.
    [[nodiscard]] PluginWindowController* plugin_windows() const { return m_plugins.get(); }

    // Routes to the main window, for tests, the benchmark and later windows:
    // the window, its globals, the list model, the selection and the sort.
    [[nodiscard]] QQuickWindow* window() const;
    [[nodiscard]] SharedGlobals* globals() const;
    [[nodiscard]] TorrentListModel* model() const;
    [[nodiscard]] const std::set<std::string>& selection() const;
    [[nodiscard]] const std::optional<SortState>& sort() const;
    // The removal request of the selection (info hashes in list order); the
    // removal dialogs answer it. Without a handler it is asked in ConfirmDialog.
    void set_removal_handler(std::function<void(std::vector<std::string>)> handler);
    // Shows a message in the status banner for 5 seconds (a newer one restarts them).
    void show_status_message(const QString& text, bool error);
    // Opens a downloaded file with its default handler; a file that would run
    // as a program asks first through the question dialog.
    void open_downloaded_file(const std::filesystem::path& file);
    // The geometry to save when the run ends, if the window was ever recorded.
    [[nodiscard]] std::optional<WindowGeometry> recorded_geometry() const;
    // Routes to the details panel: the cells its list (1 files, 2 peers, 3
    // trackers) shows now, for fitting the list's columns.
    [[nodiscard]] std::vector<QStringList> details_cell_texts(int list) const;

    // Routes to the dialogs: where their markup is loaded from (tests point it
    // elsewhere), and the open ones (none while the slot is empty).
    void set_dialog_location(QString location);
    [[nodiscard]] QQuickWindow* confirm_dialog() const;
    [[nodiscard]] QQuickWindow* question_dialog() const;
    [[nodiscard]] QQuickWindow* create_torrent_dialog() const;
    [[nodiscard]] QQuickWindow* add_magnet_dialog() const;
    [[nodiscard]] QQuickWindow* add_torrent_dialog() const;

    // Routes the main window's request for a window to that window's unit by its
    // action ("create", "add-magnet", "add-torrent": the .torrent picker,
    // "about", ...); one this build does not have raises window_requested.
    void open_window(const QString& what);
    // The add flow (AddTorrentController): queues the items and shows them in the
    // Add torrent dialog, or adds them at once with the defaults when the setting
    // "skip_add_torrent_dialog" is on.
    void open_add_torrent_dialog(std::vector<bittorrent::session::TorrentSource> items);
    [[nodiscard]] QQuickWindow* about_dialog() const;
    [[nodiscard]] QQuickWindow* cli_help_dialog() const;
    [[nodiscard]] QQuickWindow* rename_dialog() const;
    [[nodiscard]] QQuickWindow* update_dialog() const;
    [[nodiscard]] QQuickWindow* close_prompt() const;
    [[nodiscard]] QQuickWindow* import_dialog() const;
    [[nodiscard]] QQuickWindow* import_progress() const;
    // An import starts: the refresh leaves out the added-torrent banners until
    // three quiet refreshes after the import finished flag is set.
    void begin_import();
    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& import_finished_flag() const { return m_import_done; }
    // Asks what closing the main window means (the close action "ask").
    void open_close_prompt();

    // Routes to the Preferences dialog: opens it (a failure is logged), and the
    // dialog itself while it exists.
    void open_preferences();
    [[nodiscard]] QQuickWindow* preferences_dialog() const;

    // Loads the language of the setting "locale_name" when it is not the one
    // shown, and relabels every window: false when it already was shown.
    bool apply_language();

    void set_shell_hooks(ShellHooks hooks) { m_shell = std::move(hooks); }

    // What the windows' units share, owned here: the start context, the
    // language shown now, the desktop shell, the worker thread and the engine
    // the windows are made in.
    [[nodiscard]] const UiStartContext& start() const { return m_context; }
    [[nodiscard]] const i18n::Translations& translations() const { return *m_translations; }
    [[nodiscard]] const ShellHooks& shell() const { return m_shell; }
    [[nodiscard]] ServiceWorker& worker() const { return *m_worker; }
    [[nodiscard]] QQmlEngine* engine() const { return m_engine; }
    // Makes a window's globals show the run's language and follow the
    // desktop's dark mode; a language switch raises their revision.
    void follow_language_and_theme(SharedGlobals& globals);
    // Whether the language shown now is written right to left.
    [[nodiscard]] bool right_to_left() const;

Q_SIGNALS:
    // After each refresh has been applied to the window.
    void refreshed();
    // A window this build does not have was asked for.
    void window_requested(const QString& what);

private Q_SLOTS:
    void on_theme_changed();

private:
    struct WorkerState;

    void apply(RefreshResult result, DetailsResult details, std::shared_ptr<const i18n::Translations> loaded);
    // Every window looks its texts up again in the language now loaded.
    void retranslate_windows();
    void on_tick();
    void on_modal_watch();
    void open_plugin_windows();
    void open_tray_icon();
    void tick_tray();

    UiStartContext m_context;
    std::shared_ptr<const i18n::Translations> m_translations;
    QQmlEngine* m_engine = nullptr;
    SystemTheme* m_system_theme = nullptr;
    QTimer m_tick;
    QTimer m_modal_watch;
    ShellHooks m_shell = desktop_shell();

    std::unique_ptr<MainWindowController> m_main;
    std::unique_ptr<DialogsController> m_dialogs;
    std::unique_ptr<CreateTorrentController> m_create;
    std::unique_ptr<AddMagnetController> m_magnet;
    std::unique_ptr<AddTorrentController> m_add;
    std::unique_ptr<DetailsPanelController> m_details;
    std::unique_ptr<AboutDialogController> m_about;
    std::unique_ptr<CliHelpDialogController> m_cli_help;
    std::unique_ptr<RenameDialogController> m_rename;
    std::unique_ptr<UpdateDialogController> m_update;
    std::unique_ptr<ClosePromptController> m_close_prompt;
    std::unique_ptr<ImportDialogController> m_import;
    std::unique_ptr<PreferencesController> m_preferences;
    // The globals of every window made, for the language switch.
    std::vector<QPointer<SharedGlobals>> m_window_globals;
    std::unique_ptr<PluginWindowController> m_plugins;
    std::unique_ptr<TrayIcon> m_tray;
    bool m_tray_shown = false;
    // Why the icon could not be made, while that is not yet logged as an error:
    // it is once the icon is wanted.
    std::optional<std::string> m_tray_missing;

    std::shared_ptr<std::atomic<bool>> m_quiet_adds = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> m_import_done = std::make_shared<std::atomic<bool>>(false);
    bool m_refresh_in_flight = false;
    bool m_refresh_again = false;
    std::shared_ptr<WaitingLinks> m_waiting_links;

    std::shared_ptr<WorkerState> m_worker_state;
    std::unique_ptr<ServiceWorker> m_worker;
};

// Whether a window can be opened: a platform is named (QT_QPA_PLATFORM), or a
// display is (DISPLAY, WAYLAND_DISPLAY).
[[nodiscard]] bool display_available();

// The whole window run on the calling (main) thread: the application object,
// the controller and the event loop, which ends with File > Exit, the
// notification-area icon's Exit, the close button as it decides, or a stop
// signal (SIGTERM, SIGHUP, SIGINT) in the same way; saves the window geometry
// at the end.
core::Status run(UiStartContext context);

}  // namespace ui
