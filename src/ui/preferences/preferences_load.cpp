// Filling the Preferences dialog from the settings, the database and the
// plugins folder: every page's values, the translated choice lists, the lists
// of the labels page, the web interface page's warning and status, the plugin
// list and the database page's state. A value that cannot be read shows its
// fallback; nothing here is reported.
#include <algorithm>
#include <map>

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "core/database.hpp"
#include "core/plugin_dir.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "platform/program.hpp"
#include "plugins/ui_registry.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/main/main_window.hpp"
#include "ui/preferences/preferences.hpp"
#include "ui/preferences/preferences_values.hpp"
#include "webui/server/start.hpp"

namespace ui {

namespace settings = core::settings;
namespace database = core::database;

namespace {

// The view is taken as UTF-8 with its own length, so the text needs no terminating null.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Works for settings whose read yields a std::string. A read without a value ends as an empty
// field, with no word to the user.
template <class Setting>
QString text_of(const Setting& setting, const core::Configuration& config) {
    return qt(setting.read(config).value_or(std::string()));
}

// An integer as its decimal digits; empty when it is unset.
QString number_of(const settings::IntSetting& setting, const core::Configuration& config) {
    // Unset and 0 must look different: a stored 0 shows as "0", an unset value as an empty field.
    // On OK put_number skips a text that does not parse, so a setting that was unset stays unset
    // instead of becoming 0.
    const auto value = setting.read(config);
    return value ? QString::number(*value) : QString();
}

// The stored value, else the setting's own fallback (not false: OK writes what is shown).
bool flag_of(const settings::BoolSetting& setting, const core::Configuration& config) { return setting.get(config); }

}  // namespace

// Fills the whole dialog afresh and drops what was typed but not confirmed. load covers the choice
// lists, most pages, the tags and the database state; the other three calls fill what can also be
// refreshed alone. Passing false to fill_plugins discards plugin switches the user moved without
// pressing OK.
void PreferencesController::populate() {
    report({});
    load();
    fill_label_filter_lists();
    fill_web_page();
    fill_plugins(false);
}

// Puts the translated texts into the choice lists. A choice is held as a row number, so the order
// of the keys in each list is part of the contract: it has to agree with the matching value table
// in prefs, or for the TLS modes with the rows that fill_web_page picks (0 self-signed, 1 custom,
// 2 off). Moving a key here alone would make OK store a different value from the one shown.
void PreferencesController::fill_choice_lists() {
    const i18n::Translations& translations = m_owner.translations();
    QStringList languages;
    // m_language_codes runs parallel to the names shown: write_values takes the row of locale_name
    // and stores the code at that same position, so both lists are rebuilt in one loop.
    m_language_codes.clear();
    for (const auto& language : translations.languages) {
        languages.push_back(qt(language.name));
        m_language_codes.push_back(language.code);
    }
    set("language_choices", languages);
    // Looks the keys up one by one and keeps their order, since the row is what gets stored.
    const auto translated = [&](std::initializer_list<std::string_view> keys) {
        QStringList out;
        for (const auto key : keys) {
            out.push_back(text_of_key(key));
        }
        return out;
    };
    set("theme_choices", translated({"theme_system", "theme_light", "theme_dark"}));
    set("close_action_choices", translated({"close_ask_every_time", "close_minimize_short", "close_exit"}));
    set("proxy_type_choices", translated({"proxy_type_none", "socks4", "socks5", "socks5_with_credentials", "http",
                                          "http_with_credentials"}));
    set("share_limit_action_choices",
        translated({"share_action_pause", "share_action_remove", "share_action_remove_data"}));
    set("webui_tls_mode_choices", translated({"tls_self_signed", "tls_custom", "tls_off"}));
    set("speed_schedule_day_names",
        translated({"weekday_0", "weekday_1", "weekday_2", "weekday_3", "weekday_4", "weekday_5", "weekday_6"}));
    // The first choice of the watch label is translated; the labels are names.
    QStringList watch_labels{text_of_key("none")};
    // Rebuilds only row 0 and copies the label names from the list already shown, without reading
    // the database. The rows therefore still match m_watch_label_ids. Before the first load the
    // list is empty and the loop does nothing; load then replaces it with the full list.
    const QVariantList shown = get("watch_label_choices").toList();
    for (qsizetype i = 1; i < shown.size(); ++i) {
        watch_labels.push_back(shown[i].toString());
    }
    set("watch_label_choices", watch_labels);
}

// Sets each field under the name that write_values and refusal read it back by, so a field added
// or renamed here needs the same name there. OK writes every field whether or not it was touched,
// which means a fallback shown here can become the stored value.
void PreferencesController::load() {
    const core::Configuration& config = *m_owner.start().config;
    const core::DatabaseHandle& db = m_owner.start().database;
    fill_choice_lists();

    // General.
    set("locale_name", prefs::language_index(m_owner.translations().languages, settings::locale_name.get(config)));
    set("theme_id", prefs::choice_index(prefs::theme_values, settings::theme_id.read(config).value_or("")));
    // Two things can be missing here, the result of the read and the object itself. Both end as an
    // empty string, and choice_index decides which row that gives.
    const auto close_action = database::get_persistent_object(db, "ui.close_action");
    set("close_action",
        prefs::choice_index(prefs::close_action_values, close_action && *close_action ? **close_action : ""));
    set("skip_add_torrent_dialog", flag_of(settings::skip_add_torrent_dialog, config));
    set("confirm_remove_torrent", flag_of(settings::ui::confirm_remove_torrent, config));
    set("confirm_tracker_change", flag_of(settings::ui::confirm_tracker_change, config));
    set("show_in_notification_area", flag_of(settings::show_in_notification_area, config));
    set("minimize_to_notification_area", flag_of(settings::minimize_to_notification_area, config));
    set("notifications_download_complete", flag_of(settings::notifications::download_complete, config));
    set("update_checks_enabled", flag_of(settings::update_checks::enabled, config));
    set("show_padding_files", flag_of(settings::ui::show_padding_files, config));
    set("speed_in_title", flag_of(settings::ui::speed_in_title, config));
    set("autostart", flag_of(settings::ui::autostart, config));
    // Autostart and file associations are offered only when the program has no package family
    // name, that is, when it does not run as an installed Windows package.
    const bool unpackaged = !platform::package_family_name();
    set("autostart_available", unpackaged);
    set("startup_window",
        prefs::choice_index(prefs::startup_window_values, settings::ui::startup_window.read(config).value_or("")));
    set("renderer", prefs::choice_index(prefs::renderer_values, settings::ui::renderer.read(config).value_or("")));
    set("file_associations_available", unpackaged);

    // Downloads.
    set("default_save_path", text_of(settings::default_save_path, config));
    set("pause_on_low_disk_space", flag_of(settings::pause_on_low_disk_space, config));
    set("pause_on_low_disk_space_limit", number_of(settings::pause_on_low_disk_space_limit, config));
    set("downloads_incomplete_enabled", flag_of(settings::downloads::incomplete_enabled, config));
    set("downloads_incomplete_path", text_of(settings::downloads::incomplete_path, config));
    set("move_completed_downloads", flag_of(settings::move_completed_downloads, config));
    set("move_completed_downloads_path", text_of(settings::move_completed_downloads_path, config));
    set("watch_enabled", flag_of(settings::watch::enabled, config));
    set("watch_path", text_of(settings::watch::path, config));
    set("watch_start", flag_of(settings::watch::start, config));
    // Row 0 is the translated "none" and has no entry in m_watch_label_ids, so a label's row is
    // always its index in the ids plus one. write_values takes the one off again.
    QStringList watch_labels{text_of_key("none")};
    m_watch_label_ids.clear();
    int watch_label = 0;
    // Without a stored id this is -1, the same value write_values stores for "none"; the row then
    // stays 0 as long as no label has that id.
    const std::int64_t watched = settings::watch::label_id.read(config).value_or(-1);
    if (const auto labels = database::list_labels(db)) {
        for (const auto& label : *labels) {
            watch_labels.push_back(qt(label.name));
            m_watch_label_ids.push_back(label.id);
            // The size is read after the push, so it is already the row counted from 1. With ids
            // 4, 7, 9 and 7 stored, the second pass finds a size of 2 and selects row 2; on OK row
            // 2 reads index 1, which is 7 again. A label that was deleted matches nothing and
            // shows as "none".
            if (label.id == watched && watch_label == 0) {
                watch_label = int(m_watch_label_ids.size());
            }
        }
    }
    set("watch_label_choices", watch_labels);
    set("watch_label_id", watch_label);

    // Queue and seeding.
    set("active_limit", number_of(settings::libtorrent::active_limit, config));
    set("active_downloads", number_of(settings::libtorrent::active_downloads, config));
    set("active_seeds", number_of(settings::libtorrent::active_seeds, config));
    set("queue_share_limit_enabled", flag_of(settings::queue::share_limit_enabled, config));
    set("share_ratio_limit", qt(prefs::ratio_text(settings::libtorrent::share_ratio_limit.read(config).value_or(0))));
    set("queue_seed_time_limit", QString::number(settings::queue::seed_time_limit.read(config).value_or(-1)));
    set("queue_share_limit_action",
        prefs::choice_index(prefs::share_action_values, settings::queue::share_limit_action.read(config).value_or("")));

    // Speed.
    set("enable_download_rate_limit", flag_of(settings::libtorrent::enable_download_rate_limit, config));
    set("download_rate_limit", number_of(settings::libtorrent::download_rate_limit, config));
    set("enable_upload_rate_limit", flag_of(settings::libtorrent::enable_upload_rate_limit, config));
    set("upload_rate_limit", number_of(settings::libtorrent::upload_rate_limit, config));
    set("speed_alt_enabled", flag_of(settings::speed::alt_enabled, config));
    set("speed_alt_download_rate", QString::number(settings::speed::alt_download_rate.read(config).value_or(0)));
    set("speed_alt_upload_rate", QString::number(settings::speed::alt_upload_rate.read(config).value_or(0)));
    set("speed_schedule_enabled", flag_of(settings::speed::schedule_enabled, config));
    set("speed_schedule_from", qt(prefs::clock_text(settings::speed::schedule_from.read(config).value_or(480))));
    set("speed_schedule_to", qt(prefs::clock_text(settings::speed::schedule_to.read(config).value_or(1320))));
    // The days become a list of booleans in the order day_flags gives. write_values packs the same
    // list with day_mask, so the order must not change in between.
    QVariantList days;
    for (const bool day : prefs::day_flags(settings::speed::schedule_days.read(config).value_or(127))) {
        days.push_back(day);
    }
    set("speed_schedule_days", days);

    // Connection.
    const auto interfaces = database::list_listen_interfaces(db);
    // Only the first interface is shown and edited. When there is none, or the list cannot be
    // read, the address below is just for show: refusal lets the empty port pass and write_values
    // stores no interface.
    if (interfaces && !interfaces->empty()) {
        set("listen_address", qt(interfaces->front().address));
        set("listen_port", QString::number(interfaces->front().port));
    } else {
        set("listen_address", QStringLiteral("0.0.0.0"));
        set("listen_port", QString());
    }
    set("enable_dht", flag_of(settings::libtorrent::enable_dht, config));
    set("enable_lsd", flag_of(settings::libtorrent::enable_lsd, config));
    set("enable_utp", flag_of(settings::libtorrent::enable_utp, config));
    set("enable_pex", flag_of(settings::libtorrent::enable_pex, config));
    set("geoip_enabled", flag_of(settings::geoip::enabled, config));
    set("ipfilter_enabled", flag_of(settings::ipfilter::enabled, config));
    set("ipfilter_file_path", text_of(settings::ipfilter::file_path, config));
    set("require_outgoing_encryption", flag_of(settings::libtorrent::require_outgoing_encryption, config));
    set("require_incoming_encryption", flag_of(settings::libtorrent::require_incoming_encryption, config));
    set("anonymous_mode", flag_of(settings::libtorrent::anonymous_mode, config));

    // Proxy: the number as stored, not limited to the list. The password is
    // never shown: only whether one is stored.
    set("proxy_type",
        int(std::clamp<std::int64_t>(settings::libtorrent::proxy_type.read(config).value_or(0), INT32_MIN, INT32_MAX)));
    set("proxy_host", text_of(settings::libtorrent::proxy_host, config));
    // A new profile stores 0, no port at all: shown as none, so that OK does
    // not refuse a port the user never typed (and leaves the 0 stored).
    const auto proxy_port = settings::libtorrent::proxy_port.read(config);
    set("proxy_port", proxy_port && *proxy_port != 0 ? QString::number(*proxy_port) : QString());
    set("proxy_username", text_of(settings::libtorrent::proxy_username, config));
    set("proxy_password", QString());
    set("proxy_has_password", !settings::libtorrent::proxy_password.read(config).value_or("").empty());
    set("network_bind_interface", text_of(settings::network::bind_interface, config));
    set("network_strict", flag_of(settings::network::strict, config));
    set("proxy_hostnames", flag_of(settings::libtorrent::proxy_hostnames, config));
    set("proxy_peers", flag_of(settings::libtorrent::proxy_peers, config));
    set("proxy_trackers", flag_of(settings::libtorrent::proxy_trackers, config));

    // Tags and the database page.
    fill_tags();
    set("database_message", QString());
    set("transfer_message", QString());
    set("transfer_failed", false);
    show_database_state();
}

// Rebuilds both lists together with their ids and moves each selection along with its record. Row
// numbers mean something only next to the ids they were shown with, so the selected ids are read
// first, then the lists are replaced, and last the new rows are looked up.
void PreferencesController::fill_label_filter_lists() {
    const core::DatabaseHandle& db = m_owner.start().database;
    // The row being edited follows its record to its new place, or the
    // editor empties when the record is gone.
    const auto selected_id = [](const std::vector<std::int32_t>& ids, int row) -> std::optional<std::int32_t> {
        // A negative row means nothing is selected. It is tested before the cast, because -1 as
        // std::size_t would be a huge number.
        return row >= 0 && std::size_t(row) < ids.size() ? std::optional(ids[std::size_t(row)]) : std::nullopt;
    };
    // Must run before m_label_ids and m_filter_ids are cleared below. With ids 3, 5, 8 and row 2
    // selected this keeps 8; once 5 is deleted the new ids are 3, 8 and the selection moves to row
    // 1.
    const auto label_id = selected_id(m_label_ids, number("selected_label"));
    const auto filter_id = selected_id(m_filter_ids, number("selected_filter"));

    // The ids are cleared even when the labels cannot be read, so names and ids stay equally long;
    // the list is then empty and nothing is selected.
    QStringList labels;
    m_label_ids.clear();
    if (const auto stored = database::list_labels(db)) {
        for (const auto& label : *stored) {
            labels.push_back(qt(label.name));
            m_label_ids.push_back(label.id);
        }
    }
    set("labels", labels);
    // Filters go the same way as labels, with the same pairing of names and ids by position.
    QStringList filters;
    m_filter_ids.clear();
    if (const auto stored = database::list_filters(db)) {
        for (const auto& filter : *stored) {
            filters.push_back(qt(filter.name));
            m_filter_ids.push_back(filter.id);
        }
    }
    set("filters", filters);

    // The reverse of selected_id: from an id back to its row, or -1 when there was no id or the
    // record is no longer listed.
    const auto place = [](const std::vector<std::int32_t>& ids, std::optional<std::int32_t> id) {
        const auto found = id ? std::ranges::find(ids, *id) : ids.end();
        return found == ids.end() ? -1 : int(found - ids.begin());
    };
    const int label_row = place(m_label_ids, label_id);
    set("selected_label", label_row);
    // The fields are emptied only when a label was selected and has vanished. With none selected
    // before, the text may be a new label being typed, and a refresh must not wipe it.
    if (label_row < 0 && label_id) {
        set("label_name", QString());
        set("label_save_path", QString());
    }
    const int filter_row = place(m_filter_ids, filter_id);
    set("selected_filter", filter_row);
    // An emptied editor also resets filter_valid, so that the verdict on the vanished filter's
    // expression does not stay on screen.
    if (filter_row < 0 && filter_id) {
        set("filter_name", QString());
        set("filter_expression", QString());
        set("filter_valid", true);
    }
    // Labels and filters are saved at once, not by OK: the main window's lists
    // follow each change.
    if (MainWindowController* main = m_owner.main_window(); main && main->window()) {
        // Reached only when the main window controller exists and has its window.
        main->labels_and_filters_changed();
    }
}

// Refills the tag names and their ids in step. Unlike labels and filters, the selection is kept by
// row and not by id.
void PreferencesController::fill_tags() {
    QStringList names;
    m_tag_ids.clear();
    if (const auto tags = database::list_tags(m_owner.start().database)) {
        for (const auto& tag : *tags) {
            names.push_back(qt(tag.name));
            m_tag_ids.push_back(tag.id);
        }
    }
    set("tags", names);
    // Keeps the row, but no further than the last tag. With four tags and row 3 selected, deleting
    // one leaves a last row of 2, which is then selected; with no tags left the result is -1, no
    // selection.
    show_position("selected_tag", std::min(number("selected_tag"), int(m_tag_ids.size()) - 1));
}

// Shows whether the database is sealed and where its key file belongs. The path is derived from
// the profile folder, so without a profile it stays empty. It is text for display: lossy_text may
// not give back every character of the path.
void PreferencesController::show_database_state() {
    const UiStartContext& start = m_owner.start();
    set("database_encrypted", database::is_sealed(start.database));
    set("database_key_path",
        start.profile ? qt(core::utils::lossy_text(database::key_file_path(start.profile->folder()).string()))
                      : QString());
}

// Fills the web interface page from two sources: WebSettings::load gives the settings as a whole,
// and single reads give the stored text where there is one, with the loaded value as fallback. The
// stored password is never shown, only whether there is a hash, and the password field is emptied
// so that OK keeps the old one.
void PreferencesController::fill_web_page() {
    const core::Configuration& config = *m_owner.start().config;
    const webui::WebSettings web = webui::WebSettings::load(config);
    set("webui_enabled", web.enabled);
    set("webui_bind_address", qt(settings::webui::bind_address.read(config).value_or(web.bind_address)));
    // A stored port is shown as it is, even outside the allowed range, where refusal will name it
    // on OK; the loaded settings step in only when there is none to read.
    const auto port = settings::webui::port.read(config);
    set("webui_port", QString::number(port ? *port : web.port));
    set("webui_username", qt(settings::webui::username.read(config).value_or(web.username)));
    set("webui_has_password", web.password_hash.has_value() && !web.password_hash->empty());
    set("webui_password", QString());
    set("webui_tls_mode", web.tls.kind == webui::TlsMode::Kind::Off      ? 2
                          : web.tls.kind == webui::TlsMode::Kind::Custom ? 1
                                                                         : 0);
    set("webui_tls_cert_path", text_of(settings::webui::tls_cert_path, config));
    set("webui_tls_key_path", text_of(settings::webui::tls_key_path, config));
    set("webui_qbittorrent_api", web.qbittorrent_api);
    set("webui_auth_max_failures",
        qt(prefs::lockout_text(settings::webui::auth_max_failures, settings::webui::auth_max_failures.read(config))));
    set("webui_auth_window",
        qt(prefs::lockout_text(settings::webui::auth_window, settings::webui::auth_window.read(config))));
    set("webui_auth_block",
        qt(prefs::lockout_text(settings::webui::auth_block, settings::webui::auth_block.read(config))));
    // Comes after all fields are set, since the warning is worked out from the fields of the
    // dialog and not from the settings.
    show_web_problem();
    show_web_status();
}

// Gives the one warning to show for the values now in the dialog, or an empty text when there is
// none. The lockout numbers come first, through the same check that refusal makes, so the user
// sees before pressing OK what would be refused. A problem there hides the ones from
// web_problem_key until it is solved.
QString PreferencesController::web_problem_text() const {
    if (const auto refused =
            prefs::lockout_problem(text("webui_auth_max_failures").toStdString(),
                                   text("webui_auth_window").toStdString(), text("webui_auth_block").toStdString())) {
        // The caption of the field is followed by its range: limits of 1 and 50 would read as the
        // caption and ": 1–50".
        return text_of_key(refused->caption_key) +
               QStringLiteral(": %1–%2").arg(refused->range.min).arg(refused->range.max);
    }
    const std::string password = text("webui_password").toStdString();
    const std::string address = text("webui_bind_address").toStdString();
    const std::string cert = text("webui_tls_cert_path").toStdString();
    const std::string key = text("webui_tls_key_path").toStdString();
    // A newly typed password is passed along with whether one is stored, as either may count.
    const std::string_view problem = prefs::web_problem_key({.enabled = flag("webui_enabled"),
                                                             .password_stored = flag("webui_has_password"),
                                                             .password = password,
                                                             .bind_address = address,
                                                             .tls_mode = number("webui_tls_mode"),
                                                             .cert_path = cert,
                                                             .key_path = key});
    // An empty key means no problem, and the empty text then clears a warning shown earlier.
    return problem.empty() ? QString() : text_of_key(problem);
}

void PreferencesController::show_web_problem() { set("webui_warning", web_problem_text()); }

// Tells whether the server runs and under which address. The address comes from the stored
// settings, so edits in the dialog do not show here before they are written.
void PreferencesController::show_web_status() {
    const UiStartContext& start = m_owner.start();
    if (!start.web->server) {
        set("webui_status", text_of_key("web_not_running"));
        set("webui_running", false);
        return;
    }
    const webui::WebSettings web = webui::WebSettings::load(*start.config);
    // Only the mode without TLS gives http; the self-signed and the custom certificate both give
    // https.
    const std::string url = webui::listen_url(web.tls.kind == webui::TlsMode::Kind::Off ? "http" : "https", web);
    set("webui_status",
        QString::fromStdString(i18n::translate_with(m_owner.translations(), "web_listening_on", {url})));
    set("webui_running", true);
}

// Reads the plugins again and builds a row for each. With keep_switches the user's unconfirmed
// switches survive the refill; without it every switch, the main one included, goes back to what
// is stored. write_values later reads the name and enabled entries of these rows.
void PreferencesController::fill_plugins(bool keep_switches) {
    const UiStartContext& start = m_owner.start();
    // Switches not yet confirmed stay as the user left them when asked to.
    std::map<std::string, bool> switched;
    const QVariantList shown = keep_switches ? get("plugins").toList() : QVariantList();
    // The rows shown and m_plugins come from the same earlier fill, so equal positions mean the
    // same plugin. This has to happen before m_plugins is replaced below.
    for (qsizetype i = 0; i < shown.size() && std::size_t(i) < m_plugins.size(); ++i) {
        const bool on = shown[i].toMap().value(QStringLiteral("enabled")).toBool();
        // Only switches that differ from the earlier listing are remembered, by name, because a
        // plugin may have another row after the refill. If one listed as enabled was turned off,
        // false is kept for it and wins over the new listing; an untouched switch takes the newly
        // read state.
        if (on != m_plugins[std::size_t(i)].enabled) {
            switched[m_plugins[std::size_t(i)].name] = on;
        }
    }
    m_plugin_windows = plugins::ui_windows();
    // Without a profile there is no plugins folder to look in, so the list is empty.
    m_plugins = start.profile ? plugins::list(plugins::plugin_dir(*start.profile), *start.config)
                              : std::vector<plugins::PluginListing>();
    QVariantList rows;
    for (const auto& listing : m_plugins) {
        QStringList asked;
        for (const auto permission : listing.permissions.members()) {
            asked.push_back(text_of_key("perm_" + std::string(plugins::permission_name(permission))));
        }
        // Words that are no known permission are still shown, as written and marked with a
        // question mark, so the user sees all that the plugin asks for.
        for (const auto& word : listing.unknown) {
            asked.push_back(QStringLiteral("? ") + qt(word));
        }
        const auto state = plugins::ui_state(listing.name);
        // A state alone is not enough: a plugin counts as having a window only when the state also
        // carries a title. The icon below depends on the same test, which also keeps state from
        // being read when it is empty.
        const bool has_window = state && !state->title.empty();
        const auto choice = switched.find(listing.name);
        QVariantMap row;
        row[QStringLiteral("name")] = qt(listing.name);
        row[QStringLiteral("error")] = qt(listing.error.value_or(std::string()));
        row[QStringLiteral("icon")] = has_window ? qt(state->icon) : QString();
        row[QStringLiteral("permissions")] = asked.join(QStringLiteral(", "));
        row[QStringLiteral("configurable")] = plugins::ui_is_configurable(listing.name);
        // The user's unconfirmed choice goes before the stored state. switched is empty on a full
        // fill, so there the listing decides.
        row[QStringLiteral("enabled")] = choice != switched.end() ? choice->second : listing.enabled;
        row[QStringLiteral("has_window")] = has_window;
        // A plugin that asks for no permission needs no approval, whatever its approved flag says.
        row[QStringLiteral("needs_approval")] = !listing.permissions.empty() && !listing.approved;
        rows.push_back(row);
    }
    set("plugins", rows);
    // On a refill that keeps the switches the main one is left alone too, as the user may have
    // moved it without confirming.
    if (!keep_switches) {
        set("plugins_enabled", settings::plugins::enabled.read(*start.config).value_or(false));
    }
}

}  // namespace ui
