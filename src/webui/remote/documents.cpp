// Status, torrent and error documents.
#include "webui/remote/documents.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "bittorrent/detail/in_parallel.hpp"
#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "webui/remote/remote.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace bs = bittorrent::session;

namespace {

namespace log = swarmkeep::log;
constexpr std::string_view k_target = "ferrowisp_gui::webui";

std::int64_t signed_of(std::uint64_t value) noexcept {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
}

// At least two digits: a single digit gets a leading zero.
void append_two(std::string& out, long value) {
    if (value >= 0 && value < 10) {
        out += '0';
        out += static_cast<char>('0' + value);
    } else {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    }
}

}  // namespace

std::string_view state_text(bs::TorrentStatus state) noexcept {
    switch (state) {
    case bs::TorrentStatus::Unknown:
        break;
    case bs::TorrentStatus::Error:
        return "error";
    case bs::TorrentStatus::CheckingFiles:
        return "checking_files";
    case bs::TorrentStatus::Downloading:
        return "downloading";
    case bs::TorrentStatus::DownloadingMetadata:
        return "downloading_metadata";
    case bs::TorrentStatus::DownloadingPaused:
        return "downloading_paused";
    case bs::TorrentStatus::Uploading:
        return "uploading";
    case bs::TorrentStatus::UploadingPaused:
        return "uploading_paused";
    case bs::TorrentStatus::DownloadingQueued:
        return "downloading_queued";
    case bs::TorrentStatus::UploadingQueued:
        return "uploading_queued";
    }
    return "unknown";
}

std::string rfc3339(const bs::LocalDateTime& when) {
    using namespace std::chrono;
    const auto local = when.instant + when.utc_offset;
    const auto day = floor<days>(local);
    const year_month_day date(day);
    const hh_mm_ss<seconds> time(local - day);
    // Written in place: every row of a list has one or two of these.
    std::string out;
    out.reserve(25);
    char year[16];
    const auto year_end = std::to_chars(year, year + sizeof year, static_cast<int>(date.year())).ptr;
    out.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(4 - (year_end - year), 0)), '0');
    out.append(year, year_end);
    out += '-';
    append_two(out, static_cast<long>(static_cast<unsigned>(date.month())));
    out += '-';
    append_two(out, static_cast<long>(static_cast<unsigned>(date.day())));
    out += 'T';
    append_two(out, time.hours().count());
    out += ':';
    append_two(out, time.minutes().count());
    out += ':';
    append_two(out, static_cast<long>(time.seconds().count()));
    const auto offset = duration_cast<minutes>(when.utc_offset).count();
    const long magnitude = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    append_two(out, magnitude / 60);
    out += ':';
    append_two(out, magnitude % 60);
    return out;
}

std::int64_t bytes_per_second(double mibps) noexcept {
    if (std::isnan(mibps)) {
        return 0;
    }
    const double bytes = std::trunc(mibps * 1024.0 * 1024.0);
    if (bytes >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (bytes <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(bytes);
}

TorrentRow TorrentRow::from_summary(bs::TorrentSummary s) {
    TorrentRow row;
    row.info_hash = std::move(s.info_hash);
    row.name = std::move(s.name);
    row.state = std::string(state_text(s.state));
    row.paused = s.paused;
    row.progress = s.progress;
    row.size = signed_of(s.size);
    row.remaining = signed_of(s.remaining);
    row.download_rate = signed_of(s.download_rate);
    row.upload_rate = signed_of(s.upload_rate);
    row.peers = signed_of(s.peers);
    row.peers_total = signed_of(s.peers_total);
    row.seeds = signed_of(s.seeds);
    row.seeds_total = signed_of(s.seeds_total);
    row.ratio = s.ratio;
    if (s.eta) {
        row.eta_seconds = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(*s.eta).count());
    }
    // Only a value that compares at or below zero becomes 0; a NaN stays.
    row.availability = (s.availability <= 0.0F) ? 0.0F : s.availability;
    row.save_path = std::move(s.save_path);
    if (!s.label.empty()) {
        row.label = std::move(s.label);
    }
    row.queue_position = s.queue_position;
    row.added_on = rfc3339(s.added_on);
    if (s.completed_on) {
        row.completed_on = rfc3339(*s.completed_on);
    }
    if (!s.error.empty()) {
        row.error = std::move(s.error);
    }
    return row;
}

std::string to_json(const SessionStatus& s, bool sorted) {
    json::Object o;
    o.string("version", s.version)
        .optional_integer("listen_port", s.listen_port)
        .optional_integer("dht_nodes", s.dht_nodes)
        .integer("download_rate", s.download_rate)
        .integer("upload_rate", s.upload_rate)
        .unsigned_integer("torrents", s.torrents)
        .unsigned_integer("clients", s.clients)
        .boolean("alt_speed", s.alt_speed)
        .boolean("speed_in_title", s.speed_in_title);
    return sorted ? o.sorted_text() : o.text();
}

namespace {

// Writes one row's members straight into the text: a list is thousands of rows
// a second per open page, so no member goes through a temporary object.
class RowWriter {
public:
    explicit RowWriter(std::string& out) : m_out(out) { m_out += '{'; }
    ~RowWriter() { m_out += '}'; }
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    RowWriter& text(std::string_view key, std::string_view value) {
        name(key);
        swarmkeep::base::append_json_quoted(m_out, value);
        return *this;
    }
    RowWriter& optional_text(std::string_view key, const std::optional<std::string>& value) {
        return value ? text(key, *value) : raw(key, "null");
    }
    RowWriter& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    template <class I>
    RowWriter& integer(std::string_view key, I value) {
        name(key);
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        m_out.append(buf, end);
        return *this;
    }
    template <class I>
    RowWriter& optional_integer(std::string_view key, const std::optional<I>& value) {
        return value ? integer(key, *value) : raw(key, "null");
    }
    // The frame's form widens single-precision reals to double, as a generic
    // JSON value holds them.
    RowWriter& real(std::string_view key, float value, bool widen) {
        return raw(key, widen ? json::real(static_cast<double>(value)) : json::real(value));
    }

private:
    RowWriter& raw(std::string_view key, std::string_view json_text) {
        name(key);
        m_out += json_text;
        return *this;
    }
    void name(std::string_view key) {
        if (!m_first) {
            m_out += ',';
        }
        m_first = false;
        m_out += '"';
        m_out += key;
        m_out += "\":";
    }

    std::string& m_out;
    bool m_first = true;
};

}  // namespace

void append_json(std::string& out, const TorrentRow& r, bool sorted) {
    RowWriter w(out);
    if (sorted) {
        w.text("added_on", r.added_on)
            .real("availability", r.availability, true)
            .optional_text("completed_on", r.completed_on)
            .integer("download_rate", r.download_rate)
            .optional_text("error", r.error)
            .optional_integer("eta_seconds", r.eta_seconds)
            .text("info_hash", r.info_hash)
            .optional_text("label", r.label)
            .text("name", r.name)
            .boolean("paused", r.paused)
            .integer("peers", r.peers)
            .integer("peers_total", r.peers_total)
            .real("progress", r.progress, true)
            .integer("queue_position", r.queue_position)
            .real("ratio", r.ratio, true)
            .integer("remaining", r.remaining)
            .text("save_path", r.save_path)
            .integer("seeds", r.seeds)
            .integer("seeds_total", r.seeds_total)
            .integer("size", r.size)
            .text("state", r.state)
            .integer("upload_rate", r.upload_rate);
        return;
    }
    w.text("info_hash", r.info_hash)
        .text("name", r.name)
        .text("state", r.state)
        .boolean("paused", r.paused)
        .real("progress", r.progress, false)
        .integer("size", r.size)
        .integer("remaining", r.remaining)
        .integer("download_rate", r.download_rate)
        .integer("upload_rate", r.upload_rate)
        .integer("peers", r.peers)
        .integer("peers_total", r.peers_total)
        .integer("seeds", r.seeds)
        .integer("seeds_total", r.seeds_total)
        .real("ratio", r.ratio, false)
        .optional_integer("eta_seconds", r.eta_seconds)
        .real("availability", r.availability, false)
        .text("save_path", r.save_path)
        .optional_text("label", r.label)
        .integer("queue_position", r.queue_position)
        .text("added_on", r.added_on)
        .optional_text("completed_on", r.completed_on)
        .optional_text("error", r.error);
}

std::string to_json(const TorrentRow& r, bool sorted) {
    std::string out;
    append_json(out, r, sorted);
    return out;
}

std::string rows_json(const std::vector<TorrentRow>& rows, bool sorted) {
    // Tens of thousands of rows are written in a few parts side by side, then joined.
    const std::size_t n = rows.size();
    const std::size_t parts = std::clamp<std::size_t>(n / 2000, 1, 8);
    std::vector<std::string> texts(parts);
    bs::detail::in_parallel(
        parts,
        [&](std::size_t part) {
            std::string& text = texts[part];
            const std::size_t first = n * part / parts;
            const std::size_t end = n * (part + 1) / parts;
            text.reserve((end - first) * 480);
            for (std::size_t k = first; k < end; ++k) {
                if (k != 0) {
                    text += ',';
                }
                append_json(text, rows[k], sorted);
            }
        },
        1, parts);
    std::size_t length = 2;
    for (const auto& text : texts) {
        length += text.size();
    }
    std::string out;
    out.reserve(length);
    out += '[';
    for (const auto& text : texts) {
        out += text;
    }
    out += ']';
    return out;
}

std::string list_json(ListTexts& cache, const bs::TorrentList& list, bool sorted) {
    const std::lock_guard lock(cache.lock);
    if (list == cache.rows) {
        return cache.text;
    }
    static const std::vector<bs::SharedTorrentSummary> none;
    const auto& rows = *list;
    const auto& before = cache.rows ? *cache.rows : none;
    // Where each row's text was in the last list; the rows keep their order
    // mostly, so the last list is walked along and searched only past a change.
    constexpr std::size_t k_new = static_cast<std::size_t>(-1);
    std::vector<std::size_t> from(rows.size(), k_new);
    std::unordered_map<const bs::TorrentSummary*, std::size_t> index;
    std::size_t j = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (j < before.size() && before[j] == rows[k]) {
            from[k] = j++;
            continue;
        }
        if (index.empty()) {
            index.reserve(before.size());
            for (std::size_t i = 0; i < before.size(); ++i) {
                index.emplace(before[i].get(), i);
            }
        }
        if (const auto it = index.find(rows[k].get()); it != index.end()) {
            from[k] = it->second;
            j = it->second + 1;
        }
    }
    std::vector<std::size_t> fresh;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (from[k] == k_new) {
            fresh.push_back(k);
        }
    }
    std::vector<std::string> texts(fresh.size());
    bs::detail::in_parallel(
        fresh.size(), [&](std::size_t i) { append_json(texts[i], TorrentRow::from_summary(*rows[fresh[i]]), sorted); },
        1000, 8);
    std::size_t length = 2 + rows.size();
    for (std::size_t k = 0, i = 0; k < rows.size(); ++k) {
        length += from[k] == k_new ? texts[i++].size() : cache.spans[from[k]].second;
    }
    std::string out;
    out.reserve(length);
    std::vector<std::pair<std::size_t, std::size_t>> spans(rows.size());
    out += '[';
    for (std::size_t k = 0, i = 0; k < rows.size(); ++k) {
        if (k != 0) {
            out += ',';
        }
        const std::size_t at = out.size();
        if (from[k] == k_new) {
            out += texts[i++];
        } else {
            const auto [offset, size] = cache.spans[from[k]];
            out.append(cache.text, offset, size);
        }
        spans[k] = {at, out.size() - at};
    }
    out += ']';
    cache.rows = list;
    cache.text = out;
    cache.spans = std::move(spans);
    return out;
}

std::string error_list_json(const std::vector<std::string>& errors) {
    return json::Object().raw("errors", json::string_array(errors)).text();
}

SessionStatus session_status(const AppState& state, std::uint64_t torrent_count) {
    SessionStatus status;
    status.version = std::string(core::version);
    if (state.session) {
        const auto stats = state.session->engine_stats();
        status.listen_port = stats.listen_port;
        if (stats.dht_nodes) {
            status.dht_nodes = static_cast<std::int64_t>(*stats.dht_nodes);
        }
        status.download_rate = signed_of(stats.rates.download);
        status.upload_rate = signed_of(stats.rates.upload);
    }
    status.torrents = torrent_count;
    status.clients = EVENT_CLIENTS.load();
    if (state.config) {
        status.alt_speed = core::settings::speed::alt_enabled.get(*state.config);
        status.speed_in_title = core::settings::ui::speed_in_title.get(*state.config);
    }
    return status;
}

std::vector<TorrentRow> torrent_rows(const AppState& state) {
    std::vector<TorrentRow> rows;
    if (!state.session) {
        return rows;
    }
    const auto summaries = state.session->shared_torrents(state.session->labels());
    rows.resize(summaries->size());
    bs::detail::in_parallel(
        summaries->size(), [&](std::size_t k) { rows[k] = TorrentRow::from_summary(*(*summaries)[k]); }, 2000, 8);
    return rows;
}

std::string torrent_list_json(const AppState& state) {
    if (!state.session) {
        return "[]";
    }
    return list_json(*state.list_texts, state.session->shared_torrents(state.session->labels()));
}

std::string dropped_errors_text(std::uint64_t count) {
    return std::to_string(count) + " older error messages were dropped while no page was reading them";
}

std::vector<std::string> drain_errors(const AppState& state) {
    std::vector<std::string> texts;
    if (!state.events) {
        return texts;
    }
    std::optional<i18n::Translations> translations;
    const std::lock_guard lock(state.events->lock);
    texts.assign(std::make_move_iterator(state.events->returned.begin()),
                 std::make_move_iterator(state.events->returned.end()));
    state.events->returned.clear();
    if (const auto dropped = state.events->receiver.take_dropped_errors(); dropped != 0) {
        log::warn(k_target, "{} error messages were dropped while no page read them", dropped);
        texts.push_back(dropped_errors_text(dropped));
    }
    while (auto event = state.events->receiver.try_receive()) {
        const auto* error = std::get_if<bs::event::Error>(&*event);
        if (error == nullptr) {
            continue;
        }
        if (!translations) {
            translations = user_language(state);
        }
        texts.push_back(error->message.render(*translations));
    }
    return texts;
}

void return_errors(const AppState& state, std::vector<std::string> errors) {
    if (!state.events || errors.empty()) {
        return;
    }
    const std::lock_guard lock(state.events->lock);
    state.events->returned.insert(state.events->returned.begin(), std::make_move_iterator(errors.begin()),
                                  std::make_move_iterator(errors.end()));
}

std::string snapshot(const AppState& state, std::vector<std::string>* drained) {
    bs::TorrentList rows;
    if (state.session) {
        rows = state.session->shared_torrents(state.session->labels());
    } else {
        rows = std::make_shared<const std::vector<bs::SharedTorrentSummary>>();
    }
    const auto status = session_status(state, rows->size());
    json::Object o;
    o.raw("session", to_json(status, true)).raw("torrents", list_json(*state.frame_texts, rows, true));
    auto errors = drain_errors(state);
    o.raw("errors", json::string_array(errors));
    if (drained != nullptr) {
        *drained = std::move(errors);
    }
    return o.sorted_text();
}

}  // namespace webui
