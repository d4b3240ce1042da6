// The main window's answers to the list's filters: the console strip, the
// sidebar's saved filters and labels.
#include <algorithm>

#include <QQuickWindow>

#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/main/main_window.hpp"

namespace ui {

namespace {

namespace log = swarmkeep::log;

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

void MainWindowController::on_filter_text_changed(const QString& text) {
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

void MainWindowController::fill_label_list(const std::vector<core::Label>& labels) {
    QStringList names{ui_text(m_owner.translations(), "none")};
    m_shown_label_ids.clear();
    for (const auto& label : labels) {
        names.push_back(QString::fromStdString(label.name));
        m_shown_label_ids.push_back(label.id);
    }
    set_window("label_names", names);
    set_window_if_declared("selected_label_filter", entry_of(m_shown_label_ids, m_label_filter));
}

void MainWindowController::fill_filter_list(const std::vector<core::Filter>& filters) {
    QStringList names{ui_text(m_owner.translations(), "none")};
    m_shown_filter_ids.clear();
    for (const auto& filter : filters) {
        names.push_back(QString::fromStdString(filter.name));
        m_shown_filter_ids.push_back(filter.id);
    }
    set_window("filter_names", names);
}

void MainWindowController::on_label_filter_chosen(int index) {
    const auto chosen = shown_id(m_shown_label_ids, index);
    m_label_filter.reset();
    auto labels = core::database::list_labels(m_owner.start().database);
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

void MainWindowController::on_saved_filter_chosen(int index) {
    const auto chosen = shown_id(m_shown_filter_ids, index);
    m_saved_filter.reset();
    auto filters = core::database::list_filters(m_owner.start().database);
    if (!filters) {
        filters.emplace();
    }
    std::optional<std::int32_t> in_force;
    m_saved_filter_id.reset();
    if (chosen) {
        const auto at = std::ranges::find_if(*filters, [&](const core::Filter& f) { return f.id == *chosen; });
        if (at != filters->end()) {
            if (auto parsed = bittorrent::filter_expr::parse(at->filter)) {
                m_saved_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(std::move(*parsed));
                in_force = chosen;
                m_saved_filter_id = chosen;
            } else {
                log::error(k_target, "filter '{}' does not parse: {}", at->name, parsed.error());
            }
        }
    }
    fill_filter_list(*filters);
    set_window_if_declared("selected_filter", entry_of(m_shown_filter_ids, in_force));
    request_refresh();
}

void MainWindowController::labels_and_filters_changed() {
    const core::DatabaseHandle& database = m_owner.start().database;
    bool filtering_changed = false;
    if (const auto labels = core::database::list_labels(database)) {
        if (m_label_filter &&
            std::ranges::none_of(*labels, [&](const core::Label& l) { return l.id == *m_label_filter; })) {
            m_label_filter.reset();
            filtering_changed = true;
        }
        fill_label_list(*labels);
    }
    if (const auto filters = core::database::list_filters(database)) {
        if (m_saved_filter_id) {
            const auto at =
                std::ranges::find_if(*filters, [&](const core::Filter& f) { return f.id == *m_saved_filter_id; });
            m_saved_filter.reset();
            if (at != filters->end()) {
                if (auto parsed = bittorrent::filter_expr::parse(at->filter)) {
                    m_saved_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(std::move(*parsed));
                }
            }
            if (!m_saved_filter) {
                m_saved_filter_id.reset();
            }
            filtering_changed = true;
        }
        fill_filter_list(*filters);
        set_window_if_declared("selected_filter", entry_of(m_shown_filter_ids, m_saved_filter_id));
    }
    if (filtering_changed) {
        request_refresh();
    }
}

}  // namespace ui
