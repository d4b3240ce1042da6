// Per-torrent share limits, labels and display names.
#include "bittorrent/torrent_settings.hpp"

#include <fmt/format.h>

#include "core/detail/database_text.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/log.hpp"

namespace bittorrent::session {

namespace {
constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";

// A write's failure as the setter's error, logged once; a row the write did not
// find is no failure.
swarmkeep::base::Status stored(std::string_view what, std::string_view info_hash,
                               swarmkeep::base::Result<std::int64_t> written) {
    if (written) {
        return {};
    }
    core::log_write_failure(what, info_hash, written.error());
    return std::unexpected(std::move(written.error()).context("could not store the " + std::string(what)));
}

}  // namespace

swarmkeep::base::Status set_ratio_limit(const core::Configuration& config, std::string_view info_hash,
                                        std::optional<double> ratio) {
    auto written = stored("torrent ratio limit", info_hash,
                          core::database::set_torrent_ratio_limit(config.database(), info_hash, ratio));
    if (written) {
        swarmkeep::log::debug(k_log_target, "{} ratio limit -> {}", info_hash,
                              ratio ? fmt::format("{:.2f}", *ratio) : std::string("global"));
    }
    return written;
}

swarmkeep::base::Status set_seed_time_limit(const core::Configuration& config, std::string_view info_hash,
                                            std::optional<std::int64_t> minutes) {
    auto written = stored("torrent seed time limit", info_hash,
                          core::database::set_torrent_seed_time_limit(config.database(), info_hash, minutes));
    if (written) {
        swarmkeep::log::debug(k_log_target, "{} seed time limit -> {}", info_hash,
                              minutes ? fmt::format("{}m", *minutes) : std::string("global"));
    }
    return written;
}

swarmkeep::base::Status set_label(const core::Configuration& config, std::string_view info_hash,
                                  std::optional<std::int32_t> label_id,
                                  const std::function<void(std::optional<std::int32_t>)>& update_record) {
    auto written =
        stored("torrent label", info_hash, core::database::set_torrent_label(config.database(), info_hash, label_id));
    if (written && update_record) {
        update_record(label_id);
    }
    return written;
}

std::optional<std::string> display_name_from(std::string_view text) {
    const auto trimmed = core::detail::trim_whitespace(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

swarmkeep::base::Status set_display_name(const core::Configuration& config, std::string_view info_hash,
                                         std::string_view text,
                                         const std::function<void(const std::optional<std::string>&)>& update_record) {
    const auto name = display_name_from(text);
    auto written =
        stored("torrent display name", info_hash, core::database::set_display_name(config.database(), info_hash, name));
    if (!written) {
        return written;
    }
    if (update_record) {
        update_record(name);
    }
    swarmkeep::log::info(k_log_target, "{} renamed to {}", info_hash, name.value_or(std::string()));
    return written;
}

}  // namespace bittorrent::session
