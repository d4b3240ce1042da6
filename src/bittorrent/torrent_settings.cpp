// Per-torrent share limits, labels and display names.
#include "bittorrent/torrent_settings.hpp"

#include <fmt/format.h>

#include "core/detail/database_text.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/log.hpp"

namespace bittorrent::session {

namespace {
constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";
}  // namespace

bool set_ratio_limit(const core::Configuration& config, std::string_view info_hash, std::optional<double> ratio) {
    const auto written = core::database::set_torrent_ratio_limit(config.database(), info_hash, ratio);
    core::log_write_failure("torrent ratio limit", info_hash, written);
    if (!written) {
        return false;
    }
    swarmkeep::log::debug(k_log_target, "{} ratio limit -> {}", info_hash,
                          ratio ? fmt::format("{:.2f}", *ratio) : std::string("global"));
    return true;
}

bool set_seed_time_limit(const core::Configuration& config, std::string_view info_hash,
                         std::optional<std::int64_t> minutes) {
    const auto written = core::database::set_torrent_seed_time_limit(config.database(), info_hash, minutes);
    core::log_write_failure("torrent seed time limit", info_hash, written);
    if (!written) {
        return false;
    }
    swarmkeep::log::debug(k_log_target, "{} seed time limit -> {}", info_hash,
                          minutes ? fmt::format("{}m", *minutes) : std::string("global"));
    return true;
}

void set_label(const core::Configuration& config, std::string_view info_hash, std::optional<std::int32_t> label_id,
               const std::function<void(std::optional<std::int32_t>)>& update_record) {
    if (update_record) {
        update_record(label_id);
    }
    core::log_write_failure("torrent label", info_hash,
                            core::database::set_torrent_label(config.database(), info_hash, label_id));
}

std::optional<std::string> display_name_from(std::string_view text) {
    const auto trimmed = core::detail::trim_whitespace(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

void set_display_name(const core::Configuration& config, std::string_view info_hash, std::string_view text,
                      const std::function<void(const std::optional<std::string>&)>& update_record) {
    const auto name = display_name_from(text);
    if (update_record) {
        update_record(name);
    }
    core::log_write_failure("torrent display name", info_hash,
                            core::database::set_display_name(config.database(), info_hash, name));
    swarmkeep::log::info(k_log_target, "{} renamed to {}", info_hash, name.value_or(std::string()));
}

}  // namespace bittorrent::session
