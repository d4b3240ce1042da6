// The settings table.
#include "setting_rules/table.hpp"

#include <algorithm>

#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "swarmkeep/base/overloaded.hpp"

namespace cli {

namespace {

// Builds the table that ties each option name to a settings key and a kind, and answers lookups in
// it. Small constexpr builders turn core settings into SettingEntry values, and SETTINGS lists
// them in display order. The entries hold views and spans, not copies, so the choice arrays here
// need static storage. find_setting hands out pointers into the table, and setting_field turns one
// entry into a self-contained field description for the web page. The kind picked here also steers
// the visitors in values.cpp that check, store and show a value, so changing a builder changes all
// of those.
constexpr std::array<std::string_view, 3> k_theme{"system", "light", "dark"};
constexpr std::array<std::string_view, 3> k_close_action{"ask", "minimize", "exit"};
constexpr std::array<std::string_view, 3> k_startup_window{"normal", "minimized", "tray"};
constexpr std::array<std::string_view, 2> k_renderer{"cpu", "gpu"};
constexpr std::array<std::string_view, 3> k_share_limit_action{"pause", "remove", "remove_with_data"};
// The order is part of the stored format: proxy-type goes through choice_index, which saves the
// position and not the word. "socks5" is saved as 2 and "http" as 4, so inserting or moving a word
// would change the meaning of values already saved. The other lists are saved as text, and their
// order only affects how the choices are listed.
constexpr std::array<std::string_view, 6> k_proxy_type{"none", "socks4",       "socks5", "socks5-password",
                                                       "http", "http-password"};
constexpr std::array<std::string_view, 3> k_web_tls_mode{"self-signed", "custom", "off"};

namespace s = core::settings;

// One constructor per kind, each taking only the type of core entry that kind
// stores, so that the key, the range, the secret flag and the help key come
// from the core table.
constexpr SettingEntry flag(std::string_view option, const s::BoolSetting& setting, std::string_view group) {
    // The braces fill SettingEntry by position: kind, option, key, group, help key. The last four
    // are all string views, so two swapped arguments would still compile and only show up as a
    // wrong key or section.
    return {kind::Bool{}, option, setting.key(), group, setting.help_key()};
}

// Every integer the command line takes has a range in the core table.
constexpr SettingEntry number(std::string_view option, const s::IntSetting& setting, std::string_view unit,
                              std::string_view group) {
    // A range must exist here, since value() has nothing to return without one. Both bounds are
    // copied into the kind, so the later checks in check_and_store and import_allowed need no
    // second look at the core table.
    const s::Range range = setting.range().value();
    return {kind::Int{range.min, range.max, unit}, option, setting.key(), group, setting.help_key()};
}

constexpr SettingEntry text(std::string_view option, const s::TextSetting& setting, std::string_view group) {
    // Both arms are wrapped in SettingKind because Secret and Text are unrelated types and the
    // conditional operator needs a common one. The core secret flag alone decides: a setting
    // marked secret is listed as "(set)" or "(unset)" and is refused by import_allowed, with
    // nothing to change in the table row.
    const SettingKind k = setting.secret() ? SettingKind(kind::Secret{}) : SettingKind(kind::Text{});
    return {k, option, setting.key(), group, setting.help_key()};
}

constexpr SettingEntry folder(std::string_view option, const s::TextSetting& setting, std::string_view group) {
    return {kind::Folder{}, option, setting.key(), group, setting.help_key()};
}

constexpr SettingEntry file(std::string_view option, const s::TextSetting& setting, std::string_view group) {
    // Unlike Folder, which setting_field reports as "dir", File has no branch of its own there and
    // reaches the page as "text". The rules differ too: a folder may be cleared with an empty
    // value, a file may not.
    return {kind::File{}, option, setting.key(), group, setting.help_key()};
}

constexpr SettingEntry choice(std::string_view option, const s::TextSetting& setting,
                              std::span<const std::string_view> choices, std::string_view group) {
    // The span points at the caller's array, so only arrays that outlive the table may be passed,
    // as the k_ constants do.
    return {kind::Choice{choices}, option, setting.key(), group, setting.help_key()};
}

constexpr SettingEntry choice_index(std::string_view option, const s::IntSetting& setting,
                                    std::span<const std::string_view> choices, std::string_view group) {
    // Taking an IntSetting keeps this apart from choice: the user still types a word, but the
    // position is what is written. "socks4" in k_proxy_type becomes 1.
    return {kind::ChoiceIndex{choices}, option, setting.key(), group, setting.help_key()};
}

constexpr SettingEntry locale(std::string_view option, const s::TextSetting& setting, std::string_view group) {
    // No choices are stored in the entry. The languages are asked for when a value is checked or a
    // field described, so setting_choices returns an empty span for this kind.
    return {kind::Locale{}, option, setting.key(), group, setting.help_key()};
}

constexpr SettingEntry required_text(std::string_view option, const s::TextSetting& setting, std::string_view field,
                                     std::string_view group) {
    // The field must match the setting given: apply_required_text picks the key to write from the
    // field, not from the entry. "username" leads to the user name key and any other text to the
    // bind address key.
    return {kind::RequiredText{field}, option, setting.key(), group, setting.help_key()};
}

}  // namespace

// The close action and the listen interface are not settings: the first is a
// stored object, the second a row of its own table.
const std::array<SettingEntry, setting_count> SETTINGS{{
    locale("language", s::locale_name, "general"),
    choice("theme", s::theme_id, k_theme, "general"),
    SettingEntry{kind::ObjectChoice{k_close_action}, "close-action", "ui.close_action", "general",
                 "cli_set_close_action"},
    flag("show-padding-files", s::ui::show_padding_files, "general"),
    flag("skip-add-dialog", s::skip_add_torrent_dialog, "general"),
    flag("confirm-remove", s::ui::confirm_remove_torrent, "general"),
    flag("confirm-tracker-change", s::ui::confirm_tracker_change, "general"),
    flag("tray-icon", s::show_in_notification_area, "general"),
    flag("minimize-to-tray", s::minimize_to_notification_area, "general"),
    flag("speed-in-title", s::ui::speed_in_title, "general"),
    flag("start-with-system", s::ui::autostart, "general"),
    choice("startup-window", s::ui::startup_window, k_startup_window, "general"),
    choice("renderer", s::ui::renderer, k_renderer, "general"),
    flag("notify-complete", s::notifications::download_complete, "general"),
    flag("check-updates", s::update_checks::enabled, "general"),
    folder("save-path", s::default_save_path, "downloads"),
    flag("pause-on-low-disk", s::pause_on_low_disk_space, "downloads"),
    number("low-disk-limit", s::pause_on_low_disk_space_limit, "%", "downloads"),
    number("active-limit", s::libtorrent::active_limit, "torrents", "downloads"),
    number("active-downloads", s::libtorrent::active_downloads, "torrents", "downloads"),
    number("active-seeds", s::libtorrent::active_seeds, "torrents", "downloads"),
    flag("limit-download", s::libtorrent::enable_download_rate_limit, "downloads"),
    number("download-rate-limit", s::libtorrent::download_rate_limit, "KB/s", "downloads"),
    flag("limit-upload", s::libtorrent::enable_upload_rate_limit, "downloads"),
    number("upload-rate-limit", s::libtorrent::upload_rate_limit, "KB/s", "downloads"),
    flag("move-completed", s::move_completed_downloads, "downloads"),
    folder("move-completed-path", s::move_completed_downloads_path, "downloads"),
    flag("incomplete-folder", s::downloads::incomplete_enabled, "downloads"),
    folder("incomplete-path", s::downloads::incomplete_path, "downloads"),
    flag("share-limits", s::queue::share_limit_enabled, "share_limits"),
    number("share-ratio-limit", s::libtorrent::share_ratio_limit, "hundredths (200 = ratio 2.00), 0 = no limit",
           "share_limits"),
    number("seed-time-limit", s::queue::seed_time_limit, "minutes, -1 = no limit", "share_limits"),
    choice("share-limit-action", s::queue::share_limit_action, k_share_limit_action, "share_limits"),
    flag("watch-folder", s::watch::enabled, "watch"),
    folder("watch-path", s::watch::path, "watch"),
    flag("watch-start", s::watch::start, "watch"),
    flag("alt-speed", s::speed::alt_enabled, "speed"),
    number("alt-download-rate", s::speed::alt_download_rate, "KB/s", "speed"),
    number("alt-upload-rate", s::speed::alt_upload_rate, "KB/s", "speed"),
    flag("alt-speed-schedule", s::speed::schedule_enabled, "speed"),
    number("alt-speed-from", s::speed::schedule_from, "minutes past midnight", "speed"),
    number("alt-speed-to", s::speed::schedule_to, "minutes past midnight", "speed"),
    number("alt-speed-days", s::speed::schedule_days, "bitmask, Monday = 1", "speed"),
    SettingEntry{kind::ListenAddress{}, "listen-address", "", "connection", "cli_set_listen_address"},
    SettingEntry{kind::ListenPort{}, "listen-port", "", "connection", "cli_set_listen_port"},
    flag("dht", s::libtorrent::enable_dht, "connection"),
    flag("lsd", s::libtorrent::enable_lsd, "connection"),
    flag("utp", s::libtorrent::enable_utp, "connection"),
    flag("pex", s::libtorrent::enable_pex, "connection"),
    flag("geoip", s::geoip::enabled, "connection"),
    flag("ipfilter", s::ipfilter::enabled, "connection"),
    text("ipfilter-path", s::ipfilter::file_path, "connection"),
    flag("encrypt-incoming", s::libtorrent::require_incoming_encryption, "connection"),
    flag("encrypt-outgoing", s::libtorrent::require_outgoing_encryption, "connection"),
    flag("anonymous-mode", s::libtorrent::anonymous_mode, "connection"),
    text("bind-interface", s::network::bind_interface, "proxy"),
    flag("strict-network", s::network::strict, "proxy"),
    choice_index("proxy-type", s::libtorrent::proxy_type, k_proxy_type, "proxy"),
    text("proxy-host", s::libtorrent::proxy_host, "proxy"),
    number("proxy-port", s::libtorrent::proxy_port, "", "proxy"),
    text("proxy-username", s::libtorrent::proxy_username, "proxy"),
    text("proxy-password", s::libtorrent::proxy_password, "proxy"),
    flag("proxy-hostnames", s::libtorrent::proxy_hostnames, "proxy"),
    flag("proxy-peers", s::libtorrent::proxy_peers, "proxy"),
    flag("proxy-trackers", s::libtorrent::proxy_trackers, "proxy"),
    flag("web-enabled", s::webui::enabled, "web_interface"),
    required_text("web-bind", s::webui::bind_address, "bind_address", "web_interface"),
    number("web-port", s::webui::port, "", "web_interface"),
    required_text("web-username", s::webui::username, "username", "web_interface"),
    choice("web-tls-mode", s::webui::tls_mode, k_web_tls_mode, "web_interface"),
    file("web-cert", s::webui::tls_cert_path, "web_interface"),
    file("web-key", s::webui::tls_key_path, "web_interface"),
    flag("web-qbittorrent-api", s::webui::qbittorrent_api, "web_interface"),
    number("web-auth-max-failures", s::webui::auth_max_failures, "attempts", "web_interface"),
    number("web-auth-window", s::webui::auth_window, "seconds", "web_interface"),
    number("web-auth-block", s::webui::auth_block, "seconds", "web_interface"),
}};

const SettingEntry* find_setting(std::string_view option) {
    // A linear search that compares the option member through a projection. The pointer refers to
    // the table itself, so it stays valid and must not be freed; callers have to test it for null
    // when the name is unknown.
    const auto it = std::ranges::find(SETTINGS, option, &SettingEntry::option);
    return it == SETTINGS.end() ? nullptr : &*it;
}

// "save-path" gives "cli_set_save_path". Rows written out by hand in the table, such as
// "close-action" with "cli_set_close_action", must follow the same pattern to agree with this
// result.
std::string description_key(std::string_view option) {
    std::string key = "cli_set_";
    for (const char c : option) {
        key += c == '-' ? '_' : c;
    }
    return key;
}

namespace {

// Makes owned strings, because SettingField keeps std::string values and does not depend on the
// table's views.
std::vector<std::string> texts_of(std::span<const std::string_view> choices) {
    return {choices.begin(), choices.end()};
}

}  // namespace

// Starts from an empty field and lets the entry's kind fill in what applies. Members that a kind
// does not touch stay unset or empty, so min, max and unit have values only for "int", and choices
// are filled only for "choice".
SettingField setting_field(const SettingEntry& entry) {
    SettingField field;
    // Shared by Int and ListenPort. The port has no range in its kind, so its visitor passes 1 to
    // 65535, the same limits store_listen_value enforces; the two places must change together.
    const auto numbers = [&](std::int64_t min, std::int64_t max, std::string_view unit) {
        field.kind = "int";
        field.min = min;
        field.max = max;
        field.unit = std::string(unit);
    };
    const auto choice = [&](std::span<const std::string_view> choices) {
        field.kind = "choice";
        field.choices = texts_of(choices);
    };
    // A visitor naming an exact kind wins over the generic one at the end, which reports "text".
    // Text, Secret, File, ListenAddress and RequiredText end there. A newly added kind would too,
    // without a compile error, so give it a branch here if the page should treat it differently.
    std::visit(swarmkeep::Overloaded{
                   [&](const kind::Bool&) { field.kind = "bool"; },
                   [&](const kind::Int& k) { numbers(k.min, k.max, k.unit); },
                   [&](const kind::ListenPort&) { numbers(1, 65535, ""); },
                   [&](const kind::Folder&) { field.kind = "dir"; },
                   [&](const kind::Choice& k) { choice(k.choices); },
                   [&](const kind::ChoiceIndex& k) { choice(k.choices); },
                   [&](const kind::ObjectChoice& k) { choice(k.choices); },
                   [&](const kind::Locale&) {
                       // Code and name are appended in the same pass, so labels[i] always belongs
                       // to choices[i]. The code is the value to send back and the name is what a
                       // reader sees.
                       field.kind = "choice";
                       for (const auto& language : i18n::builtin_languages()) {
                           field.choices.emplace_back(language.code);
                           field.labels.emplace_back(language.name);
                       }
                   },
                   [&](const auto&) { field.kind = "text"; },
               },
               entry.kind);
    return field;
}

}  // namespace cli
