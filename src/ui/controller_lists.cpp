// The controller's answers to the list's filters (the console strip, the
// sidebar's saved filters and labels) and the notification-area icon.
#include <algorithm>

#include <QCoreApplication>
#include <QQuickWindow>

#include "core/settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "ui/system_theme.hpp"
#include "ui/tray_icon.hpp"
#include "ui/window_text.hpp"

namespace ui {

namespace {

namespace log = swarmkeep::log;
namespace settings = core::settings;

constexpr std::string_view k_target = "ferrowisp_gui::ui";

// The id behind a sidebar entry as shown: entry 0 is "none", entry i the (i-1)th id.
std::optional<std::int32_t> shown_id(const std::vector<std::int32_t>& shown, int index) {
    if (index < 1 || std::size_t(index) > shown.size()) {
        return std::nullopt;
    }
    return shown[std::size_t(index - 1)];
}

// The entry that now shows an id; 0 ("none") when it is not shown.
int entry_of(const std::vector<std::int32_t>& shown, std::optional<std::int32_t> id) {
    const auto at = id ? std::ranges::find(shown, *id) : shown.end();
    return at == shown.end() ? 0 : int(at - shown.begin()) + 1;
}

}  // namespace

void UiController::set_window_if_declared(const char* name, const QVariant& value) {
    if (m_window && m_window->metaObject()->indexOfProperty(name) >= 0) {
        set_window(name, value);
    }
}

void UiController::on_filter_text_changed(const QString& text) {
    const QString trimmed = text.trimmed();
    bool valid = true;
    if (trimmed.isEmpty()) {
        m_text_filter.reset();
    } else if (auto parsed = bittorrent::filter_expr::parse(trimmed.toStdString())) {
        m_text_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(std::move(*parsed));
    } else {
        // The last expression that parsed stays in force.
        valid = false;
    }
    set_window("filter_valid", valid);
    request_refresh();
}

void UiController::fill_label_list(const std::vector<core::Label>& labels) {
    QStringList names{ui_text(*m_translations, "none")};
    m_shown_label_ids.clear();
    for (const auto& label : labels) {
        names.push_back(QString::fromStdString(label.name));
        m_shown_label_ids.push_back(label.id);
    }
    set_window("label_names", names);
    set_window_if_declared("selected_label_filter", entry_of(m_shown_label_ids, m_label_filter));
}

void UiController::fill_filter_list(const std::vector<core::Filter>& filters) {
    QStringList names{ui_text(*m_translations, "none")};
    m_shown_filter_ids.clear();
    for (const auto& filter : filters) {
        names.push_back(QString::fromStdString(filter.name));
        m_shown_filter_ids.push_back(filter.id);
    }
    set_window("filter_names", names);
}

void UiController::on_label_filter_chosen(int index) {
    const auto chosen = shown_id(m_shown_label_ids, index);
    m_label_filter.reset();
    auto labels = core::database::list_labels(m_context.database);
    if (!labels) {
        labels.emplace();
    }
    // A label deleted since the list was shown turns the filter off.
    if (chosen && std::ranges::any_of(*labels, [&](const core::Label& l) { return l.id == *chosen; })) {
        m_label_filter = chosen;
    }
    fill_label_list(*labels);
    request_refresh();
}

void UiController::on_saved_filter_chosen(int index) {
    const auto chosen = shown_id(m_shown_filter_ids, index);
    m_saved_filter.reset();
    auto filters = core::database::list_filters(m_context.database);
    if (!filters) {
        filters.emplace();
    }
    std::optional<std::int32_t> in_force;
    if (chosen) {
        const auto at = std::ranges::find_if(*filters, [&](const core::Filter& f) { return f.id == *chosen; });
        if (at != filters->end()) {
            if (auto parsed = bittorrent::filter_expr::parse(at->filter)) {
                m_saved_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(std::move(*parsed));
                in_force = chosen;
            } else {
                log::error(k_target, "filter '{}' does not parse: {}", at->name, parsed.error());
            }
        }
    }
    fill_filter_list(*filters);
    set_window_if_declared("selected_filter", entry_of(m_shown_filter_ids, in_force));
    request_refresh();
}

void UiController::open_tray_icon() {
    auto made = m_context.make_tray ? m_context.make_tray() : TrayIcon::create();
    if (!made) {
        log::error(k_target, "cannot create the tray icon: {}", made.error());
        return;
    }
    m_tray = std::move(*made);
    SharedGlobals* globals = m_tray->globals();
    globals->translator()->set_handler(
        [this](const QString& key) { return ui_text(*m_translations, key.toStdString()); });
    globals->palette()->set_system_dark(m_system_theme->dark());
    connect(m_system_theme, &SystemTheme::dark_changed, globals->palette(), &WindowPalette::set_system_dark);
    connect(m_tray.get(), &TrayIcon::open_requested, this, &UiController::raise_main_window);
    // Exit from the icon ends the run at once, without the close prompt.
    connect(m_tray.get(), &TrayIcon::exit_requested, this, [] { QCoreApplication::quit(); });
    m_tray_shown = settings::show_in_notification_area.get(*m_context.config);
    m_tray->set_visible(m_tray_shown);
}

void UiController::raise_main_window() {
    if (!m_window) {
        return;
    }
    m_window->show();
    if (m_window->visibility() == QWindow::Minimized) {
        m_window->showNormal();
    }
    m_window->raise();
    m_window->requestActivate();
}

void UiController::tick_tray() {
    if (!m_tray || !m_window) {
        return;
    }
    const core::Configuration& config = *m_context.config;
    const bool shown = settings::show_in_notification_area.get(config);
    if (shown != m_tray_shown) {
        m_tray_shown = shown;
        m_tray->set_visible(shown);
    }
    // Only behind an icon that exists: a hidden window must stay reachable.
    if (shown && m_window->isVisible() && m_window->visibility() == QWindow::Minimized &&
        settings::minimize_to_notification_area.get(config)) {
        m_window->showNormal();
        m_window->hide();
    }
}

}  // namespace ui
