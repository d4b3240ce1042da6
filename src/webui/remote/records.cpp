// Request records: reading, checks and the add and inspect batches.
#include "webui/remote/records.hpp"

#include <array>
#include <cstring>

#include "bittorrent/torrent_inspection.hpp"
#include "core/detail/database_text.hpp"
#include "webui/qbt/qbt_api.hpp"
#include "webui/server/detail/base64.hpp"
#include "webui/server/http.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace bs = bittorrent::session;
using json::FieldResult;
using json::ObjectReader;
using json::ReadError;
using json::Value;

namespace {

constexpr std::array<std::string_view, 3> k_stop_conditions = {"None", "MetadataReceived", "FilesChecked"};
constexpr std::array<std::string_view, 4> k_queue_moves = {"top", "up", "down", "bottom"};

std::string_view trim_white_space(std::string_view text) { return core::detail::trim_whitespace(text); }

template <class T>
std::function<FieldResult(const Value&)> into(T& out) {
    return [&out](const Value& v) { return json::read(v, out); };
}

template <class E, std::size_t N>
std::function<FieldResult(const Value&)> into_variant(E& out, const std::array<std::string_view, N>& names,
                                                      std::string_view expecting) {
    return [&out, &names, expecting](const Value& v) -> FieldResult {
        std::size_t index = 0;
        if (auto e = json::read_variant(v, names, expecting, index)) {
            return e;
        }
        out = static_cast<E>(index);
        return std::nullopt;
    };
}

// A three-state member: present and null, or present with a value.
template <class T>
std::function<FieldResult(const Value&)> into_three_state(std::optional<std::optional<T>>& out) {
    return [&out](const Value& v) -> FieldResult {
        std::optional<T> value;
        if (auto e = json::read(v, value)) {
            return e;
        }
        out = value;
        return std::nullopt;
    };
}

// Runs the reader, then reports the first required field (in declaration
// order) that did not appear.
template <class T>
json::ReadResult<T> finish(ObjectReader& reader, T& record, std::initializer_list<std::string_view> required) {
    if (auto e = reader.run()) {
        return std::unexpected(std::move(*e));
    }
    for (const std::string_view name : required) {
        if (!reader.seen(name)) {
            return std::unexpected(reader.missing(name));
        }
    }
    return std::move(record);
}

ReadError one_or_many_error() { return ReadError{"data did not match any variant of untagged enum OneOrMany", {}}; }

template <class T, class Reader>
json::ReadResult<std::vector<T>> read_batch(const Value& value, Reader reader) {
    if (auto one = reader(value)) {
        return std::vector<T>{std::move(*one)};
    }
    if (value.kind != Value::Kind::array) {
        return std::unexpected(one_or_many_error());
    }
    std::vector<T> list;
    for (const Value& item : value.items) {
        auto record = reader(item);
        if (!record) {
            return std::unexpected(one_or_many_error());
        }
        list.push_back(std::move(*record));
    }
    return list;
}

std::string position_prefix(std::size_t index) { return "torrent " + std::to_string(index + 1) + ": "; }

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// --- Adding and inspecting

json::ReadResult<AddRequest> read_add_request(const Value& value) {
    AddRequest r;
    ObjectReader reader(value, "struct AddRequest");
    reader.field("magnet", into(r.magnet));
    reader.field("torrent_file", into(r.torrent_file));
    reader.field("save_path", into(r.save_path));
    reader.field("start", into(r.start));
    reader.field("label_id", into(r.label_id));
    reader.field("only_files", into(r.only_files));
    reader.field("top_of_queue", into(r.top_of_queue));
    reader.field("stop_condition", into_variant(r.stop_condition, k_stop_conditions, "enum StopCondition"));
    return finish(reader, r, {});
}

json::ReadResult<InspectRequest> read_inspect_request(const Value& value) {
    InspectRequest r;
    ObjectReader reader(value, "struct InspectRequest");
    reader.field("torrent_file", into(r.torrent_file));
    return finish(reader, r, {"torrent_file"});
}

json::ReadResult<std::vector<AddRequest>> read_add_batch(const Value& value) {
    return read_batch<AddRequest>(value, &read_add_request);
}

json::ReadResult<std::vector<InspectRequest>> read_inspect_batch(const Value& value) {
    return read_batch<InspectRequest>(value, &read_inspect_request);
}

std::expected<std::string, std::string> decode_torrent_file(std::string_view text) {
    return detail::decode_base64(trim_white_space(text));
}

std::expected<bs::TorrentSource, std::string> AddRequest::validate() {
    auto link = std::exchange(magnet, std::nullopt);
    auto file = std::exchange(torrent_file, std::nullopt);
    if (link.has_value() == file.has_value()) {
        return std::unexpected("provide exactly one of 'magnet' or 'torrent_file'");
    }
    if (link) {
        if (!link->starts_with("magnet:")) {
            return std::unexpected("magnet must start with 'magnet:'");
        }
        if (auto refused = check_save_path()) {
            return std::unexpected(std::move(*refused));
        }
        return bs::Magnet{std::move(*link)};
    }
    auto bytes = decode_torrent_file(*file);
    if (!bytes) {
        return std::unexpected("torrent_file is not valid base64: " + bytes.error());
    }
    if (bytes->empty()) {
        return std::unexpected("torrent_file decoded to zero bytes");
    }
    if (auto refused = check_save_path()) {
        return std::unexpected(std::move(*refused));
    }
    bs::TorrentFile torrent;
    torrent.bytes.resize(bytes->size());
    std::memcpy(torrent.bytes.data(), bytes->data(), bytes->size());
    return torrent;
}

std::optional<std::string> AddRequest::check_save_path() const {
    // The same rules as the compatibility API's: a relative folder would land
    // under the server's working folder, and ".." out of the one it names.
    if (!save_path || save_path->empty()) {
        return std::nullopt;
    }
    switch (qbt::check_client_path(*save_path)) {
    case qbt::PathCheck::nul:
        // The file system would end the folder at the NUL and save somewhere else.
        return "save_path must not contain a NUL character";
    case qbt::PathCheck::not_absolute:
        return "save_path must be absolute";
    case qbt::PathCheck::climbs:
        return "save_path must not contain '..'";
    case qbt::PathCheck::ok:
        break;
    }
    return std::nullopt;
}

bs::AddTorrentOptions AddRequest::options() const {
    return bs::AddTorrentOptions{.save_path = save_path && !save_path->empty() ? save_path : std::nullopt,
                                 .only_files = only_files,
                                 .label_id = label_id,
                                 .start = start,
                                 .top_of_queue = top_of_queue,
                                 .stop_condition = stop_condition};
}

std::expected<std::vector<bs::TorrentSource>, std::string> validate_batch(std::vector<AddRequest>& batch) {
    if (batch.empty()) {
        return std::unexpected("no torrents given");
    }
    std::vector<bs::TorrentSource> torrents;
    torrents.reserve(batch.size());
    for (std::size_t n = 0; n < batch.size(); ++n) {
        auto torrent = batch[n].validate();
        if (!torrent) {
            return std::unexpected(position_prefix(n) + torrent.error());
        }
        torrents.push_back(std::move(*torrent));
    }
    return torrents;
}

std::expected<std::vector<InspectResult>, std::string> inspect_batch(const std::vector<InspectRequest>& batch) {
    if (batch.empty()) {
        return std::unexpected("no torrents given");
    }
    std::vector<InspectResult> results;
    for (std::size_t n = 0; n < batch.size(); ++n) {
        auto bytes = decode_torrent_file(batch[n].torrent_file);
        if (!bytes) {
            return std::unexpected(position_prefix(n) + "not valid base64: " + bytes.error());
        }
        const swarmkeep_bencode::ByteView view(reinterpret_cast<const std::byte*>(bytes->data()), bytes->size());
        auto inspected = bs::inspect_torrent_file(view);
        if (!inspected) {
            return std::unexpected(position_prefix(n) + inspected.error());
        }
        InspectResult result;
        result.name = std::move(inspected->name);
        result.total_size = static_cast<std::int64_t>(inspected->total_size);
        for (auto& file : inspected->files) {
            if (!file.padding) {
                result.files.push_back(InspectFile{file.index, std::move(file.path), file.length});
            }
        }
        results.push_back(std::move(result));
    }
    return results;
}

std::string to_json(const InspectResult& result) {
    std::vector<std::string> files;
    files.reserve(result.files.size());
    for (const InspectFile& f : result.files) {
        files.push_back(json::Object()
                            .unsigned_integer("index", f.index)
                            .string("path", f.path)
                            .unsigned_integer("size", f.size)
                            .text());
    }
    return json::Object()
        .string("name", result.name)
        .integer("total_size", result.total_size)
        .raw("files", json::array(files))
        .text();
}

// --- The small bodies

json::ReadResult<QueueRequest> read_queue_request(const Value& value) {
    QueueRequest r;
    ObjectReader reader(value, "struct QueueRequest");
    reader.allow_sequence();
    reader.field("to", into_variant(r.to, k_queue_moves, "enum QueueMove"));
    return finish(reader, r, {"to"});
}

json::ReadResult<FilePriorityRequest> read_file_priority_request(const Value& value) {
    FilePriorityRequest r;
    ObjectReader reader(value, "struct FilePriorityRequest");
    reader.allow_sequence();
    reader.field("index", into(r.index));
    reader.field("priority", into(r.priority));
    return finish(reader, r, {"index", "priority"});
}

json::ReadResult<TrackerRequest> read_tracker_request(const Value& value) {
    TrackerRequest r;
    ObjectReader reader(value, "struct TrackerRequest");
    reader.allow_sequence();
    reader.field("url", into(r.url));
    reader.field("tier", into(r.tier));
    reader.field("from", into(r.from));
    return finish(reader, r, {"url"});
}

json::ReadResult<TagsRequest> read_tags_request(const Value& value) {
    TagsRequest r;
    ObjectReader reader(value, "struct TagsRequest");
    reader.field("tags", into(r.tags));
    return finish(reader, r, {"tags"});
}

json::ReadResult<LimitsRequest> read_limits_request(const Value& value) {
    LimitsRequest r;
    ObjectReader reader(value, "struct LimitsRequest");
    reader.allow_sequence();
    reader.field("ratio", into_three_state(r.ratio));
    reader.field("seed_minutes", into_three_state(r.seed_minutes));
    return finish(reader, r, {});
}

json::ReadResult<AltSpeedRequest> read_alt_speed_request(const Value& value) {
    AltSpeedRequest r;
    ObjectReader reader(value, "struct AltSpeedRequest");
    reader.allow_sequence();
    reader.field("enabled", into(r.enabled));
    return finish(reader, r, {"enabled"});
}

json::ReadResult<EnabledBody> read_enabled_body(const Value& value) {
    EnabledBody r;
    ObjectReader reader(value, "struct EnabledBody");
    reader.field("enabled", into(r.enabled));
    return finish(reader, r, {"enabled"});
}

json::ReadResult<LocationRequest> read_location_request(const Value& value) {
    LocationRequest r;
    ObjectReader reader(value, "struct LocationRequest");
    reader.field("path", into(r.path));
    return finish(reader, r, {"path"});
}

json::ReadResult<RenameRequest> read_rename_request(const Value& value) {
    RenameRequest r;
    ObjectReader reader(value, "struct RenameRequest");
    reader.field("name", into(r.name));
    reader.field("folder", into(r.folder));
    return finish(reader, r, {"name"});
}

json::ReadResult<SettingRequest> read_setting_request(const Value& value) {
    SettingRequest r;
    ObjectReader reader(value, "struct SettingRequest");
    reader.field("name", into(r.name));
    reader.field("value", into(r.value));
    return finish(reader, r, {"name", "value"});
}

json::ReadResult<PathRequest> read_path_request(const Value& value) {
    PathRequest r;
    ObjectReader reader(value, "struct PathRequest");
    reader.field("path", into(r.path));
    return finish(reader, r, {"path"});
}

std::optional<std::string> check_priority(std::int64_t priority) {
    if (priority >= 0 && priority <= 3) {
        return std::nullopt;
    }
    return "priority must be 0 (skip), 1 (normal), 2 (high) or 3 (maximum)";
}

std::optional<std::string> check_absolute(std::string_view path) {
    const bool extended = path.starts_with("\\\\?\\");
    const bool share = path.size() > 2 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]);
    const bool drive = path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
    if (extended || share || drive) {
        return std::nullopt;
    }
    return "path must be absolute";
}

std::optional<std::string> check_folder_name(std::string_view name, bool folder) {
    if (!folder) {
        // Any text is a display name, but one that C strings and file names
        // would cut short at its NUL is none.
        if (name.find('\0') != std::string_view::npos) {
            return "a name cannot contain a NUL character";
        }
        return std::nullopt;
    }
    const std::string_view trimmed = trim_white_space(name);
    const bool drive = trimmed.size() >= 2 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':';
    const bool plain = !trimmed.empty() && trimmed != "." && trimmed != ".." && !drive &&
                       trimmed.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
    if (plain) {
        return std::nullopt;
    }
    return "a folder name cannot contain a path";
}

std::expected<bool, std::string> read_delete_files(std::string_view query) {
    std::optional<bool> value;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        const auto amp = query.find('&', start);
        const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const auto key = percent_decode(pair.substr(0, eq), true);
            if (key && *key == "delete_files") {
                if (value) {
                    return std::unexpected("duplicate field `delete_files`");
                }
                const auto text =
                    percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
                if (text && *text == "true") {
                    value = true;
                } else if (text && *text == "false") {
                    value = false;
                } else {
                    return std::unexpected("provided string was not `true` or `false`");
                }
            }
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return value.value_or(false);
}

}  // namespace webui
