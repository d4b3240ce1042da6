// The compatibility API's write side: adding torrents, torrent actions,
// categories, tags and the alternative speed switch; and the tag queue that
// tags torrents once the service has taken them.
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <expected>

#include "bittorrent/session.hpp"
#include "bittorrent/session_async.hpp"
#include "bittorrent/torrent_inspection.hpp"
#include "bittorrent/v2.hpp"
#include "core/bencode_scan.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/detail/database_text.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "webui/qbt/qbt_api.hpp"
#include "webui/qbt/qbt_tags.hpp"
#include "webui/remote/stored_add.hpp"
#include "webui/server/app.hpp"
#include "webui/server/detail/blocking.hpp"

namespace webui::qbt {

namespace bs = bittorrent::session;
namespace settings = core::settings;

namespace {

constexpr std::string_view k_log_target = "ferrowisp_gui::webui::qbt";

// The answer when the settings database refused a write.
TextReply write_failed() { return text_reply(500, "Could not store the change"); }

std::string lower_hex(const swarmkeep_bencode::Id20& id) { return id.to_hex(); }

// ASCII case-insensitive equality, as label names compare.
bool same_label(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

const core::Label* find_by_name(const std::vector<core::Label>& labels, std::string_view name) {
    for (const auto& l : labels) {
        if (same_label(l.name, name)) {
            return &l;
        }
    }
    return nullptr;
}

std::optional<double> parse_real(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

TextReply path_refusal(PathCheck check) {
    switch (check) {
    case PathCheck::not_absolute:
        return text_reply(400, "Save path must be absolute");
    case PathCheck::nul:
        return text_reply(400, "Save path must not contain a NUL character");
    case PathCheck::climbs:
    case PathCheck::ok:
        break;
    }
    return text_reply(400, "Save path must not lead out of its folder");
}

// The refusal of the folder a path parameter names, if any. A value that was
// not UTF-8 would be stored with U+FFFD in the place of its bytes, naming no
// folder the client has.
std::optional<TextReply> save_path_refusal(const Params& params, const std::string& name, std::string_view path) {
    if (params.not_utf8.contains(name)) {
        return text_reply(400, "Save path must be valid UTF-8");
    }
    if (const auto check = check_client_path(path); check != PathCheck::ok) {
        return path_refusal(check);
    }
    return std::nullopt;
}

// The refusal of a category name that was not UTF-8: it would be stored with
// U+FFFD in the place of its bytes, a name no client gave, and found again by
// any other bytes that are not UTF-8 either.
std::optional<TextReply> category_refusal(const Params& params) {
    if (params.not_utf8.contains("category")) {
        return text_reply(400, "Category must be valid UTF-8");
    }
    return std::nullopt;
}

// The v1 info hash of a .torrent file: SHA-1 of its info dictionary when that
// holds "pieces".
std::optional<std::string> file_info_hash(const std::string& bytes) {
    const auto view = swarmkeep_bencode::as_bytes(bytes);
    const auto info = core::bencode_scan::dict_value(view, std::string_view("info"));
    if (!info) {
        return std::nullopt;
    }
    return bittorrent::v2::info_hashes(*info).v1;
}

// A torrent's own share limits from the compatibility API's values, as
// setShareLimits and the add take them: a ratio of -2 or less, or a seeding
// time below -1, clears the own limit (the global one applies); a ratio below
// 0, or a time below 1 minute, is stored as 0 (no limit).
std::optional<double> own_ratio_limit(double ratio) {
    return ratio <= -2.0 ? std::nullopt : std::optional(std::max(ratio, 0.0));
}
std::optional<std::int64_t> own_seed_minutes(std::int64_t minutes) {
    return minutes < -1 ? std::nullopt : std::optional<std::int64_t>(minutes < 1 ? 0 : minutes);
}

// The share limits an add gives its torrents; each none when not given.
struct AddLimits {
    std::optional<std::optional<double>> ratio;
    std::optional<std::optional<std::int64_t>> minutes;
};

std::expected<AddLimits, TextReply> add_limits(const Params& params) {
    AddLimits limits;
    // An empty value counts as not given, as in a form whose field was left blank.
    if (const std::string& text = params.get("ratioLimit"); !text.empty()) {
        const auto ratio = parse_real(text);
        if (!ratio) {
            return std::unexpected(text_reply(400, "ratioLimit must be a number"));
        }
        limits.ratio = own_ratio_limit(*ratio);
    }
    if (const std::string& text = params.get("seedingTimeLimit"); !text.empty()) {
        const auto minutes = parse_signed(text);
        if (!minutes) {
            return std::unexpected(text_reply(400, "seedingTimeLimit must be a whole number of minutes"));
        }
        limits.minutes = own_seed_minutes(*minutes);
    }
    return limits;
}

// Gives a torrent the add's category, tags and share limits (a torrent that was
// there already gets them as a new one does, so that a client trying again
// finds all it asked for); false when a write failed.
bool apply_add_extras(const AppState& state, const std::string& hash, std::optional<std::int32_t> label_id,
                      const std::vector<std::int32_t>& tag_ids, const AddLimits& limits) {
    bool ok = true;
    if (label_id && !state.session->set_label(hash, label_id)) {
        ok = false;
    }
    for (const auto id : tag_ids) {
        if (auto linked = core::database::tag_torrent(state.config->database(), hash, id); !linked) {
            core::log_write_failure("torrent_tag", hash, linked);
            ok = false;
        }
    }
    if (limits.ratio && !state.session->set_ratio_limit(hash, *limits.ratio)) {
        ok = false;
    }
    if (limits.minutes && !state.session->set_seed_time_limit(hash, *limits.minutes)) {
        ok = false;
    }
    return ok;
}

// What an add takes to the service once its parameters are checked.
struct PreparedAdd {
    struct Entry {
        bs::TorrentSource source;
        std::optional<std::string> v1;
    };
    std::vector<Entry> entries;
    bs::AddTorrentOptions options;
    std::vector<std::int32_t> tag_ids;
    AddLimits limits;
};

// The add's checks and its category and tags, before anything is added: the
// add to do, or the answer.
std::variant<PreparedAdd, TextReply> prepare_add(const AppState& state, const Params& params) {
    const std::string save_path(trim(params.get("savepath")));
    if (!save_path.empty()) {
        if (auto refused = save_path_refusal(params, "savepath", save_path)) {
            return std::move(*refused);
        }
    }
    if (auto refused = category_refusal(params)) {
        return std::move(*refused);
    }
    auto limits = add_limits(params);
    if (!limits) {
        return std::move(limits.error());
    }
    PreparedAdd add;
    add.limits = *limits;
    for (const auto& file : params.files) {
        const auto bytes = swarmkeep_bencode::as_bytes(file);
        // Read once: the check here and the add take the same reading.
        auto parsed = bs::parse_torrent_file(swarmkeep_bencode::ByteBuffer(bytes.begin(), bytes.end()));
        if (!bs::inspect_torrent_file(*parsed)) {
            return text_reply(415, "Error: an uploaded file is not a valid torrent file.");
        }
        bs::TorrentFile source;
        source.parsed = std::move(parsed);
        add.entries.push_back({std::move(source), file_info_hash(file)});
    }
    for (const auto& line : split_list(params.get("urls"), '\n')) {
        if (line.size() >= 7 && line.starts_with("magnet:")) {
            std::optional<std::string> v1;
            if (const auto ids = bittorrent::v2::magnet_info_hashes(line); ids.v1) {
                v1 = lower_hex(*ids.v1);
            }
            add.entries.push_back({bs::Magnet{line}, std::move(v1)});
        } else {
            swarmkeep::log::warn(k_log_target,
                                 "qBittorrent API: not fetching {} - only magnet links are taken from urls", line);
        }
    }
    if (add.entries.empty()) {
        return ok_text("Fails.");
    }
    const auto& db = state.config->database();

    std::optional<core::Label> label;
    if (const std::string category(trim(params.get("category"))); !category.empty()) {
        if (!state.session->label_id_by_name(category)) {
            core::Label fresh;
            fresh.name = category;
            if (auto stored = core::database::upsert_label(db, fresh); !stored) {
                core::log_write_failure("label", category, stored);
                return write_failed();
            }
        }
        auto labels = core::database::list_labels(db);
        if (!labels) {
            return write_failed();
        }
        if (const auto* found = find_by_name(*labels, category)) {
            label = *found;
        }
    }
    bs::AddTorrentOptions& options = add.options;
    if (!save_path.empty()) {
        options.save_path = save_path;
    } else if (label && label->save_path_enabled && !label->save_path.empty()) {
        options.save_path = label->save_path;
    }
    options.start = !(param_is_true(params, "stopped") || param_is_true(params, "paused"));
    options.top_of_queue = param_is_true(params, "addToTopOfQueue");
    const std::string& condition = params.get("stopCondition");
    options.stop_condition = condition == "MetadataReceived" ? bs::StopCondition::MetadataReceived
                             : condition == "FilesChecked"   ? bs::StopCondition::FilesChecked
                                                             : bs::StopCondition::None;
    if (label) {
        options.label_id = label->id;
    }
    // The tags are made before anything is added, so that a refused write
    // leaves no torrent behind that misses its tags.
    const auto tag_names = split_list(params.get("tags"), ',');
    if (!tag_names.empty()) {
        auto ids = core::database::ensure_tag_ids(tag_names, db);
        if (!ids) {
            core::log_write_failure("tag", ids);
            return write_failed();
        }
        add.tag_ids = std::move(*ids);
    }
    // A new torrent gets them with its own rows (one that is there already, in finish_add).
    options.tag_ids = add.tag_ids;
    options.ratio_limit = add.limits.ratio.value_or(std::nullopt);
    options.seed_time_limit = add.limits.minutes.value_or(std::nullopt);
    return add;
}

// What became of one entry: its outcome, none when it was not stored in time.
struct AddedEntry {
    std::optional<bs::StoredAdd> added;
    std::optional<std::string> v1;
};

// What the request is answered, and the torrents it stored that are to be
// taken back because that answer is a failure.
struct FinishedAdd {
    TextReply reply;
    std::vector<std::string> taken_back;
};

// After the adds: the answer, and the category, tags and limits of the torrents
// that were there already (a new one got them with its own rows). "Ok." means
// every torrent of the request is kept with all the form asked for, so an entry
// not stored in time fails the whole request: the torrents stored in time are
// taken back, and the late one too once it lands. A failed write of those
// extras fails it the same way.
FinishedAdd finish_add(const AppState& state, const PreparedAdd& add, const std::vector<AddedEntry>& results) {
    bool any = false;
    std::size_t late = 0;
    std::vector<std::string> stored;
    std::vector<std::string> present;
    for (const auto& result : results) {
        const auto& added = result.added;
        if (!added) {
            ++late;
            continue;
        }
        if (added->outcome == bs::StoredAdd::Outcome::refused) {
            continue;
        }
        any = true;
        (added->outcome == bs::StoredAdd::Outcome::stored ? stored : present).push_back(added->info_hash);
    }
    if (late > 0) {
        swarmkeep::log::warn(k_log_target,
                             "qBittorrent API: {} of {} added torrent(s) were not stored in time; the add fails and "
                             "its {} stored torrent(s) are taken back",
                             late, results.size(), stored.size());
        return FinishedAdd{ok_text("Fails."), std::move(stored)};
    }
    bool extras_stored = true;
    for (const auto& hash : present) {
        extras_stored = apply_add_extras(state, hash, add.options.label_id, add.tag_ids, add.limits) && extras_stored;
    }
    if (!extras_stored) {
        if (!stored.empty()) {
            swarmkeep::log::warn(k_log_target, "qBittorrent API: taking back {} torrent(s) of an add that failed",
                                 stored.size());
        }
        return FinishedAdd{write_failed(), std::move(stored)};
    }
    return FinishedAdd{ok_text(any ? "Ok." : "Fails."), {}};
}

// The same command for each torrent the request names, one after another,
// each awaited until the engine has carried it out.
using Command = boost::asio::awaitable<void> (*)(bs::Session&, std::string);

boost::asio::awaitable<Reply> each_then_ok(std::shared_ptr<bs::Session> session, std::vector<std::string> hashes,
                                           Command command) {
    for (auto& hash : hashes) {
        auto done = command(*session, std::move(hash));
        co_await std::move(done);
    }
    co_return ok_text();
}

AwaitedReply awaited_for_each(const AppState& state, const Params& params, Command command) {
    return [session = state.session, hashes = parse_hashes(state, params), command] {
        return each_then_ok(session, hashes, command);
    };
}

boost::asio::awaitable<Reply> removed_then_ok(std::shared_ptr<bs::Session> session, std::vector<std::string> hashes,
                                              bool delete_files) {
    auto removal = bs::async_remove_torrents(*session, std::move(hashes), delete_files);
    co_await std::move(removal);
    co_return ok_text();
}

boost::asio::awaitable<Reply> prioritised_then_ok(std::shared_ptr<bs::Session> session, std::string hash,
                                                  std::vector<std::pair<std::size_t, std::int64_t>> priorities) {
    auto change = bs::async_set_file_priorities(*session, std::move(hash), std::move(priorities));
    co_await std::move(change);
    co_return ok_text();
}

// Whether every id is the index of one of the files listed.
bool lists_every_id(const std::vector<bs::FileSummary>& files, const std::vector<std::uint64_t>& ids) {
    return !files.empty() && std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
        return std::any_of(files.begin(), files.end(), [&](const bs::FileSummary& f) { return f.index == id; });
    });
}

// A re-add (a tracker change, a move, a check) has the torrent out of the engine
// for a while, and its file list is empty meanwhile: the ids are checked again
// once it is back, and the priorities then go in behind what was asked before.
boost::asio::awaitable<Reply> prioritised_once_listed(std::shared_ptr<bs::Session> session, std::string hash,
                                                      std::optional<bool> show_padding, std::vector<std::uint64_t> ids,
                                                      std::vector<std::pair<std::size_t, std::int64_t>> priorities) {
    for (;;) {
        auto over = bs::async_readd_over(*session, hash);
        const bool waited = co_await std::move(over);
        const auto files = show_padding ? session->files(hash, *show_padding) : session->files(hash);
        if (lists_every_id(files, ids)) {
            auto set = prioritised_then_ok(session, hash, std::move(priorities));
            co_return co_await std::move(set);
        }
        if (!waited) {
            co_return text_reply(409, "File ID not found");
        }
    }
}

boost::asio::awaitable<Reply> renamed_reply(std::shared_ptr<bs::Session> session, std::string hash,
                                            std::string new_path) {
    auto rename = bs::async_rename_folder(*session, std::move(hash), std::move(new_path));
    auto renamed = co_await std::move(rename);
    if (!renamed) {
        co_return text_reply(409, renamed.error());
    }
    co_return ok_text();
}

template <class Op>
Answer for_each_hash(const AppState& state, const Params& params, Op op) {
    for (const auto& hash : parse_hashes(state, params)) {
        op(hash);
    }
    return ok_text();
}

// for_each_hash for an operation that stores what it changes: every torrent is
// still tried, and a refused write answers as one, not "Ok.".
template <class Op>
Answer for_each_hash_stored(const AppState& state, const Params& params, Op op) {
    bool stored = true;
    for (const auto& hash : parse_hashes(state, params)) {
        stored = static_cast<bool>(op(hash)) && stored;
    }
    return stored ? Answer(ok_text()) : Answer(write_failed());
}

// The lower-cased `hash` when the service knows it.
std::optional<std::string> known_hash(const AppState& state, const Params& params) {
    std::string hash = ascii_lower(params.get("hash"));
    if (!state.session->contains(hash)) {
        return std::nullopt;
    }
    return hash;
}

Answer set_share_limits(const AppState& state, const Params& params) {
    const auto ratio = parse_real(params.get("ratioLimit"));
    const auto minutes = parse_signed(params.get("seedingTimeLimit"));
    if (!params.has("ratioLimit") || !params.has("seedingTimeLimit") || !ratio || !minutes) {
        return text_reply(400, "Bad Request");
    }
    const std::optional<double> own_ratio = own_ratio_limit(*ratio);
    const std::optional<std::int64_t> own_minutes = own_seed_minutes(*minutes);
    return for_each_hash_stored(state, params, [&](const std::string& hash) {
        const bool ratio_stored = static_cast<bool>(state.session->set_ratio_limit(hash, own_ratio));
        return static_cast<bool>(state.session->set_seed_time_limit(hash, own_minutes)) && ratio_stored;
    });
}

Answer file_priority(const AppState& state, const Params& params) {
    const std::string hash = ascii_lower(params.get("hash"));
    const auto priority = parse_signed(params.get("priority"));
    std::int64_t service_priority = 0;
    if (!priority || (*priority != 0 && *priority != 1 && *priority != 6 && *priority != 7)) {
        return text_reply(400, "Priority is not valid");
    }
    service_priority = *priority == 6 ? 2 : *priority == 7 ? 3 : *priority;
    std::vector<std::uint64_t> ids;
    const std::string& id_text = params.get("id");
    std::size_t start = 0;
    for (;;) {
        const auto bar = id_text.find('|', start);
        const auto id =
            parse_unsigned(std::string_view(id_text).substr(start, bar == std::string::npos ? bar : bar - start));
        if (!id) {
            return text_reply(400, "File IDs must be integers");
        }
        ids.push_back(*id);
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    if (!state.session->contains(hash)) {
        return not_found();
    }
    std::vector<std::pair<std::size_t, std::int64_t>> priorities;
    for (const auto id : ids) {
        priorities.emplace_back(static_cast<std::size_t>(id), service_priority);
    }
    if (lists_every_id(state.session->files(hash), ids)) {
        return AwaitedReply([session = state.session, hash, priorities = std::move(priorities)] {
            return prioritised_then_ok(session, hash, priorities);
        });
    }
    std::optional<bool> show_padding;
    if (state.config) {
        show_padding = settings::ui::show_padding_files.get(*state.config);
    }
    return AwaitedReply(
        [session = state.session, hash, show_padding, ids = std::move(ids), priorities = std::move(priorities)] {
            return prioritised_once_listed(session, hash, show_padding, ids, priorities);
        });
}

Answer rename_folder(const AppState& state, const Params& params) {
    const auto hash = known_hash(state, params);
    if (!hash) {
        return not_found();
    }
    const auto strip = [](std::string_view text) {
        while (text.starts_with('/')) {
            text.remove_prefix(1);
        }
        while (text.ends_with('/')) {
            text.remove_suffix(1);
        }
        return std::string(text);
    };
    const std::string old_path = strip(params.get("oldPath"));
    const std::string new_path = strip(params.get("newPath"));
    const auto folder = state.session->own_folder(*hash);
    if (!folder || folder->filename().string() != old_path) {
        return text_reply(409, "Only the torrent's top folder can be renamed");
    }
    // The service takes one plain folder name and refuses an existing target,
    // so a new path cannot lead out of the save folder or over other files.
    return AwaitedReply(
        [session = state.session, hash = *hash, new_path] { return renamed_reply(session, hash, new_path); });
}

}  // namespace

std::vector<core::Label> labels_or_empty(const core::DatabaseHandle& db) {
    auto labels = core::database::list_labels(db);
    if (!labels) {
        return {};
    }
    return std::move(*labels);
}

bool create_tag_by_name(const core::DatabaseHandle& db, std::string_view name) {
    const std::string_view trimmed = core::detail::trim_whitespace(name);
    if (trimmed.empty()) {
        return false;
    }
    auto id = core::database::tag_id_for_name(db, trimmed);
    if (!id) {
        core::log_write_failure("tag", trimmed, id);
        return false;
    }
    return true;
}

namespace {

Answer save_category(const AppState& state, const Params& params, bool create) {
    const std::string name(trim(params.get("category")));
    if (name.empty()) {
        return text_reply(400, "Category cannot be empty");
    }
    if (auto refused = category_refusal(params)) {
        return std::move(*refused);
    }
    const auto& db = state.config->database();
    core::Label label;
    if (create) {
        if (state.session->label_id_by_name(name)) {
            return text_reply(409, "Category name is invalid");
        }
        label.name = name;
    } else {
        // A table that cannot be read is answered as a category that is not there.
        const auto labels = labels_or_empty(db);
        const core::Label* found = find_by_name(labels, name);
        if (found == nullptr) {
            return text_reply(409, "Category editing failed");
        }
        label = *found;
    }
    const std::string save_path(trim(params.get("savePath")));
    if (!save_path.empty()) {
        if (auto refused = save_path_refusal(params, "savePath", save_path)) {
            return std::move(*refused);
        }
    }
    label.save_path = save_path;
    label.save_path_enabled = !save_path.empty();
    if (auto stored = core::database::upsert_label(db, label); !stored) {
        core::log_write_failure("label", name, stored);
        return write_failed();
    }
    return ok_text();
}

Answer remove_categories(const AppState& state, const Params& params) {
    const auto& db = state.config->database();
    for (const auto& name : split_list(params.get("categories"), '\n')) {
        const auto id = state.session->label_id_by_name(name);
        if (!id) {
            continue;
        }
        if (auto removed = core::database::delete_label(db, *id); !removed) {
            core::log_write_failure("label", name, removed);
            return write_failed();
        }
    }
    return ok_text();
}

Answer tag_action(const AppState& state, std::string_view action, const Params& params) {
    const auto& db = state.config->database();
    const auto names = split_list(params.get("tags"), ',');
    if (action == "createTags") {
        // A refused write is answered as one, never as success.
        bool stored = true;
        for (const auto& name : names) {
            if (!core::detail::trim_whitespace(name).empty()) {
                stored = create_tag_by_name(db, name) && stored;
            }
        }
        return stored ? ok_text() : write_failed();
    }
    if (action == "deleteTags") {
        auto tags = core::database::list_tags(db);
        if (!tags) {
            return write_failed();
        }
        // Every named tag is tried; one that could not be deleted makes the answer an error.
        bool deleted = true;
        for (const auto& tag : *tags) {
            if (std::find(names.begin(), names.end(), tag.name) == names.end()) {
                continue;
            }
            if (auto removed = core::database::delete_tag(db, tag.id); !removed) {
                core::log_write_failure("tag", tag.name, removed);
                deleted = false;
            }
        }
        return deleted ? ok_text() : write_failed();
    }
    if (action == "addTags") {
        std::vector<std::int32_t> ids;
        if (!names.empty()) {
            auto made = core::database::ensure_tag_ids(names, db);
            if (!made) {
                core::log_write_failure("tag", made);
                return write_failed();
            }
            ids = std::move(*made);
        }
        for (const auto& hash : parse_hashes(state, params)) {
            for (const auto id : ids) {
                if (auto linked = core::database::tag_torrent(db, hash, id); !linked) {
                    core::log_write_failure("torrent_tag", hash, linked);
                    return write_failed();
                }
            }
        }
        return ok_text();
    }
    // removeTags
    for (const auto& hash : parse_hashes(state, params)) {
        auto tags = core::database::torrent_tags(db, hash);
        if (!tags) {
            return write_failed();
        }
        for (const auto& tag : *tags) {
            if (!names.empty() && std::find(names.begin(), names.end(), tag.name) == names.end()) {
                continue;
            }
            if (auto unlinked = core::database::untag_torrent(db, hash, tag.id); !unlinked) {
                core::log_write_failure("torrent_tag", hash, unlinked);
                return write_failed();
            }
        }
    }
    return ok_text();
}

Answer set_alt_speed(const AppState& state, bool on) {
    const auto& key = settings::speed::alt_enabled;
    auto written = core::database::set_setting(state.config->database(), key.key(), on ? "true" : "false");
    if (!written || *written == 0) {
        if (!written) {
            core::log_write_failure("setting", key.key(), written);
        }
        return write_failed();
    }
    return ok_text();
}

Answer torrents_action(const AppState& state, std::string_view action, const Params& params) {
    auto& session = *state.session;
    if (action == "stop" || action == "pause") {
        return awaited_for_each(state, params, &bs::async_pause);
    }
    if (action == "start" || action == "resume") {
        return awaited_for_each(state, params, &bs::async_resume);
    }
    if (action == "setForceStart") {
        if (param_is_true(params, "value")) {
            return awaited_for_each(state, params, &bs::async_resume);
        }
        return ok_text();
    }
    if (action == "recheck") {
        return for_each_hash(state, params, [&](const std::string& h) { session.recheck(h); });
    }
    if (action == "reannounce") {
        return awaited_for_each(state, params, &bs::async_reannounce);
    }
    // The hashes as one change, stored together and in their queue order.
    const auto queue = [&](bs::QueueMove move) {
        session.queue_move(parse_hashes(state, params), move);
        return ok_text();
    };
    if (action == "topPrio") {
        return queue(bs::QueueMove::Top);
    }
    if (action == "bottomPrio") {
        return queue(bs::QueueMove::Bottom);
    }
    if (action == "increasePrio") {
        return queue(bs::QueueMove::Up);
    }
    if (action == "decreasePrio") {
        return queue(bs::QueueMove::Down);
    }
    if (action == "delete") {
        return AwaitedReply(
            [session = state.session, hashes = parse_hashes(state, params),
             files = param_is_true(params, "deleteFiles")] { return removed_then_ok(session, hashes, files); });
    }
    if (action == "setLocation") {
        const std::string location(trim(params.get("location")));
        if (location.empty()) {
            return text_reply(400, "Save path cannot be empty");
        }
        if (auto refused = save_path_refusal(params, "location", location)) {
            return std::move(*refused);
        }
        // Every torrent's move is checked before any starts, so a refused one is
        // answered and nothing moves; the move itself checks again, so no
        // existing file is overwritten.
        const auto hashes = parse_hashes(state, params);
        for (const auto& h : hashes) {
            if (auto refused = session.move_refusal(h, location)) {
                return text_reply(409, std::move(*refused));
            }
        }
        for (const auto& h : hashes) {
            session.move_storage(h, location);
        }
        return ok_text();
    }
    if (action == "setCategory") {
        const std::string& category = params.get("category");
        if (auto refused = category_refusal(params)) {
            return std::move(*refused);
        }
        std::optional<std::int32_t> id;
        if (!category.empty()) {
            id = session.label_id_by_name(category);
            if (!id) {
                return text_reply(409, "Category does not exist");
            }
        }
        return for_each_hash_stored(state, params, [&](const std::string& h) { return session.set_label(h, id); });
    }
    if (action == "setShareLimits") {
        return set_share_limits(state, params);
    }
    if (action == "rename") {
        const auto hash = known_hash(state, params);
        if (!hash) {
            return not_found();
        }
        const std::string name(trim(params.get("name")));
        if (name.empty() || name.find('\0') != std::string::npos) {
            return text_reply(409, "Incorrect torrent name");
        }
        if (!session.set_display_name(*hash, name)) {
            return write_failed();
        }
        return ok_text();
    }
    if (action == "renameFolder") {
        return rename_folder(state, params);
    }
    if (action == "filePrio") {
        return file_priority(state, params);
    }
    if (action == "addTrackers" || action == "editTracker" || action == "removeTrackers") {
        const auto hash = known_hash(state, params);
        if (!hash) {
            return not_found();
        }
        if (action == "addTrackers") {
            // One change for all of them: a crash keeps none or every one.
            (void)session.add_trackers(*hash, split_list(params.get("urls"), '\n'));
            return ok_text();
        }
        if (action == "editTracker") {
            if (!session.edit_tracker(*hash, params.get("url"), trim(params.get("newUrl")))) {
                return text_reply(409, "Tracker not found or new URL invalid");
            }
            return ok_text();
        }
        session.remove_trackers(*hash, split_list(params.get("urls"), '|'));
        return ok_text();
    }
    if (action == "createCategory") {
        return save_category(state, params, true);
    }
    if (action == "editCategory") {
        return save_category(state, params, false);
    }
    if (action == "removeCategories") {
        return remove_categories(state, params);
    }
    if (action == "createTags" || action == "deleteTags" || action == "addTags" || action == "removeTags") {
        return tag_action(state, action, params);
    }
    return NotHandled{};
}

}  // namespace

std::vector<std::string> parse_hashes(const AppState& state, const Params& params) {
    std::vector<std::string> out;
    const std::string& text = params.get("hashes");
    if (ascii_lower(text) == "all") {
        for (const auto& t : all_torrents(state)) {
            out.push_back(t.info_hash);
        }
        return out;
    }
    for (const auto& piece : split_list(text, '|')) {
        std::string hash = ascii_lower(piece);
        if (state.session->contains(hash)) {
            out.push_back(std::move(hash));
        }
    }
    return out;
}

Answer torrent_actions(const AppState& state, std::string_view scope, std::string_view action, const Params& params) {
    if (scope == "torrents") {
        return torrents_action(state, action, params);
    }
    if (scope == "transfer") {
        if (action == "setSpeedLimitsMode") {
            // Only "1" means on: qBittorrent-style tools send 0 or 1, and any
            // other value, or none, turns the mode off.
            return set_alt_speed(state, params.get("mode") == "1");
        }
        if (action == "toggleSpeedLimitsMode") {
            return set_alt_speed(state, !settings::speed::alt_enabled.read(*state.config).value_or(false));
        }
    }
    if (scope == "app" && action == "setPreferences") {
        // Accepted and not looked at: the preferences are the program's own.
        return ok_text();
    }
    return NotHandled{};
}

boost::asio::awaitable<std::optional<Reply>> add_torrents(const RequestContext& ctx, Params params) {
    auto state = ctx.env().state;
    // Counted before anything is read: every part and every line may be a torrent.
    const std::size_t count = params.files.size() + split_list(params.get("urls"), '\n').size();
    if (const std::size_t limit = ctx.env().add_batch_limit; count > limit) {
        co_return Reply(text_reply(413, "At most " + std::to_string(limit) + " torrents can be added at once (" +
                                            std::to_string(count) + " given)"));
    }
    // Named jobs: g++ 12 destroys temporaries inside a co_await expression twice.
    auto prepare = [state, params = std::move(params)] { return prepare_add(*state, params); };
    auto prepared = co_await ctx.blocking(std::move(prepare));
    if (!prepared) {
        co_return std::nullopt;
    }
    if (auto* reply = std::get_if<TextReply>(&*prepared)) {
        co_return Reply(std::move(*reply));
    }
    auto& add = std::get<PreparedAdd>(*prepared);
    // "Ok." only once the torrents are stored with their tags and limits: a
    // client that reads the list, or a crash, right after the answer sees them.
    const auto deadline = std::chrono::steady_clock::now() + ctx.env().add_store_bound;
    // An add that lands after the answer said "Fails." is taken back: the
    // client was told it failed, and it would lack the form's tags and limits.
    std::vector<std::pair<bs::TorrentSource, bs::AddTorrentOptions>> torrents;
    torrents.reserve(add.entries.size());
    for (auto& entry : add.entries) {
        torrents.emplace_back(std::move(entry.source), add.options);
    }
    auto added = co_await add_when_stored(ctx, std::move(torrents), deadline, k_log_target, "qBittorrent API");
    if (!added) {
        co_return std::nullopt;
    }
    std::vector<AddedEntry> results;
    results.reserve(added->outcomes.size());
    for (std::size_t n = 0; n < added->outcomes.size(); ++n) {
        results.push_back(AddedEntry{std::move(added->outcomes[n]), add.entries[n].v1});
    }
    auto finish = [state, add = std::move(add), results = std::move(results)] {
        return finish_add(*state, add, results);
    };
    auto finished = co_await ctx.blocking(std::move(finish));
    if (!finished) {
        co_return std::nullopt;
    }
    // Only "Ok." keeps a torrent that landed late after an earlier add of it
    // failed: after any other answer it is taken back, as that answer says.
    if (finished->reply.status == 200 && finished->reply.text == "Ok.") {
        added->answer.answered(true);
    } else {
        added->answer.answered_taking_back(finished->taken_back);
    }
    co_return Reply(std::move(finished->reply));
}

// --- The tag queue

TagQueue::TagQueue(std::chrono::milliseconds retry) : m_retry(retry) {}

TagQueue::~TagQueue() {
    {
        const std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool TagQueue::push(const std::shared_ptr<bs::Session>& session,
                    const std::shared_ptr<const core::Configuration>& config, std::string info_hash,
                    std::vector<std::int32_t> tag_ids) {
    {
        const std::lock_guard lock(m_lock);
        if (m_stop || m_jobs.size() + m_busy >= k_capacity) {
            return false;
        }
        m_jobs.push_back(
            Job{session, config, std::move(info_hash), std::move(tag_ids), 0, std::chrono::steady_clock::now()});
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { run(); });
        }
    }
    m_wake.notify_all();
    return true;
}

std::size_t TagQueue::size() const {
    const std::lock_guard lock(m_lock);
    return m_jobs.size() + m_busy;
}

bool TagQueue::attempt(Job& job) {
    const auto session = job.session.lock();
    const auto config = job.config.lock();
    if (!session || !config) {
        return true;
    }
    if (!session->contains(job.info_hash)) {
        return false;
    }
    const auto& db = config->database();
    for (const auto id : job.tag_ids) {
        (void)core::database::tag_torrent(db, job.info_hash, id);
    }
    const auto tags = core::database::torrent_tags(db, job.info_hash);
    if (!tags) {
        return false;
    }
    return std::all_of(job.tag_ids.begin(), job.tag_ids.end(), [&](std::int32_t id) {
        return std::any_of(tags->begin(), tags->end(), [&](const core::Tag& t) { return t.id == id; });
    });
}

void TagQueue::run() {
    pthread_setname_np(pthread_self(), "fw-qbt-tags");
    std::unique_lock lock(m_lock);
    while (!m_stop) {
        if (m_jobs.empty()) {
            m_wake.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto next =
            std::min_element(m_jobs.begin(), m_jobs.end(), [](const Job& a, const Job& b) { return a.due < b.due; });
        if (next->due > now) {
            m_wake.wait_until(lock, next->due);
            continue;
        }
        Job job = std::move(*next);
        m_jobs.erase(next);
        ++m_busy;
        lock.unlock();
        const bool finished = attempt(job);
        lock.lock();
        --m_busy;
        if (!finished && ++job.attempts < k_attempts) {
            job.due = std::chrono::steady_clock::now() + m_retry;
            m_jobs.push_back(std::move(job));
        }
    }
}

TagQueue& tag_queue() {
    static TagQueue queue;
    return queue;
}

}  // namespace webui::qbt
