// The details panel's unit.
#include "ui/details/details_panel.hpp"

#include <cmath>

#include <QVariantMap>

#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/settings.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/details/details_models.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/main/main_window.hpp"
#include "ui/models/column_state.hpp"
#include "ui/models/file_tree_model.hpp"

namespace ui {

namespace bs = bittorrent::session;
namespace log = swarmkeep::log;
namespace settings = core::settings;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

}  // namespace

DetailsPanelController::DetailsPanelController(UiController& owner, MainWindowController& main)
    : m_owner(owner),
      m_main(main),
      m_files(new FileTreeModel(this)),
      m_peers(new PeerListModel(this)),
      m_trackers(new TrackerListModel(this)) {}

DetailsPanelController::~DetailsPanelController() = default;

bool DetailsPanelController::attach(QQuickWindow* window) {
    m_panel = window ? window->findChild<QQuickItem*>(QStringLiteral("details_panel")) : nullptr;
    if (!m_panel) {
        log::error(k_target, "the main window has no details panel");
        return false;
    }
    set("file_rows", QVariant::fromValue(static_cast<QObject*>(m_files)));
    set("peer_rows", QVariant::fromValue(static_cast<QObject*>(m_peers)));
    set("tracker_rows", QVariant::fromValue(static_cast<QObject*>(m_trackers)));
    apply_overview(overview_texts(std::nullopt, m_owner.translations()));

    QQuickItem* p = m_panel;
    connect(window, SIGNAL(window_width_changed(double)), this, SLOT(on_window_width_changed(double)));
    connect(p, SIGNAL(details_tab_changed()), this, SLOT(on_tab_changed()));
    connect(p, SIGNAL(overview_fit_requested()), this, SLOT(on_fit_requested()));
    connect(p, SIGNAL(file_folder_toggled(QString)), this, SLOT(on_folder_toggled(QString)));
    connect(p, SIGNAL(file_priority_clicked(int)), this, SLOT(on_priority_clicked(int)));
    connect(p, SIGNAL(file_include_toggled(int, QString)), this, SLOT(on_include_toggled(int, QString)));
    connect(p, SIGNAL(open_file_clicked(int)), this, SLOT(on_open_file(int)));
    connect(p, SIGNAL(plugin_file_menu_clicked(QString, QString, int, QString)), this,
            SLOT(on_plugin_file_menu(QString, QString, int, QString)));
    connect(p, SIGNAL(add_tracker_clicked()), this, SLOT(on_add_tracker()));
    connect(p, SIGNAL(edit_tracker_clicked()), this, SLOT(on_edit_tracker()));
    connect(p, SIGNAL(remove_tracker_clicked()), this, SLOT(on_remove_tracker()));
    connect(p, SIGNAL(tracker_edit_accepted()), this, SLOT(on_tracker_edit_accepted()));
    return true;
}

void DetailsPanelController::set(const char* name, const QVariant& value) {
    if (m_panel && m_panel->property(name) != value) {
        m_panel->setProperty(name, value);
    }
}

QVariant DetailsPanelController::get(const char* name) const { return m_panel ? m_panel->property(name) : QVariant(); }

void DetailsPanelController::fill_request(DetailsRequest& request) const {
    QQuickWindow* window = m_main.window();
    request.shown = m_panel && window && window->property("show_details_panel").toBool();
    request.info_hash = m_shown;
    request.generation = m_generation;
    request.tab = get("details_tab").toInt();
    request.bar_width = std::uint64_t(std::max(0.0, get("overview_bar_width").toDouble()));
    request.trackers_frozen = get("tracker_edit_index").toInt() >= 0;
    request.collapsed = m_collapsed;
}

void DetailsPanelController::selection_changed() {
    auto first = m_main.first_selected();
    if (first != m_shown) {
        show_torrent(std::move(first));
    }
}

void DetailsPanelController::show_torrent(std::optional<std::string> hash) {
    m_shown = std::move(hash);
    ++m_generation;
    m_files->clear();
    m_peers->clear();
    m_trackers->clear();
    set("selected_tracker_index", -1);
    set("tracker_edit_index", -1);
    if (!m_shown) {
        apply_overview(overview_texts(std::nullopt, m_owner.translations()));
        set("overview_pieces_image", QVariant::fromValue(QImage()));
        set("overview_pieces_overlay", QVariant::fromValue(QImage()));
        set("details_loading", false);
        return;
    }
    // The lists of the new torrent come with the next refresh; until then the panel is veiled.
    set("details_loading", true);
    m_owner.request_refresh();
}

void DetailsPanelController::apply(DetailsResult& result) {
    if (!m_panel || !result.shown || result.info_hash != m_shown) {
        return;
    }
    apply_overview(result.overview);
    if (result.pieces) {
        set("overview_pieces_image", QVariant::fromValue(result.pieces->first));
        set("overview_pieces_overlay", QVariant::fromValue(result.pieces->second));
    }
    if (result.files) {
        m_files->update(std::move(*result.files));
    }
    if (result.peers) {
        m_peers->update(std::move(*result.peers));
    }
    // An edit that began after the request keeps its row where it is.
    if (result.trackers && get("tracker_edit_index").toInt() < 0) {
        m_trackers->update(std::move(*result.trackers));
        if (result.tiers) {
            apply_tiers(*result.tiers);
        }
    }
    if (result.generation == m_generation) {
        set("details_loading", false);
    }
}

void DetailsPanelController::apply_overview(const OverviewTexts& texts) {
    const bool hashes_changed =
        get("overview_hash").toString() != texts.hash || get("overview_second_hash").toString() != texts.second_hash;
    // Another language widens or narrows the one label column of every line.
    const bool labels_changed = texts.labels != m_overview.labels || texts.hash_label != m_overview.hash_label ||
                                texts.second_hash_label != m_overview.second_hash_label;
    set("overview_hash_label", texts.hash_label);
    set("overview_hash", texts.hash);
    set("overview_second_hash_label", texts.second_hash_label);
    set("overview_second_hash", texts.second_hash);
    // Another torrent or language: the right column as wide as its widest line,
    // unless the user moved the divider since it was last fitted (a
    // double-click on it fits it again).
    m_overview = texts;
    if ((hashes_changed || labels_changed) && m_shown) {
        if (QQuickWindow* window = m_main.window();
            window && (!m_fitted_split || window->property("details_split").toDouble() == *m_fitted_split)) {
            m_fitted_split = fitted_overview_split(window->width(), texts);
            window->setProperty("details_split", *m_fitted_split);
        }
    }
    set("overview_name", texts.name);
    set("overview_save_path", texts.save_path);
    set("overview_status", texts.status);
    set("overview_downloaded", texts.downloaded);
    set("overview_uploaded", texts.uploaded);
    set("overview_ratio", texts.ratio);
    set("overview_peers", texts.peers);
    set("overview_added_on", texts.added_on);
    set("overview_completed_on", texts.completed_on);
}

void DetailsPanelController::on_window_width_changed(double width) {
    QQuickWindow* window = m_main.window();
    if (!window || !m_shown || !m_fitted_split) {
        return;
    }
    // A split that is no longer the fitted one was moved by the user: it stays.
    if (window->property("details_split").toDouble() != *m_fitted_split) {
        return;
    }
    m_fitted_split = fitted_overview_split(width, m_overview);
    window->setProperty("details_split", *m_fitted_split);
}

void DetailsPanelController::on_fit_requested() {
    QQuickWindow* window = m_main.window();
    if (!window) {
        return;
    }
    m_fitted_split = fitted_overview_split(window->width(), m_overview);
    window->setProperty("details_split", *m_fitted_split);
    m_main.on_details_layout_changed(window->property("details_height").toDouble(), *m_fitted_split);
}

void DetailsPanelController::apply_tiers(std::size_t tiers) {
    const QStringList choices = tier_choices(tiers, m_owner.translations());
    const QStringList before = get("tracker_tier_choices").toStringList();
    const int choice = next_tier_choice(int(before.size()), get("new_tracker_tier").toInt(), int(choices.size()));
    set("tracker_tier_choices", choices);
    set("new_tracker_tier", choice);
}

void DetailsPanelController::post(std::function<void(bs::Session&)> work) {
    auto session = m_owner.start().session;
    m_owner.worker().post([this, session, work = std::move(work)] {
        work(*session);
        later([this] { m_owner.request_refresh(); });
    });
}

void DetailsPanelController::later(std::function<void()> step) {
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void DetailsPanelController::show_status_message(const QString& text, bool error) {
    m_owner.show_status_message(text, error);
}

void DetailsPanelController::on_tab_changed() { m_owner.request_refresh(); }

void DetailsPanelController::on_folder_toggled(const QString& path) {
    auto collapsed = std::make_shared<std::unordered_set<std::string>>(*m_collapsed);
    const std::string key = path.toStdString();
    if (!collapsed->erase(key)) {
        collapsed->insert(key);
    }
    m_collapsed = std::move(collapsed);
    m_owner.request_refresh();
}

void DetailsPanelController::on_priority_clicked(int file_index) {
    if (!m_shown || file_index < 0) {
        return;
    }
    const core::DatabaseHandle database = m_owner.start().database;
    post([hash = *m_shown, file_index, database](bs::Session& session) {
        const auto stored = core::database::torrent_file_priorities(database, hash);
        std::optional<std::int64_t> now;
        if (stored) {
            if (const auto it = stored->find(file_index); it != stored->end()) {
                now = it->second;
            }
        }
        session.set_file_priority(hash, std::size_t(file_index), next_priority(now));
    });
}

void DetailsPanelController::on_include_toggled(int file_index, const QString& path) {
    if (!m_shown) {
        return;
    }
    post([hash = *m_shown, file_index, folder = path.toStdString()](bs::Session& session) {
        const auto files = session.files(hash);
        if (file_index >= 0) {
            for (const auto& f : files) {
                if (f.index == std::uint64_t(file_index)) {
                    session.set_file_priority(hash, f.index, f.included ? 0 : 1);
                }
            }
            return;
        }
        // A folder: every file below it left out when none was, else the left-out
        // ones taken in again (the others keep their priorities).
        std::vector<const bs::FileSummary*> below;
        bool any_left_out = false;
        for (const auto& f : files) {
            if (lies_below(f.path, folder)) {
                below.push_back(&f);
                any_left_out = any_left_out || !f.included;
            }
        }
        std::vector<std::pair<std::size_t, std::int64_t>> changes;
        for (const auto* f : below) {
            if (!any_left_out) {
                changes.emplace_back(f->index, 0);
            } else if (!f->included) {
                changes.emplace_back(f->index, 1);
            }
        }
        session.set_file_priorities(hash, std::move(changes));
    });
}

void DetailsPanelController::on_open_file(int file_index) {
    if (!m_shown || file_index < 0) {
        return;
    }
    auto session = m_owner.start().session;
    m_owner.worker().post([this, session, hash = *m_shown, file_index] {
        auto path = session->file_path(hash, std::size_t(file_index));
        if (!path) {
            return;
        }
        // A file that would run as a program asks first (the main window's flow).
        later([this, file = std::move(*path)] { m_owner.open_downloaded_file(file); });
    });
}

void DetailsPanelController::set_plugin_file_menu_items(const std::vector<PluginFileMenuItem>& items) {
    QVariantList list;
    for (const auto& item : items) {
        list.push_back(QVariantMap{{QStringLiteral("id"), item.id},
                                   {QStringLiteral("label"), item.label},
                                   {QStringLiteral("plugin_id"), item.plugin_id},
                                   {QStringLiteral("plugin_name"), item.plugin_name}});
    }
    set("plugin_file_menu_items", list);
}

void DetailsPanelController::on_plugin_file_menu(const QString& plugin_id, const QString& id, int file_index,
                                                 const QString& file_name) {
    if (!m_shown) {
        return;
    }
    if (!m_plugin_file_menu_handler) {
        log::info(k_target, "no plugin answers the file menu entry {} of {}", id.toStdString(),
                  plugin_id.toStdString());
        return;
    }
    m_plugin_file_menu_handler(PluginFileMenuChoice{plugin_id, id, *m_shown, file_index, file_name});
}

void DetailsPanelController::on_add_tracker() {
    if (!m_shown || !m_main.window()) {
        return;
    }
    const std::string url = get("new_tracker_url").toString().toStdString();
    const std::size_t tier = std::size_t(std::max(0, get("new_tracker_tier").toInt()));
    auto session = m_owner.start().session;
    m_owner.worker().post([this, session, hash = *m_shown, url, tier] {
        const bool added = session->add_tracker(hash, url, tier);
        later([this, added] {
            if (added) {
                set("new_tracker_url", QString());
                show_status_message(ui_text(m_owner.translations(), "add_tracker"), false);
            } else {
                show_status_message(ui_text(m_owner.translations(), "tracker_url_invalid"), true);
            }
            m_owner.request_refresh();
        });
    });
}

void DetailsPanelController::on_edit_tracker() {
    set("tracker_edit_text", get("selected_tracker_url"));
    set("tracker_edit_index", get("selected_tracker_index"));
}

void DetailsPanelController::confirm_tracker_change(const QString& heading, const QString& message,
                                                    std::function<void()> action) {
    const core::Configuration& config = *m_owner.start().config;
    if (!settings::ui::confirm_tracker_change.get(config)) {
        action();
        return;
    }
    const i18n::Translations& tr = m_owner.translations();
    ConfirmTexts texts{heading, message, QString(), ui_text(tr, "yes"), QString()};
    texts.title_key = QStringLiteral("trackers");
    auto asked = m_owner.dialogs()->confirm(texts, [this, action](bool, bool dont_ask_again) {
        if (dont_ask_again) {
            settings::ui::confirm_tracker_change.set(*m_owner.start().config, false);
        }
        action();
    });
    if (!asked) {
        // A tracker change loses nothing that cannot be typed again: it goes ahead unasked.
        log::error(k_target, "cannot create the confirmation dialog: {}", asked.error());
        action();
    }
}

void DetailsPanelController::on_tracker_edit_accepted() {
    if (!m_shown || !m_main.window()) {
        return;
    }
    const QString old_url = get("selected_tracker_url").toString();
    const QString typed = get("tracker_edit_text").toString();
    set("tracker_edit_index", -1);
    if (typed.trimmed() == old_url) {
        return;
    }
    const i18n::Translations& tr = m_owner.translations();
    // The same check as an added URL's, before anything is asked.
    if (!core::configuration::is_tracker_url(typed.toStdString())) {
        show_status_message(ui_text(tr, "tracker_url_invalid"), true);
        return;
    }
    auto session = m_owner.start().session;
    const auto edit = [this, session, hash = *m_shown, old_url = old_url.toStdString(), typed = typed.toStdString()] {
        m_owner.worker().post([this, session, hash, old_url, typed] {
            const bool edited = session->edit_tracker(hash, old_url, typed);
            later([this, edited] {
                const i18n::Translations& now = m_owner.translations();
                show_status_message(ui_text(now, edited ? "edit_tracker" : "tracker_url_invalid"), !edited);
                m_owner.request_refresh();
            });
        });
    };
    confirm_tracker_change(ui_text(tr, "confirm_tracker_edit"), typed, edit);
}

void DetailsPanelController::on_remove_tracker() {
    if (!m_shown || !m_main.window()) {
        return;
    }
    const std::string url = get("selected_tracker_url").toString().toStdString();
    const i18n::Translations& tr = m_owner.translations();
    auto session = m_owner.start().session;
    const auto remove = [this, session, hash = *m_shown, url] {
        m_owner.worker().post([this, session, hash, url] {
            session->remove_tracker(hash, url);
            later([this] {
                set("tracker_edit_index", -1);
                m_owner.request_refresh();
            });
        });
    };
    confirm_tracker_change(QString::fromStdString(window_form(
                               i18n::translate_with(tr, "confirm_remove_tracker", {std::string_view(url)}))),
                           QString(), remove);
}

std::vector<QStringList> DetailsPanelController::cell_texts(int list) const {
    std::vector<QStringList> out;
    switch (list) {
    case k_files_tab:
        for (const auto& row : m_files->rows()) {
            out.push_back({row->name, row->size_text, row->file_index < 0 ? QString() : progress_text(row->progress),
                           row->priority_text});
        }
        break;
    case k_peers_tab:
        for (const auto& row : m_peers->rows()) {
            // The country's text follows its flag: five spaces stand for it.
            out.push_back(
                {row->address, QStringLiteral("     ") + row->country, row->status, row->downloaded, row->pieces});
        }
        break;
    case k_trackers_tab:
        for (const auto& row : m_trackers->rows()) {
            out.push_back({row->url, row->status, row->seeds, row->leeches, row->fails, row->next_announce});
        }
        break;
    default:
        break;
    }
    return out;
}

}  // namespace ui
