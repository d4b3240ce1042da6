// Torrent detail, settings and plugin documents.
#include "webui/remote/detail_documents.hpp"

#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/quote.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace bs = bittorrent::session;

std::vector<TorrentFileRow> torrent_files(const bs::Session& session, const core::configuration::Configuration& config,
                                          std::string_view info_hash) {
    const auto stored = core::database::torrent_file_priorities(config.database(), info_hash);
    std::vector<TorrentFileRow> rows;
    for (auto& file : session.files(info_hash)) {
        TorrentFileRow row{file.index, std::move(file.path), file.length, file.progress, 1};
        if (stored) {
            if (const auto it = stored->find(static_cast<std::int64_t>(file.index)); it != stored->end()) {
                row.priority = it->second;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string to_json(const TorrentFileRow& row) {
    return json::Object()
        .unsigned_integer("index", row.index)
        .string("name", row.name)
        .unsigned_integer("length", row.length)
        .real("progress", row.progress)
        .integer("priority", row.priority)
        .text();
}

std::string to_json(const bs::TrackerRow& row) {
    std::string_view kind = "tracker";
    if (row.kind == bs::TrackerRowKind::Source) {
        kind = "source";
    } else if (row.kind == bs::TrackerRowKind::Tier) {
        kind = "tier";
    }
    return json::Object()
        .string("kind", kind)
        .string("label", row.label)
        .string("status", row.status)
        .optional_integer("seeders", row.seeders)
        .optional_integer("leechers", row.leechers)
        .unsigned_integer("fails", row.fails)
        .text();
}

std::string to_json(const bs::PeerSummary& row) {
    return json::Object()
        .string("addr", row.addr)
        .string("state", row.state)
        .unsigned_integer("fetched_bytes", row.fetched_bytes)
        .unsigned_integer("pieces", row.pieces)
        .text();
}

std::string to_json(const TorrentTagsAndLimits& tags) {
    return json::Object()
        .raw("all", json::string_array(tags.all))
        .raw("on", json::string_array(tags.on))
        .raw("ratio_limit", tags.ratio_limit ? json::real(*tags.ratio_limit) : "null")
        .optional_integer("seed_time_limit", tags.seed_time_limit)
        .text();
}

std::string to_json(const SettingRow& row) {
    json::Object o;
    o.string("name", row.name).string("value", row.value).string("kind", row.kind);
    if (!row.options.empty()) {
        o.raw("options", json::string_array(row.options));
    }
    if (!row.labels.empty()) {
        o.raw("labels", json::string_array(row.labels));
    }
    if (row.min) {
        o.integer("min", *row.min);
    }
    if (row.max) {
        o.integer("max", *row.max);
    }
    if (!row.unit.empty()) {
        o.string("unit", row.unit);
    }
    o.string("description", row.description);
    return o.text();
}

std::string to_json(const SettingGroup& group) {
    std::vector<std::string> rows;
    for (const auto& row : group.settings) {
        rows.push_back(to_json(row));
    }
    return json::Object().string("name", group.name).raw("settings", json::array(rows)).text();
}

std::string to_json(const PluginRow& row) {
    return json::Object()
        .string("name", row.name)
        .string("title", row.title)
        .boolean("configurable", row.configurable)
        .string("icon", row.icon)
        .boolean("enabled", row.enabled)
        .boolean("has_window", row.has_window)
        .optional_string("error", row.error)
        .boolean("needs_approval", row.needs_approval)
        .raw("permissions", json::string_array(row.permissions))
        .text();
}

std::string plugin_window_json(std::string_view name, const UiSurface& surface) {
    std::string out = "{";
    out += swarmkeep::base::json_quoted("name");
    out += ':';
    out += swarmkeep::base::json_quoted(name);
    append_members(out, surface);
    out += '}';
    return out;
}

}  // namespace webui
