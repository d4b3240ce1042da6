// The main window's unit: opening the window, taking the refreshes, the list's
// selection, sort and columns, the layout values it keeps, the banner, the
// geometry and the close button.
#include "ui/main/main_window.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>
#include <QTimer>

#include "core/records.hpp"
#include "core/settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/main/refresh.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/models/column_state.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace bs = bittorrent::session;
namespace log = swarmkeep::log;
namespace settings = core::settings;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";
constexpr const char* k_main_window = "qrc:/Ferrowisp/Ui/main/MainWindow.qml";

// Before the window is mapped its frame is not known: a guess at least as large
// as a usual title bar and border, so that the fit once it is known seldom moves it.
QMargins frame_or_guess(const QWindow& window) {
    const QMargins frame = window.frameMargins();
    return frame.isNull() ? QMargins(4, 32, 4, 8) : frame;
}

// Drawn off any screen (the offscreen and minimal platforms) there is no work
// area a person sees, and the window keeps the size it asks for.
bool drawn_on_a_screen() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

// Reads a .torrent file whole; none (logged) when it cannot be read.
std::optional<std::vector<std::byte>> read_torrent_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes;
    if (in) {
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (!in && !in.eof()) {
        log::error(k_target, "cannot read {}: {}", path, std::error_code(errno, std::generic_category()).message());
        return std::nullopt;
    }
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

CloseDecision close_decision(bool show_in_notification_area, bool tray_available, std::string_view close_action) {
    if (!show_in_notification_area) {
        return CloseDecision::exit;
    }
    if (close_action == "minimize") {
        return tray_available ? CloseDecision::hide : CloseDecision::ask;
    }
    if (close_action == "exit") {
        return CloseDecision::exit;
    }
    return CloseDecision::ask;
}

MainWindowController::MainWindowController(UiController& owner) : m_owner(owner) {}

MainWindowController::~MainWindowController() {
    if (m_window) {
        m_window->removeEventFilter(this);
    }
    delete m_window.data();
}

void MainWindowController::set_window(const char* name, const QVariant& value) {
    if (m_window && m_window->property(name) != value) {
        m_window->setProperty(name, value);
    }
}

void MainWindowController::set_window_if_declared(const char* name, const QVariant& value) {
    if (m_window && m_window->metaObject()->indexOfProperty(name) >= 0) {
        set_window(name, value);
    }
}

void MainWindowController::request_refresh() { m_owner.request_refresh(); }

core::Status MainWindowController::open(QQmlEngine& engine, bool reset_geometry) {
    const core::DatabaseHandle& database = m_owner.start().database;
    const core::Configuration& config = *m_owner.start().config;
    m_globals = new SharedGlobals(this);
    m_owner.follow_language_and_theme(*m_globals);

    QQmlComponent component(&engine, QUrl(QString::fromLatin1(k_main_window)));
    // Qt 6.4 crashes when a component that did not load is asked to create.
    if (component.status() != QQmlComponent::Ready) {
        return core::fail(core::AppError(component.errorString().trimmed().toStdString())
                              .context("the main window could not be created"));
    }
    QObject* made =
        component.createWithInitialProperties({{QStringLiteral("globals"), QVariant::fromValue(m_globals)}});
    m_window = qobject_cast<QQuickWindow*>(made);
    if (!m_window) {
        delete made;
        return core::fail(core::AppError(component.errorString().trimmed().toStdString())
                              .context("the main window could not be created"));
    }
    QGuiApplication::setDesktopFileName(QStringLiteral("ferrowisp"));

    set_window("window_title", QString::fromStdString(base_title()));
    m_model = new TorrentListModel(this);
    m_shown_list = 0;
    set_window("rows", QVariant::fromValue(static_cast<QObject*>(m_model)));
    connect_window();
    apply_column_state(*m_globals, database, m_owner.translations());
    m_globals->text_actions()->set_copy_handler([this](const QString& text) { copy_to_clipboard(text); });

    // The File menu's import sources; this build finds no other client's data.
    set_window("import_sources", QStringList{"Wrenfield", "qBittorrent", "µTorrent", "BitComet", "Transmission"});
    set_window("import_sources_found", QVariantList{false, false, false, false, false});
    fill_filter_list(core::database::list_filters(database).value_or(std::vector<core::Filter>{}));
    fill_label_list(core::database::list_labels(database).value_or(std::vector<core::Label>{}));

    if (const auto w = read_layout_value(database, "ui.chart_down_width", 48, 320)) {
        set_window("download_chart_width", double(*w));
    }
    if (const auto w = read_layout_value(database, "ui.chart_up_width", 48, 320)) {
        set_window("upload_chart_width", double(*w));
    }
    set_window("show_console_input", settings::ui::show_console_input.get(config));
    set_window("show_details_panel", settings::ui::show_details_panel.get(config));
    set_window("show_status_bar", settings::ui::show_status_bar.get(config));
    if (const auto h = read_layout_value(database, "ui.details_height", 120, 4000)) {
        set_window("details_height", double(*h));
    }
    if (const auto s = read_layout_value(database, "ui.details_split", 200, 4000)) {
        set_window("details_split", double(*s));
    }
    set_window("theme_id", QString::fromStdString(settings::theme_id.get(config)));
    if (const auto limit = qEnvironmentVariable("FERROWISP_SCREEN_LIMIT"); !limit.isEmpty()) {
        if (const auto value = screen_limit_from(limit.toStdString())) {
            m_globals->screen_limit()->set_max_height(*value);
        }
    }
    m_window->installEventFilter(this);
    // A click on the main window under a modal dialog may still activate it (a
    // window manager that does not hand the focus to the modal dialog): the
    // keyboard goes back to the dialog, as it would on a window refused input.
    connect(m_window, &QWindow::activeChanged, this, [this] {
        QWindow* modal = QGuiApplication::modalWindow();
        if (m_window && m_window->isActive() && modal && modal != m_window && modal->isVisible() &&
            modal->transientParent() == m_window) {
            modal->raise();
            modal->requestActivate();
        }
    });
    if (!reset_geometry) {
        restore_geometry();
    }
    fit_to_screen();
    return {};
}

bool MainWindowController::show(bool minimized) {
    if (!m_window) {
        return false;
    }
    m_window->show();
    if (minimized) {
        m_window->showMinimized();
    } else if (m_geometry && m_geometry->maximized) {
        m_window->showMaximized();
    }
    return m_window->isVisible();
}

void MainWindowController::raise() {
    if (!m_window) {
        return;
    }
    // Not show() or showNormal(): they would also take a maximised window out of its state.
    m_window->setVisible(true);
    if (m_window->windowStates() & Qt::WindowMinimized) {
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    }
    m_window->raise();
    m_window->requestActivate();
}

void MainWindowController::connect_window() {
    QQuickWindow* w = m_window;
    connect(w, SIGNAL(action(QString)), this, SLOT(on_action(QString)));
    connect(w, SIGNAL(row_clicked(int, bool, bool)), this, SLOT(on_row_clicked(int, bool, bool)));
    connect(w, SIGNAL(row_context_requested(int)), this, SLOT(on_row_context_requested(int)));
    connect(w, SIGNAL(list_background_clicked()), this, SLOT(on_list_background_clicked()));
    connect(w, SIGNAL(select_all()), this, SLOT(on_select_all()));
    connect(w, SIGNAL(remove_requested()), this, SLOT(on_remove_requested()));
    connect(w, SIGNAL(remove_selected(bool)), this, SLOT(on_remove_selected(bool)));
    connect(w, SIGNAL(sort_by_column(int)), this, SLOT(on_sort_by_column(int)));
    connect(w, SIGNAL(column_resized(int, int, double)), this, SLOT(on_column_resized(int, int, double)));
    connect(w, SIGNAL(column_width_reset(int, int)), this, SLOT(on_column_width_reset(int, int)));
    connect(w, SIGNAL(reset_column_widths(int)), this, SLOT(on_reset_column_widths(int)));
    connect(w, SIGNAL(chart_width_committed(QString, double)), this, SLOT(on_chart_width_committed(QString, double)));
    connect(w, SIGNAL(details_layout_changed(double, double)), this, SLOT(on_details_layout_changed(double, double)));
    connect(w, SIGNAL(theme_chosen(QString)), this, SLOT(on_theme_chosen(QString)));
    connect(w, SIGNAL(setting_toggled(QString, bool)), this, SLOT(on_setting_toggled(QString, bool)));
    connect(w, SIGNAL(filter_text_changed(QString)), this, SLOT(on_filter_text_changed(QString)));
    connect(w, SIGNAL(filter_chosen(int)), this, SLOT(on_saved_filter_chosen(int)));
    connect(w, SIGNAL(label_filter_chosen(int)), this, SLOT(on_label_filter_chosen(int)));
    connect(w, SIGNAL(label_chosen(int)), this, SLOT(on_label_chosen(int)));
    connect(w, SIGNAL(tag_toggled(int)), this, SLOT(on_tag_toggled(int)));
    connect(w, SIGNAL(ratio_limit_chosen(int)), this, SLOT(on_ratio_limit_chosen(int)));
    connect(w, SIGNAL(seed_time_limit_chosen(int)), this, SLOT(on_seed_time_limit_chosen(int)));
    // An import may open the folder picker: it runs after the press is
    // delivered (one opened inside the window's event delivery is never drawn
    // under X11).
    connect(w, SIGNAL(import_source_chosen(int)), this, SLOT(on_import_source_chosen(int)), Qt::QueuedConnection);
    connect(w, SIGNAL(plugin_menu_opened(int)), this, SLOT(on_plugin_menu_opened(int)));
    connect(w, SIGNAL(plugin_menu_entry_chosen(QString)), this, SLOT(on_plugin_menu_entry_chosen(QString)));
}

void MainWindowController::fill_request(RefreshRequest& request) const {
    request.sort = m_sort;
    request.saved_filter = m_saved_filter;
    request.text_filter = m_text_filter;
    request.label_filter = m_label_filter;
    request.shown_list = m_shown_list;
    request.now = std::chrono::steady_clock::now();
}

void MainWindowController::retranslate() {
    apply_column_state(*m_globals, m_owner.start().database, m_owner.translations());
    m_globals->translator()->bump_revision();
}

void MainWindowController::apply(RefreshResult& result) {
    if (result.banner) {
        show_status_message(result.banner->text, result.banner->error);
    }
    set_window("alt_speed_active", result.alt_speed_active);

    // Every change of the selection marks the rows at once (after_selection_change),
    // so the marks are current and only rows that moved or were remade are tested.
    // A torrent that left the list stops being selected.
    const bool any_selected = !m_selection.empty();
    const auto selected = [&](const std::string& hash) { return any_selected && m_selection.contains(hash); };
    if (result.changes_only) {
        m_model->update(std::move(result.changes), selected, TorrentListModel::Marks::current);
    } else {
        m_model->update(std::move(result.rows), selected, TorrentListModel::Marks::current);
    }
    m_shown_list = result.list;
    if (m_model->selected_count() != m_selection.size()) {
        SelectionSet listed;
        for (std::size_t i = 0; i < m_model->row_count(); ++i) {
            if (m_model->is_selected(i)) {
                listed.insert(m_model->info_hash(i));
            }
        }
        m_selection = std::move(listed);
    }

    set_window("download_rate_text", result.download_rate_text);
    set_window("upload_rate_text", result.upload_rate_text);
    set_window("window_title", result.window_title);
    set_window("port_state", result.port_state);
    set_window("port_text", result.port_text);
    set_window("proxy_active", result.proxy_active);
    if (result.proxy_text) {
        set_window("proxy_text", *result.proxy_text);
    }
    set_window("web_client_count", qlonglong(result.web_client_count));
    if (result.web_clients_text) {
        set_window("web_clients_text", *result.web_clients_text);
    }
    set_window("bind_interface_set", result.bind_interface_set);
    if (result.bind_interface_set) {
        set_window("bind_interface_lost", result.bind_interface_lost);
        set_window("bind_interface_text", result.bind_interface_text);
    }
    set_window("download_chart_path", result.download_chart_path);
    set_window("upload_chart_path", result.upload_chart_path);
    set_window("download_chart_tooltip", result.download_chart_tooltip);
    set_window("upload_chart_tooltip", result.upload_chart_tooltip);
    set_window("dht_nodes_text", result.dht_nodes_text);
    set_window("selection_count", int(m_selection.size()));
}

void MainWindowController::show_status_message(const QString& text, bool error) {
    set_window("status_message", text);
    set_window("status_is_error", error);
    const unsigned generation = ++m_banner_generation;
    QTimer::singleShot(5000, this, [this, generation] {
        if (generation == m_banner_generation) {
            set_window("status_message", QString());
        }
    });
}

std::optional<std::string> MainWindowController::first_selected() const {
    if (m_selection.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < m_model->row_count(); ++i) {
        if (m_model->is_selected(i)) {
            return m_model->info_hash(i);
        }
    }
    return std::nullopt;
}

std::vector<std::string> MainWindowController::selected_in_list_order() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < m_model->row_count(); ++i) {
        if (m_model->is_selected(i)) {
            out.push_back(m_model->info_hash(i));
        }
    }
    return out;
}

void MainWindowController::after_selection_change() {
    m_model->mark_selection([this](const std::string& hash) { return m_selection.contains(hash); });
    set_window("selection_count", int(m_selection.size()));
    Q_EMIT selection_changed();
}

void MainWindowController::on_row_clicked(int row, bool control, bool shift) {
    const std::size_t index = row < 0 ? 0 : std::size_t(row);
    const std::size_t count = m_model->row_count();
    if (index >= count) {
        return;
    }
    if (shift) {
        const std::size_t from = std::min(m_selection_anchor, index);
        const std::size_t to = std::min(std::max(m_selection_anchor, index), count - 1);
        m_selection.clear();
        for (std::size_t i = from; i <= to; ++i) {
            m_selection.insert(m_model->info_hash(i));
        }
    } else if (control) {
        const auto& hash = m_model->info_hash(index);
        if (!m_selection.erase(hash)) {
            m_selection.insert(hash);
        }
        m_selection_anchor = index;
    } else {
        m_selection.clear();
        m_selection.insert(m_model->info_hash(index));
        m_selection_anchor = index;
    }
    after_selection_change();
}

void MainWindowController::on_row_context_requested(int row) {
    const std::size_t index = row < 0 ? 0 : std::size_t(row);
    if (index < m_model->row_count() && !m_selection.contains(m_model->info_hash(index))) {
        m_selection.clear();
        m_selection.insert(m_model->info_hash(index));
        m_selection_anchor = index;
        after_selection_change();
    }
    if (index < m_model->row_count()) {
        fill_context_menu();
    }
}

void MainWindowController::on_list_background_clicked() {
    if (m_selection.empty()) {
        return;
    }
    m_selection.clear();
    after_selection_change();
}

void MainWindowController::on_select_all() {
    if (m_model->row_count() == 0) {
        return;
    }
    for (std::size_t i = 0; i < m_model->row_count(); ++i) {
        m_selection.insert(m_model->info_hash(i));
    }
    m_selection_anchor = 0;
    after_selection_change();
}

void MainWindowController::on_sort_by_column(int column) {
    m_sort = next_sort(m_sort, column);
    set_window("sort_column", int(m_sort->column));
    set_window("sort_ascending", m_sort->ascending);
    request_refresh();
}

void MainWindowController::on_column_resized(int list, int column, double width) {
    if (list < 0 || list > 3) {
        return;
    }
    (void)core::database::insert_column_state(m_owner.start().database, list_name(list), column < 0 ? 0 : column,
                                              float(width));
}

void MainWindowController::on_column_width_reset(int list, int column) {
    const int l = std::max(list, 0);
    const int c = std::max(column, 0);
    ColumnSet* set = column_set_of(*m_globals, l);
    if (!set || c >= set->titles().size()) {
        return;
    }
    const auto fitted = fitted_widths(set->titles(), shown_cell_texts(l));
    std::vector<qreal> widths = set->width_values();
    widths[std::size_t(c)] = fitted[std::size_t(c)];
    set->apply(set->titles(), std::move(widths));
    (void)core::database::insert_column_state(m_owner.start().database, list_name(l), c,
                                              float(std::round(fitted[std::size_t(c)])));
}

void MainWindowController::on_reset_column_widths(int list) {
    const int l = std::max(list, 0);
    ColumnSet* set = column_set_of(*m_globals, l);
    if (!set) {
        return;
    }
    const auto fitted = fitted_widths(set->titles(), shown_cell_texts(l));
    set->apply(set->titles(), std::vector<qreal>(fitted.begin(), fitted.end()));
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        (void)core::database::insert_column_state(m_owner.start().database, list_name(l), std::int64_t(i),
                                                  float(std::round(fitted[i])));
    }
}

std::vector<QStringList> MainWindowController::shown_cell_texts(int list) const {
    if (list != 0) {
        return m_owner.details_cell_texts(list);
    }
    std::vector<QStringList> out;
    out.reserve(m_model->row_count());
    for (std::size_t i = 0; i < m_model->row_count(); ++i) {
        out.push_back(torrent_cell_texts(m_model->row(i)));
    }
    return out;
}

void MainWindowController::on_chart_width_committed(const QString& key, double width) {
    (void)core::database::put_persistent_object(m_owner.start().database, key.toStdString(),
                                                format_layout_value(float(width)));
}

void MainWindowController::on_details_layout_changed(double height, double split) {
    const core::DatabaseHandle& database = m_owner.start().database;
    (void)core::database::put_persistent_object(database, "ui.details_height", format_layout_value(float(height)));
    (void)core::database::put_persistent_object(database, "ui.details_split", format_layout_value(float(split)));
}

void MainWindowController::on_theme_chosen(const QString& theme) {
    settings::theme_id.set(*m_owner.start().config, theme.toStdString());
    set_window("theme_id", theme);
}

void MainWindowController::on_setting_toggled(const QString& key, bool value) {
    const std::string name = key.toStdString();
    for (const auto* entry :
         {&settings::ui::show_details_panel, &settings::ui::show_status_bar, &settings::ui::show_console_input}) {
        if (entry->key() == name) {
            entry->set(*m_owner.start().config, value);
        }
    }
}

void MainWindowController::tick() {
    refresh_plugin_menus();
    record_geometry_now();
}

void MainWindowController::watch(bool dialog_open) {
    if (!m_window) {
        return;
    }
    set_blocked(dialog_open);
    // The repaint toggle flips once when a minimised or hidden window comes back.
    if (m_window->visibility() == QWindow::Minimized) {
        m_was_hidden = true;
        return;
    }
    if (m_window->isVisible() && m_was_hidden) {
        set_window("repaint_toggle", !m_window->property("repaint_toggle").toBool());
    }
    m_was_hidden = !m_window->isVisible();
}

void MainWindowController::set_blocked(bool blocked) {
    if (m_blocked == blocked) {
        return;
    }
    m_blocked = blocked;
    set_window("window_blocked", blocked);
}

void MainWindowController::dialog_closed() {
    set_blocked(false);
    // The keys go back to the list the question interrupted.
    if (m_window && m_window->isVisible()) {
        m_window->requestActivate();
    }
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && !m_fitted_mapped && m_window &&
        watched == static_cast<QObject*>(m_window.get()) && m_window->isExposed()) {
        // Mapped by now, so the window manager has told its frame.
        m_fitted_mapped = true;
        fit_to_screen();
    }
    if (event->type() == QEvent::Close && m_window && watched == static_cast<QObject*>(m_window.get())) {
        bool accept = true;
        on_close_requested(accept);
        if (!accept) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MainWindowController::on_close_requested(bool& accept) {
    const core::Configuration& config = *m_owner.start().config;
    const auto action = core::database::get_persistent_object(m_owner.start().database, "ui.close_action");
    const std::string close_action = action && *action ? **action : std::string();
    switch (close_decision(settings::show_in_notification_area.get(config), m_owner.tray_available(), close_action)) {
    case CloseDecision::hide:
        accept = false;
        m_window->hide();
        return;
    case CloseDecision::ask:
        // The prompt answers later; the window stays until then.
        accept = false;
        m_owner.open_close_prompt();
        return;
    case CloseDecision::exit:
        accept = true;
        QCoreApplication::quit();
        return;
    }
}

void MainWindowController::open_command_line_items(std::vector<std::string> items) {
    if (items.empty()) {
        return;
    }
    // Magnet links first, then the .torrent files that can be read, all to the add flow.
    std::vector<bs::TorrentSource> magnets;
    std::vector<bs::TorrentSource> files;
    for (const auto& item : items) {
        if (item.starts_with("magnet:")) {
            magnets.emplace_back(bs::Magnet{item});
        } else if (const std::string lower = ascii_lower(item); lower.size() >= 8 && lower.ends_with(".torrent")) {
            if (auto bytes = read_torrent_file(item)) {
                files.emplace_back(bs::TorrentFile{std::move(*bytes)});
            }
        }
    }
    for (auto& file : files) {
        magnets.push_back(std::move(file));
    }
    m_owner.open_add_torrent_dialog(std::move(magnets));
    request_refresh();
}

void MainWindowController::restore_geometry() {
    const auto stored = core::database::get_persistent_object(m_owner.start().database, "ui.window_geometry");
    if (!stored || !*stored) {
        return;
    }
    const auto geometry = parse_geometry(**stored);
    if (!geometry) {
        return;
    }
    const qreal ratio = m_window->devicePixelRatio() > 0 ? m_window->devicePixelRatio() : 1;
    const QSize size(int(geometry->width / ratio), int(geometry->height / ratio));
    const QPoint at(int(geometry->x / ratio), int(geometry->y / ratio));
    if (QScreen* screen =
            QGuiApplication::screenAt(QPoint(int((geometry->x + 40) / ratio), int((geometry->y + 10) / ratio)))) {
        // A screen that shrank since (or a work area that did) takes it reduced and moved inside.
        const QMargins frame = frame_or_guess(*m_window);
        const QRect fitted = fit_in_area(QRect(at + QPoint(frame.left(), frame.top()), size), m_window->minimumSize(),
                                         frame, drawn_on_a_screen() ? screen->availableGeometry() : QRect());
        m_window->setScreen(screen);
        m_window->resize(fitted.size());
        m_window->setFramePosition(fitted.topLeft() - QPoint(frame.left(), frame.top()));
        m_place_set = true;
    } else {
        m_window->resize(size);
    }
    if (geometry->maximized) {
        m_geometry = *geometry;
    }
}

void MainWindowController::fit_to_screen() {
    QScreen* screen = m_window ? m_window->screen() : nullptr;
    if (!screen || !drawn_on_a_screen() ||
        (m_window->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))) {
        return;
    }
    const QMargins frame = frame_or_guess(*m_window);
    const bool mapped = m_window->isVisible() && !m_window->frameMargins().isNull();
    // Unmapped and with no place of its own, the window manager places it: only its size is fitted then.
    const QRect content =
        mapped || m_place_set
            ? QRect(m_window->framePosition() + QPoint(frame.left(), frame.top()), m_window->size())
            : QRect(screen->availableGeometry().topLeft() + QPoint(frame.left(), frame.top()), m_window->size());
    const QRect fitted = fit_in_area(content, m_window->minimumSize(), frame, screen->availableGeometry());
    if (fitted.size() != m_window->size()) {
        m_window->resize(fitted.size());
    }
    if ((mapped || m_place_set) && fitted.topLeft() != content.topLeft()) {
        m_window->setFramePosition(fitted.topLeft() - QPoint(frame.left(), frame.top()));
    }
}

void MainWindowController::record_geometry_now() {
    if (!m_window || !m_window->isVisible() || m_window->visibility() == QWindow::Minimized) {
        return;
    }
    const qreal ratio = m_window->devicePixelRatio();
    const QPoint at = m_window->framePosition();
    WindowGeometry now{std::int32_t(at.x() * ratio), std::int32_t(at.y() * ratio),
                       std::uint32_t(std::max(0.0, m_window->width() * ratio)),
                       std::uint32_t(std::max(0.0, m_window->height() * ratio)),
                       m_window->visibility() == QWindow::Maximized};
    m_geometry = record_geometry(m_geometry, now);
}

}  // namespace ui
