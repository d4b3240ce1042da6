// The web API's request records: the add and inspect bodies (one record or an
// array of them), the small bodies of the per-torrent, settings, plugin and
// folder routes, and the checks their values pass before anything changes.
// Every reader follows the shared rules of json_read.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/session.hpp"
#include "webui/server/json_read.hpp"

namespace webui {

// --- Adding and inspecting

struct AddRequest {
    std::optional<std::string> magnet;
    std::optional<std::string> torrent_file;  // base64 of the .torrent bytes
    std::optional<std::string> save_path;
    bool start = true;
    std::optional<std::int32_t> label_id;
    std::optional<std::vector<std::uint64_t>> only_files;
    bool top_of_queue = false;
    bittorrent::session::StopCondition stop_condition = bittorrent::session::StopCondition::None;

    // The torrent to add, taken out of `magnet` and `torrent_file`. Errors
    // (answered 400): "provide exactly one of 'magnet' or 'torrent_file'",
    // "magnet must start with 'magnet:'", "torrent_file is not valid base64: "
    // + the decoder's description, "torrent_file decoded to zero bytes", then
    // "save_path must not contain a NUL character".
    [[nodiscard]] std::expected<bittorrent::session::TorrentSource, std::string> validate();
    // The refusal of a save_path that holds a NUL character, or none.
    [[nodiscard]] std::optional<std::string> check_save_path() const;
    // The options, member for member and unchanged.
    [[nodiscard]] bittorrent::session::AddTorrentOptions options() const;
};

struct InspectRequest {
    std::string torrent_file;
};

[[nodiscard]] json::ReadResult<AddRequest> read_add_request(const json::Value& value);
[[nodiscard]] json::ReadResult<InspectRequest> read_inspect_request(const json::Value& value);

// One record or an array of records, as a list in the order sent. When the
// value is neither, the one message "data did not match any variant of untagged
// enum OneOrMany" (without a place).
[[nodiscard]] json::ReadResult<std::vector<AddRequest>> read_add_batch(const json::Value& value);
[[nodiscard]] json::ReadResult<std::vector<InspectRequest>> read_inspect_batch(const json::Value& value);

// A torrent_file text as bytes: Unicode white space trimmed at both ends, then
// strict base64. Error: the decoder's description.
[[nodiscard]] std::expected<std::string, std::string> decode_torrent_file(std::string_view text);

// Checks every record of an add batch before any is added: "no torrents given"
// for none, else the first failure as "torrent " + its 1-based position + ": " +
// the check's message. The torrents in list order.
[[nodiscard]] std::expected<std::vector<bittorrent::session::TorrentSource>, std::string> validate_batch(
    std::vector<AddRequest>& batch);

struct InspectFile {
    std::uint64_t index = 0;
    std::string path;
    std::uint64_t size = 0;
};

struct InspectResult {
    std::string name;
    std::int64_t total_size = 0;
    std::vector<InspectFile> files;  // padding files left out; indexes keep their gaps
};

// Inspects each .torrent of the batch in order, stopping at the first failure:
// "no torrents given", "torrent N: not valid base64: ...", "torrent N: " + the
// parser's message.
[[nodiscard]] std::expected<std::vector<InspectResult>, std::string> inspect_batch(
    const std::vector<InspectRequest>& batch);

[[nodiscard]] std::string to_json(const InspectResult& result);

// --- The per-torrent, settings, plugin and folder bodies

struct QueueRequest {
    bittorrent::session::QueueMove to = bittorrent::session::QueueMove::Top;
};
struct FilePriorityRequest {
    std::uint64_t index = 0;
    std::int64_t priority = 0;
};
struct TrackerRequest {
    std::string url;
    std::uint64_t tier = 0;
    std::optional<std::string> from;
};
struct TagsRequest {
    std::vector<std::string> tags;
};
// Each limit: absent leaves it as it is, null removes the torrent's own limit,
// a number sets it.
struct LimitsRequest {
    std::optional<std::optional<double>> ratio;
    std::optional<std::optional<std::int64_t>> seed_minutes;
};
struct AltSpeedRequest {
    bool enabled = false;
};
struct EnabledBody {
    bool enabled = false;
};
struct LocationRequest {
    std::string path;
};
struct RenameRequest {
    std::string name;
    bool folder = false;
};
struct SettingRequest {
    std::string name;
    std::string value;
};
struct PathRequest {
    std::string path;
};

[[nodiscard]] json::ReadResult<QueueRequest> read_queue_request(const json::Value& value);
[[nodiscard]] json::ReadResult<FilePriorityRequest> read_file_priority_request(const json::Value& value);
[[nodiscard]] json::ReadResult<TrackerRequest> read_tracker_request(const json::Value& value);
[[nodiscard]] json::ReadResult<TagsRequest> read_tags_request(const json::Value& value);
[[nodiscard]] json::ReadResult<LimitsRequest> read_limits_request(const json::Value& value);
[[nodiscard]] json::ReadResult<AltSpeedRequest> read_alt_speed_request(const json::Value& value);
[[nodiscard]] json::ReadResult<EnabledBody> read_enabled_body(const json::Value& value);
[[nodiscard]] json::ReadResult<LocationRequest> read_location_request(const json::Value& value);
[[nodiscard]] json::ReadResult<RenameRequest> read_rename_request(const json::Value& value);
[[nodiscard]] json::ReadResult<SettingRequest> read_setting_request(const json::Value& value);
[[nodiscard]] json::ReadResult<PathRequest> read_path_request(const json::Value& value);

// The checks the handlers run before the torrent is looked up; none when the
// value passes, else the 400 message.
// "priority must be 0 (skip), 1 (normal), 2 (high) or 3 (maximum)"
[[nodiscard]] std::optional<std::string> check_priority(std::int64_t priority);
// "path must be absolute" unless the path is absolute by the rules of Windows
// paths (a drive letter, colon and separator; a network share; an
// extended-length or device prefix).
[[nodiscard]] std::optional<std::string> check_absolute(std::string_view path);
// With `folder`, "a folder name cannot contain a path" unless the trimmed name
// is one plain folder name; without, "a name cannot contain a NUL character"
// for a name with a NUL (any other text is a display name).
[[nodiscard]] std::optional<std::string> check_folder_name(std::string_view name, bool folder);

// The remove route's query: "delete_files" exactly "true" or "false" (absent:
// false). Errors: "provided string was not `true` or `false`", "duplicate field
// `delete_files`"; the route answers "Query deserialize error: " + the message.
[[nodiscard]] std::expected<bool, std::string> read_delete_files(std::string_view query);

}  // namespace webui
