// The web remote's status, torrent and error documents, their builders over
// the torrent service, and the combined snapshot the event stream sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bittorrent/torrent_summary.hpp"
#include "bittorrent/web_viewers.hpp"
#include "webui/server/app.hpp"

namespace webui {

// The number of event streams open at this moment, process-wide.
inline std::atomic<std::uint64_t>& EVENT_CLIENTS = bittorrent::WEB_VIEWERS;

struct SessionStatus {
    std::string version;
    std::optional<std::uint16_t> listen_port;
    std::optional<std::int64_t> dht_nodes;
    std::int64_t download_rate = 0;  // bytes per second
    std::int64_t upload_rate = 0;
    std::uint64_t torrents = 0;
    std::uint64_t clients = 0;
    bool alt_speed = false;
    bool speed_in_title = false;
};

struct TorrentRow {
    std::string info_hash;
    std::string name;
    std::string state;
    bool paused = false;
    float progress = 0.0F;
    std::int64_t size = 0;
    std::int64_t remaining = 0;
    std::int64_t download_rate = 0;
    std::int64_t upload_rate = 0;
    std::int64_t peers = 0;
    std::int64_t peers_total = 0;
    std::int64_t seeds = 0;
    std::int64_t seeds_total = 0;
    float ratio = 0.0F;
    std::optional<std::uint64_t> eta_seconds;
    float availability = 0.0F;
    std::string save_path;
    std::optional<std::string> label;
    std::int64_t queue_position = 0;
    std::string added_on;
    std::optional<std::string> completed_on;
    std::optional<std::string> error;

    [[nodiscard]] static TorrentRow from_summary(bittorrent::session::TorrentSummary summary);
};

// The state's text: "unknown", "error", "checking_files", "downloading",
// "downloading_metadata", "downloading_paused", "uploading", "uploading_paused".
[[nodiscard]] std::string_view state_text(bittorrent::session::TorrentStatus state) noexcept;

// RFC 3339 with the value's own offset ("2024-05-01T12:00:00+02:00"), never "Z".
[[nodiscard]] std::string rfc3339(const bittorrent::session::LocalDateTime& when);

// Mebibytes per second as whole bytes per second, truncated toward zero; NaN
// gives 0 and values out of range the nearest 64-bit limit.
[[nodiscard]] std::int64_t bytes_per_second(double mibps) noexcept;

// JSON, members in declaration order. `sorted` writes members in ascending byte
// order of their names and single-precision reals widened to double: the form
// inside an event-stream frame.
[[nodiscard]] std::string to_json(const SessionStatus& status, bool sorted = false);
[[nodiscard]] std::string to_json(const TorrentRow& row, bool sorted = false);
// to_json, appended to `out`.
void append_json(std::string& out, const TorrentRow& row, bool sorted = false);
// A JSON array of the rows, each as to_json writes it.
[[nodiscard]] std::string rows_json(const std::vector<TorrentRow>& rows, bool sorted = false);
// The JSON array rows_json writes for the listed rows, copying the text of each
// row the cache's last list held too (the same shared row), and kept there for the next.
[[nodiscard]] std::string list_json(ListTexts& cache, const bittorrent::session::TorrentList& list,
                                    bool sorted = false);
// {"errors":[...]}
[[nodiscard]] std::string error_list_json(const std::vector<std::string>& errors);

// Builders; they block (service calls, database), so handlers run them on the
// blocking pool.
[[nodiscard]] SessionStatus session_status(const AppState& state, std::uint64_t torrent_count);
[[nodiscard]] std::vector<TorrentRow> torrent_rows(const AppState& state);
// The service's torrent list as GET /api/torrents answers it, through the state's cache.
[[nodiscard]] std::string torrent_list_json(const AppState& state);
// What a reader is told first when the subscription dropped unread errors.
[[nodiscard]] std::string dropped_errors_text(std::uint64_t count);
// Every error message that arrived since the last drain, rendered in the
// user's language; the other events are dropped. When the subscription had to
// drop unread errors, dropped_errors_text comes first.
[[nodiscard]] std::vector<std::string> drain_errors(const AppState& state);
// The event stream's object {"errors":...,"session":...,"torrents":...}; the
// messages it carries are also put in `drained` when given.
[[nodiscard]] std::string snapshot(const AppState& state, std::vector<std::string>* drained = nullptr);
// Puts drained messages back in front of the queue, for the next reader: a
// frame that could not be sent must not take its messages with it.
void return_errors(const AppState& state, std::vector<std::string> errors);

}  // namespace webui
