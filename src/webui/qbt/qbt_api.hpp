// The compatibility API's endpoints: the read-only dispatcher, the action
// dispatcher, and the torrent rows, details, preferences and main data that
// qBittorrent-style clients read. Every function here runs on a blocking-pool
// thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/torrent_details.hpp"
#include "bittorrent/torrent_summary.hpp"
#include "core/database.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "webui/qbt/qbt.hpp"
#include "webui/qbt/qbt_params.hpp"

namespace core::configuration {
class Configuration;
}

namespace webui {
struct AppState;
class RequestContext;
}  // namespace webui

namespace webui::qbt {

class TagQueue;

// The dispatcher does not know the scope and action.
struct NotHandled {};
// An action whose work waits for the engine: the job only looks up and checks,
// and the handler then awaits this, holding no thread, for the reply.
using AwaitedReply = std::function<boost::asio::awaitable<Reply>()>;
using Answer = std::variant<JsonReply, TextReply, NotHandled, AwaitedReply>;

[[nodiscard]] TextReply text_reply(std::uint16_t status, std::string text);
[[nodiscard]] inline TextReply ok_text(std::string text = {}) { return text_reply(200, std::move(text)); }
[[nodiscard]] inline TextReply not_found() { return text_reply(404, "Not Found"); }

// A ready JSON text (an array), written as it is.
struct RawJson {
    std::string text;
};

// One JSON value of a row, kept typed so that rows can be sorted by a member.
using Field = std::variant<std::monostate, bool, std::int64_t, double, std::string, RawJson>;

// A JSON object whose members are written in ascending byte order of their
// names. Rows are built by the thousand, so the members are a flat list named
// by literals rather than a map of owned names.
class Row {
public:
    // `name` must outlive the row (a literal); each name is set once.
    Row& set(std::string_view name, Field value);
    [[nodiscard]] const Field* find(std::string_view name) const;
    [[nodiscard]] std::string json() const;
    [[nodiscard]] std::size_t size() const noexcept { return m_members.size(); }

private:
    std::vector<std::pair<std::string_view, Field>> m_members;
};

[[nodiscard]] std::string field_json(const Field& value);

// Two strings by their Unicode lower case, two numbers as doubles by the IEEE
// total order, two booleans false first; anything else is equal.
[[nodiscard]] std::weak_ordering compare_json_values(const Field& a, const Field& b);

struct GlobalShareLimits {
    double ratio = -1.0;
    std::int64_t seeding_minutes = -1;
};
[[nodiscard]] GlobalShareLimits global_share_limits(const core::configuration::Configuration& config);

[[nodiscard]] std::string state_name(const bittorrent::session::TorrentSummary& summary);
[[nodiscard]] bool filter_matches(std::string_view filter, std::string_view state,
                                  const bittorrent::session::TorrentSummary& summary);
// No `tag` parameter keeps every row.
[[nodiscard]] bool tag_matches(const Params& params, const Row& row);
[[nodiscard]] bool param_is_true(const Params& params, const std::string& name);

struct TorrentPaths {
    std::string save_path;
    std::string content_path;
    std::string root_prefix;  // the torrent's own folder + "/", or empty
};
[[nodiscard]] TorrentPaths torrent_paths(const std::string& folder,
                                         const std::vector<bittorrent::session::FileSummary>& files);

// What one request reads once for all its rows.
struct RowContext {
    GlobalShareLimits global;
    // Own limits of every torrent that has one; none when the read failed.
    std::optional<std::map<std::string, core::database::ShareLimits>> own_limits;
    // Every torrent's tag names (by name) and stored tracker list, each read in
    // one query; none when the read failed, so that each row reads its own.
    std::optional<std::map<std::string, std::string, std::less<>>> tags;
    std::optional<std::map<std::string, core::database::TrackerTiers, std::less<>>> trackers;
    // "ui.show_padding_files"; none when there is no configuration.
    std::optional<bool> show_padding;
    std::chrono::system_clock::time_point now;
};
[[nodiscard]] RowContext row_context(const AppState& state);

// The torrent's tracker list: the stored one from the context, else the service's
// (the engine's alone when the context holds every stored list).
[[nodiscard]] core::database::TrackerTiers torrent_trackers(const AppState& state, const RowContext& context,
                                                            const std::string& info_hash);

// The `torrents/info` row of one torrent.
// `trackers`, when given, is the torrent's tracker list already read.
[[nodiscard]] Row torrent_info_row(const AppState& state, const RowContext& context,
                                   const bittorrent::session::TorrentSummary& summary,
                                   const core::database::TrackerTiers* trackers = nullptr);

// Every torrent and pending magnet with its label name, in the service's order.
[[nodiscard]] std::vector<bittorrent::session::TorrentSummary> all_torrents(const AppState& state);

// The JSON array of `torrents/info`.
[[nodiscard]] std::string filter_sort_page(const AppState& state, const Params& params);

[[nodiscard]] Row torrent_properties(const AppState& state, const bittorrent::session::TorrentSummary& summary);
[[nodiscard]] std::string tracker_rows(const AppState& state, const bittorrent::session::TorrentSummary& summary);
[[nodiscard]] std::string file_rows(const AppState& state, const bittorrent::session::TorrentSummary& summary);

[[nodiscard]] std::string build_info();
[[nodiscard]] std::string preferences(const AppState& state);
[[nodiscard]] std::string default_save_path(const core::configuration::Configuration& config);

// The global limit in bytes per second, 0 for none.
[[nodiscard]] std::int64_t rate_limit_bytes(const core::configuration::Configuration& config, bool download);
[[nodiscard]] Row transfer_info(const AppState& state,
                                const std::vector<bittorrent::session::TorrentSummary>& torrents);
[[nodiscard]] std::string categories(const AppState& state);
[[nodiscard]] std::string maindata(const AppState& state, const Params& params);

// The read-only endpoints (GET, HEAD and POST alike).
[[nodiscard]] Answer dispatch(const AppState& state, std::string_view scope, std::string_view action,
                              const Params& params);
// POST torrents/add: the answer once the torrents are stored (none when the
// blocking pool failed). Waits for the service without a blocking-pool thread,
// so it is a coroutine of the request's own.
[[nodiscard]] boost::asio::awaitable<std::optional<Reply>> add_torrents(const RequestContext& ctx, Params params);
// The endpoints that change something (POST only) but the add.
[[nodiscard]] Answer torrent_actions(const AppState& state, std::string_view scope, std::string_view action,
                                     const Params& params);

// Every label, in the order the store gives them; none when the table cannot
// be read (editCategory then answers as for a category that is not there).
[[nodiscard]] std::vector<core::Label> labels_or_empty(const core::DatabaseHandle& db);
// Gets or makes the tag of the name without white space at its ends: true when
// it exists afterwards; false for a name that is blank or a write the store refused.
[[nodiscard]] bool create_tag_by_name(const core::DatabaseHandle& db, std::string_view name);

// The info hashes `hashes` selects: "all" in any case is every torrent, else the
// "|"-separated pieces, trimmed and lower-cased, that the service knows.
[[nodiscard]] std::vector<std::string> parse_hashes(const AppState& state, const Params& params);

// Whether a client-given folder is acceptable: without a NUL character (the
// file system would end it there), absolute, and without a ".." component that
// would lead out of the folder it names.
enum class PathCheck : std::uint8_t { ok, not_absolute, climbs, nul };
[[nodiscard]] PathCheck check_client_path(std::string_view path);

}  // namespace webui::qbt
