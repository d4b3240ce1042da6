// The window controller.
#include "ui/controller/controller.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickWindow>

#include "bittorrent/engine_options.hpp"
#include "bittorrent/http_client.hpp"
#include "bittorrent/mse.hpp"
#include "bittorrent/web_viewers.hpp"
#include "core/autostart.hpp"
#include "core/settings.hpp"
#include "core/toast.hpp"
#include "core/ui_text.hpp"
#include "plugins/host.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/controller/system_theme.hpp"
#include "ui/controller/tray_icon.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/details/details_panel.hpp"
#include "ui/details/details_refresh.hpp"
#include "ui/dialogs/about_dialog.hpp"
#include "ui/dialogs/add_magnet.hpp"
#include "ui/dialogs/add_torrent.hpp"
#include "ui/dialogs/cli_help_dialog.hpp"
#include "ui/dialogs/close_prompt.hpp"
#include "ui/dialogs/create_torrent.hpp"
#include "ui/dialogs/database_prompt.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/dialogs/import_dialog.hpp"
#include "ui/dialogs/rename_dialog.hpp"
#include "ui/dialogs/update_dialog.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/refresh.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/plugins/plugin_windows.hpp"
#include "ui/preferences/preferences.hpp"
#include "ui/runtime/register.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace bs = bittorrent::session;
namespace log = swarmkeep::log;
namespace settings = core::settings;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

}  // namespace

// What only the worker thread touches: the event subscription and the refresh's memory.
struct UiController::WorkerState {
    std::shared_ptr<bs::Session> session;
    std::shared_ptr<const core::Configuration> config;
    std::optional<bs::EventReceiver> events;
    std::shared_ptr<WaitingLinks> waiting_links;
    RefreshState refresh;
    DetailsState details;
    std::shared_ptr<core::geoip::GeoIpDatabase> geoip;
};

void choose_renderer(const core::Configuration* config, const std::optional<std::string>& flag) {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
        return;
    }
    std::optional<std::string> wanted = flag;
    if (!wanted && config) {
        wanted = settings::ui::renderer.get(*config);
    }
    const bool gpu = wanted && *wanted == "gpu";
    const char* backend = gpu ? "rhi" : "software";
    log::info(k_target, "renderer: {}", backend);
    qputenv("QT_QUICK_BACKEND", backend);
    QQuickWindow::setGraphicsApi(gpu ? QSGRendererInterface::OpenGL : QSGRendererInterface::Software);
}

UiController::UiController(UiStartContext context, QObject* parent)
    : QObject(parent),
      m_context(std::move(context)),
      m_translations(std::make_shared<const i18n::Translations>(m_context.translations)) {
    if (!m_context.web) {
        m_context.web = std::make_shared<WebServerSlot>();
    }
    m_waiting_links = std::make_shared<WaitingLinks>();
    m_worker_state = std::make_shared<WorkerState>();
    m_worker_state->waiting_links = m_waiting_links;
    m_worker_state->session = m_context.session;
    m_worker_state->config = m_context.config;
    m_worker_state->geoip = m_context.geoip;
    m_worker_state->events.emplace(m_context.session->subscribe());
    // A finished download, an added or removed torrent shows at once instead of
    // at the next tick: the refresh that takes the event is asked for when it comes.
    m_worker_state->events->set_doorbell([this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Before the window is open its first refresh takes them.
                if (window()) {
                    request_refresh();
                }
            },
            Qt::QueuedConnection);
    });
    m_worker = std::make_unique<ServiceWorker>();
    connect(&m_tick, &QTimer::timeout, this, &UiController::on_tick);
    connect(&m_modal_watch, &QTimer::timeout, this, &UiController::on_modal_watch);
}

UiController::~UiController() {
    // Once this returns the doorbell never rings again; what it posted goes with this object.
    m_worker_state->events->set_doorbell(nullptr);
    m_tick.stop();
    m_modal_watch.stop();
    // The worker goes first, so that no result arrives for a window that is gone.
    m_worker.reset();
    // The plugin windows and the dialogs before the main window they sit over; the engine last.
    m_plugins.reset();
    m_add.reset();
    m_magnet.reset();
    m_create.reset();
    m_preferences.reset();
    m_import.reset();
    m_close_prompt.reset();
    m_update.reset();
    m_rename.reset();
    m_cli_help.reset();
    m_about.reset();
    m_dialogs.reset();
    m_details.reset();
    m_main.reset();
    delete m_engine;
}

QQuickWindow* UiController::window() const { return m_main ? m_main->window() : nullptr; }
SharedGlobals* UiController::globals() const { return m_main ? m_main->globals() : nullptr; }
TorrentListModel* UiController::model() const { return m_main ? m_main->model() : nullptr; }

const std::set<std::string>& UiController::selection() const {
    static const std::set<std::string> none;
    return m_main ? m_main->selection() : none;
}

const std::optional<SortState>& UiController::sort() const {
    static const std::optional<SortState> none;
    return m_main ? m_main->sort() : none;
}

void UiController::set_removal_handler(std::function<void(std::vector<std::string>)> handler) {
    m_main->set_removal_handler(std::move(handler));
}

void UiController::show_status_message(const QString& text, bool error) {
    if (m_main) {
        m_main->show_status_message(text, error);
    }
}

void UiController::open_downloaded_file(const std::filesystem::path& file) { m_main->open_downloaded_file(file); }

std::optional<WindowGeometry> UiController::recorded_geometry() const {
    return m_main ? m_main->recorded_geometry() : std::nullopt;
}

std::vector<QStringList> UiController::details_cell_texts(int list) const {
    return m_details ? m_details->cell_texts(list) : std::vector<QStringList>{};
}

void UiController::set_dialog_location(QString location) { m_dialogs->set_location(std::move(location)); }
QQuickWindow* UiController::confirm_dialog() const { return m_dialogs ? m_dialogs->confirm_dialog() : nullptr; }
QQuickWindow* UiController::question_dialog() const { return m_dialogs ? m_dialogs->question_dialog() : nullptr; }
QQuickWindow* UiController::create_torrent_dialog() const { return m_create ? m_create->dialog() : nullptr; }
QQuickWindow* UiController::add_magnet_dialog() const { return m_magnet ? m_magnet->dialog() : nullptr; }
QQuickWindow* UiController::add_torrent_dialog() const { return m_add ? m_add->dialog() : nullptr; }

void UiController::open_add_torrent_dialog(std::vector<bs::TorrentSource> items) {
    if (m_add) {
        m_add->queue(std::move(items));
    }
}

QQuickWindow* UiController::about_dialog() const { return m_about ? m_about->window() : nullptr; }
QQuickWindow* UiController::cli_help_dialog() const { return m_cli_help ? m_cli_help->window() : nullptr; }
QQuickWindow* UiController::rename_dialog() const { return m_rename ? m_rename->window() : nullptr; }
QQuickWindow* UiController::update_dialog() const { return m_update ? m_update->window() : nullptr; }
QQuickWindow* UiController::close_prompt() const { return m_close_prompt ? m_close_prompt->window() : nullptr; }
QQuickWindow* UiController::import_dialog() const { return m_import ? m_import->dialog_window() : nullptr; }
QQuickWindow* UiController::import_progress() const { return m_import ? m_import->progress_window() : nullptr; }

void UiController::begin_import() {
    m_quiet_adds->store(true);
    m_import_done->store(false);
}

void UiController::open_close_prompt() {
    if (m_close_prompt) {
        m_close_prompt->open();
    }
}

void UiController::open_preferences() {
    if (!m_preferences) {
        return;
    }
    if (auto opened = m_preferences->open(); !opened) {
        log::error(k_target, "cannot create the preferences dialog: {}", opened.error());
    }
}

QQuickWindow* UiController::preferences_dialog() const { return m_preferences ? m_preferences->window() : nullptr; }

bool UiController::apply_language() {
    const std::string locale = settings::locale_name.get(*m_context.config);
    // Byte for byte: a code that differs only in letter case is loaded as given.
    if (locale == m_translations->locale) {
        return false;
    }
    m_translations =
        std::make_shared<const i18n::Translations>(i18n::load_translations(i18n::default_lang_dir(), locale));
    retranslate_windows();
    return true;
}

bool UiController::right_to_left() const {
    return QLocale(QString::fromStdString(m_translations->locale)).textDirection() == Qt::RightToLeft;
}

void UiController::retranslate_windows() {
    // The windows' own widgets (the icon's menu, the file pickers) follow the
    // direction too; every window's globals mirror its layout.
    const bool mirrored = right_to_left();
    QGuiApplication::setLayoutDirection(mirrored ? Qt::RightToLeft : Qt::LeftToRight);
    for (const QPointer<SharedGlobals>& globals : m_window_globals) {
        if (globals) {
            globals->translator()->set_right_to_left(mirrored);
        }
    }
    if (m_main) {
        m_main->retranslate();
    }
    for (const QPointer<SharedGlobals>& globals : m_window_globals) {
        if (globals && globals != m_main->globals()) {
            globals->translator()->bump_revision();
        }
    }
    if (m_preferences) {
        m_preferences->retranslate();
    }
    if (m_tray) {
        m_tray->globals()->translator()->bump_revision();
    }
    if (m_plugins) {
        m_plugins->retranslate();
        // The plugins' own texts are the plugins' to give: reloaded, they
        // describe their windows, menus and entries again in the new language.
        if (m_context.profile && plugins::host_running()) {
            plugins::start(m_context.session, *m_context.config, *m_context.profile);
        }
    }
}

void UiController::follow_language_and_theme(SharedGlobals& globals) {
    std::erase_if(m_window_globals, [](const QPointer<SharedGlobals>& known) { return known.isNull(); });
    m_window_globals.emplace_back(&globals);
    // The handler reads the controller's current tables at every call.
    globals.translator()->set_handler(
        [this](const QString& key) { return ui_text(*m_translations, key.toStdString()); });
    globals.translator()->set_right_to_left(right_to_left());
    globals.palette()->set_system_dark(m_system_theme->dark());
    connect(m_system_theme, &SystemTheme::dark_changed, globals.palette(), &WindowPalette::set_system_dark);
}

core::Status UiController::open_main_window() {
    register_windows();
    QGuiApplication::setLayoutDirection(right_to_left() ? Qt::RightToLeft : Qt::LeftToRight);
    m_engine = new QQmlEngine();
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    m_system_theme = new SystemTheme(this);
    m_main = std::make_unique<MainWindowController>(*this);
    m_dialogs = std::make_unique<DialogsController>(*this);
    m_create = std::make_unique<CreateTorrentController>(*this);
    m_magnet = std::make_unique<AddMagnetController>(*this);
    m_add = std::make_unique<AddTorrentController>(*this);
    connect(m_main.get(), &MainWindowController::window_requested, this, &UiController::open_window);
    connect(m_dialogs.get(), &DialogsController::closed, m_main.get(), &MainWindowController::dialog_closed);
    connect(m_create.get(), &CreateTorrentController::closed, m_main.get(), &MainWindowController::dialog_closed);
    connect(m_magnet.get(), &AddMagnetController::closed, m_main.get(), &MainWindowController::dialog_closed);
    connect(m_add.get(), &AddTorrentController::closed, m_main.get(), &MainWindowController::dialog_closed);
    m_about = std::make_unique<AboutDialogController>(*this);
    m_cli_help = std::make_unique<CliHelpDialogController>(*this);
    m_rename = std::make_unique<RenameDialogController>(*this);
    m_update = std::make_unique<UpdateDialogController>(*this);
    m_close_prompt = std::make_unique<ClosePromptController>(*this);
    m_import = std::make_unique<ImportDialogController>(*this);
    for (DialogSlot* slot : {&m_about->slot(), &m_cli_help->slot(), &m_rename->slot(), &m_update->slot(),
                             &m_close_prompt->slot(), &m_import->dialog_slot(), &m_import->progress_slot()}) {
        connect(slot, &DialogSlot::closed, m_main.get(), &MainWindowController::dialog_closed);
    }
    m_preferences = std::make_unique<PreferencesController>(*this);
    connect(m_preferences.get(), &PreferencesController::closed, m_main.get(), &MainWindowController::dialog_closed);
    connect(m_preferences.get(), &PreferencesController::window_requested, this, &UiController::open_window);
    if (auto opened = m_main->open(*m_engine, m_context.reset_window); !opened) {
        return opened;
    }
    m_details = std::make_unique<DetailsPanelController>(*this, *m_main);
    if (m_details->attach(m_main->window())) {
        connect(m_main.get(), &MainWindowController::selection_changed, m_details.get(),
                &DetailsPanelController::selection_changed);
    }

    open_plugin_windows();
    open_tray_icon();
    m_main->open_command_line_items(m_context.command_line_items);
    request_refresh();

    m_modal_watch.start(100);
    m_tick.start(1000);
    core::autostart::apply(settings::ui::autostart.get(*m_context.config));
    if (database_encryption_offered(m_context)) {
        QTimer::singleShot(600, this, [this] { ask_database_encryption(*this); });
    }
    if (qEnvironmentVariableIsSet("FERROWISP_OPEN_DIALOG")) {
        const QString id = qEnvironmentVariable("FERROWISP_OPEN_DIALOG");
        QTimer::singleShot(400, this, [this, id] {
            if (QQuickWindow* shown = window()) {
                QMetaObject::invokeMethod(shown, "action", Q_ARG(QString, id));
            }
        });
    }
    return {};
}

bool UiController::show() {
    if (!window()) {
        return false;
    }
    const std::string start = settings::ui::startup_window.get(*m_context.config);
    // A notification area that is not there yet (a panel that starts later)
    // would leave the run without a window to come back to.
    if (m_context.autostart && start == "tray" && tray_available() &&
        settings::show_in_notification_area.get(*m_context.config)) {
        log::info(k_target, "started at login: in the notification area only");
        return true;
    }
    return m_main->show(m_context.autostart && (start == "minimized" || start == "tray"));
}

void UiController::request_refresh() {
    if (m_refresh_in_flight) {
        m_refresh_again = true;
        return;
    }
    m_refresh_in_flight = true;
    RefreshRequest request;
    m_main->fill_request(request);
    request.translations = m_translations;
    request.quiet_adds = m_quiet_adds->load();
    request.import_done = m_import_done->load();
    DetailsRequest details;
    m_details->fill_request(details);
    m_worker->post([this, state = m_worker_state, request = std::move(request),
                    details = std::move(details)]() mutable {
        const core::Configuration& config = *state->config;
        // A language chosen anywhere in the settings shows at the next refresh.
        std::shared_ptr<const i18n::Translations> loaded;
        const std::string locale = settings::locale_name.get(config);
        if (!i18n::same_code(locale, request.translations->locale)) {
            loaded =
                std::make_shared<const i18n::Translations>(i18n::load_translations(i18n::default_lang_dir(), locale));
            request.translations = loaded;
        }
        ServiceSnapshot snapshot;
        // Before the service's events: a link's own word comes first (the
        // engine gets a waiting link only after its add was answered).
        request.waiting_added = state->waiting_links->take();
        while (auto event = state->events->try_receive()) {
            snapshot.events.push_back(std::move(*event));
        }
        snapshot.torrents = state->session->shared_torrents(state->session->labels());
        bs::enforce_configured_queue_limits(*state->session, snapshot.torrents, config);
        std::optional<bs::TorrentSummary> shown;
        if (details.shown && details.info_hash) {
            for (const auto& summary : *snapshot.torrents) {
                if (summary->info_hash == *details.info_hash) {
                    shown = *summary;
                    break;
                }
            }
        }
        snapshot.stats = state->session->engine_stats();
        snapshot.incoming_public_connections = bittorrent::mse::INCOMING_PUBLIC_CONNECTIONS.load();
        snapshot.web_viewers = std::int64_t(bittorrent::WEB_VIEWERS.load());
        RefreshSettings rs;
        rs.notify_download_complete = settings::notifications::download_complete.get(config);
        rs.speed_in_title = settings::ui::speed_in_title.get(config);
        rs.alt_speed_active = bs::alt_speed_active(config, bs::local_now());
        rs.bind_interface = bs::bind_interface(config).value_or("");
        rs.proxy = bittorrent::session::proxy_url(config);
        if (!rs.bind_interface.empty()) {
            snapshot.interface_present = state->session->check_bound_interface(config);
        }
        RefreshResult result = compute_refresh(std::move(snapshot), request, rs, state->refresh);
        DetailsResult panel = compute_details(
            gather_details(*state->session, config.database(), details, std::move(shown), *request.translations),
            details, request.translations, state->geoip.get(), state->details, std::chrono::system_clock::now());
        for (const auto& name : result.completed) {
            log::info(k_target, "showing completion notification: {}", name);
            core::toast::show(i18n::translate(*request.translations, "download_complete"), name);
        }
        QMetaObject::invokeMethod(
            this,
            [this, result = std::move(result), panel = std::move(panel), loaded]() mutable {
                apply(std::move(result), std::move(panel), loaded);
            },
            Qt::QueuedConnection);
    });
}

void UiController::apply(RefreshResult result, DetailsResult details,
                         std::shared_ptr<const i18n::Translations> loaded) {
    m_refresh_in_flight = false;
    if (!window()) {
        return;
    }
    // A language switched meanwhile (Preferences' OK) is not switched again.
    if (loaded && loaded->locale != m_translations->locale) {
        m_translations = std::move(loaded);
        retranslate_windows();
    }
    if (result.end_quiet_adds) {
        m_quiet_adds->store(false);
    }
    m_main->apply(result);
    // The first selected torrent may have left the list or moved behind another.
    m_details->selection_changed();
    m_details->apply(details);
    if (m_tray) {
        m_tray->set_status_text(result.tray_tooltip);
    }
    Q_EMIT refreshed();
    if (m_refresh_again) {
        m_refresh_again = false;
        request_refresh();
    }
}

void UiController::open_window(const QString& what) {
    if (what == QLatin1String("create")) {
        if (auto opened = m_create->open(); !opened) {
            log::error(k_target, "cannot create the create-torrent dialog: {}", opened.error());
        }
    } else if (what == QLatin1String("add-torrent")) {
        m_add->pick_torrent_files();
    } else if (what == QLatin1String("add-magnet")) {
        if (auto opened = m_magnet->open(); !opened) {
            log::error(k_target, "cannot create the add-magnet dialog: {}", opened.error());
        }
    } else if (what == QLatin1String("about")) {
        m_about->open();
    } else if (what == QLatin1String("cli-help")) {
        m_cli_help->open();
    } else if (what == QLatin1String("check-update")) {
        m_update->check_now();
    } else if (what.startsWith(QLatin1String("import:"))) {
        bool number = false;
        const int index = what.mid(7).toInt(&number);
        if (number) {
            m_import->open(index);
        }
    } else if (what.startsWith(QLatin1String("plugin:"))) {
        // Preferences' Open of a plugin: the same window as the menu bar's entry.
        if (m_plugins) {
            m_plugins->open(what.mid(7).toStdString());
        }
    } else if (what == QLatin1String("rename")) {
        // The first torrent selected, in list order.
        if (const auto hashes = m_main->selected_in_list_order(); !hashes.empty()) {
            m_rename->open(hashes.front());
        }
    } else {
        log::info(k_target, "the window action {} opens a window this build does not have", what.toStdString());
        Q_EMIT window_requested(what);
    }
}

void UiController::on_tick() {
    if (auto list = m_context.forwarded_args.try_receive()) {
        m_main->raise();
        m_main->open_command_line_items(std::move(*list));
    }
    if (!window()) {
        return;
    }
    tick_tray();
    m_main->tick();
    m_update->tick();
    request_refresh();
}

void UiController::on_modal_watch() {
    // Every slot and unit is watched, so that each releases its hidden dialog.
    bool open = m_dialogs->any_open();
    open = m_create->any_open() || open;
    open = m_magnet->any_open() || open;
    open = m_add->any_open() || open;
    for (DialogSlot* slot : {&m_about->slot(), &m_cli_help->slot(), &m_rename->slot(), &m_update->slot(),
                             &m_close_prompt->slot(), &m_import->dialog_slot(), &m_import->progress_slot()}) {
        open = slot->watch() || open;
    }
    if (m_preferences && m_preferences->visible()) {
        open = true;
    }
    m_main->watch(open);
}

void UiController::open_plugin_windows() {
    m_plugins = std::make_unique<PluginWindowController>(*this);
    // The plugin windows take the main window's theme.
    on_theme_changed();
    connect(window(), SIGNAL(theme_idChanged()), this, SLOT(on_theme_changed()));
    // A plugin entry of the Files tab's context menu goes to its plugin, when
    // the plugin still offers it.
    m_details->set_plugin_file_menu_handler([](const PluginFileMenuChoice& choice) {
        if (choice.file_index >= 0) {
            choose_file_menu_item(choice.info_hash, choice.plugin_id.toStdString(), choice.id.toStdString(),
                                  std::uint64_t(choice.file_index), choice.file_name.toStdString());
        }
    });
    m_plugins->install_hooks();
    m_plugins->refresh();
}

void UiController::on_theme_changed() {
    const QString theme = window()->property("theme_id").toString();
    m_plugins->set_color_scheme(theme == QStringLiteral("dark") ? 1 : (theme == QStringLiteral("light") ? 2 : 0));
}

void UiController::open_tray_icon() {
    auto made = m_context.make_tray ? m_context.make_tray() : TrayIcon::create();
    if (!made) {
        // An error only while the icon is wanted: with it switched off, a desktop
        // without a notification area is no fault (see tick_tray).
        m_tray_missing = made.error();
        if (settings::show_in_notification_area.get(*m_context.config)) {
            log::error(k_target, "cannot create the tray icon: {}", *m_tray_missing);
            m_tray_missing.reset();
        } else {
            log::debug(k_target, "no tray icon: {}", *m_tray_missing);
        }
        return;
    }
    m_tray = std::move(*made);
    follow_language_and_theme(*m_tray->globals());
    connect(m_tray.get(), &TrayIcon::open_requested, m_main.get(), &MainWindowController::raise);
    // Exit from the icon ends the run at once, without the close prompt.
    connect(m_tray.get(), &TrayIcon::exit_requested, this, [] { QCoreApplication::quit(); });
    m_tray_shown = settings::show_in_notification_area.get(*m_context.config);
    m_tray->set_visible(m_tray_shown);
}

bool UiController::tray_available() const {
    // A hidden icon brings nothing back, whatever the desktop has.
    return m_tray && settings::show_in_notification_area.get(*m_context.config) && m_tray->available();
}

void UiController::tick_tray() {
    QQuickWindow* shown = window();
    if (!m_tray && m_tray_missing && settings::show_in_notification_area.get(*m_context.config)) {
        log::error(k_target, "cannot create the tray icon: {}", *m_tray_missing);
        m_tray_missing.reset();
    }
    if (!m_tray || !shown) {
        return;
    }
    const core::Configuration& config = *m_context.config;
    const bool visible = settings::show_in_notification_area.get(config);
    if (visible != m_tray_shown) {
        m_tray_shown = visible;
        m_tray->set_visible(visible);
    }
    m_tray->watch_desktop();
    // Only behind an icon that is there: a hidden window must stay reachable.
    if (visible && shown->isVisible() && shown->visibility() == QWindow::Minimized &&
        settings::minimize_to_notification_area.get(config) && m_tray->available()) {
        shown->showNormal();
        shown->hide();
    }
}

}  // namespace ui
