// The controller's answers to the main window's menus, context menu and
// toolbar beyond run control and queue moves: copying, revealing, moving,
// labels, tags and limits, the plugin menus, and removing torrents through the
// confirmation dialog.
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QQuickWindow>

#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "plugins/ui_registry.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller.hpp"
#include "ui/service_worker.hpp"
#include "ui/torrent_list_model.hpp"
#include "ui/window_text.hpp"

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

}  // namespace

ShellHooks desktop_shell() {
    ShellHooks hooks;
    hooks.pick_folder = [](const QString& title, const std::string& start) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getExistingDirectory(nullptr, title, QString::fromStdString(start));
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        return chosen.toStdString();
    };
    hooks.reveal = [](const std::filesystem::path& path) { core::utils::reveal_in_explorer(path); };
    hooks.open = [](const std::string& path) { return core::utils::open_path(path); };
    hooks.copy = [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) {
            return false;
        }
        clipboard->setText(text);
        return true;
    };
    return hooks;
}

void UiController::copy_to_clipboard(const QString& text) {
    if (!m_shell.copy(text)) {
        log::error(k_target, "cannot write to the clipboard: the clipboard is not available");
        return;
    }
    show_status_message(ui_text(*m_translations, "copied_to_clipboard"), false);
}

std::optional<QString> UiController::shown_name(const std::string& hash) const {
    for (std::size_t i = 0; i < m_model->row_count(); ++i) {
        if (m_model->info_hash(i) == hash) {
            return m_model->row(i).name;
        }
    }
    return std::nullopt;
}

bool UiController::run_menu_action(const std::string& action, const std::vector<std::string>& hashes) {
    const auto session = m_context.session;
    const auto first_listed = [&]() -> std::optional<bs::TorrentSummary> {
        return hashes.empty() ? std::nullopt : session->torrent(hashes.front());
    };
    if (action == "recheck" || action == "reannounce") {
        const bool recheck = action == "recheck";
        m_worker->post([session, hashes, recheck] {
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
            m_shell.reveal(std::filesystem::path(torrent->save_path));
        }
    } else if (action == "move" || action == "set-location") {
        std::string start;
        if (action == "set-location") {
            std::error_code error;
            if (const auto torrent = first_listed();
                torrent && std::filesystem::is_directory(torrent->save_path, error)) {
                start = torrent->save_path;
            }
        }
        const auto folder =
            m_shell.pick_folder(ui_text(*m_translations, action == "move" ? "move" : "set_location"), start);
        if (!folder) {
            return false;
        }
        const bool move = action == "move";
        m_worker->post([session, hashes, folder = *folder, move] {
            for (const auto& hash : hashes) {
                move ? session->move_storage(hash, folder) : session->set_location(hash, folder);
            }
        });
    } else if (action == "docs" || action == "plugin-docs") {
        m_shell.open(action == "docs" ? k_docs_address : k_plugin_docs_address);
        return false;
    } else if (action == "exit") {
        // The menu's Exit ends the run whatever the close button would do.
        log::info(k_target, "exit chosen from the menu");
        QCoreApplication::quit();
        return false;
    } else if (action == "add-magnet" || action == "add-torrent" || action == "preferences" || action == "create" ||
               action == "about" || action == "cli-help" || action == "check-update" ||
               (action == "rename" && !hashes.empty())) {
        log::info(k_target, "the window action {} opens a window this build does not have", action);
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

void UiController::fill_context_menu() {
    QStringList labels{ui_text(*m_translations, "none")};
    m_menu_label_ids.clear();
    if (const auto stored = core::database::list_labels(m_context.database)) {
        for (const auto& l : *stored) {
            labels.push_back(QString::fromStdString(l.name));
            m_menu_label_ids.push_back(l.id);
        }
    }
    set_window("label_names", labels);
    QStringList tags;
    m_menu_tag_ids.clear();
    if (auto stored = core::database::list_tags(m_context.database)) {
        std::ranges::sort(*stored, {}, &core::Tag::name);
        for (const auto& t : *stored) {
            tags.push_back(QString::fromStdString(t.name));
            m_menu_tag_ids.push_back(t.id);
        }
    }
    set_window("tag_names", tags);
    fill_tag_checks();
    set_window("ratio_choices", ratio_choices(*m_translations));
    set_window("seed_time_choices", seed_time_choices(*m_translations));
    for (const char* flag :
         {"label_menu_open", "tags_menu_open", "ratio_menu_open", "seed_time_menu_open", "queue_menu_open"}) {
        set_window(flag, false);
    }
    // The topmost selected torrent decides which of pause and resume is offered.
    bool can_pause = true;
    bool can_resume = true;
    const auto hashes = selected_in_list_order();
    if (!hashes.empty()) {
        if (const auto torrent = m_context.session->torrent(hashes.front())) {
            can_pause = !torrent->paused;
            can_resume = torrent->paused;
        }
    }
    set_window("can_pause", can_pause);
    set_window("can_resume", can_resume);
}

void UiController::fill_tag_checks() {
    const auto hashes = selected_in_list_order();
    QVariantList checked;
    for (const std::int32_t id : m_menu_tag_ids) {
        checked.push_back(core::database::torrents_have_tag(m_context.database, hashes, id));
    }
    set_window("tag_checked", checked);
}

void UiController::on_label_chosen(int index) {
    std::optional<std::int32_t> label;
    if (index >= 1 && std::size_t(index) <= m_menu_label_ids.size()) {
        label = m_menu_label_ids[std::size_t(index - 1)];
    }
    const auto hashes = selected_in_list_order();
    const auto session = m_context.session;
    m_worker->post([session, hashes, label] {
        for (const auto& hash : hashes) {
            session->set_label(hash, label);
        }
    });
    request_refresh();
}

void UiController::on_tag_toggled(int index) {
    if (index < 0 || std::size_t(index) >= m_menu_tag_ids.size()) {
        return;
    }
    const std::int32_t tag = m_menu_tag_ids[std::size_t(index)];
    const auto hashes = selected_in_list_order();
    const bool all_have = core::database::torrents_have_tag(m_context.database, hashes, tag);
    for (const auto& hash : hashes) {
        const auto done = all_have ? core::database::untag_torrent(m_context.database, hash, tag)
                                   : core::database::tag_torrent(m_context.database, hash, tag);
        core::log_write_failure("torrent tag", hash, done);
    }
    fill_tag_checks();
    request_refresh();
}

void UiController::on_ratio_limit_chosen(int index) {
    const auto limit = ratio_preset(index);
    const auto hashes = selected_in_list_order();
    const auto session = m_context.session;
    m_worker->post([session, hashes, limit] {
        for (const auto& hash : hashes) {
            session->set_ratio_limit(hash, limit);
        }
    });
    request_refresh();
}

void UiController::on_seed_time_limit_chosen(int index) {
    const auto limit = seed_time_preset(index);
    const auto hashes = selected_in_list_order();
    const auto session = m_context.session;
    m_worker->post([session, hashes, limit] {
        for (const auto& hash : hashes) {
            session->set_seed_time_limit(hash, limit);
        }
    });
    request_refresh();
}

void UiController::on_import_source_chosen(int index) {
    if (index < 0 || index > 4) {
        return;
    }
    log::info(k_target, "importing from client {} opens a window this build does not have", index);
    Q_EMIT window_requested(QStringLiteral("import:%1").arg(index));
}

void UiController::refresh_plugin_menus() {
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

void UiController::on_plugin_menu_opened(int index) {
    QVariantList entries;
    if (index >= 0 && std::size_t(index) < m_plugin_menu_plugins.size()) {
        for (const auto& item : plugins::ui_menu_items(m_plugin_menu_plugins[std::size_t(index)])) {
            entries.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(item.id)},
                                          {QStringLiteral("title"), QString::fromStdString(item.label)}});
        }
    }
    set_window("plugin_menu_entries", entries);
}

void UiController::on_plugin_menu_entry_chosen(const QString& id) {
    const int open = m_window ? m_window->property("open_plugin_menu").toInt() : -1;
    if (open < 0 || std::size_t(open) >= m_plugin_menu_plugins.size()) {
        return;
    }
    const auto outcome = plugins::ui_hook_event(
        false, plugins::UiEvent{plugins::ui_event::Menu{m_plugin_menu_plugins[std::size_t(open)], id.toStdString()}});
    if (outcome != plugins::EventOutcome::queued) {
        log::warn(k_target, "the plugin menu entry {} reached no plugin host", id.toStdString());
    }
}

void UiController::open_downloaded_file(const std::filesystem::path& file) {
    if (!runs_as_program(file)) {
        m_shell.open(file.string());
        return;
    }
    // A downloaded program runs with the user's rights: only on a yes.
    std::string error;
    QQuickWindow* dialog = create_dialog("QuestionDialog", error);
    if (!dialog) {
        log::error(k_target, "cannot create the question dialog: {}; {} is not opened", error, file.string());
        show_status_message(QString::fromStdString(window_form(i18n::translate_with(
                                *m_translations, "open_program_failed", {std::string_view(error)}))),
                            true);
        return;
    }
    dialog->setProperty("title_key", QStringLiteral("open_file"));
    dialog->setProperty("heading_key", QStringLiteral("open_program_heading"));
    dialog->setProperty("body_key", QStringLiteral("open_program_body"));
    dialog->setProperty("detail_text", QString::fromStdString(file.string()));
    dialog->setProperty("decline_key", QStringLiteral("cancel"));
    dialog->setProperty("accept_key", QStringLiteral("open_program_accept"));
    m_pending_file = file;
    connect(dialog, SIGNAL(answered(bool)), this, SLOT(on_file_question_answered(bool)));
    setup_dialog(m_question_dialog, dialog);
}

void UiController::on_file_question_answered(bool accepted) {
    auto* dialog = qobject_cast<QQuickWindow*>(sender());
    if (dialog != m_question_dialog.get()) {
        return;
    }
    const auto file = std::exchange(m_pending_file, std::nullopt);
    close_dialog(dialog);
    if (accepted && file) {
        m_shell.open(file->string());
    }
}

void UiController::remove_torrents_now(std::vector<std::string> hashes, bool delete_files) {
    const auto session = m_context.session;
    m_worker->post([session, hashes = std::move(hashes), delete_files] {
        for (const auto& hash : hashes) {
            session->remove_torrent(hash, delete_files);
        }
        log::info(k_target, "removed {} torrent(s), data {}", hashes.size(), delete_files ? "deleted" : "kept");
    });
    request_refresh();
}

void UiController::remove_selected_torrents(RemovalMode mode) {
    // Taken now: what the question names is what an answer removes, whatever
    // the list does while it is open.
    const std::vector<std::string> hashes = selected_in_list_order();
    if (hashes.empty()) {
        return;
    }
    if (mode != RemovalMode::ask && !settings::ui::confirm_remove_torrent.get(*m_context.config)) {
        remove_torrents_now(hashes, mode == RemovalMode::remove_data);
        return;
    }
    std::string error;
    QQuickWindow* dialog = create_dialog("ConfirmDialog", error);
    if (!dialog) {
        // Without a question nothing is removed: removing unconfirmed could lose data.
        const std::string cause = "cannot create the confirmation dialog: " + error;
        log::error(k_target, "{}", cause);
        show_status_message(QString::fromStdString(window_form(i18n::translate_with(
                                *m_translations, "error_remove_failed", {std::string_view(cause)}))),
                            true);
        return;
    }
    const RemovalTexts texts =
        removal_texts(*m_translations, mode, hashes, hashes.size() == 1 ? shown_name(hashes.front()) : std::nullopt);
    dialog->setProperty("heading", texts.heading);
    dialog->setProperty("message", texts.message);
    dialog->setProperty("note", texts.note);
    dialog->setProperty("confirm_text", texts.confirm_text);
    dialog->setProperty("alternative_text", texts.alternative_text);
    m_pending_removal = PendingRemoval{hashes, mode, dialog};
    connect(dialog, SIGNAL(confirmed(bool, bool)), this, SLOT(on_removal_confirmed(bool, bool)));
    connect(dialog, SIGNAL(cancelled()), this, SLOT(on_confirmation_cancelled()));
    setup_dialog(m_confirm_dialog, dialog);
}

void UiController::on_removal_confirmed(bool alternative, bool dont_ask_again) {
    // Only the question that is open answers for its removal.
    if (!m_pending_removal || sender() != m_pending_removal->dialog.get()) {
        return;
    }
    const PendingRemoval removal = std::move(*m_pending_removal);
    m_pending_removal.reset();
    if (dont_ask_again) {
        settings::ui::confirm_remove_torrent.set(*m_context.config, false);
    }
    const bool delete_files = removal.mode == RemovalMode::ask ? alternative : removal.mode == RemovalMode::remove_data;
    remove_torrents_now(removal.hashes, delete_files);
    close_dialog(removal.dialog);
}

void UiController::on_confirmation_cancelled() {
    auto* dialog = qobject_cast<QQuickWindow*>(sender());
    if (m_pending_removal && m_pending_removal->dialog == dialog) {
        m_pending_removal.reset();
    }
    close_dialog(dialog);
}

}  // namespace ui
