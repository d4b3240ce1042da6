// Writing the Preferences dialog back on OK: every value of every page but the
// labels page and the database page, whatever the enabled state of its field.
// Numbers are parsed from their text; one that does not parse, or lies outside
// its setting's range, is refused before anything is written (a field that may
// be unset may stay empty), as is a listen address that is no IP address; a
// write that fails is collected, so that the dialog can say so and keep what
// was typed. Passwords are written only
// when a new one was typed, and never logged.
#include <fmt/core.h>

#include <QVariantList>
#include <QVariantMap>

#include "core/autostart.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "plugins/host.hpp"
#include "plugins/plugin_files.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/preferences/preferences.hpp"
#include "ui/preferences/preferences_values.hpp"
#include "webui/server/auth.hpp"

namespace ui {

namespace log = swarmkeep::log;
namespace settings = core::settings;
namespace database = core::database;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

// Collects the keys whose write failed.
class Writer {
public:
    Writer(const core::Configuration& config, std::vector<std::string>& failed) : m_config(config), m_failed(failed) {}

    template <class Setting, class Value>
    void put(const Setting& setting, Value&& value) {
        if (!setting.write(m_config, std::forward<Value>(value))) {
            m_failed.emplace_back(setting.key());
        }
    }
    // Only a number that parses; anything else leaves the setting as it is.
    void put_number(const settings::IntSetting& setting, const QString& text) {
        if (const auto value = prefs::parse_integer_text(text.toStdString())) {
            put(setting, *value);
        }
    }
    void failed(std::string what) { m_failed.push_back(std::move(what)); }

private:
    const core::Configuration& m_config;
    std::vector<std::string>& m_failed;
};

}  // namespace

std::optional<PreferencesController::Refusal> PreferencesController::refusal() const {
    const auto refused =
        prefs::lockout_problem(text("webui_auth_max_failures").toStdString(), text("webui_auth_window").toStdString(),
                               text("webui_auth_block").toStdString());
    const auto refuse = [this](const std::string& what, int page) {
        return Refusal{
            QString::fromStdString(i18n::translate_with(m_owner.translations(), "error_apply_settings_failed", {what})),
            page};
    };
    constexpr int web_page = 4;
    if (refused) {
        return refuse(text_of_key(refused->caption_key).toStdString() +
                          fmt::format(": {}–{}", refused->range.min, refused->range.max),
                      web_page);
    }
    // Every other number is checked the same way before anything is written: a
    // value out of range, or a text that is no number, was stored or dropped
    // without a word.
    namespace lt = settings::libtorrent;
    constexpr int connection_page = 2;
    std::vector<std::string> texts;
    const auto texts_of = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            texts.push_back(text(name).toStdString());
        }
    };
    texts_of({"listen_port", "webui_port", "proxy_port", "download_rate_limit", "upload_rate_limit",
              "speed_alt_download_rate", "speed_alt_upload_rate", "active_limit", "active_downloads", "active_seeds",
              "queue_seed_time_limit", "pause_on_low_disk_space_limit"});
    // The page of each field, in the order of the fields.
    constexpr int pages[] = {connection_page, web_page, 3, 8, 8, 8, 8, 9, 9, 9, 9, 1};
    // An empty text is allowed where the page shows a setting that may be unset
    // empty; without a listen interface there is no port to write.
    const auto interfaces = database::list_listen_interfaces(m_owner.start().database);
    const bool no_interface = !interfaces || interfaces->empty();
    // 0 (any free port, a new one at every start) is no port to type; one an
    // older version stored is kept while it is left as it is.
    settings::Range port_range{1, 65535};
    if (const auto typed = prefs::parse_integer_text(texts[0]);
        !no_interface && typed && *typed == interfaces->front().port) {
        port_range = {*typed, *typed};
    }
    const prefs::NumberField fields[] = {
        {texts[0], port_range, "port", no_interface},
        {texts[1], *settings::webui::port.range(), "port"},
        {texts[2], *lt::proxy_port.range(), "port", true},
        {texts[3], *lt::download_rate_limit.range(), "dl_rate_limit", true},
        {texts[4], *lt::upload_rate_limit.range(), "ul_rate_limit", true},
        {texts[5], *settings::speed::alt_download_rate.range(), "dl_rate_limit"},
        {texts[6], *settings::speed::alt_upload_rate.range(), "ul_rate_limit"},
        {texts[7], *lt::active_limit.range(), "active_limit", true},
        {texts[8], *lt::active_downloads.range(), "active_downloads", true},
        {texts[9], *lt::active_seeds.range(), "active_seeds", true},
        {texts[10], *settings::queue::seed_time_limit.range(), "seed_time_limit"},
        {texts[11], *settings::pause_on_low_disk_space_limit.range(), "pause_on_low_disk_space_limit", true},
    };
    if (const auto number = prefs::number_problem(fields)) {
        return refuse(text_of_key(number->caption_key).toStdString() +
                          fmt::format(": {}–{}", number->range.min, number->range.max),
                      pages[number->index]);
    }
    // The peer sockets bind to the address: what is no IP address would stop the
    // engine at its next build.
    if (!no_interface && !database::listen_address_text(text("listen_address").toStdString())) {
        return refuse(text_of_key("address").toStdString() + ": " + text_of_key("listen_address_hint").toStdString(),
                      connection_page);
    }
    const std::string from = text("speed_schedule_from").toStdString();
    const std::string to = text("speed_schedule_to").toStdString();
    const std::pair<std::string_view, std::string_view> clocks[] = {{from, "alt_speed_from"}, {to, "alt_speed_to"}};
    if (const auto clock = prefs::clock_problem(clocks)) {
        return refuse(text_of_key(*clock).toStdString() + ": 0:00–23:59", 8);
    }
    return std::nullopt;
}

void PreferencesController::write_values(std::vector<std::string>& failed) {
    const UiStartContext& start = m_owner.start();
    const core::Configuration& config = *start.config;
    const core::DatabaseHandle& db = start.database;
    Writer w(config, failed);
    namespace webui_settings = settings::webui;

    // Web interface.
    w.put(webui_settings::enabled, flag("webui_enabled"));
    w.put(webui_settings::bind_address, text("webui_bind_address").toStdString());
    if (const auto port = prefs::parse_integer_text(text("webui_port").toStdString());
        port && webui_settings::port.range()->contains(*port)) {
        w.put(webui_settings::port, *port);
    }
    w.put(webui_settings::username, text("webui_username").toStdString());
    w.put(webui_settings::tls_mode, std::string(prefs::choice_value(prefs::tls_mode_values, number("webui_tls_mode"))));
    w.put(webui_settings::tls_cert_path, text("webui_tls_cert_path").toStdString());
    w.put(webui_settings::tls_key_path, text("webui_tls_key_path").toStdString());
    w.put(webui_settings::qbittorrent_api, flag("webui_qbittorrent_api"));
    w.put_number(webui_settings::auth_max_failures, text("webui_auth_max_failures"));
    w.put_number(webui_settings::auth_window, text("webui_auth_window"));
    w.put_number(webui_settings::auth_block, text("webui_auth_block"));
    // Last: a new password, as typed (white space included); none keeps the stored one.
    if (const QString password = text("webui_password"); !password.isEmpty()) {
        auto hash = webui::auth::hash_password(password.toStdString());
        if (!hash) {
            log::error(k_target, "could not hash the web interface password: {}", hash.error().chain());
            w.failed(hash.error().chain());
        } else {
            w.put(webui_settings::password_hash, *hash);
        }
    }

    // Plugins: the switches, then the host starts when it is on and none runs.
    w.put(settings::plugins::enabled, flag("plugins_enabled"));
    for (const QVariant& row : get("plugins").toList()) {
        const QVariantMap plugin = row.toMap();
        plugins::set_disabled(config, plugin.value(QStringLiteral("name")).toString().toStdString(),
                              plugin.value(QStringLiteral("enabled")).toBool());
    }
    if (start.profile) {
        plugins::start(start.session, config, *start.profile);
    }

    // Downloads.
    w.put(settings::downloads::incomplete_enabled, flag("downloads_incomplete_enabled"));
    w.put(settings::downloads::incomplete_path, text("downloads_incomplete_path").toStdString());
    w.put(settings::move_completed_downloads, flag("move_completed_downloads"));
    w.put(settings::move_completed_downloads_path, text("move_completed_downloads_path").toStdString());
    w.put(settings::watch::enabled, flag("watch_enabled"));
    w.put(settings::watch::path, text("watch_path").toStdString());
    w.put(settings::watch::start, flag("watch_start"));
    // The label the user chose, by its id, while it still exists.
    std::int64_t watch_label = -1;
    if (const int position = number("watch_label_id");
        position >= 1 && std::size_t(position) <= m_watch_label_ids.size()) {
        const std::int32_t id = m_watch_label_ids[std::size_t(position) - 1];
        if (const auto labels = database::list_labels(db);
            labels && std::ranges::any_of(*labels, [&](const core::Label& l) { return l.id == id; })) {
            watch_label = id;
        }
    }
    w.put(settings::watch::label_id, watch_label);

    // Speed: 0 is no limit; below it nothing is taken (refused above).
    w.put(settings::speed::alt_enabled, flag("speed_alt_enabled"));
    w.put_number(settings::speed::alt_download_rate, text("speed_alt_download_rate"));
    w.put_number(settings::speed::alt_upload_rate, text("speed_alt_upload_rate"));
    w.put(settings::speed::schedule_enabled, flag("speed_schedule_enabled"));
    if (const auto from = prefs::parse_clock_text(text("speed_schedule_from").toStdString())) {
        w.put(settings::speed::schedule_from, *from);
    }
    if (const auto to = prefs::parse_clock_text(text("speed_schedule_to").toStdString())) {
        w.put(settings::speed::schedule_to, *to);
    }
    std::vector<bool> days;
    for (const QVariant& day : get("speed_schedule_days").toList()) {
        days.push_back(day.toBool());
    }
    w.put(settings::speed::schedule_days, prefs::day_mask(days));

    // Queue and seeding, share limits.
    w.put(settings::queue::share_limit_enabled, flag("queue_share_limit_enabled"));
    if (const auto ratio = prefs::parse_ratio_text(text("share_ratio_limit").toStdString())) {
        w.put(settings::libtorrent::share_ratio_limit, *ratio);
    }
    w.put_number(settings::queue::seed_time_limit, text("queue_seed_time_limit"));
    w.put(settings::queue::share_limit_action,
          std::string(prefs::choice_value(prefs::share_action_values, number("queue_share_limit_action"))));

    // General.
    if (const int position = std::max(0, number("locale_name")); std::size_t(position) < m_language_codes.size()) {
        w.put(settings::locale_name, m_language_codes[std::size_t(position)]);
    }
    w.put(settings::theme_id, std::string(prefs::choice_value(prefs::theme_values, number("theme_id"))));
    if (!database::put_persistent_object(db, "ui.close_action",
                                         prefs::choice_value(prefs::close_action_values, number("close_action")))) {
        w.failed("ui.close_action");
    }
    w.put(settings::skip_add_torrent_dialog, flag("skip_add_torrent_dialog"));
    w.put(settings::ui::confirm_remove_torrent, flag("confirm_remove_torrent"));
    w.put(settings::ui::confirm_tracker_change, flag("confirm_tracker_change"));
    w.put(settings::show_in_notification_area, flag("show_in_notification_area"));
    w.put(settings::minimize_to_notification_area, flag("minimize_to_notification_area"));
    w.put(settings::notifications::download_complete, flag("notifications_download_complete"));
    w.put(settings::update_checks::enabled, flag("update_checks_enabled"));
    w.put(settings::ui::show_padding_files, flag("show_padding_files"));
    w.put(settings::ui::speed_in_title, flag("speed_in_title"));
    w.put(settings::ui::startup_window,
          std::string(prefs::choice_value(prefs::startup_window_values, number("startup_window"))));
    w.put(settings::ui::renderer, std::string(prefs::choice_value(prefs::renderer_values, number("renderer"))));
    w.put(settings::ui::autostart, flag("autostart"));
    core::autostart::apply(settings::ui::autostart.get(config));

    // Downloads, the rest.
    w.put(settings::default_save_path, text("default_save_path").toStdString());
    w.put(settings::pause_on_low_disk_space, flag("pause_on_low_disk_space"));
    w.put_number(settings::pause_on_low_disk_space_limit, text("pause_on_low_disk_space_limit"));

    // Queue limits and rate limits.
    w.put_number(settings::libtorrent::active_limit, text("active_limit"));
    w.put_number(settings::libtorrent::active_downloads, text("active_downloads"));
    w.put_number(settings::libtorrent::active_seeds, text("active_seeds"));
    w.put(settings::libtorrent::enable_download_rate_limit, flag("enable_download_rate_limit"));
    w.put_number(settings::libtorrent::download_rate_limit, text("download_rate_limit"));
    w.put(settings::libtorrent::enable_upload_rate_limit, flag("enable_upload_rate_limit"));
    w.put_number(settings::libtorrent::upload_rate_limit, text("upload_rate_limit"));

    // Connection: the first listen interface keeps its id, and its port when
    // the text is no 32-bit number; without one nothing is written.
    if (const auto interfaces = database::list_listen_interfaces(db); interfaces && !interfaces->empty()) {
        const core::ListenInterface& first = interfaces->front();
        const auto port = database::parse_port_text(text("listen_port").trimmed().toStdString());
        if (!database::upsert_listen_interface(db, first.id, text("listen_address").toStdString(),
                                               port.value_or(first.port))) {
            w.failed("listen_interface");
        }
    }
    w.put(settings::libtorrent::enable_dht, flag("enable_dht"));
    w.put(settings::libtorrent::enable_lsd, flag("enable_lsd"));
    w.put(settings::libtorrent::enable_utp, flag("enable_utp"));
    w.put(settings::libtorrent::enable_pex, flag("enable_pex"));
    w.put(settings::geoip::enabled, flag("geoip_enabled"));
    w.put(settings::ipfilter::enabled, flag("ipfilter_enabled"));
    w.put(settings::ipfilter::file_path, text("ipfilter_file_path").toStdString());
    w.put(settings::libtorrent::require_outgoing_encryption, flag("require_outgoing_encryption"));
    w.put(settings::libtorrent::require_incoming_encryption, flag("require_incoming_encryption"));
    w.put(settings::libtorrent::anonymous_mode, flag("anonymous_mode"));

    // Proxy: a new password only when one was typed.
    w.put(settings::libtorrent::proxy_type, std::int64_t{number("proxy_type")});
    w.put(settings::libtorrent::proxy_host, text("proxy_host").toStdString());
    w.put_number(settings::libtorrent::proxy_port, text("proxy_port"));
    w.put(settings::libtorrent::proxy_username, text("proxy_username").toStdString());
    if (const QString password = text("proxy_password"); !password.isEmpty()) {
        w.put(settings::libtorrent::proxy_password, password.toStdString());
    }
    w.put(settings::network::bind_interface, text("network_bind_interface").trimmed().toStdString());
    w.put(settings::network::strict, flag("network_strict"));
    w.put(settings::libtorrent::proxy_hostnames, flag("proxy_hostnames"));
    w.put(settings::libtorrent::proxy_peers, flag("proxy_peers"));
    w.put(settings::libtorrent::proxy_trackers, flag("proxy_trackers"));
}

}  // namespace ui
