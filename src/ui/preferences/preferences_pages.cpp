// The Preferences pages' actions that act at once: the web interface page's
// warning and the lock-out reset, the labels, filters and tags (each addressed
// by the id of the record the user saw), the plugins (an approval grants what
// its row showed), the file associations, the database encryption and the
// settings export and import (which takes only what the command line would).
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QVariantList>
#include <QVariantMap>

#include "bittorrent/filter_expr.hpp"
#include "core/database.hpp"
#include "core/dbexport.hpp"
#include "core/plugin_dir.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/sealed.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "plugins/host.hpp"
#include "plugins/ui_registry.hpp"
#include "setting_rules/values.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/preferences/preferences.hpp"

namespace ui {

namespace log = swarmkeep::log;
namespace settings = core::settings;
namespace database = core::database;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The id a row of a list shows, when the row exists.
std::optional<std::int32_t> id_at(const std::vector<std::int32_t>& ids, int row) {
    return row >= 0 && std::size_t(row) < ids.size() ? std::optional(ids[std::size_t(row)]) : std::nullopt;
}

template <class Record>
const Record* find_id(const std::vector<Record>& records, std::int32_t id) {
    const auto found = std::ranges::find_if(records, [&](const Record& r) { return r.id == id; });
    return found == records.end() ? nullptr : &*found;
}

bool parses(const std::string& expression) { return bittorrent::filter_expr::parse(expression).has_value(); }

}  // namespace

// --- Web interface page

void PreferencesController::on_check_web_settings() { show_web_problem(); }

void PreferencesController::on_reset_web_login_limits() {
    set("webui_auth_max_failures", QString::number(settings::webui::auth_max_failures.fallback()));
    set("webui_auth_window", QString::number(settings::webui::auth_window.fallback()));
    set("webui_auth_block", QString::number(settings::webui::auth_block.fallback()));
    show_web_problem();
}

// --- Labels

void PreferencesController::clear_label_editor() {
    set("selected_label", -1);
    set("label_name", QString());
    set("label_save_path", QString());
    fill_label_filter_lists();
}

void PreferencesController::on_select_label(int row) {
    const auto id = id_at(m_label_ids, row);
    const auto labels = database::list_labels(m_owner.start().database);
    const core::Label* label = id && labels ? find_id(*labels, *id) : nullptr;
    if (!label) {
        // The list changed meanwhile: show it as it is now.
        fill_label_filter_lists();
        return;
    }
    set("selected_label", row);
    set("label_name", qt(label->name));
    set("label_save_path", qt(label->save_path));
}

void PreferencesController::on_save_label() {
    const core::DatabaseHandle& db = m_owner.start().database;
    report({});
    core::Label record;
    if (const auto id = id_at(m_label_ids, number("selected_label"))) {
        const auto labels = database::list_labels(db);
        if (const core::Label* existing = labels ? find_id(*labels, *id) : nullptr) {
            // Its colour and filter stay as they are.
            record = *existing;
        }
    }
    record.name = text("label_name").toStdString();
    record.save_path = text("label_save_path").toStdString();
    record.save_path_enabled = !text("label_save_path").trimmed().isEmpty();
    if (auto written = database::upsert_label(db, record); !written) {
        // What was typed stays, to be saved again.
        report_failed_save(written.error().chain());
        fill_label_filter_lists();
        return;
    }
    clear_label_editor();
}

void PreferencesController::on_delete_label() {
    report({});
    if (const auto id = id_at(m_label_ids, number("selected_label"))) {
        if (auto deleted = database::delete_label(m_owner.start().database, *id); !deleted) {
            report_failed_save(deleted.error().chain());
            fill_label_filter_lists();
            return;
        }
    }
    clear_label_editor();
}

// --- Filters

void PreferencesController::clear_filter_editor() {
    set("selected_filter", -1);
    set("filter_name", QString());
    set("filter_expression", QString());
    set("filter_valid", true);
    fill_label_filter_lists();
}

void PreferencesController::on_select_filter(int row) {
    const auto id = id_at(m_filter_ids, row);
    const auto filters = database::list_filters(m_owner.start().database);
    const core::Filter* filter = id && filters ? find_id(*filters, *id) : nullptr;
    if (!filter) {
        fill_label_filter_lists();
        return;
    }
    set("selected_filter", row);
    set("filter_name", qt(filter->name));
    set("filter_expression", qt(filter->filter));
    set("filter_valid", parses(filter->filter));
}

void PreferencesController::on_check_filter_expression(const QString& expression) {
    const std::string trimmed = expression.trimmed().toStdString();
    set("filter_valid", trimmed.empty() || parses(trimmed));
}

void PreferencesController::on_save_filter() {
    report({});
    const std::string expression = text("filter_expression").toStdString();
    if (!parses(expression)) {
        set("filter_valid", false);
        return;
    }
    const core::DatabaseHandle& db = m_owner.start().database;
    std::int32_t id = -1;
    if (const auto shown = id_at(m_filter_ids, number("selected_filter"))) {
        const auto filters = database::list_filters(db);
        if (filters && find_id(*filters, *shown)) {
            id = *shown;
        }
    }
    if (auto written = database::upsert_filter(db, id, text("filter_name").toStdString(), expression); !written) {
        report_failed_save(written.error().chain());
        fill_label_filter_lists();
        return;
    }
    clear_filter_editor();
}

void PreferencesController::on_delete_filter() {
    report({});
    if (const auto id = id_at(m_filter_ids, number("selected_filter"))) {
        if (auto deleted = database::delete_filter(m_owner.start().database, *id); !deleted) {
            report_failed_save(deleted.error().chain());
            fill_label_filter_lists();
            return;
        }
    }
    clear_filter_editor();
}

// --- Tags

void PreferencesController::on_add_tag() {
    report({});
    const std::string name = text("new_tag_name").trimmed().toStdString();
    if (name.empty()) {
        return;
    }
    if (auto added = database::tag_id_for_name(m_owner.start().database, name); !added) {
        report_failed_save(added.error().chain());
        return;
    }
    set("new_tag_name", QString());
    fill_tags();
}

void PreferencesController::on_delete_tag() {
    report({});
    const auto id = id_at(m_tag_ids, number("selected_tag"));
    if (!id) {
        return;
    }
    if (auto deleted = database::delete_tag(m_owner.start().database, *id); !deleted) {
        report_failed_save(deleted.error().chain());
    }
    fill_tags();
}

// --- Plugins

void PreferencesController::on_set_plugin_enabled(int row, bool enabled) {
    QVariantList rows = get("plugins").toList();
    if (row < 0 || row >= rows.size()) {
        return;
    }
    QVariantMap plugin = rows[row].toMap();
    plugin[QStringLiteral("enabled")] = enabled;
    rows[row] = plugin;
    set("plugins", rows);
}

void PreferencesController::on_approve_plugin(int row) {
    if (row < 0 || std::size_t(row) >= m_plugins.size()) {
        return;
    }
    const UiStartContext& start = m_owner.start();
    // What the row showed is granted, nothing more: a script that asks for more
    // since then stays waiting for approval.
    plugins::approve(*start.config, m_plugins[std::size_t(row)]);
    if (start.profile) {
        plugins::start(start.session, *start.config, *start.profile);
    }
    fill_plugins(true);
}

void PreferencesController::on_configure_plugin(int row) {
    if (row < 0 || std::size_t(row) >= m_plugins.size()) {
        return;
    }
    const std::string& name = m_plugins[std::size_t(row)].name;
    if (plugins::ui_hook_event(false, plugins::UiEvent{plugins::ui_event::Configure{name}}) !=
        plugins::EventOutcome::queued) {
        log::warn(k_target, "the configure request of plugin {} reached no plugin host", name);
    }
}

void PreferencesController::on_open_plugin(int row) {
    if (row < 0 || std::size_t(row) >= m_plugins.size()) {
        return;
    }
    Q_EMIT window_requested(QStringLiteral("plugin:") + qt(m_plugins[std::size_t(row)].name));
}

void PreferencesController::on_open_plugins_folder() {
    const UiStartContext& start = m_owner.start();
    if (!start.profile) {
        return;
    }
    const fs::path folder = plugins::plugin_dir(*start.profile);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        log::error(k_target, "cannot create {}: {}", folder.string(), error.message());
        return;
    }
    if (m_owner.shell().open) {
        m_owner.shell().open(folder.string());
    }
}

// --- General page

void PreferencesController::on_set_default_associations() {
    if (const auto registered = core::utils::register_file_associations()) {
        log::info(k_target, "registered .torrent and magnet associations");
    } else {
        log::error(k_target, "could not register associations: {}", registered.error().chain());
    }
}

// --- Database page

void PreferencesController::on_set_database_encryption(bool enable) {
    const UiStartContext& start = m_owner.start();
    if (!start.profile) {
        return;
    }
    if (auto changed = database::set_encryption(start.database, start.profile->folder(), enable); !changed) {
        log::error(k_target, "the database conversion failed: {}", changed.error().chain());
        set("database_message", text_of_key("database_failed") + QStringLiteral(": ") + qt(changed.error().chain()));
    } else {
        set("database_message", QString());
    }
    show_database_state();
}

void PreferencesController::on_export_settings() {
    const ShellHooks& shell = m_owner.shell();
    if (!shell.pick_save_file) {
        return;
    }
    const auto file = shell.pick_save_file(text_of_key("export_settings"), qt(core::dbexport::file_name),
                                           QStringLiteral("JSON"), {"json"});
    if (!file || !m_dialog) {
        return;
    }
    std::optional<std::string> failure;
    if (auto document = core::dbexport::export_settings(*m_owner.start().config); !document) {
        failure = document.error().chain();
    } else {
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        out << *document;
        out.close();
        if (!out) {
            failure = "cannot write " + *file + ": " + std::error_code(errno, std::generic_category()).message();
        }
    }
    if (failure) {
        log::error(k_target, "settings transfer failed: {}", *failure);
        set("transfer_message", text_of_key("transfer_failed") + QStringLiteral(": ") + qt(*failure));
        set("transfer_failed", true);
        return;
    }
    set("transfer_message", text_of_key("settings_exported"));
    set("transfer_failed", false);
}

void PreferencesController::on_import_settings() {
    const ShellHooks& shell = m_owner.shell();
    if (!shell.pick_file) {
        return;
    }
    const auto file = shell.pick_file(text_of_key("import_settings"), QStringLiteral("JSON"), {"json"});
    if (!file || !m_dialog) {
        return;
    }
    const core::Configuration& config = *m_owner.start().config;
    std::optional<std::string> failure;
    std::string report_text;
    std::ifstream in(*file, std::ios::binary);
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        failure = "cannot read " + *file + ": " + std::error_code(errno, std::generic_category()).message();
    } else if (auto imported = core::dbexport::import_settings(config, document,
                                                               [&config](std::string_view key, std::string_view json) {
                                                                   return cli::import_allowed(config, key, json);
                                                               });
               !imported) {
        failure = imported.error().chain();
    } else {
        report_text = core::dbexport::import_report_text(*imported, m_owner.translations());
        // Every page shows what is stored now; edits not confirmed are gone.
        populate();
    }
    if (failure) {
        log::error(k_target, "settings transfer failed: {}", *failure);
        set("transfer_message", text_of_key("transfer_failed") + QStringLiteral(": ") + qt(*failure));
        set("transfer_failed", true);
        return;
    }
    set("transfer_message", qt(report_text));
    set("transfer_failed", false);
}

}  // namespace ui
