// The web remote's documents about one torrent (files, trackers, peers, tags
// and limits), the settings and the plugins, with the file-row builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/torrent_details.hpp"
#include "bittorrent/trackers.hpp"
#include "webui/remote/plugin_ui.hpp"

namespace core::configuration {
class Configuration;
}
namespace bittorrent::session {
class Session;
}

namespace webui {

struct TorrentFileRow {
    std::uint64_t index = 0;
    std::string name;
    std::uint64_t length = 0;
    float progress = 0.0F;
    std::int64_t priority = 1;
};

// The torrent's files as the service lists them, each with its stored priority
// (1 when none is stored, or when the stored priorities cannot be read).
[[nodiscard]] std::vector<TorrentFileRow> torrent_files(const bittorrent::session::Session& session,
                                                        const core::configuration::Configuration& config,
                                                        std::string_view info_hash);

struct TorrentTagsAndLimits {
    std::vector<std::string> all;
    std::vector<std::string> on;
    std::optional<double> ratio_limit;
    std::optional<std::int64_t> seed_time_limit;
};

struct SettingRow {
    std::string name;
    std::string value;
    std::string kind;                  // "bool", "int", "dir", "choice", "text"
    std::vector<std::string> options;  // left out when empty
    std::vector<std::string> labels;   // left out when empty
    std::optional<std::int64_t> min;   // left out when none
    std::optional<std::int64_t> max;   // left out when none
    std::string unit;                  // left out when empty
    std::string description;
};

struct SettingGroup {
    std::string name;
    std::vector<SettingRow> settings;
};

struct PluginRow {
    std::string name;
    std::string title;
    bool configurable = false;
    std::string icon;
    bool enabled = false;
    bool has_window = false;
    std::optional<std::string> error;
    bool needs_approval = false;
    std::vector<std::string> permissions;
};

[[nodiscard]] std::string to_json(const TorrentFileRow& row);
// kind "source", "tier" or "tracker".
[[nodiscard]] std::string to_json(const bittorrent::session::TrackerRow& row);
[[nodiscard]] std::string to_json(const bittorrent::session::PeerSummary& row);
[[nodiscard]] std::string to_json(const TorrentTagsAndLimits& tags);
[[nodiscard]] std::string to_json(const SettingRow& row);
[[nodiscard]] std::string to_json(const SettingGroup& group);
[[nodiscard]] std::string to_json(const PluginRow& row);
// The plugin window document: "name" first, then the surface's members.
[[nodiscard]] std::string plugin_window_json(std::string_view name, const UiSurface& surface);

}  // namespace webui
