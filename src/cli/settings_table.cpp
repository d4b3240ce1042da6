// The settings table.
#include "cli/settings_table.hpp"

#include <algorithm>

#include "core/i18n.hpp"

namespace cli {

namespace {

constexpr std::array<std::string_view, 3> k_theme{"system", "light", "dark"};
constexpr std::array<std::string_view, 3> k_close_action{"ask", "minimize", "exit"};
constexpr std::array<std::string_view, 3> k_startup_window{"normal", "minimized", "tray"};
constexpr std::array<std::string_view, 2> k_renderer{"cpu", "gpu"};
constexpr std::array<std::string_view, 3> k_share_limit_action{"pause", "remove", "remove_with_data"};
constexpr std::array<std::string_view, 6> k_proxy_type{"none", "socks4", "socks5", "socks5-password", "http",
                                                       "http-password"};
constexpr std::array<std::string_view, 3> k_web_tls_mode{"self-signed", "custom", "off"};

}  // namespace

const std::array<SettingEntry, setting_count> SETTINGS{{
    SettingEntry{kind::Locale{}, "language", "locale_name", "general"},
    SettingEntry{kind::Choice{k_theme}, "theme", "theme_id", "general"},
    SettingEntry{kind::ObjectChoice{k_close_action}, "close-action", "ui.close_action", "general"},
    SettingEntry{kind::Bool{}, "show-padding-files", "ui.show_padding_files", "general"},
    SettingEntry{kind::Bool{}, "skip-add-dialog", "skip_add_torrent_dialog", "general"},
    SettingEntry{kind::Bool{}, "confirm-remove", "ui.confirm_remove_torrent", "general"},
    SettingEntry{kind::Bool{}, "confirm-tracker-change", "ui.confirm_tracker_change", "general"},
    SettingEntry{kind::Bool{}, "tray-icon", "show_in_notification_area", "general"},
    SettingEntry{kind::Bool{}, "minimize-to-tray", "minimize_to_notification_area", "general"},
    SettingEntry{kind::Bool{}, "speed-in-title", "ui.speed_in_title", "general"},
    SettingEntry{kind::Bool{}, "start-with-system", "ui.autostart", "general"},
    SettingEntry{kind::Choice{k_startup_window}, "startup-window", "ui.startup_window", "general"},
    SettingEntry{kind::Choice{k_renderer}, "renderer", "ui.renderer", "general"},
    SettingEntry{kind::Bool{}, "notify-complete", "notifications.download_complete", "general"},
    SettingEntry{kind::Bool{}, "check-updates", "update_checks.enabled", "general"},
    SettingEntry{kind::Folder{}, "save-path", "default_save_path", "downloads"},
    SettingEntry{kind::Bool{}, "pause-on-low-disk", "pause_on_low_disk_space", "downloads"},
    SettingEntry{kind::Int{0, 100, "%"}, "low-disk-limit", "pause_on_low_disk_space_limit", "downloads"},
    SettingEntry{kind::Int{0, 100000, "torrents"}, "active-limit", "libtorrent.active_limit", "downloads"},
    SettingEntry{kind::Int{0, 100000, "torrents"}, "active-downloads", "libtorrent.active_downloads", "downloads"},
    SettingEntry{kind::Int{0, 100000, "torrents"}, "active-seeds", "libtorrent.active_seeds", "downloads"},
    SettingEntry{kind::Bool{}, "limit-download", "libtorrent.enable_download_rate_limit", "downloads"},
    SettingEntry{kind::Int{0, 10000000, "KB/s"}, "download-rate-limit", "libtorrent.download_rate_limit", "downloads"},
    SettingEntry{kind::Bool{}, "limit-upload", "libtorrent.enable_upload_rate_limit", "downloads"},
    SettingEntry{kind::Int{0, 10000000, "KB/s"}, "upload-rate-limit", "libtorrent.upload_rate_limit", "downloads"},
    SettingEntry{kind::Bool{}, "move-completed", "move_completed_downloads", "downloads"},
    SettingEntry{kind::Folder{}, "move-completed-path", "move_completed_downloads_path", "downloads"},
    SettingEntry{kind::Bool{}, "incomplete-folder", "downloads.incomplete_enabled", "downloads"},
    SettingEntry{kind::Folder{}, "incomplete-path", "downloads.incomplete_path", "downloads"},
    SettingEntry{kind::Bool{}, "share-limits", "queue.share_limit_enabled", "share_limits"},
    SettingEntry{kind::Int{0, 1000000, "hundredths (200 = ratio 2.00), 0 = no limit"}, "share-ratio-limit",
                 "libtorrent.share_ratio_limit", "share_limits"},
    SettingEntry{kind::Int{-1, 525600, "minutes, -1 = no limit"}, "seed-time-limit", "queue.seed_time_limit",
                 "share_limits"},
    SettingEntry{kind::Choice{k_share_limit_action}, "share-limit-action", "queue.share_limit_action", "share_limits"},
    SettingEntry{kind::Bool{}, "watch-folder", "watch.enabled", "watch"},
    SettingEntry{kind::Folder{}, "watch-path", "watch.path", "watch"},
    SettingEntry{kind::Bool{}, "watch-start", "watch.start", "watch"},
    SettingEntry{kind::Bool{}, "alt-speed", "speed.alt_enabled", "speed"},
    SettingEntry{kind::Int{0, 10000000, "KB/s"}, "alt-download-rate", "speed.alt_download_rate", "speed"},
    SettingEntry{kind::Int{0, 10000000, "KB/s"}, "alt-upload-rate", "speed.alt_upload_rate", "speed"},
    SettingEntry{kind::Bool{}, "alt-speed-schedule", "speed.schedule_enabled", "speed"},
    SettingEntry{kind::Int{0, 1439, "minutes past midnight"}, "alt-speed-from", "speed.schedule_from", "speed"},
    SettingEntry{kind::Int{0, 1439, "minutes past midnight"}, "alt-speed-to", "speed.schedule_to", "speed"},
    SettingEntry{kind::Int{0, 127, "bitmask, Monday = 1"}, "alt-speed-days", "speed.schedule_days", "speed"},
    SettingEntry{kind::ListenAddress{}, "listen-address", "", "connection"},
    SettingEntry{kind::ListenPort{}, "listen-port", "", "connection"},
    SettingEntry{kind::Bool{}, "dht", "libtorrent.enable_dht", "connection"},
    SettingEntry{kind::Bool{}, "lsd", "libtorrent.enable_lsd", "connection"},
    SettingEntry{kind::Bool{}, "utp", "libtorrent.enable_utp", "connection"},
    SettingEntry{kind::Bool{}, "pex", "libtorrent.enable_pex", "connection"},
    SettingEntry{kind::Bool{}, "geoip", "geoip.enabled", "connection"},
    SettingEntry{kind::Bool{}, "ipfilter", "ipfilter.enabled", "connection"},
    SettingEntry{kind::Text{}, "ipfilter-path", "ipfilter.file_path", "connection"},
    SettingEntry{kind::Bool{}, "encrypt-incoming", "libtorrent.require_incoming_encryption", "connection"},
    SettingEntry{kind::Bool{}, "encrypt-outgoing", "libtorrent.require_outgoing_encryption", "connection"},
    SettingEntry{kind::Bool{}, "anonymous-mode", "libtorrent.anonymous_mode", "connection"},
    SettingEntry{kind::Text{}, "bind-interface", "network.bind_interface", "proxy"},
    SettingEntry{kind::Bool{}, "strict-network", "network.strict", "proxy"},
    SettingEntry{kind::ChoiceIndex{k_proxy_type}, "proxy-type", "libtorrent.proxy_type", "proxy"},
    SettingEntry{kind::Text{}, "proxy-host", "libtorrent.proxy_host", "proxy"},
    SettingEntry{kind::Int{1, 65535, ""}, "proxy-port", "libtorrent.proxy_port", "proxy"},
    SettingEntry{kind::Text{}, "proxy-username", "libtorrent.proxy_username", "proxy"},
    SettingEntry{kind::Secret{}, "proxy-password", "libtorrent.proxy_password", "proxy"},
    SettingEntry{kind::Bool{}, "proxy-hostnames", "libtorrent.proxy_hostnames", "proxy"},
    SettingEntry{kind::Bool{}, "proxy-peers", "libtorrent.proxy_peers", "proxy"},
    SettingEntry{kind::Bool{}, "proxy-trackers", "libtorrent.proxy_trackers", "proxy"},
    SettingEntry{kind::Bool{}, "web-enabled", "webui.enabled", "web_interface"},
    SettingEntry{kind::RequiredText{"bind_address"}, "web-bind", "webui.bind_address", "web_interface"},
    SettingEntry{kind::Int{1, 65535, ""}, "web-port", "webui.port", "web_interface"},
    SettingEntry{kind::RequiredText{"username"}, "web-username", "webui.username", "web_interface"},
    SettingEntry{kind::Choice{k_web_tls_mode}, "web-tls-mode", "webui.tls_mode", "web_interface"},
    SettingEntry{kind::File{}, "web-cert", "webui.tls_cert_path", "web_interface"},
    SettingEntry{kind::File{}, "web-key", "webui.tls_key_path", "web_interface"},
    SettingEntry{kind::Bool{}, "web-qbittorrent-api", "webui.qbittorrent_api", "web_interface"},
    SettingEntry{kind::Int{0, 1000, "attempts"}, "web-auth-max-failures", "webui.auth_max_failures", "web_interface"},
    SettingEntry{kind::Int{1, 86400, "seconds"}, "web-auth-window", "webui.auth_window", "web_interface"},
    SettingEntry{kind::Int{1, 604800, "seconds"}, "web-auth-block", "webui.auth_block", "web_interface"},
}};

const SettingEntry* find_setting(std::string_view option) {
    const auto it = std::ranges::find(SETTINGS, option, &SettingEntry::option);
    return it == SETTINGS.end() ? nullptr : &*it;
}

std::string description_key(std::string_view option) {
    std::string key = "cli_set_";
    for (const char c : option) {
        key += c == '-' ? '_' : c;
    }
    return key;
}

namespace {

std::vector<std::string> texts_of(std::span<const std::string_view> choices) {
    return {choices.begin(), choices.end()};
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

SettingField setting_field(const SettingEntry& entry) {
    SettingField field;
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
    std::visit(Overloaded{
                   [&](const kind::Bool&) { field.kind = "bool"; },
                   [&](const kind::Int& k) { numbers(k.min, k.max, k.unit); },
                   [&](const kind::ListenPort&) { numbers(1, 65535, ""); },
                   [&](const kind::Folder&) { field.kind = "dir"; },
                   [&](const kind::Choice& k) { choice(k.choices); },
                   [&](const kind::ChoiceIndex& k) { choice(k.choices); },
                   [&](const kind::ObjectChoice& k) { choice(k.choices); },
                   [&](const kind::Locale&) {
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
