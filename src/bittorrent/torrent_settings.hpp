// What the service keeps about one torrent beside the engine: its own share-ratio
// and seeding-time limits, its label and the name it is shown under. None of it
// touches the engine; each setter writes the torrent's row, and the label and name
// then also go into the caller's in-memory record (update_record runs once the
// database holds the value, with no lock of ours held). A write the database
// refuses is logged and is the setter's error, and the record is left as it was:
// the lists never show what the next start would not find.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/configuration.hpp"
#include "swarmkeep/base/error.hpp"

namespace bittorrent::session {

swarmkeep::base::Status set_ratio_limit(const core::Configuration& config, std::string_view info_hash,
                                        std::optional<double> ratio);
swarmkeep::base::Status set_seed_time_limit(const core::Configuration& config, std::string_view info_hash,
                                            std::optional<std::int64_t> minutes);
swarmkeep::base::Status set_label(const core::Configuration& config, std::string_view info_hash,
                                  std::optional<std::int32_t> label_id,
                                  const std::function<void(std::optional<std::int32_t>)>& update_record);
// The trimmed text; none for an empty or blank one.
[[nodiscard]] std::optional<std::string> display_name_from(std::string_view text);
swarmkeep::base::Status set_display_name(const core::Configuration& config, std::string_view info_hash,
                                         std::string_view text,
                                         const std::function<void(const std::optional<std::string>&)>& update_record);

}  // namespace bittorrent::session
