// The main window's answers to its menus, context menu and toolbar: run
// control and queue moves, copying, revealing, moving, labels, tags and
// limits, the plugin menus, removing torrents through the confirmation dialog
// and opening a downloaded file through the question dialog.
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include <QCoreApplication>
#include <QQuickWindow>

#include "core/records.hpp"
#include "core/settings.hpp"
#include "plugins/ui_registry.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/plugins/plugin_windows.hpp"

namespace ui {

namespace bs = bittorrent::session;
namespace log = swarmkeep::log;
namespace settings = core::settings;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";
constexpr const char* k_docs_address = "https://brantwick.github.io/ferrowisp/";
constexpr const char* k_plugin_docs_address = "https://brantwick.github.io/ferrowisp/plugins.html";

QString joined(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) {
        out.push_back(QString::fromStdString(line));
    }
    return out.join('\n');
}

// Stores one value on each torrent on the worker. A write the database refuses
// shows in the banner, once for the whole selection; the rows keep what is stored.
void store_each(MainWindowController& window, UiController& owner, std::vector<std::string> hashes,
                std::function<swarmkeep::base::Status(bs::Session&, const std::string&)> store) {
    owner.worker().post(
        [&window, &owner, session = owner.start().session, hashes = std::move(hashes), store = std::move(store)] {
            std::optional<std::string> refused;
            for (const auto& hash : hashes) {
                if (auto stored = store(*session, hash); !stored && !refused) {
                    refused = stored.error().chain();
                }
            }
            if (!refused) {
                return;
            }
            // The worker ends before the window goes, and a queued call to a gone window is dropped.
            QMetaObject::invokeMethod(
                &window,
                [&window, &owner, cause = std::move(*refused)] {
                    window.show_status_message(
                        QString::fromStdString(window_form(i18n::translate_with(
                            owner.translations(), "error_apply_settings_failed", {std::string_view(cause)}))),
                        true);
                },
                Qt::QueuedConnection);
        });
}

}  // namespace

void MainWindowController::on_remove_requested() {
    const auto hashes = selected_in_list_order();
    if (hashes.empty()) {
        return;
    }
    if (m_removal_handler) {
        m_removal_handler(hashes);
    } else {
        remove_selected_torrents(RemovalMode::ask);
    }
}

void MainWindowController::on_remove_selected(bool delete_files) {
    remove_selected_torrents(delete_files ? RemovalMode::remove_data : RemovalMode::keep);
}

void MainWindowController::on_action(const QString& id) {
    const std::string action = id.toStdString();
    const auto hashes = selected_in_list_order();
    const auto session = m_owner.start().session;
    ServiceWorker& worker = m_owner.worker();
    const auto queue = [&](bs::QueueMove move) {
        // The selection as one change: the service keeps its order and moves a
        // block of neighbours as one, and a kill leaves all of it moved or none.
        worker.post([session, hashes, move] { session->queue_move(hashes, move); });
    };
    // A selection that mixes paused and running torrents (Ctrl+A) pauses or
    // resumes the ones it can: one already in that state is no failure to report.
    if (action == "pause") {
        // One call for the selection, as for Resume: paused one by one, a thousand
        // torrents took seconds to show any change.
        worker.post([session, hashes] {
            std::vector<std::string> running;
            running.reserve(hashes.size());
            for (const auto& hash : hashes) {
                if (const auto torrent = session->torrent(hash); !torrent || !torrent->paused) {
                    running.push_back(hash);
                }
            }
            session->pause(running);
        });
    } else if (action == "resume") {
        // One call for the paused ones of the selection: resumed one by one, a
        // thousand torrents took seconds to show any change (each stored the
        // session's index on its own).
        worker.post([session, hashes] {
            std::vector<std::string> paused;
            paused.reserve(hashes.size());
            for (const auto& hash : hashes) {
                if (const auto torrent = session->torrent(hash); !torrent || torrent->paused) {
                    paused.push_back(hash);
                }
            }
            session->resume(paused);
        });
    } else if (action == "queue-top") {
        queue(bs::QueueMove::Top);
    } else if (action == "queue-up") {
        queue(bs::QueueMove::Up);
    } else if (action == "queue-down") {
        queue(bs::QueueMove::Down);
    } else if (action == "queue-bottom") {
        queue(bs::QueueMove::Bottom);
    } else if (action == "alt-speed") {
        const auto config = m_owner.start().config;
        worker.post(
            [config] { settings::speed::alt_enabled.set(*config, !settings::speed::alt_enabled.get(*config)); });
    } else if (!run_menu_action(action, hashes)) {
        return;
    }
    request_refresh();
}

void MainWindowController::copy_to_clipboard(const QString& text) {
    if (!m_owner.shell().copy(text)) {
        log::error(k_target, "cannot write to the clipboard: the clipboard is not available");
        return;
    }
    show_status_message(ui_text(m_owner.translations(), "copied_to_clipboard"), false);
}

std::optional<QString> MainWindowController::shown_name(const std::string& hash) const {
    for (std::size_t i = 0; i < m_model->row_count(); ++i) {
        if (m_model->info_hash(i) == hash) {
            return m_model->row(i).name;
        }
    }
    return std::nullopt;
}

bool MainWindowController::run_menu_action(const std::string& action, const std::vector<std::string>& hashes) {
    const auto session = m_owner.start().session;
    const auto first_listed = [&]() -> std::optional<bs::TorrentSummary> {
        return hashes.empty() ? std::nullopt : session->torrent(hashes.front());
    };
    if (action == "recheck" || action == "reannounce") {
        const bool recheck = action == "recheck";
        m_owner.worker().post([session, hashes, recheck] {
            for (const auto& hash : hashes) {
                recheck ? session->recheck(hash) : session->reannounce(hash);
            }
        });
    } else if ((action == "copy-hash" || action == "copy-magnet") && hashes.empty()) {
        // Nothing to copy: the clipboard keeps what the user had on it.
        return false;
    } else if (action == "copy-hash") {
        copy_to_clipboard(joined(hashes));
    } else if (action == "copy-magnet") {
        std::vector<std::string> links;
        for (const auto& hash : hashes) {
            if (const auto torrent = session->torrent(hash)) {
                links.push_back(magnet_link(*torrent));
            }
        }
        copy_to_clipboard(joined(links));
    } else if (action == "open-folder") {
        if (const auto torrent = first_listed()) {
            m_owner.shell().reveal(std::filesystem::path(torrent->save_path));
        }
    } else if (action == "move" || action == "set-location") {
        // The folder picker runs after the press that chose the entry is
        // delivered: one opened inside the window's event delivery is never
        // drawn under X11.
        QMetaObject::invokeMethod(
            this,
            [this, session, hashes, move = action == "move"] {
                // Both open where the first selected torrent's data lies now,
                // the folder a move or a new location most likely sits beside.
                std::string start;
                std::error_code error;
                if (const auto torrent = hashes.empty() ? std::nullopt : session->torrent(hashes.front());
                    torrent && std::filesystem::is_directory(torrent->save_path, error)) {
                    start = torrent->save_path;
                }
                const auto folder =
                    m_owner.shell().pick_folder(ui_text(m_owner.translations(), move ? "move" : "set_location"), start);
                if (!folder) {
                    return;
                }
                m_owner.worker().post([session, hashes, folder = *folder, move] {
                    for (const auto& hash : hashes) {
                        move ? session->move_storage(hash, folder) : session->set_location(hash, folder);
                    }
                });
                request_refresh();
            },
            Qt::QueuedConnection);
        return false;
    } else if (action == "docs" || action == "plugin-docs") {
        m_owner.shell().open(action == "docs" ? k_docs_address : k_plugin_docs_address);
        return false;
    } else if (action == "exit") {
        // The menu's Exit ends the run whatever the close button would do.
        log::info(k_target, "exit chosen from the menu");
        QCoreApplication::quit();
        return false;
    } else if (action == "preferences") {
        m_owner.open_preferences();
        return false;
    } else if (action == "add-torrent") {
        // Its picker runs after the press is delivered, as the move's does.
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT window_requested(QStringLiteral("add-torrent")); }, Qt::QueuedConnection);
        return false;
    } else if (action == "add-magnet" || action == "create" || action == "about" || action == "cli-help" ||
               action == "check-update" || (action == "rename" && !hashes.empty())) {
        Q_EMIT window_requested(QString::fromStdString(action));
        return false;
    } else if (action == "rename") {
        return false;
    } else {
        log::info(k_target, "the window action {} is not implemented in the window UI yet", action);
        return false;
    }
    return true;
}

void MainWindowController::fill_context_menu() {
    QStringList labels{ui_text(m_owner.translations(), "none")};
    m_menu_label_ids.clear();
    if (const auto stored = core::database::list_labels(m_owner.start().database)) {
        for (const auto& l : *stored) {
            labels.push_back(QString::fromStdString(l.name));
            m_menu_label_ids.push_back(l.id);
        }
    }
    set_window("label_names", labels);
    QStringList tags;
    m_menu_tag_ids.clear();
    if (auto stored = core::database::list_tags(m_owner.start().database)) {
        std::ranges::sort(*stored, {}, &core::Tag::name);
        for (const auto& t : *stored) {
            tags.push_back(QString::fromStdString(t.name));
            m_menu_tag_ids.push_back(t.id);
        }
    }
    set_window("tag_names", tags);
    fill_tag_checks();
    set_window("ratio_choices", ratio_choices(m_owner.translations()));
    set_window("seed_time_choices", seed_time_choices(m_owner.translations()));
    for (const char* flag :
         {"label_menu_open", "tags_menu_open", "ratio_menu_open", "seed_time_menu_open", "queue_menu_open"}) {
        set_window(flag, false);
    }
    // The topmost selected torrent decides which of pause and resume is offered.
    bool can_pause = true;
    bool can_resume = true;
    const auto hashes = selected_in_list_order();
    if (!hashes.empty()) {
        if (const auto torrent = m_owner.start().session->torrent(hashes.front())) {
            can_pause = !torrent->paused;
            can_resume = torrent->paused;
        }
    }
    set_window("can_pause", can_pause);
    set_window("can_resume", can_resume);
}

void MainWindowController::fill_tag_checks() {
    const auto hashes = selected_in_list_order();
    QVariantList checked;
    for (const std::int32_t id : m_menu_tag_ids) {
        checked.push_back(core::database::torrents_have_tag(m_owner.start().database, hashes, id));
    }
    set_window("tag_checked", checked);
}

void MainWindowController::on_label_chosen(int index) {
    std::optional<std::int32_t> label;
    if (index >= 1 && std::size_t(index) <= m_menu_label_ids.size()) {
        label = m_menu_label_ids[std::size_t(index - 1)];
    }
    store_each(*this, m_owner, selected_in_list_order(),
               [label](bs::Session& s, const std::string& h) { return s.set_label(h, label); });
    request_refresh();
}

void MainWindowController::on_tag_toggled(int index) {
    if (index < 0 || std::size_t(index) >= m_menu_tag_ids.size()) {
        return;
    }
    const std::int32_t tag = m_menu_tag_ids[std::size_t(index)];
    const auto hashes = selected_in_list_order();
    const bool all_have = core::database::torrents_have_tag(m_owner.start().database, hashes, tag);
    for (const auto& hash : hashes) {
        const auto done = all_have ? core::database::untag_torrent(m_owner.start().database, hash, tag)
                                   : core::database::tag_torrent(m_owner.start().database, hash, tag);
        core::log_write_failure("torrent tag", hash, done);
    }
    fill_tag_checks();
    request_refresh();
}

void MainWindowController::on_ratio_limit_chosen(int index) {
    const auto limit = ratio_preset(index);
    store_each(*this, m_owner, selected_in_list_order(),
               [limit](bs::Session& s, const std::string& h) { return s.set_ratio_limit(h, limit); });
    request_refresh();
}

void MainWindowController::on_seed_time_limit_chosen(int index) {
    const auto limit = seed_time_preset(index);
    store_each(*this, m_owner, selected_in_list_order(),
               [limit](bs::Session& s, const std::string& h) { return s.set_seed_time_limit(h, limit); });
    request_refresh();
}

void MainWindowController::on_import_source_chosen(int index) {
    if (index < 0 || index > 4) {
        return;
    }
    Q_EMIT window_requested(QStringLiteral("import:%1").arg(index));
}

void MainWindowController::refresh_plugin_menus() {
    std::vector<std::string> owners;
    QStringList titles;
    for (auto& [plugin, title] : plugins::ui_menus()) {
        owners.push_back(std::move(plugin));
        titles.push_back(QString::fromStdString(title));
    }
    m_plugin_menu_plugins = std::move(owners);
    set_window("plugin_menu_titles", titles);
    // The open plugin menu closes when its plugin's menu went away.
    if (m_window && m_window->property("open_menu").toInt() == 4 &&
        std::size_t(m_window->property("open_plugin_menu").toInt()) >= m_plugin_menu_plugins.size()) {
        set_window("open_menu", 0);
    }
}

void MainWindowController::on_plugin_menu_opened(int index) {
    QVariantList entries;
    if (index >= 0 && std::size_t(index) < m_plugin_menu_plugins.size()) {
        for (const auto& item : plugins::ui_menu_items(m_plugin_menu_plugins[std::size_t(index)])) {
            entries.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(item.id)},
                                          {QStringLiteral("title"), QString::fromStdString(item.label)}});
        }
    }
    set_window("plugin_menu_entries", entries);
}

void MainWindowController::on_plugin_menu_entry_chosen(const QString& id) {
    const int open = m_window ? m_window->property("open_plugin_menu").toInt() : -1;
    if (open < 0 || std::size_t(open) >= m_plugin_menu_plugins.size()) {
        return;
    }
    plugins::UiEvent event{plugins::ui_event::Menu{m_plugin_menu_plugins[std::size_t(open)], id.toStdString()}};
    // An entry the plugin took away while its menu was open reaches nobody.
    if (!plugin_offers(event)) {
        log::debug(k_target, "the plugin menu entry {} is no longer offered", id.toStdString());
        return;
    }
    const auto outcome = plugins::ui_hook_event(false, std::move(event));
    if (outcome != plugins::EventOutcome::queued) {
        log::warn(k_target, "the plugin menu entry {} reached no plugin host", id.toStdString());
    }
}

void MainWindowController::open_downloaded_file(const std::filesystem::path& file) {
    if (!runs_as_program(file)) {
        m_owner.shell().open(file.string());
        return;
    }
    // A downloaded program runs with the user's rights: only on a yes.
    const QuestionTexts question{QStringLiteral("open_file"),
                                 QStringLiteral("open_program_heading"),
                                 QStringLiteral("open_program_body"),
                                 QString::fromStdString(file.string()),
                                 QStringLiteral("cancel"),
                                 QStringLiteral("open_program_accept")};
    auto asked = m_owner.dialogs()->ask(question, [this, file] { m_owner.shell().open(file.string()); });
    if (!asked) {
        const std::string& error = asked.error();
        log::error(k_target, "cannot create the question dialog: {}; {} is not opened", error, file.string());
        show_status_message(QString::fromStdString(window_form(i18n::translate_with(
                                m_owner.translations(), "open_program_failed", {std::string_view(error)}))),
                            true);
    }
}

void MainWindowController::remove_torrents_now(std::vector<std::string> hashes, bool delete_files) {
    const auto session = m_owner.start().session;
    m_owner.worker().post([session, hashes = std::move(hashes), delete_files] {
        for (const auto& hash : hashes) {
            session->remove_torrent(hash, delete_files);
        }
        log::info(k_target, "removed {} torrent(s), data {}", hashes.size(), delete_files ? "deleted" : "kept");
    });
    request_refresh();
}

void MainWindowController::remove_selected_torrents(RemovalMode mode) {
    // Taken now: what the question names is what an answer removes, whatever
    // the list does while it is open.
    const std::vector<std::string> hashes = selected_in_list_order();
    if (hashes.empty()) {
        return;
    }
    if (mode != RemovalMode::ask && !settings::ui::confirm_remove_torrent.get(*m_owner.start().config)) {
        remove_torrents_now(hashes, mode == RemovalMode::remove_data);
        return;
    }
    const RemovalTexts texts = removal_texts(m_owner.translations(), mode, hashes,
                                             hashes.size() == 1 ? shown_name(hashes.front()) : std::nullopt);
    const auto confirmed = [this, hashes, mode](bool alternative, bool dont_ask_again) {
        if (dont_ask_again) {
            settings::ui::confirm_remove_torrent.set(*m_owner.start().config, false);
        }
        const bool delete_files = mode == RemovalMode::ask ? alternative : mode == RemovalMode::remove_data;
        remove_torrents_now(hashes, delete_files);
    };
    auto asked = m_owner.dialogs()->confirm(
        ConfirmTexts{texts.heading, texts.message, texts.note, texts.confirm_text, texts.alternative_text}, confirmed);
    if (!asked) {
        // Without a question nothing is removed: removing unconfirmed could lose data.
        const std::string cause = "cannot create the confirmation dialog: " + asked.error();
        log::error(k_target, "{}", cause);
        show_status_message(QString::fromStdString(window_form(i18n::translate_with(
                                m_owner.translations(), "error_remove_failed", {std::string_view(cause)}))),
                            true);
    }
}

}  // namespace ui
