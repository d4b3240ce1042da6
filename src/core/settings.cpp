// The settings table: typed reads and writes through the configuration, the
// list of every entry, and the rules that sit beside it.
#include "core/settings.hpp"

#include <algorithm>
#include <array>

#include "core/configuration.hpp"
#include "core/detail/database_text.hpp"
#include "platform/folders.hpp"
#include "swarmkeep/base/quote.hpp"

namespace core::settings {

namespace detail {

// Forwards each typed table entry to the configuration function for its type, and keeps the two
// lists of entries that callers walk. Reads start at `read`, which gives none when there is no
// usable value; the getters and `save_folder` differ in what they put in its place and in which
// stored values they accept. The lists hold the addresses of the constants in the header, so an
// entry found by key is the same object that code names directly. Nothing here changes at run
// time: the configuration is passed into each call that needs stored data.
template <class T, class Self>
std::optional<typename Typed<T, Self>::Value> Typed<T, Self>::read(const configuration::Configuration& config) const {
    // `if constexpr` drops the branches of the other types. With a plain `if`, the three return
    // types would all have to convert to this one's Value, and they do not. The last branch serves
    // the texts, where T is a view but Value is a std::string, so the caller owns what it gets.
    if constexpr (std::same_as<T, bool>) {
        return configuration::get_bool(config, key());
    } else if constexpr (std::same_as<T, std::int64_t>) {
        return configuration::get_i64(config, key());
    } else {
        return configuration::get_string(config, key());
    }
}

template <class T, class Self>
typename Typed<T, Self>::Value Typed<T, Self>::get(const configuration::Configuration& config) const {
    auto value = read(config);
    // Both arms must have one type, hence the explicit Value around the fallback, which is a view
    // for texts. The fallback can differ from the stored default: `active_downloads` stores 3 but
    // falls back to 0, so a missing row reads as 0.
    return value ? std::move(*value) : Value(fallback());
}

// The end of `set`, which has already converted the argument to exactly T. It returns nothing, so
// a caller that must know the outcome goes through `write`.
template <class T, class Self>
void Typed<T, Self>::store(const configuration::Configuration& config, T value) const {
    if constexpr (std::same_as<T, bool>) {
        configuration::set_bool(config, key(), value);
    } else if constexpr (std::same_as<T, std::int64_t>) {
        configuration::set_i64(config, key(), value);
    } else {
        configuration::set_string(config, key(), value);
    }
}

// The same choice by type as `store`, but through the write functions, whose result goes back to
// the caller of `write`.
template <class T, class Self>
bool Typed<T, Self>::store_checked(const configuration::Configuration& config, T value) const {
    if constexpr (std::same_as<T, bool>) {
        return configuration::write_bool(config, key(), value);
    } else if constexpr (std::same_as<T, std::int64_t>) {
        return configuration::write_i64(config, key(), value);
    } else {
        return configuration::write_string(config, key(), value);
    }
}

// The header declares these three as extern templates, so other sources link to the bodies made
// here. These lines must stay below the member definitions, because an explicit instantiation
// covers only the members defined before it.
template class Typed<bool, BoolSetting>;
template class Typed<std::int64_t, IntSetting>;
template class Typed<std::string_view, TextSetting>;

}  // namespace detail

std::optional<std::string> Entry::stored_default_json() const {
    // A visitor with one overload for each alternative of StoredDefault. All return the same type,
    // as std::visit demands.
    struct Json {
        std::optional<std::string> operator()(NoDefault) const { return std::nullopt; }
        std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
        std::optional<std::string> operator()(std::int64_t n) const { return std::to_string(n); }
        std::optional<std::string> operator()(std::string_view text) const {
            return swarmkeep::base::json_quoted(text);
        }
        // The table is built at compile time and can hold only a marker, so the folder is looked
        // up at each call. The path becomes UTF-8 before it is quoted.
        std::optional<std::string> operator()(DownloadsFolder) const {
            return swarmkeep::base::json_quoted(core::detail::lossy_utf8(platform::downloads_dir().native()));
        }
    };
    return std::visit(Json{}, m_stored);
}

// Uses `read`, not `get`, so that a missing value and one out of range end the same way. With
// `webui::port`, a stored 70000 gives 8443.
std::int64_t IntSetting::get_in_range(const configuration::Configuration& config) const {
    const auto value = read(config);
    if (value && (!m_range || m_range->contains(*value))) {
        return *value;
    }
    // The fallback is not checked against the range: an unset `proxy_port` gives 0 although its
    // range starts at 1.
    return fallback();
}

// Here the fallback is clamped as well: for `proxy_port`, unset gives 1 and 70000 gives 65535. The
// range needs min no greater than max, or std::clamp is undefined.
std::int64_t IntSetting::get_clamped(const configuration::Configuration& config) const {
    const std::int64_t value = get(config);
    return m_range ? std::clamp(value, m_range->min, m_range->max) : value;
}

// Only a text of length zero counts as empty; one made of spaces is returned as it is, unlike in
// `save_folder`.
std::string TextSetting::get_non_empty(const configuration::Configuration& config) const {
    auto value = read(config);
    if (!value || value->empty()) {
        return std::string(fallback());
    }
    // `*value` is not a local variable's name, so without the move the text would be copied.
    return std::move(*value);
}

namespace {

// A new entry in the header must be added here too. Without that its typed reads and writes still
// work, but `all` and `find` miss it.
constexpr auto k_all = std::to_array<const Entry*>({
    &default_save_path,
    &language_id,
    &move_completed_downloads,
    &move_completed_downloads_path,
    &move_completed_downloads_from_default_only,
    &start_position,
    &skip_add_torrent_dialog,
    &show_in_notification_area,
    &close_to_notification_area,
    &minimize_to_notification_area,
    &pause_on_low_disk_space,
    &pause_on_low_disk_space_limit,
    &locale_name,
    &use_label_as_list_bgcolor,
    &save_resume_data_interval,
    &current_filter,
    &theme_id,

    &libtorrent::proxy_type,
    &libtorrent::proxy_host,
    &libtorrent::proxy_port,
    &libtorrent::proxy_username,
    &libtorrent::proxy_password,
    &libtorrent::proxy_hostnames,
    &libtorrent::proxy_peers,
    &libtorrent::proxy_trackers,
    &libtorrent::active_checking,
    &libtorrent::active_dht_limit,
    &libtorrent::active_downloads,
    &libtorrent::active_limit,
    &libtorrent::active_lsd_limit,
    &libtorrent::active_seeds,
    &libtorrent::active_tracker_limit,
    &libtorrent::anonymous_mode,
    &libtorrent::enable_dht,
    &libtorrent::enable_lsd,
    &libtorrent::enable_pex,
    &libtorrent::enable_download_rate_limit,
    &libtorrent::enable_upload_rate_limit,
    &libtorrent::download_rate_limit,
    &libtorrent::upload_rate_limit,
    &libtorrent::require_incoming_encryption,
    &libtorrent::require_outgoing_encryption,
    &libtorrent::stop_tracker_timeout,
    &libtorrent::announce_to_all_tiers,
    &libtorrent::announce_to_all_trackers,
    &libtorrent::connections_limit,
    &libtorrent::enable_utp,
    &libtorrent::allow_multiple_connections_per_ip,
    &libtorrent::allowed_fast_set_size,
    &libtorrent::auto_manage_interval,
    &libtorrent::auto_manage_prefer_seeds,
    &libtorrent::auto_scrape_interval,
    &libtorrent::auto_scrape_min_interval,
    &libtorrent::checking_mem_usage,
    &libtorrent::choking_algorithm,
    &libtorrent::seed_choking_algorithm,
    &libtorrent::connection_speed,
    &libtorrent::disk_write_mode,
    &libtorrent::dont_count_slow_torrents,
    &libtorrent::file_pool_size,
    &libtorrent::hashing_threads,
    &libtorrent::inactive_down_rate,
    &libtorrent::inactive_up_rate,
    &libtorrent::inactivity_timeout,
    &libtorrent::incoming_starts_queued_torrents,
    &libtorrent::initial_picker_threshold,
    &libtorrent::listen_queue_size,
    &libtorrent::max_allowed_in_request_queue,
    &libtorrent::max_failcount,
    &libtorrent::max_out_request_queue,
    &libtorrent::max_peer_recv_buffer_size,
    &libtorrent::max_queued_disk_bytes,
    &libtorrent::max_rejects,
    &libtorrent::min_reconnect_time,
    &libtorrent::mixed_mode_algorithm,
    &libtorrent::mmap_file_size_cutoff,
    &libtorrent::no_atime_storage,
    &libtorrent::peer_timeout,
    &libtorrent::peer_turnover,
    &libtorrent::peer_turnover_interval,
    &libtorrent::peer_turnover_cutoff,
    &libtorrent::predictive_piece_announce,
    &libtorrent::rate_choker_initial_threshold,
    &libtorrent::request_timeout,
    &libtorrent::seed_time_ratio_limit,
    &libtorrent::share_ratio_limit,
    &libtorrent::send_buffer_low_watermark,
    &libtorrent::send_buffer_watermark,
    &libtorrent::send_buffer_watermark_factor,
    &libtorrent::send_not_sent_low_watermark,
    &libtorrent::strict_end_game_mode,
    &libtorrent::suggest_mode,
    &libtorrent::torrent_connect_boost,
    &libtorrent::unchoke_slots_limit,
    &libtorrent::use_parole_mode,
    &libtorrent::whole_pieces_threshold,

    &ui::show_details_panel,
    &ui::show_status_bar,
    &ui::show_console_input,
    &ui::torrent_overview::columns,
    &ui::torrent_overview::show_piece_progress,
    &ui::show_padding_files,
    &ui::confirm_remove_torrent,
    &ui::confirm_tracker_change,
    &ui::speed_in_title,
    &ui::autostart,
    &ui::startup_window,
    &ui::renderer,

    &update_checks::enabled,
    &update_checks::ignored_version,
    &update_checks::url,
    &geoip::enabled,
    &geoip::database_url,
    &ipfilter::enabled,
    &ipfilter::file_path,
    &notifications::download_complete,
    &plugins::enabled,
    &plugins::disabled,
    &plugins::grants,
    &network::bind_interface,
    &network::strict,
    &database::encryption_prompted,

    &webui::enabled,
    &webui::bind_address,
    &webui::port,
    &webui::username,
    &webui::password_hash,
    &webui::tls_mode,
    &webui::tls_cert_path,
    &webui::tls_key_path,
    &webui::auth_max_failures,
    &webui::auth_window,
    &webui::auth_block,
    &webui::qbittorrent_api,

    &queue::share_limit_enabled,
    &queue::seed_time_limit,
    &queue::share_limit_action,
    &watch::enabled,
    &watch::path,
    &watch::start,
    &watch::label_id,
    &downloads::incomplete_enabled,
    &downloads::incomplete_path,
    &speed::alt_enabled,
    &speed::alt_download_rate,
    &speed::alt_upload_rate,
    &speed::schedule_enabled,
    &speed::schedule_from,
    &speed::schedule_to,
    &speed::schedule_days,
});

// Every entry the engine options read (see the torrent service's engine_options,
// strict_network_restrictions and proxy_url) that a running engine cannot take.
// The rate limits, the alternative ones and their schedule are not here: the
// rate limit updater hands them to the running engine, as it does when the
// toolbar switches the alternative limits. Nor is the save folder: every add
// names its folder.
constexpr auto k_engine = std::to_array<const Entry*>({
    &libtorrent::proxy_type,
    &libtorrent::proxy_host,
    &libtorrent::proxy_port,
    &libtorrent::proxy_username,
    &libtorrent::proxy_password,
    &libtorrent::proxy_hostnames,
    &libtorrent::proxy_peers,
    &libtorrent::proxy_trackers,
    &libtorrent::anonymous_mode,
    &libtorrent::enable_dht,
    &libtorrent::enable_lsd,
    &libtorrent::enable_pex,
    &libtorrent::enable_utp,
    &libtorrent::require_incoming_encryption,
    &libtorrent::require_outgoing_encryption,
    &ipfilter::enabled,
    &ipfilter::file_path,
    &network::bind_interface,
    &network::strict,
});

}  // namespace

// The span views a constant array, so it stays valid for the whole run.
std::span<const Entry* const> all() noexcept { return k_all; }

// Each pointer in this list is also in `all`, so membership can be tested by comparing addresses
// with a result of `find`.
std::span<const Entry* const> engine_settings() noexcept { return k_engine; }

// Goes through `get`, so ranges play no part: a stored 70000 for `webui::port` comes out as 70000.
// Nor is `secret` looked at, so the result for a secret entry holds its text and must be handled
// as such.
std::string effective_json(const Entry& entry, const configuration::Configuration& config) {
    // Each type of the table is one final class, so the type names the class.
    switch (entry.type()) {
    case Type::boolean:
        // Entry has no virtual functions, so the cast is what reaches the typed getter. It is
        // valid because each class passes its own type tag to Entry's constructor.
        return static_cast<const BoolSetting&>(entry).get(config) ? "true" : "false";
    case Type::integer:
        return std::to_string(static_cast<const IntSetting&>(entry).get(config));
    case Type::text:
        return swarmkeep::base::json_quoted(static_cast<const TextSetting&>(entry).get(config));
    }
    // Reached only by a value outside the enumeration. With no default case, compilers can warn
    // when a new Type is not handled above.
    return {};
}

// A linear scan with an exact, case-sensitive comparison. An unknown key gives a null pointer,
// which callers must check for.
const Entry* find(std::string_view key) noexcept {
    const auto it = std::ranges::find(k_all, key, &Entry::key);
    return it == k_all.end() ? nullptr : *it;
}

// Starts from `read` because this entry's stored default is a marker, not a text, so `get` could
// not supply the Downloads folder.
std::filesystem::path save_folder(const configuration::Configuration& config) {
    // A folder cleared from the command line is stored as the empty text.
    if (auto path = default_save_path.read(config); path && !core::detail::trim_whitespace(*path).empty()) {
        // Trimming only decides whether the text is blank; the path is built from the stored text
        // with its outer spaces kept.
        return std::filesystem::path(std::move(*path));
    }
    // Asked of the platform at each call, so it follows the folder as it is now, not as it was
    // when the database was created.
    return platform::downloads_dir();
}

std::string save_folder_text(const configuration::Configuration& config) {
    // The conversion can lose bytes, so open files through `save_folder` and not through a path
    // rebuilt from this text.
    return core::detail::lossy_utf8(save_folder(config).native());
}

}  // namespace core::settings
