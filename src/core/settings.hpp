// The settings table: every key of the settings database once, with its type,
// the default a new database stores, the value a reader gets when the database
// yields nothing, the range a user may set, whether it is secret or stays out of
// an export, and the translation key of its help text. Code reads and writes a
// setting through its typed entry here (`settings::webui::port.get(config)`),
// never through a key of its own; the front ends list the table through `all()`.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace core::configuration {
class Configuration;
}

namespace core::settings {

enum class Type : std::uint8_t { boolean, integer, text };

// The inclusive range of the values a user may set.
struct Range {
    std::int64_t min;
    std::int64_t max;

    [[nodiscard]] constexpr bool contains(std::int64_t value) const noexcept { return min <= value && value <= max; }
    friend constexpr bool operator==(const Range&, const Range&) = default;
};

// The stored default of a setting that has none (NULL in the database).
struct NoDefault {};
inline constexpr NoDefault no_default{};
// The stored default of the save folder: the user's Downloads folder as it was
// when the database was created.
struct DownloadsFolder {};
inline constexpr DownloadsFolder downloads_folder{};

using StoredDefault = std::variant<NoDefault, bool, std::int64_t, std::string_view, DownloadsFolder>;

// What every entry has, whatever its type.
class Entry {
public:
    [[nodiscard]] constexpr std::string_view key() const noexcept { return m_key; }
    [[nodiscard]] constexpr Type type() const noexcept { return m_type; }
    // The default a new database stores (its `default_value` column).
    [[nodiscard]] constexpr const StoredDefault& stored_default() const noexcept { return m_stored; }
    // The values a user may set; integers only, none when any value goes.
    [[nodiscard]] constexpr const std::optional<Range>& range() const noexcept { return m_range; }
    // A secret's stored text is never logged or shown.
    [[nodiscard]] constexpr bool secret() const noexcept { return m_secret; }
    // Whether the settings export carries it and an import may apply it.
    [[nodiscard]] constexpr bool exported() const noexcept { return m_exported; }
    // The translation key of the one-line help text; empty when no front end
    // describes the setting.
    [[nodiscard]] constexpr std::string_view help_key() const noexcept { return m_help_key; }

    // The stored default as the JSON text a new database holds; none for NULL.
    [[nodiscard]] std::optional<std::string> stored_default_json() const;

protected:
    constexpr Entry(std::string_view key, Type type, StoredDefault stored) noexcept
        : m_key(key), m_type(type), m_stored(stored) {}

    std::string_view m_key;
    Type m_type;
    StoredDefault m_stored;
    std::optional<Range> m_range;
    std::string_view m_help_key;
    bool m_secret = false;
    bool m_exported = true;
};

namespace detail {

template <class T>
inline constexpr Type type_of = std::same_as<T, bool>           ? Type::boolean
                                : std::same_as<T, std::int64_t> ? Type::integer
                                                                : Type::text;

// What a setter takes: exactly a boolean, an integer that is not a boolean, or
// anything that is a text.
template <class T, class U>
concept ValueFor = (std::same_as<T, bool> && std::same_as<std::remove_cvref_t<U>, bool>) ||
                   (std::same_as<T, std::int64_t> && std::integral<std::remove_cvref_t<U>> &&
                    !std::same_as<std::remove_cvref_t<U>, bool>) ||
                   (std::same_as<T, std::string_view> && std::convertible_to<U, std::string_view>);

// The typed part of an entry; `T` is bool, std::int64_t, or std::string_view for
// a text (which reads as std::string). `Self` is the entry class, so that the
// builders below keep it.
template <class T, class Self>
class Typed : public Entry {
public:
    using Value = std::conditional_t<std::same_as<T, std::string_view>, std::string, T>;

    constexpr Typed(std::string_view key, T stored) noexcept
        : Entry(key, type_of<T>, StoredDefault(std::in_place_type<T>, stored)) {}
    constexpr Typed(std::string_view key, NoDefault) noexcept : Entry(key, type_of<T>, no_default) {}
    constexpr Typed(std::string_view key, DownloadsFolder) noexcept requires std::same_as<T, std::string_view>
        : Entry(key, Type::text, downloads_folder) {}

    // What a reader gets when the database yields nothing: the value given
    // here, else the stored default, else false, 0 or the empty text.
    [[nodiscard]] constexpr T fallback() const noexcept {
        if (m_fallback) {
            return *m_fallback;
        }
        if (const T* stored = std::get_if<T>(&m_stored)) {
            return *stored;
        }
        return T{};
    }

    // The stored value, else the stored default; none when the row is missing,
    // both are NULL or empty, the database fails or the text is not of this
    // type (logged as a warning, a secret without its text).
    [[nodiscard]] std::optional<Value> read(const configuration::Configuration& config) const;
    // `read`, else the fallback.
    [[nodiscard]] Value get(const configuration::Configuration& config) const;

    // Stores the value as JSON. A key no migration created is not stored; a
    // failed write is logged and otherwise ignored.
    template <class U>
    requires ValueFor<T, U>
    void set(const configuration::Configuration& config, U&& value) const {
        store(config, static_cast<T>(std::forward<U>(value)));
    }
    // `set` for callers that answer a failure: false when the write failed
    // (logged) or no migration created the key.
    template <class U>
    requires ValueFor<T, U>
    [[nodiscard]] bool write(const configuration::Configuration& config, U&& value) const {
        return store_checked(config, static_cast<T>(std::forward<U>(value)));
    }

    // Builders for the table below.
    [[nodiscard]] constexpr Self with_fallback(T value) const noexcept {
        Self s = self();
        s.m_fallback = value;
        return s;
    }
    [[nodiscard]] constexpr Self with_help(std::string_view key) const noexcept {
        Self s = self();
        s.m_help_key = key;
        return s;
    }
    [[nodiscard]] constexpr Self as_secret() const noexcept {
        Self s = self();
        s.m_secret = true;
        return s;
    }
    [[nodiscard]] constexpr Self never_exported() const noexcept {
        Self s = self();
        s.m_exported = false;
        return s;
    }

protected:
    [[nodiscard]] constexpr const Self& self() const noexcept { return static_cast<const Self&>(*this); }

private:
    void store(const configuration::Configuration& config, T value) const;
    [[nodiscard]] bool store_checked(const configuration::Configuration& config, T value) const;

    std::optional<T> m_fallback;
};

}  // namespace detail

class BoolSetting final : public detail::Typed<bool, BoolSetting> {
public:
    using Typed::Typed;
};

class IntSetting final : public detail::Typed<std::int64_t, IntSetting> {
public:
    using Typed::Typed;

    [[nodiscard]] constexpr IntSetting with_range(std::int64_t min, std::int64_t max) const noexcept {
        IntSetting s = *this;
        s.m_range = Range{min, max};
        return s;
    }

    // The value when it lies in the range, else the fallback.
    [[nodiscard]] std::int64_t get_in_range(const configuration::Configuration& config) const;
    // `get` brought into the range.
    [[nodiscard]] std::int64_t get_clamped(const configuration::Configuration& config) const;
};

class TextSetting final : public detail::Typed<std::string_view, TextSetting> {
public:
    using Typed::Typed;

    // The text, or the fallback when it is missing or empty.
    [[nodiscard]] std::string get_non_empty(const configuration::Configuration& config) const;
};

namespace detail {
// Instantiated once, in the table's own source.
extern template class Typed<bool, BoolSetting>;
extern template class Typed<std::int64_t, IntSetting>;
extern template class Typed<std::string_view, TextSetting>;
}  // namespace detail

// Every entry, grouped by area as the keys' prefixes are.
[[nodiscard]] std::span<const Entry* const> all() noexcept;
// The entry of exactly that key, or none.
[[nodiscard]] const Entry* find(std::string_view key) noexcept;

// --- general

// Read it through `save_folder`, which holds the rule for an unset folder.
inline constexpr TextSetting default_save_path =
    TextSetting("default_save_path", downloads_folder).with_help("cli_set_save_path");
// Inherited; nothing reads it.
inline constexpr IntSetting language_id = IntSetting("language_id", 1033);
inline constexpr BoolSetting move_completed_downloads =
    BoolSetting("move_completed_downloads", false).with_help("cli_set_move_completed");
inline constexpr TextSetting move_completed_downloads_path =
    TextSetting("move_completed_downloads_path", no_default).with_help("cli_set_move_completed_path");
inline constexpr BoolSetting move_completed_downloads_from_default_only =
    BoolSetting("move_completed_downloads_from_default_only", false);
inline constexpr IntSetting start_position = IntSetting("start_position", 0);
inline constexpr BoolSetting skip_add_torrent_dialog =
    BoolSetting("skip_add_torrent_dialog", false).with_help("cli_set_skip_add_dialog");
inline constexpr BoolSetting show_in_notification_area =
    BoolSetting("show_in_notification_area", true).with_help("cli_set_tray_icon");
inline constexpr BoolSetting close_to_notification_area = BoolSetting("close_to_notification_area", false);
inline constexpr BoolSetting minimize_to_notification_area =
    BoolSetting("minimize_to_notification_area", false).with_help("cli_set_minimize_to_tray");
inline constexpr BoolSetting pause_on_low_disk_space =
    BoolSetting("pause_on_low_disk_space", false).with_help("cli_set_pause_on_low_disk");
// Percent of the volume.
inline constexpr IntSetting pause_on_low_disk_space_limit =
    IntSetting("pause_on_low_disk_space_limit", 5).with_range(0, 100).with_help("cli_set_low_disk_limit");
// A locale name such as "en-US".
inline constexpr TextSetting locale_name =
    TextSetting("locale_name", no_default).with_fallback("en-US").with_help("cli_set_language");
inline constexpr BoolSetting use_label_as_list_bgcolor = BoolSetting("use_label_as_list_bgcolor", false);
inline constexpr IntSetting save_resume_data_interval = IntSetting("save_resume_data_interval", 300);
inline constexpr TextSetting current_filter = TextSetting("current_filter", no_default);
inline constexpr TextSetting theme_id = TextSetting("theme_id", "system").with_help("cli_set_theme");

// --- engine (inherited keys)

namespace libtorrent {
// 0 none, 1 socks4, 2 socks5, 3 socks5 with password, 4 http, 5 http with password.
inline constexpr IntSetting proxy_type =
    IntSetting("libtorrent.proxy_type", 0).with_range(0, 5).with_help("cli_set_proxy_type");
inline constexpr TextSetting proxy_host =
    TextSetting("libtorrent.proxy_host", no_default).with_help("cli_set_proxy_host");
inline constexpr IntSetting proxy_port =
    IntSetting("libtorrent.proxy_port", no_default).with_range(1, 65535).with_help("cli_set_proxy_port");
inline constexpr TextSetting proxy_username =
    TextSetting("libtorrent.proxy_username", no_default).with_help("cli_set_proxy_username");
inline constexpr TextSetting proxy_password = TextSetting("libtorrent.proxy_password", no_default)
                                                  .as_secret()
                                                  .never_exported()
                                                  .with_help("cli_set_proxy_password");
inline constexpr BoolSetting proxy_hostnames =
    BoolSetting("libtorrent.proxy_hostnames", false).with_help("cli_set_proxy_hostnames");
inline constexpr BoolSetting proxy_peers =
    BoolSetting("libtorrent.proxy_peers", false).with_help("cli_set_proxy_peers");
inline constexpr BoolSetting proxy_trackers =
    BoolSetting("libtorrent.proxy_trackers", false).with_help("cli_set_proxy_trackers");
inline constexpr IntSetting active_checking = IntSetting("libtorrent.active_checking", 1);
inline constexpr IntSetting active_dht_limit = IntSetting("libtorrent.active_dht_limit", 80);
// The queue limits count a missing value as 0.
inline constexpr IntSetting active_downloads = IntSetting("libtorrent.active_downloads", 3)
                                                   .with_fallback(0)
                                                   .with_range(0, 100000)
                                                   .with_help("cli_set_active_downloads");
inline constexpr IntSetting active_limit =
    IntSetting("libtorrent.active_limit", 15).with_fallback(0).with_range(0, 100000).with_help("cli_set_active_limit");
inline constexpr IntSetting active_lsd_limit = IntSetting("libtorrent.active_lsd_limit", 60);
inline constexpr IntSetting active_seeds =
    IntSetting("libtorrent.active_seeds", 5).with_fallback(0).with_range(0, 100000).with_help("cli_set_active_seeds");
inline constexpr IntSetting active_tracker_limit = IntSetting("libtorrent.active_tracker_limit", 1600);
inline constexpr BoolSetting anonymous_mode =
    BoolSetting("libtorrent.anonymous_mode", false).with_help("cli_set_anonymous_mode");
// The engine keeps a feature off unless the setting says otherwise.
inline constexpr BoolSetting enable_dht =
    BoolSetting("libtorrent.enable_dht", true).with_fallback(false).with_help("cli_set_dht");
inline constexpr BoolSetting enable_lsd =
    BoolSetting("libtorrent.enable_lsd", true).with_fallback(false).with_help("cli_set_lsd");
inline constexpr BoolSetting enable_pex =
    BoolSetting("libtorrent.enable_pex", true).with_fallback(false).with_help("cli_set_pex");
inline constexpr BoolSetting enable_download_rate_limit =
    BoolSetting("libtorrent.enable_download_rate_limit", false).with_help("cli_set_limit_download");
inline constexpr BoolSetting enable_upload_rate_limit =
    BoolSetting("libtorrent.enable_upload_rate_limit", false).with_help("cli_set_limit_upload");
// KiB/s; a missing value means no limit.
inline constexpr IntSetting download_rate_limit = IntSetting("libtorrent.download_rate_limit", 1024)
                                                      .with_fallback(0)
                                                      .with_range(0, 10000000)
                                                      .with_help("cli_set_download_rate_limit");
inline constexpr IntSetting upload_rate_limit = IntSetting("libtorrent.upload_rate_limit", 1024)
                                                    .with_fallback(0)
                                                    .with_range(0, 10000000)
                                                    .with_help("cli_set_upload_rate_limit");
inline constexpr BoolSetting require_incoming_encryption =
    BoolSetting("libtorrent.require_incoming_encryption", false).with_help("cli_set_encrypt_incoming");
inline constexpr BoolSetting require_outgoing_encryption =
    BoolSetting("libtorrent.require_outgoing_encryption", false).with_help("cli_set_encrypt_outgoing");
inline constexpr IntSetting stop_tracker_timeout = IntSetting("libtorrent.stop_tracker_timeout", 5);
inline constexpr BoolSetting announce_to_all_tiers = BoolSetting("libtorrent.announce_to_all_tiers", true);
inline constexpr BoolSetting announce_to_all_trackers = BoolSetting("libtorrent.announce_to_all_trackers", false);
inline constexpr IntSetting connections_limit = IntSetting("libtorrent.connections_limit", 200);
inline constexpr BoolSetting enable_utp = BoolSetting("libtorrent.enable_utp", false).with_help("cli_set_utp");
inline constexpr BoolSetting allow_multiple_connections_per_ip =
    BoolSetting("libtorrent.allow_multiple_connections_per_ip", false);
inline constexpr IntSetting allowed_fast_set_size = IntSetting("libtorrent.allowed_fast_set_size", 5);
inline constexpr IntSetting auto_manage_interval = IntSetting("libtorrent.auto_manage_interval", 30);
inline constexpr BoolSetting auto_manage_prefer_seeds = BoolSetting("libtorrent.auto_manage_prefer_seeds", false);
inline constexpr IntSetting auto_scrape_interval = IntSetting("libtorrent.auto_scrape_interval", 1800);
inline constexpr IntSetting auto_scrape_min_interval = IntSetting("libtorrent.auto_scrape_min_interval", 300);
inline constexpr IntSetting checking_mem_usage = IntSetting("libtorrent.checking_mem_usage", 256);
inline constexpr IntSetting choking_algorithm = IntSetting("libtorrent.choking_algorithm", 0);
inline constexpr IntSetting seed_choking_algorithm = IntSetting("libtorrent.seed_choking_algorithm", 0);
inline constexpr IntSetting connection_speed = IntSetting("libtorrent.connection_speed", 30);
inline constexpr IntSetting disk_write_mode = IntSetting("libtorrent.disk_write_mode", 2);
inline constexpr BoolSetting dont_count_slow_torrents = BoolSetting("libtorrent.dont_count_slow_torrents", true);
inline constexpr IntSetting file_pool_size = IntSetting("libtorrent.file_pool_size", 40);
inline constexpr IntSetting hashing_threads = IntSetting("libtorrent.hashing_threads", 1);
inline constexpr IntSetting inactive_down_rate = IntSetting("libtorrent.inactive_down_rate", 2048);
inline constexpr IntSetting inactive_up_rate = IntSetting("libtorrent.inactive_up_rate", 2048);
inline constexpr IntSetting inactivity_timeout = IntSetting("libtorrent.inactivity_timeout", 600);
inline constexpr BoolSetting incoming_starts_queued_torrents =
    BoolSetting("libtorrent.incoming_starts_queued_torrents", false);
inline constexpr IntSetting initial_picker_threshold = IntSetting("libtorrent.initial_picker_threshold", 4);
inline constexpr IntSetting listen_queue_size = IntSetting("libtorrent.listen_queue_size", 5);
inline constexpr IntSetting max_allowed_in_request_queue = IntSetting("libtorrent.max_allowed_in_request_queue", 2000);
inline constexpr IntSetting max_failcount = IntSetting("libtorrent.max_failcount", 3);
inline constexpr IntSetting max_out_request_queue = IntSetting("libtorrent.max_out_request_queue", 500);
inline constexpr IntSetting max_peer_recv_buffer_size = IntSetting("libtorrent.max_peer_recv_buffer_size", 2097152);
inline constexpr IntSetting max_queued_disk_bytes = IntSetting("libtorrent.max_queued_disk_bytes", 1048576);
inline constexpr IntSetting max_rejects = IntSetting("libtorrent.max_rejects", 50);
inline constexpr IntSetting min_reconnect_time = IntSetting("libtorrent.min_reconnect_time", 60);
inline constexpr IntSetting mixed_mode_algorithm = IntSetting("libtorrent.mixed_mode_algorithm", 1);
inline constexpr IntSetting mmap_file_size_cutoff = IntSetting("libtorrent.mmap_file_size_cutoff", 40);
inline constexpr BoolSetting no_atime_storage = BoolSetting("libtorrent.no_atime_storage", true);
inline constexpr IntSetting peer_timeout = IntSetting("libtorrent.peer_timeout", 120);
inline constexpr IntSetting peer_turnover = IntSetting("libtorrent.peer_turnover", 4);
inline constexpr IntSetting peer_turnover_interval = IntSetting("libtorrent.peer_turnover_interval", 90);
inline constexpr IntSetting peer_turnover_cutoff = IntSetting("libtorrent.peer_turnover_cutoff", 300);
inline constexpr IntSetting predictive_piece_announce = IntSetting("libtorrent.predictive_piece_announce", 0);
inline constexpr IntSetting rate_choker_initial_threshold =
    IntSetting("libtorrent.rate_choker_initial_threshold", 1024);
inline constexpr IntSetting request_timeout = IntSetting("libtorrent.request_timeout", 60);
inline constexpr IntSetting seed_time_ratio_limit = IntSetting("libtorrent.seed_time_ratio_limit", 700);
// Hundredths of a ratio (200 = 2.00); a missing value or 0 means no limit.
inline constexpr IntSetting share_ratio_limit = IntSetting("libtorrent.share_ratio_limit", 200)
                                                    .with_fallback(0)
                                                    .with_range(0, 1000000)
                                                    .with_help("cli_set_share_ratio_limit");
inline constexpr IntSetting send_buffer_low_watermark = IntSetting("libtorrent.send_buffer_low_watermark", 10240);
inline constexpr IntSetting send_buffer_watermark = IntSetting("libtorrent.send_buffer_watermark", 512000);
inline constexpr IntSetting send_buffer_watermark_factor = IntSetting("libtorrent.send_buffer_watermark_factor", 50);
inline constexpr IntSetting send_not_sent_low_watermark = IntSetting("libtorrent.send_not_sent_low_watermark", 16384);
inline constexpr BoolSetting strict_end_game_mode = BoolSetting("libtorrent.strict_end_game_mode", true);
inline constexpr IntSetting suggest_mode = IntSetting("libtorrent.suggest_mode", 0);
inline constexpr IntSetting torrent_connect_boost = IntSetting("libtorrent.torrent_connect_boost", 30);
inline constexpr IntSetting unchoke_slots_limit = IntSetting("libtorrent.unchoke_slots_limit", 8);
inline constexpr BoolSetting use_parole_mode = BoolSetting("libtorrent.use_parole_mode", true);
inline constexpr IntSetting whole_pieces_threshold = IntSetting("libtorrent.whole_pieces_threshold", 20);
}  // namespace libtorrent

// --- window and display

namespace ui {
inline constexpr BoolSetting show_details_panel = BoolSetting("ui.show_details_panel", true);
inline constexpr BoolSetting show_status_bar = BoolSetting("ui.show_status_bar", true);
inline constexpr BoolSetting show_console_input = BoolSetting("ui.show_console_input", false);
namespace torrent_overview {
inline constexpr IntSetting columns = IntSetting("ui.torrent_overview.columns", 2);
inline constexpr BoolSetting show_piece_progress = BoolSetting("ui.torrent_overview.show_piece_progress", true);
}  // namespace torrent_overview
inline constexpr BoolSetting show_padding_files =
    BoolSetting("ui.show_padding_files", false).with_help("cli_set_show_padding_files");
inline constexpr BoolSetting confirm_remove_torrent =
    BoolSetting("ui.confirm_remove_torrent", true).with_help("cli_set_confirm_remove");
inline constexpr BoolSetting confirm_tracker_change =
    BoolSetting("ui.confirm_tracker_change", true).with_help("cli_set_confirm_tracker_change");
inline constexpr BoolSetting speed_in_title =
    BoolSetting("ui.speed_in_title", false).with_help("cli_set_speed_in_title");
inline constexpr BoolSetting autostart = BoolSetting("ui.autostart", false).with_help("cli_set_start_with_system");
// "normal", "minimized" or "tray".
inline constexpr TextSetting startup_window =
    TextSetting("ui.startup_window", "normal").with_help("cli_set_startup_window");
// "cpu" or "gpu", read once at start.
inline constexpr TextSetting renderer = TextSetting("ui.renderer", "cpu").with_help("cli_set_renderer");
}  // namespace ui

// --- services

namespace update_checks {
inline constexpr BoolSetting enabled = BoolSetting("update_checks.enabled", true).with_help("cli_set_check_updates");
inline constexpr TextSetting ignored_version = TextSetting("update_checks.ignored_version", no_default);
// The release feed the update check asks (https only).
inline constexpr TextSetting url =
    TextSetting("update_checks.url", "https://api.github.com/repos/Brantwick/ferrowisp/releases/latest");
}  // namespace update_checks

namespace geoip {
inline constexpr BoolSetting enabled = BoolSetting("geoip.enabled", true).with_help("cli_set_geoip");
// "{YYYY-MM}" stands for the current year and month; a missing address
// downloads nothing.
inline constexpr TextSetting database_url =
    TextSetting("geoip.database_url", "https://download.db-ip.com/free/dbip-country-lite-{YYYY-MM}.mmdb.gz")
        .with_fallback("");
}  // namespace geoip

namespace ipfilter {
inline constexpr BoolSetting enabled = BoolSetting("ipfilter.enabled", false).with_help("cli_set_ipfilter");
// A file path or an http(s) address.
inline constexpr TextSetting file_path =
    TextSetting("ipfilter.file_path", no_default).with_help("cli_set_ipfilter_path");
}  // namespace ipfilter

namespace notifications {
inline constexpr BoolSetting download_complete =
    BoolSetting("notifications.download_complete", true).with_help("cli_set_notify_complete");
}  // namespace notifications

namespace plugins {
inline constexpr BoolSetting enabled = BoolSetting("plugins.enabled", false);
// The file stems of the plugins that are off, one a line.
inline constexpr TextSetting disabled = TextSetting("plugins.disabled", "");
// A JSON object inside the text: plugin name to the permissions approved. An
// import must not grant permissions, so it never travels.
inline constexpr TextSetting grants = TextSetting("plugins.grants", "{}").never_exported();
}  // namespace plugins

namespace network {
// An interface name; blank means none.
inline constexpr TextSetting bind_interface =
    TextSetting("network.bind_interface", "").with_help("cli_set_bind_interface");
inline constexpr BoolSetting strict = BoolSetting("network.strict", false).with_help("cli_set_strict_network");
}  // namespace network

namespace database {
inline constexpr BoolSetting encryption_prompted = BoolSetting("database.encryption_prompted", false);
}  // namespace database

// --- web interface

namespace webui {
inline constexpr BoolSetting enabled = BoolSetting("webui.enabled", false).with_help("cli_set_web_enabled");
inline constexpr TextSetting bind_address =
    TextSetting("webui.bind_address", "127.0.0.1").with_help("cli_set_web_bind");
inline constexpr IntSetting port = IntSetting("webui.port", 8443).with_range(1, 65535).with_help("cli_set_web_port");
inline constexpr TextSetting username = TextSetting("webui.username", "ferrowisp").with_help("cli_set_web_username");
// A PHC string; empty means not configured.
inline constexpr TextSetting password_hash = TextSetting("webui.password_hash", "").as_secret().never_exported();
// "off", "self-signed" or "custom".
inline constexpr TextSetting tls_mode = TextSetting("webui.tls_mode", "self-signed").with_help("cli_set_web_tls_mode");
inline constexpr TextSetting tls_cert_path = TextSetting("webui.tls_cert_path", "").with_help("cli_set_web_cert");
inline constexpr TextSetting tls_key_path = TextSetting("webui.tls_key_path", "").with_help("cli_set_web_key");
// Failed logins before an address is refused; 0 means no lock-out.
inline constexpr IntSetting auth_max_failures =
    IntSetting("webui.auth_max_failures", 5).with_range(0, 1000).with_help("cli_set_web_auth_max_failures");
// Seconds.
inline constexpr IntSetting auth_window =
    IntSetting("webui.auth_window", 60).with_range(1, 86400).with_help("cli_set_web_auth_window");
inline constexpr IntSetting auth_block =
    IntSetting("webui.auth_block", 3600).with_range(1, 604800).with_help("cli_set_web_auth_block");
inline constexpr BoolSetting qbittorrent_api =
    BoolSetting("webui.qbittorrent_api", false).with_help("cli_set_web_qbittorrent_api");
}  // namespace webui

// --- transfer management

namespace queue {
inline constexpr BoolSetting share_limit_enabled =
    BoolSetting("queue.share_limit_enabled", false).with_help("cli_set_share_limits");
// Minutes; -1 means no limit.
inline constexpr IntSetting seed_time_limit =
    IntSetting("queue.seed_time_limit", -1).with_range(-1, 525600).with_help("cli_set_seed_time_limit");
// "pause", "remove" or "remove_with_data".
inline constexpr TextSetting share_limit_action =
    TextSetting("queue.share_limit_action", "pause").with_help("cli_set_share_limit_action");
}  // namespace queue

namespace watch {
inline constexpr BoolSetting enabled = BoolSetting("watch.enabled", false).with_help("cli_set_watch_folder");
inline constexpr TextSetting path = TextSetting("watch.path", "").with_help("cli_set_watch_path");
inline constexpr BoolSetting start = BoolSetting("watch.start", true).with_help("cli_set_watch_start");
// A label id; negative means none.
inline constexpr IntSetting label_id = IntSetting("watch.label_id", -1);
}  // namespace watch

namespace downloads {
inline constexpr BoolSetting incomplete_enabled =
    BoolSetting("downloads.incomplete_enabled", false).with_help("cli_set_incomplete_folder");
inline constexpr TextSetting incomplete_path =
    TextSetting("downloads.incomplete_path", "").with_help("cli_set_incomplete_path");
}  // namespace downloads

namespace speed {
inline constexpr BoolSetting alt_enabled = BoolSetting("speed.alt_enabled", false).with_help("cli_set_alt_speed");
// KiB/s; 0 means no limit.
inline constexpr IntSetting alt_download_rate =
    IntSetting("speed.alt_download_rate", 0).with_range(0, 10000000).with_help("cli_set_alt_download_rate");
inline constexpr IntSetting alt_upload_rate =
    IntSetting("speed.alt_upload_rate", 0).with_range(0, 10000000).with_help("cli_set_alt_upload_rate");
inline constexpr BoolSetting schedule_enabled =
    BoolSetting("speed.schedule_enabled", false).with_help("cli_set_alt_speed_schedule");
// Minutes past local midnight; the engine's schedule takes a missing one as 0.
inline constexpr IntSetting schedule_from =
    IntSetting("speed.schedule_from", 480).with_fallback(0).with_range(0, 1439).with_help("cli_set_alt_speed_from");
inline constexpr IntSetting schedule_to =
    IntSetting("speed.schedule_to", 1320).with_fallback(0).with_range(0, 1439).with_help("cli_set_alt_speed_to");
// Bit 0 Monday to bit 6 Sunday.
inline constexpr IntSetting schedule_days =
    IntSetting("speed.schedule_days", 127).with_range(0, 127).with_help("cli_set_alt_speed_days");
}  // namespace speed

// --- rules beside the table

// The settings the engine session is built from that a running engine cannot
// take: a change to one of them is applied by building a new engine, a change to
// any other setting applies in place (the rate limits through the rate limit
// updater, the save folder at the next add). The listen port and address live in
// the listen interfaces table, not here, and count as well.
[[nodiscard]] std::span<const Entry* const> engine_settings() noexcept;
// The value a reader of the entry gets (the stored value, else its fallback) as
// compact JSON: a setting left unset and one set to what it falls back to read
// the same (so do an unset text that has no default and an empty one).
[[nodiscard]] std::string effective_json(const Entry& entry, const configuration::Configuration& config);

// The folder new torrents are saved to when nothing else names one: the
// setting when it is set and not blank, else the user's Downloads folder.
[[nodiscard]] std::filesystem::path save_folder(const configuration::Configuration& config);
// The same as UTF-8 text (bytes that are not become U+FFFD), for records.
[[nodiscard]] std::string save_folder_text(const configuration::Configuration& config);

}  // namespace core::settings
