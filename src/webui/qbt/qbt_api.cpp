// The compatibility API's read side: torrent rows, details, application
// information, preferences, transfer figures and the main data.
#include "webui/qbt/qbt_api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include "bittorrent/detail/in_parallel.hpp"
#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/sqlite.hpp"
#include "core/ui_text.hpp"
#include "core/utils.hpp"
#include "core/version.hpp"
#include "swarmkeep/base/quote.hpp"
#include "webui/remote/remote.hpp"
#include "webui/server/app.hpp"
#include "webui/server/json_write.hpp"
#include "webui/server/web_settings.hpp"

namespace webui::qbt {

namespace bs = bittorrent::session;
namespace settings = core::settings;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t k_no_eta = 8640000;

std::int64_t as_i64(std::uint64_t value) noexcept {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
}

std::int64_t unix_seconds(const bs::LocalDateTime& at) noexcept { return at.instant.time_since_epoch().count(); }

std::int64_t seconds_since(std::chrono::system_clock::time_point now, const bs::LocalDateTime& at) noexcept {
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(now - at.instant).count();
    return d < 0 ? 0 : d;
}

std::string join_tags(const std::vector<core::Tag>& tags) {
    std::string out;
    for (const auto& tag : tags) {
        if (!out.empty()) {
            out += ", ";
        }
        out += tag.name;
    }
    return out;
}

std::string string_array(const std::vector<std::string>& items) { return json::string_array(items); }

}  // namespace

TextReply text_reply(std::uint16_t status, std::string text) { return TextReply{status, std::move(text)}; }

Row& Row::set(std::string_view name, Field value) {
    if (m_members.empty()) {
        m_members.reserve(64);
    }
    m_members.emplace_back(name, std::move(value));
    return *this;
}

const Field* Row::find(std::string_view name) const {
    for (const auto& [n, v] : m_members) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

std::string field_json(const Field& value) {
    struct Writer {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return json::real(d); }
        std::string operator()(const std::string& s) const { return swarmkeep::base::json_quoted(s); }
        std::string operator()(const RawJson& r) const { return r.text; }
    };
    return std::visit(Writer{}, value);
}

namespace {

void append_json(std::string& out, const Field& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, *i);
        out.append(buffer, r.ptr);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        out += *b ? "true" : "false";
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        swarmkeep::base::append_json_quoted(out, *s);
    } else {
        out += field_json(value);
    }
}

// The order of a row's members by name. Rows of one kind set the same literals
// in the same order, so the last order found is kept per thread and reused
// while the names are the very same.
const std::vector<std::uint16_t>& member_order(const std::vector<std::pair<std::string_view, Field>>& members) {
    thread_local std::vector<const char*> names;
    thread_local std::vector<std::uint16_t> order;
    bool same = names.size() == members.size();
    for (std::size_t n = 0; same && n < members.size(); ++n) {
        same = names[n] == members[n].first.data();
    }
    if (!same) {
        names.clear();
        order.resize(members.size());
        for (std::size_t n = 0; n < members.size(); ++n) {
            names.push_back(members[n].first.data());
            order[n] = static_cast<std::uint16_t>(n);
        }
        std::sort(order.begin(), order.end(),
                  [&](std::uint16_t a, std::uint16_t b) { return members[a].first < members[b].first; });
    }
    return order;
}

}  // namespace

std::string Row::json() const {
    std::string out;
    out.reserve(m_members.size() * 32);
    out += '{';
    for (const std::uint16_t n : member_order(m_members)) {
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        out += m_members[n].first;  // member names are plain ASCII literals
        out += "\":";
        append_json(out, m_members[n].second);
    }
    out += '}';
    return out;
}

std::weak_ordering compare_json_values(const Field& a, const Field& b) {
    const auto number = [](const Field& f) -> std::optional<double> {
        if (const auto* i = std::get_if<std::int64_t>(&f)) {
            return static_cast<double>(*i);
        }
        if (const auto* d = std::get_if<double>(&f)) {
            return *d;
        }
        return std::nullopt;
    };
    if (const auto* sa = std::get_if<std::string>(&a)) {
        if (const auto* sb = std::get_if<std::string>(&b)) {
            return ui::case_key(*sa) <=> ui::case_key(*sb);
        }
        return std::weak_ordering::equivalent;
    }
    if (const auto* ba = std::get_if<bool>(&a)) {
        if (const auto* bb = std::get_if<bool>(&b)) {
            return *ba <=> *bb;
        }
        return std::weak_ordering::equivalent;
    }
    const auto na = number(a);
    const auto nb = number(b);
    if (na && nb) {
        return std::strong_order(*na, *nb);
    }
    return std::weak_ordering::equivalent;
}

GlobalShareLimits global_share_limits(const core::Configuration& config) {
    GlobalShareLimits limits;
    if (!settings::queue::share_limit_enabled.read(config).value_or(false)) {
        return limits;
    }
    if (const auto ratio = settings::libtorrent::share_ratio_limit.read(config); ratio && *ratio > 0) {
        limits.ratio = static_cast<double>(*ratio) / 100.0;
    }
    if (const auto minutes = settings::queue::seed_time_limit.read(config); minutes && *minutes >= 0) {
        limits.seeding_minutes = *minutes;
    }
    return limits;
}

std::string state_name(const bs::TorrentSummary& summary) {
    switch (summary.state) {
    case bs::TorrentStatus::Unknown:
        return "unknown";
    case bs::TorrentStatus::Error:
        return "error";
    case bs::TorrentStatus::CheckingFiles:
        return summary.progress >= 1.0F ? "checkingUP" : "checkingDL";
    case bs::TorrentStatus::Downloading:
        return summary.download_rate > 0 ? "downloading" : "stalledDL";
    case bs::TorrentStatus::DownloadingMetadata:
        return "metaDL";
    case bs::TorrentStatus::DownloadingPaused:
        return "stoppedDL";
    case bs::TorrentStatus::Uploading:
        return summary.upload_rate > 0 ? "uploading" : "stalledUP";
    case bs::TorrentStatus::UploadingPaused:
        return "stoppedUP";
    case bs::TorrentStatus::DownloadingQueued:
        return "queuedDL";
    case bs::TorrentStatus::UploadingQueued:
        return "queuedUP";
    }
    return "unknown";
}

bool filter_matches(std::string_view filter, std::string_view state, const bs::TorrentSummary& summary) {
    const bool upload_side = state.ends_with("UP") || state == "uploading";
    const bool stopped = state.size() >= 7 && state.starts_with("stopped");
    const bool active = summary.download_rate >= 1 || summary.upload_rate >= 1;
    if (filter == "paused" || filter == "stopped") {
        return stopped;
    }
    if (filter == "running" || filter == "resumed") {
        return !stopped;
    }
    if (filter == "active") {
        return active;
    }
    if (filter == "inactive") {
        return !active;
    }
    if (filter == "seeding") {
        return upload_side && !stopped;
    }
    if (filter == "completed") {
        return upload_side;
    }
    if (filter == "downloading") {
        return !upload_side && state != "error";
    }
    if (filter == "stalled") {
        return state.size() >= 7 && state.starts_with("stalled");
    }
    if (filter == "stalled_uploading") {
        return state == "stalledUP";
    }
    if (filter == "stalled_downloading") {
        return state == "stalledDL";
    }
    if (filter == "errored") {
        return state == "error";
    }
    return true;
}

bool tag_matches(const Params& params, const Row& row) {
    if (!params.has("tag")) {
        return true;
    }
    const std::string& wanted = params.get("tag");
    const Field* field = row.find("tags");
    const std::string tags =
        field != nullptr && std::holds_alternative<std::string>(*field) ? std::get<std::string>(*field) : std::string();
    if (wanted.empty()) {
        return tags.empty();
    }
    std::size_t start = 0;
    for (;;) {
        const auto next = tags.find(", ", start);
        if (std::string_view(tags).substr(start, next == std::string::npos ? next : next - start) == wanted) {
            return true;
        }
        if (next == std::string::npos) {
            return false;
        }
        start = next + 2;
    }
}

bool param_is_true(const Params& params, const std::string& name) {
    return params.has(name) && is_true(params.get(name));
}

TorrentPaths torrent_paths(const std::string& folder, const std::vector<bs::FileSummary>& files) {
    if (files.empty()) {
        return {folder, folder, {}};
    }
    if (files.size() == 1 && files.front().path.find_first_of("/\\") == std::string::npos) {
        return {folder, core::utils::lossy_text((fs::path(folder) / files.front().path).string()), {}};
    }
    fs::path d(folder);
    while (d.has_relative_path() && d.filename().empty()) {
        d = d.parent_path();
    }
    TorrentPaths paths;
    paths.save_path = d.has_relative_path() ? core::utils::lossy_text(d.parent_path().string()) : folder;
    paths.content_path = folder;
    const std::string last = core::utils::lossy_text(d.filename().string());
    paths.root_prefix = last.empty() ? std::string() : last + "/";
    return paths;
}

namespace {

// Every torrent's tags joined with ", " in name order, by one query.
core::Result<std::map<std::string, std::string, std::less<>>> all_torrent_tags(const core::DatabaseHandle& db) {
    return core::database::access(
        db, [](core::sqlite::Connection& c) -> core::Result<std::map<std::string, std::string, std::less<>>> {
            auto statement = c.prepare(
                "select tt.info_hash, t.name from torrent_tag tt join tag t on t.id = tt.tag_id order by t.name");
            if (!statement) {
                return core::fail(std::move(statement.error()));
            }
            std::map<std::string, std::string, std::less<>> out;
            for (;;) {
                auto row = statement->step();
                if (!row) {
                    return core::fail(std::move(row.error()));
                }
                if (!*row) {
                    return out;
                }
                auto hash = statement->get_text(0);
                auto name = statement->get_text(1);
                if (!hash || !name) {
                    return core::fail(std::move(!hash ? hash.error() : name.error()));
                }
                std::string& joined = out[*hash];
                if (!joined.empty()) {
                    joined += ", ";
                }
                joined += *name;
            }
        });
}

// Every stored tracker list, by one query in the order the service reads one.
core::Result<std::map<std::string, core::database::TrackerTiers, std::less<>>> all_stored_trackers(
    const core::DatabaseHandle& db) {
    using Lists = std::map<std::string, core::database::TrackerTiers, std::less<>>;
    return core::database::access(db, [](core::sqlite::Connection& c) -> core::Result<Lists> {
        auto statement = c.prepare("select info_hash, tier, url from torrent_tracker order by info_hash, tier, rowid");
        if (!statement) {
            return core::fail(std::move(statement.error()));
        }
        Lists out;
        std::string last_hash;
        std::optional<std::int64_t> last_tier;
        for (;;) {
            auto row = statement->step();
            if (!row) {
                return core::fail(std::move(row.error()));
            }
            if (!*row) {
                return out;
            }
            auto hash = statement->get_text(0);
            auto tier = statement->get_i64(1);
            auto url = statement->get_text(2);
            if (!hash || !tier || !url) {
                return core::fail("unreadable tracker row");
            }
            auto& tiers = out[*hash];
            if (*hash != last_hash || !last_tier || *last_tier != *tier) {
                tiers.emplace_back();
                last_hash = *hash;
                last_tier = *tier;
            }
            tiers.back().push_back(std::move(*url));
        }
    });
}

}  // namespace

RowContext row_context(const AppState& state) {
    RowContext context;
    context.now = std::chrono::system_clock::now();
    if (state.config) {
        context.global = global_share_limits(*state.config);
        context.show_padding = settings::ui::show_padding_files.get(*state.config);
        const auto& db = state.config->database();
        if (auto limits = core::database::torrents_with_share_limits(db)) {
            context.own_limits = std::move(*limits);
        }
        if (auto tags = all_torrent_tags(db)) {
            context.tags = std::move(*tags);
        }
        if (auto trackers = all_stored_trackers(db)) {
            context.trackers = std::move(*trackers);
        }
    }
    return context;
}

core::database::TrackerTiers torrent_trackers(const AppState& state, const RowContext& context,
                                              const std::string& info_hash) {
    if (context.trackers) {
        if (const auto it = context.trackers->find(info_hash); it != context.trackers->end() && !it->second.empty()) {
            return it->second;
        }
        // Not stored: the service would find no stored row either.
        return state.session->live_trackers(info_hash);
    }
    return state.session->trackers(info_hash);
}

Row torrent_info_row(const AppState& state, const RowContext& context, const bs::TorrentSummary& summary,
                     const core::database::TrackerTiers* known_trackers) {
    const auto files = context.show_padding ? state.session->files(summary.info_hash, *context.show_padding)
                                            : state.session->files(summary.info_hash);
    std::uint64_t total_size = 0;
    for (const auto& f : files) {
        total_size += f.length;
    }
    const auto paths = torrent_paths(summary.save_path, files);
    core::database::TrackerTiers read_trackers;
    if (known_trackers == nullptr) {
        read_trackers = torrent_trackers(state, context, summary.info_hash);
    }
    const auto& trackers = known_trackers != nullptr ? *known_trackers : read_trackers;
    std::string first_tracker;
    std::int64_t tracker_count = 0;
    for (const auto& tier : trackers) {
        if (first_tracker.empty() && !tier.empty()) {
            first_tracker = tier.front();
        }
        tracker_count += static_cast<std::int64_t>(tier.size());
    }
    core::database::ShareLimits own;
    if (context.own_limits) {
        if (const auto it = context.own_limits->find(summary.info_hash); it != context.own_limits->end()) {
            own = it->second;
        }
    }
    std::string tags;
    if (context.tags) {
        if (const auto it = context.tags->find(summary.info_hash); it != context.tags->end()) {
            tags = it->second;
        }
    } else if (state.config) {
        if (auto list = core::database::torrent_tags(state.config->database(), summary.info_hash)) {
            tags = join_tags(*list);
        }
    }
    const std::string state_text = state_name(summary);
    std::int64_t eta = k_no_eta;
    if (summary.eta) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*summary.eta).count();
        eta = seconds >= k_no_eta ? k_no_eta : std::max<std::int64_t>(seconds, 0);
    }
    const std::int64_t size = as_i64(summary.size);
    const std::int64_t left = as_i64(summary.remaining);

    Row row;
    row.set("hash", summary.info_hash)
        .set("infohash_v1", summary.infohash_v1.value_or(""))
        .set("infohash_v2", summary.infohash_v2.value_or(""))
        .set("name", summary.name)
        .set("magnet_uri", bs::magnet_uri(summary.info_hash, summary.name))
        .set("size", size)
        .set("total_size", as_i64(total_size))
        .set("progress", static_cast<double>(summary.progress))
        .set("dlspeed", as_i64(summary.download_rate))
        .set("upspeed", as_i64(summary.upload_rate))
        .set("priority", summary.queue_position < 0 ? std::int64_t{0} : summary.queue_position + 1)
        .set("num_seeds", as_i64(summary.seeds))
        .set("num_complete", as_i64(summary.seeds_total))
        .set("num_leechs", as_i64(summary.peers))
        .set("num_incomplete", as_i64(summary.peers_total))
        .set("state", state_text)
        .set("eta", eta)
        .set("seq_dl", false)
        .set("f_l_piece_prio", false)
        .set("category", summary.label)
        .set("tags", tags)
        .set("super_seeding", false)
        .set("force_start", false)
        .set("save_path", paths.save_path)
        .set("download_path", std::string())
        .set("content_path", paths.content_path)
        .set("root_path", paths.root_prefix.empty() ? std::string() : paths.content_path)
        .set("added_on", unix_seconds(summary.added_on))
        .set("completion_on", summary.completed_on ? unix_seconds(*summary.completed_on) : std::int64_t{-1})
        .set("tracker", first_tracker)
        .set("trackers_count", tracker_count)
        .set("dl_limit", std::int64_t{-1})
        .set("up_limit", std::int64_t{-1})
        .set("downloaded", as_i64(summary.downloaded))
        .set("uploaded", as_i64(summary.uploaded))
        .set("downloaded_session", as_i64(summary.downloaded))
        .set("uploaded_session", as_i64(summary.uploaded))
        .set("amount_left", left)
        .set("completed", size - left)
        .set("max_ratio", own.ratio_limit ? (*own.ratio_limit > 0 ? *own.ratio_limit : -1.0) : context.global.ratio)
        .set("max_seeding_time", own.seed_time_limit
                                     ? (*own.seed_time_limit >= 1 ? *own.seed_time_limit : std::int64_t{-1})
                                     : context.global.seeding_minutes)
        .set("max_inactive_seeding_time", std::int64_t{-1})
        .set("ratio", static_cast<double>(summary.ratio))
        .set("ratio_limit", !own.ratio_limit ? -2.0 : (*own.ratio_limit > 0 ? *own.ratio_limit : -1.0))
        .set("seeding_time_limit", !own.seed_time_limit
                                       ? std::int64_t{-2}
                                       : (*own.seed_time_limit < 1 ? std::int64_t{-1} : *own.seed_time_limit))
        .set("inactive_seeding_time_limit", std::int64_t{-2})
        .set("popularity", std::int64_t{0})
        .set("seen_complete", std::int64_t{-1})
        .set("auto_tmm", false)
        .set("time_active", seconds_since(context.now, summary.added_on))
        .set("seeding_time", summary.completed_on ? seconds_since(context.now, *summary.completed_on) : std::int64_t{0})
        .set("last_activity", std::int64_t{0})
        .set("availability", summary.availability > 0 ? static_cast<double>(summary.availability) : -1.0)
        .set("reannounce", std::int64_t{0})
        .set("comment", std::string())
        .set("private", false)
        .set("has_metadata", summary.state != bs::TorrentStatus::DownloadingMetadata);
    return row;
}

std::vector<bs::TorrentSummary> all_torrents(const AppState& state) {
    return state.session->torrents(state.session->labels());
}

std::string filter_sort_page(const AppState& state, const Params& params) {
    const RowContext context = row_context(state);
    std::optional<std::vector<std::string>> hashes;
    if (params.has("hashes")) {
        hashes.emplace();
        const std::string& text = params.get("hashes");
        std::size_t start = 0;
        for (;;) {
            const auto bar = text.find('|', start);
            hashes->push_back(
                ascii_lower(std::string_view(text).substr(start, bar == std::string::npos ? bar : bar - start)));
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
    }
    const std::optional<std::string> category =
        params.has("category") ? std::optional<std::string>(params.get("category")) : std::nullopt;
    const std::optional<std::string> filter =
        params.has("filter") ? std::optional<std::string>(params.get("filter")) : std::nullopt;

    // The shared rows: no row is copied.
    const auto list = state.session->shared_torrents(state.session->labels());
    const auto& torrents = *list;
    const bool sorting = params.has("sort");
    // Each torrent's row, or none when a filter leaves it out, built side by side:
    // a list is tens of thousands of rows. Unless a sort needs the rows, each
    // becomes its text at once, so that they are never all held.
    std::vector<std::optional<Row>> built(sorting ? torrents.size() : 0);
    std::vector<std::optional<std::string>> texts(sorting ? 0 : torrents.size());
    bittorrent::session::detail::in_parallel(
        torrents.size(),
        [&](std::size_t k) {
            const bs::TorrentSummary& summary = *torrents[k];
            if (hashes && std::find(hashes->begin(), hashes->end(), summary.info_hash) == hashes->end()) {
                return;
            }
            if (category && summary.label != *category) {
                return;
            }
            if (filter && !filter_matches(*filter, state_name(summary), summary)) {
                return;
            }
            Row row = torrent_info_row(state, context, summary);
            if (!tag_matches(params, row)) {
                return;
            }
            if (sorting) {
                built[k] = std::move(row);
            } else {
                texts[k] = row.json();
            }
        },
        500, 8);

    std::vector<std::string> listed;
    if (sorting) {
        std::vector<Row> rows;
        for (auto& row : built) {
            if (row) {
                rows.push_back(std::move(*row));
            }
        }
        const std::string& key = params.get("sort");
        static const Field null_field;
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            const Field* fa = a.find(key);
            const Field* fb = b.find(key);
            return compare_json_values(fa ? *fa : null_field, fb ? *fb : null_field) < 0;
        });
        listed.resize(rows.size());
        bittorrent::session::detail::in_parallel(
            rows.size(), [&](std::size_t k) { listed[k] = rows[k].json(); }, 1000, 8);
    } else {
        for (auto& text : texts) {
            if (text) {
                listed.push_back(std::move(*text));
            }
        }
    }
    if (param_is_true(params, "reverse")) {
        std::reverse(listed.begin(), listed.end());
    }
    const auto n = static_cast<std::int64_t>(listed.size());
    std::int64_t start = parse_signed(params.get("offset")).value_or(0);
    if (start < 0) {
        start = -start > n ? 0 : n + start;
    }
    std::uint64_t limit = 0;
    if (const auto parsed = parse_unsigned(params.get("limit"))) {
        limit = *parsed;
    }
    std::size_t length = 2;
    for (std::int64_t i = start; i < n; ++i) {
        length += listed[static_cast<std::size_t>(i)].size() + 1;
    }
    std::string out;
    out.reserve(length);
    out += '[';
    std::uint64_t written = 0;
    for (std::int64_t i = start; i < n && (limit == 0 || written < limit); ++i, ++written) {
        if (written > 0) {
            out += ',';
        }
        out += listed[static_cast<std::size_t>(i)];
    }
    out += ']';
    return out;
}

Row torrent_properties(const AppState& state, const bs::TorrentSummary& summary) {
    const Row row = torrent_info_row(state, row_context(state), summary);
    const auto take = [&](std::string_view name) { return *row.find(name); };
    Row p;
    p.set("hash", summary.info_hash)
        .set("infohash_v1", take("infohash_v1"))
        .set("infohash_v2", take("infohash_v2"))
        .set("name", summary.name)
        .set("save_path", take("save_path"))
        .set("download_path", std::string())
        .set("creation_date", std::int64_t{-1})
        .set("piece_size", std::int64_t{-1})
        .set("comment", std::string())
        .set("created_by", std::string())
        .set("total_wasted", std::int64_t{0})
        .set("total_uploaded", as_i64(summary.uploaded))
        .set("total_uploaded_session", as_i64(summary.uploaded))
        .set("total_downloaded", as_i64(summary.downloaded))
        .set("total_downloaded_session", as_i64(summary.downloaded))
        .set("up_limit", std::int64_t{-1})
        .set("dl_limit", std::int64_t{-1})
        .set("time_elapsed", take("time_active"))
        .set("seeding_time", take("seeding_time"))
        .set("nb_connections", as_i64(summary.peers + summary.seeds))
        .set("nb_connections_limit", std::int64_t{-1})
        .set("share_ratio", static_cast<double>(summary.ratio))
        .set("addition_date", unix_seconds(summary.added_on))
        .set("completion_date", take("completion_on"))
        .set("dl_speed", as_i64(summary.download_rate))
        .set("dl_speed_avg", std::int64_t{-1})
        .set("up_speed", as_i64(summary.upload_rate))
        .set("up_speed_avg", std::int64_t{-1})
        .set("eta", take("eta"))
        .set("last_seen", std::int64_t{-1})
        .set("peers", as_i64(summary.peers))
        .set("peers_total", as_i64(summary.peers_total))
        .set("seeds", as_i64(summary.seeds))
        .set("seeds_total", as_i64(summary.seeds_total))
        .set("pieces_have", std::int64_t{-1})
        .set("pieces_num", std::int64_t{-1})
        .set("reannounce", std::int64_t{0})
        .set("total_size", take("total_size"))
        .set("popularity", std::int64_t{0})
        .set("has_metadata", take("has_metadata"))
        .set("private", false)
        .set("is_private", false)
        .set("isPrivate", false);
    return p;
}

std::string tracker_rows(const AppState& state, const bs::TorrentSummary& summary) {
    const auto live = state.session->tracker_rows(summary.info_hash, user_language(state));
    const auto tiers = state.session->trackers(summary.info_hash);
    std::vector<std::string> out;
    for (std::size_t t = 0; t < tiers.size(); ++t) {
        for (const auto& url : tiers[t]) {
            const bs::TrackerRow* match = nullptr;
            for (const auto& r : live) {
                if (r.kind == bs::TrackerRowKind::Tracker && trim(r.label) == url) {
                    match = &r;
                    break;
                }
            }
            std::int64_t status = 1;
            std::string msg;
            if (match != nullptr && match->seeders) {
                status = 2;
            } else if (match != nullptr && match->fails > 0) {
                status = 4;
                msg = match->status;
            }
            Row row;
            row.set("url", url)
                .set("status", status)
                .set("tier", static_cast<std::int64_t>(t))
                .set("num_peers", std::int64_t{-1})
                .set("num_seeds", match != nullptr && match->seeders ? std::int64_t{*match->seeders} : std::int64_t{-1})
                .set("num_leeches",
                     match != nullptr && match->leechers ? std::int64_t{*match->leechers} : std::int64_t{-1})
                .set("num_downloaded", std::int64_t{-1})
                .set("msg", msg);
            out.push_back(row.json());
        }
    }
    return json::array(out);
}

std::string file_rows(const AppState& state, const bs::TorrentSummary& summary) {
    const auto files = state.session->files(summary.info_hash);
    const auto paths = torrent_paths(summary.save_path, files);
    std::map<std::int64_t, std::int64_t> stored;
    if (state.config) {
        if (auto read = core::database::torrent_file_priorities(state.config->database(), summary.info_hash)) {
            stored = std::move(*read);
        }
    }
    std::vector<std::string> out;
    for (const auto& f : files) {
        std::int64_t priority = 1;
        if (!f.included) {
            priority = 0;
        } else if (const auto it = stored.find(static_cast<std::int64_t>(f.index)); it != stored.end()) {
            priority = it->second == 0 ? 0 : it->second == 2 ? 6 : it->second == 3 ? 7 : 1;
        }
        std::string name = paths.root_prefix + f.path;
        std::replace(name.begin(), name.end(), '\\', '/');
        Row row;
        row.set("index", as_i64(f.index))
            .set("name", name)
            .set("size", as_i64(f.length))
            .set("progress", static_cast<double>(f.progress))
            .set("priority", priority)
            .set("is_seed", f.progress >= 1.0F)
            .set("piece_range", RawJson{"[0,0]"})
            .set("availability", std::int64_t{-1});
        out.push_back(row.json());
    }
    return json::array(out);
}

std::string build_info() {
    json::Object o;
    o.integer("bitness", 64)
        .string("boost", "")
        .string("libtorrent", "swarmkeep (Ferrowisp " + std::string(core::version) + ")")
        .string("openssl", "")
        .string("platform", "windows")
        .string("qt", "")
        .string("zlib", "");
    return o.text();
}

std::string default_save_path(const core::Configuration& config) { return settings::save_folder_text(config); }

namespace {

// The global limit in KiB/s as the preferences show it: -1 when switched off.
std::int64_t rate_limit_kib(const core::Configuration& config, bool download) {
    const auto& enabled =
        download ? settings::libtorrent::enable_download_rate_limit : settings::libtorrent::enable_upload_rate_limit;
    if (!enabled.read(config).value_or(false)) {
        return -1;
    }
    const auto& limit = download ? settings::libtorrent::download_rate_limit : settings::libtorrent::upload_rate_limit;
    return limit.read(config).value_or(0);
}

}  // namespace

std::string preferences(const AppState& state) {
    const core::Configuration& config = *state.config;
    const GlobalShareLimits global = global_share_limits(config);
    const WebSettings web = WebSettings::load(config);
    const auto flag = [&](const settings::BoolSetting& s) { return s.read(config).value_or(false); };
    const auto number = [&](const settings::IntSetting& s) { return s.read(config).value_or(0); };
    const std::string action = settings::queue::share_limit_action.read(config).value_or("");
    const bool incoming = flag(settings::libtorrent::require_incoming_encryption);
    const auto stats = state.session->engine_stats();

    Row p;
    p.set("alt_dl_limit", number(settings::speed::alt_download_rate))
        .set("alt_up_limit", number(settings::speed::alt_upload_rate))
        .set("anonymous_mode", flag(settings::libtorrent::anonymous_mode))
        .set("auto_tmm_enabled", false)
        .set("bypass_local_auth", false)
        .set("create_subfolder_enabled", true)
        .set("dht", flag(settings::libtorrent::enable_dht))
        .set("dl_limit", rate_limit_kib(config, true))
        .set("dont_count_slow_torrents", false)
        .set("encryption", std::int64_t{incoming && flag(settings::libtorrent::require_outgoing_encryption) ? 1 : 0})
        .set("ip_filter_enabled", flag(settings::ipfilter::enabled))
        .set("listen_port", std::int64_t{stats.listen_port.value_or(0)})
        .set("locale", settings::locale_name.read(config).value_or(""))
        .set("lsd", flag(settings::libtorrent::enable_lsd))
        .set("max_active_downloads", number(settings::libtorrent::active_downloads))
        .set("max_active_torrents", number(settings::libtorrent::active_limit))
        .set("max_active_uploads", number(settings::libtorrent::active_seeds))
        .set("max_ratio", global.ratio)
        .set("max_ratio_act", std::int64_t{action == "remove"             ? 1
                                           : action == "remove_with_data" ? 3
                                                                          : 0})
        .set("max_ratio_enabled", global.ratio >= 0)
        .set("max_seeding_time", global.seeding_minutes)
        .set("max_seeding_time_enabled", global.seeding_minutes >= 0)
        .set("pex", flag(settings::libtorrent::enable_pex))
        .set("queueing_enabled", true)
        .set("random_port", false)
        .set("save_path", default_save_path(config))
        .set("scheduler_enabled", flag(settings::speed::schedule_enabled))
        .set("start_paused_enabled", false)
        .set("temp_path", settings::downloads::incomplete_path.read(config).value_or(""))
        .set("temp_path_enabled", flag(settings::downloads::incomplete_enabled))
        .set("up_limit", rate_limit_kib(config, false))
        .set("upnp", false)
        .set("use_https", web.tls.kind != TlsMode::Kind::Off)
        .set("web_ui_address", web.bind_address)
        .set("web_ui_ban_duration", static_cast<std::int64_t>(web.auth_block.count()))
        .set("web_ui_csrf_protection_enabled", true)
        .set("web_ui_max_auth_fail_count", std::int64_t{web.auth_max_failures})
        .set("web_ui_port", std::int64_t{web.port})
        .set("web_ui_session_timeout", std::int64_t{3600})
        .set("web_ui_username", web.username);
    return p.json();
}

std::int64_t rate_limit_bytes(const core::Configuration& config, bool download) {
    const auto& enabled =
        download ? settings::libtorrent::enable_download_rate_limit : settings::libtorrent::enable_upload_rate_limit;
    if (!enabled.read(config).value_or(false)) {
        return 0;
    }
    const auto& limit = download ? settings::libtorrent::download_rate_limit : settings::libtorrent::upload_rate_limit;
    const auto kib = limit.read(config);
    if (!kib || *kib < 1) {
        return 0;
    }
    return *kib > std::numeric_limits<std::int64_t>::max() / 1024 ? std::numeric_limits<std::int64_t>::max()
                                                                  : *kib * 1024;
}

Row transfer_info(const AppState& state, const std::vector<bs::TorrentSummary>& torrents) {
    const auto stats = state.session->engine_stats();
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    for (const auto& t : torrents) {
        downloaded += t.downloaded;
        uploaded += t.uploaded;
    }
    Row row;
    row.set("connection_status", std::string(stats.listen_port ? "connected" : "disconnected"))
        .set("dht_nodes", as_i64(stats.dht_nodes.value_or(0)))
        .set("dl_info_data", as_i64(downloaded))
        .set("dl_info_speed", as_i64(stats.rates.download))
        .set("dl_rate_limit", rate_limit_bytes(*state.config, true))
        .set("up_info_data", as_i64(uploaded))
        .set("up_info_speed", as_i64(stats.rates.upload))
        .set("up_rate_limit", rate_limit_bytes(*state.config, false));
    return row;
}

std::string categories(const AppState& state) {
    auto labels = core::database::list_labels(state.config->database());
    std::map<std::string, std::string> members;
    if (labels) {
        for (const auto& label : *labels) {
            json::Object o;
            o.string("name", label.name).string("savePath", label.save_path_enabled ? label.save_path : "");
            members.emplace(label.name, o.text());
        }
    }
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1) {
            out += ',';
        }
        out += swarmkeep::base::json_quoted(name) + ":" + value;
    }
    return out + "}";
}

namespace {

std::string tag_names(const AppState& state) {
    std::vector<std::string> names;
    if (auto tags = core::database::list_tags(state.config->database())) {
        for (auto& tag : *tags) {
            names.push_back(std::move(tag.name));
        }
    }
    return string_array(names);
}

std::string two_decimals(double value) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, r.ptr);
}

}  // namespace

std::string maindata(const AppState& state, const Params& params) {
    const auto torrents = all_torrents(state);
    const RowContext context = row_context(state);
    std::map<std::string, std::vector<std::string>> trackers;
    std::map<std::string, std::string> rows;
    std::uint64_t connections = 0;
    for (const auto& summary : torrents) {
        const auto list = torrent_trackers(state, context, summary.info_hash);
        for (const auto& tier : list) {
            for (const auto& url : tier) {
                trackers[url].push_back(summary.info_hash);
            }
        }
        rows.insert_or_assign(summary.info_hash, torrent_info_row(state, context, summary, &list).json());
        connections += summary.peers + summary.seeds;
    }
    Row server = transfer_info(state, torrents);
    const std::int64_t dl = std::get<std::int64_t>(*server.find("dl_info_data"));
    const std::int64_t ul = std::get<std::int64_t>(*server.find("up_info_data"));
    std::int64_t free_space = 0;
    if (const auto space = core::utils::free_space(settings::save_folder(*state.config))) {
        free_space = as_i64(space->available);
    }
    server.set("alltime_dl", dl)
        .set("alltime_ul", ul)
        .set("global_ratio",
             dl <= 0 ? std::string("-") : two_decimals(static_cast<double>(ul) / static_cast<double>(dl)))
        .set("total_peer_connections", as_i64(connections))
        .set("queueing", true)
        .set("use_alt_speed_limits", settings::speed::alt_enabled.read(*state.config).value_or(false))
        .set("refresh_interval", std::int64_t{1500})
        .set("free_space_on_disk", free_space)
        .set("use_subcategories", false);

    std::int64_t rid = 1;
    if (const auto r = parse_unsigned(params.get("rid"))) {
        rid = static_cast<std::int64_t>(*r % 1000000) + 1;
    }
    std::string torrents_json = "{";
    for (const auto& [hash, row] : rows) {
        if (torrents_json.size() > 1) {
            torrents_json += ',';
        }
        torrents_json += swarmkeep::base::json_quoted(hash) + ":" + row;
    }
    torrents_json += '}';
    std::string trackers_json = "{";
    for (const auto& [url, hashes] : trackers) {
        if (trackers_json.size() > 1) {
            trackers_json += ',';
        }
        trackers_json += swarmkeep::base::json_quoted(url) + ":" + string_array(hashes);
    }
    trackers_json += '}';

    json::Object o;
    o.raw("categories", categories(state))
        .raw("categories_removed", "[]")
        .boolean("full_update", true)
        .integer("rid", rid)
        .raw("server_state", server.json())
        .raw("tags", tag_names(state))
        .raw("tags_removed", "[]")
        .raw("torrents", torrents_json)
        .raw("torrents_removed", "[]")
        .raw("trackers", trackers_json)
        .raw("trackers_removed", "[]");
    return o.text();
}

namespace {

// The torrent `hash` names, with its label name, to the builder; 404 when none.
template <class Builder>
Answer with_torrent(const AppState& state, const Params& params, Builder builder) {
    auto summary = state.session->torrent(ascii_lower(params.get("hash")));
    if (!summary) {
        return not_found();
    }
    summary->label.clear();
    if (summary->label_id) {
        const auto labels = state.session->labels();
        if (const auto it = labels.find(*summary->label_id); it != labels.end()) {
            summary->label = it->second;
        }
    }
    return JsonReply{builder(state, *summary)};
}

}  // namespace

Answer dispatch(const AppState& state, std::string_view scope, std::string_view action, const Params& params) {
    if (scope == "app") {
        if (action == "version") {
            return ok_text("v5.0.2");
        }
        if (action == "webapiVersion") {
            return ok_text("2.11.2");
        }
        if (action == "buildInfo") {
            return JsonReply{build_info()};
        }
        if (action == "preferences") {
            return JsonReply{preferences(state)};
        }
        if (action == "defaultSavePath") {
            return ok_text(default_save_path(*state.config));
        }
    } else if (scope == "sync") {
        if (action == "maindata") {
            return JsonReply{maindata(state, params)};
        }
    } else if (scope == "transfer") {
        if (action == "info") {
            return JsonReply{transfer_info(state, all_torrents(state)).json()};
        }
        if (action == "downloadLimit") {
            return ok_text(std::to_string(rate_limit_bytes(*state.config, true)));
        }
        if (action == "uploadLimit") {
            return ok_text(std::to_string(rate_limit_bytes(*state.config, false)));
        }
        if (action == "speedLimitsMode") {
            return ok_text(settings::speed::alt_enabled.read(*state.config).value_or(false) ? "1" : "0");
        }
    } else if (scope == "torrents") {
        if (action == "categories") {
            return JsonReply{categories(state)};
        }
        if (action == "tags") {
            return JsonReply{tag_names(state)};
        }
        if (action == "info") {
            return JsonReply{filter_sort_page(state, params)};
        }
        if (action == "properties") {
            return with_torrent(state, params, [](const AppState& s, const bs::TorrentSummary& t) {
                return torrent_properties(s, t).json();
            });
        }
        if (action == "trackers") {
            return with_torrent(state, params, &tracker_rows);
        }
        if (action == "files") {
            return with_torrent(state, params, &file_rows);
        }
    }
    return NotHandled{};
}

PathCheck check_client_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return PathCheck::nul;
    }
    const fs::path p(path);
    if (!p.is_absolute()) {
        return PathCheck::not_absolute;
    }
    for (const auto& part : p) {
        if (part == "..") {
            return PathCheck::climbs;
        }
    }
    return PathCheck::ok;
}

}  // namespace webui::qbt
