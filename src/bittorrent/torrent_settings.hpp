// What the service keeps about one torrent beside the engine: its own share-ratio
// and seeding-time limits, its label and the name it is shown under. None of it
// touches the engine; each setter writes the torrent's row, and the label and name
// also go into the caller's in-memory record first (update_record runs before the
// database is written, with no lock of ours held).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/configuration.hpp"

namespace bittorrent::session {

// False when the database did not take the value (the failure is logged).
bool set_ratio_limit(const core::Configuration& config, std::string_view info_hash, std::optional<double> ratio);
bool set_seed_time_limit(const core::Configuration& config, std::string_view info_hash,
                         std::optional<std::int64_t> minutes);
void set_label(const core::Configuration& config, std::string_view info_hash, std::optional<std::int32_t> label_id,
               const std::function<void(std::optional<std::int32_t>)>& update_record);
// The trimmed text; none for an empty or blank one.
[[nodiscard]] std::optional<std::string> display_name_from(std::string_view text);
void set_display_name(const core::Configuration& config, std::string_view info_hash, std::string_view text,
                      const std::function<void(const std::optional<std::string>&)>& update_record);

}  // namespace bittorrent::session
