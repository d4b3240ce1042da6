// The periodic refresh of the main window as a computation: from one snapshot
// of the torrent service and the controller's list state to every value the
// window shows. It runs on the controller's worker thread; the window
// controller applies the result on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QString>

#include "bittorrent/filter_expr.hpp"
#include "bittorrent/session.hpp"
#include "core/i18n.hpp"
#include "ui/main/charts.hpp"
#include "ui/main/row.hpp"
#include "ui/main/sort.hpp"

namespace ui {

// What the service and the process counters said this round.
struct ServiceSnapshot {
    // The service's shared rows (Session::shared_torrents), in queue order: an
    // unchanged row is the object the last snapshot had, and nothing is copied. None: no rows.
    bittorrent::session::TorrentList torrents;
    bittorrent::session::EngineStats stats;
    std::vector<bittorrent::session::SessionEvent> events;  // in emission order
    bool interface_present = true;                          // Session::check_bound_interface
    std::uint64_t incoming_public_connections = 0;
    std::int64_t web_viewers = 0;
};

// The magnet links the window's own adds stored, which wait for their
// metadata: the service tells a torrent added only once the engine has it,
// which for such a link may be never. The add flow's answers (on any thread)
// hand them to the next refresh, which tells them added. Thread-safe.
class WaitingLinks {
public:
    void push(bittorrent::session::event::TorrentAdded link);
    [[nodiscard]] std::vector<bittorrent::session::event::TorrentAdded> take();

private:
    std::mutex m_lock;
    std::vector<bittorrent::session::event::TorrentAdded> m_links;
};

// Rows made elsewhere (a test's, a fake service's) as the service shares them.
[[nodiscard]] bittorrent::session::TorrentList share_rows(std::vector<bittorrent::session::TorrentSummary> rows);

// The settings one refresh reads.
struct RefreshSettings {
    bool notify_download_complete = true;
    bool speed_in_title = false;
    bool alt_speed_active = false;
    std::string bind_interface;        // trimmed; empty: none
    std::optional<std::string> proxy;  // "socks5h://[user:password@]host:port"
};

// The controller's list state at the time of the request.
struct RefreshRequest {
    std::optional<SortState> sort;
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> saved_filter;
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> text_filter;
    std::optional<std::int32_t> label_filter;
    std::shared_ptr<const i18n::Translations> translations;
    bool quiet_adds = false;
    bool import_done = false;
    // The list (`RefreshResult::list`) the caller's model shows; 0: none. When it
    // is the last one this state computed and the count stays, the result brings
    // only the places that changed.
    std::uint64_t shown_list = 0;
    // When this round runs. With it, what the rounds of one batch of adds report
    // is gathered into one banner while that banner shows; without it each
    // round reports alone.
    std::optional<std::chrono::steady_clock::time_point> now;
    // The waiting magnet links (WaitingLinks) stored since the last round: told
    // added now.
    std::vector<bittorrent::session::event::TorrentAdded> waiting_added;
};

// One torrent as the list last saw it: its summary, its sort keys and its row,
// so that a torrent that did not change costs one comparison and no new texts;
// none when the service gives the same row again or its row the same revision.
struct ListEntry {
    // The service's row, shared, with the revision it came with; never empty once listed.
    bittorrent::session::SharedTorrentSummary summary;
    CaseKeys keys;
    // Made when the torrent is first shown, remade from itself when the summary
    // changes; shared with the list model, which tells an unchanged row by its address.
    std::shared_ptr<const Row> row;
    std::uint64_t round = 0;          // the refresh that last listed it
    std::uint64_t changed_round = 0;  // the refresh that last took a summary of other fields
    // Whether it passed the saved and the text filter, as of the filters of
    // `filters_checked` (RefreshState::filter_generation) and its summary then.
    std::uint64_t filters_checked = 0;
    bool passes_filters = true;
    // Bookkeeping of the sort: the last refresh that changed its sort keys, that
    // showed it after the filters, whose list it was in; its place in the
    // service's list.
    std::uint64_t moved_round = 0;
    std::uint64_t shown_round = 0;
    std::uint64_t sorted_round = 0;
    std::size_t service_index = 0;
};

// What a refresh counted over every row of its snapshot.
struct ListCounts {
    std::size_t downloading = 0;  // metadata fetches too
    std::size_t seeding = 0;
    std::uint64_t down_total = 0;  // bytes per second, at most the largest signed 64-bit value
    std::uint64_t up_total = 0;
};

// What survives from one refresh to the next; owned by the worker.
struct RefreshState {
    SpeedHistory history;
    std::unordered_map<std::string, ListEntry> entries;  // by info hash
    std::vector<ListEntry*> order;                       // reused from round to round
    std::vector<ListEntry*> service_order;               // the last snapshot's, one per summary
    std::optional<SortState> sorted_by;                  // the order of the last refresh
    std::vector<ListEntry*> sorted;                      // its rows when it sorted
    std::vector<ListEntry*> next_service_order;          // buffers, reused from round to round
    std::vector<ListEntry*> kept;
    std::vector<ListEntry*> moved;
    // The filters the entries' marks were taken with; a new one counts the generation on.
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> saved_filter;
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> text_filter;
    std::uint64_t filter_generation = 0;
    // The rows of the last result's list (`published_list`) as a model that took
    // it shows them, so that the next result can bring only the places that differ.
    std::vector<std::shared_ptr<const Row>> published;
    std::uint64_t published_list = 0;
    std::shared_ptr<const i18n::Translations> rows_language;
    // The last round's list from the service, its label filter and its counts: a
    // round over the same list under the same request reads none of its rows.
    bittorrent::session::TorrentList listed;
    std::optional<std::int32_t> label_filter;
    ListCounts counts;
    std::uint64_t round = 0;
    std::uint8_t quiet_ticks = 0;
    // Waiting magnet links told as added whose torrent the service has not told
    // yet, and whether the list has shown it (one that left the list is forgotten,
    // so that the torrent added again later is told again).
    std::unordered_map<std::string, bool> told_waiting;
    // The adds, duplicates and failures the banner shows, and until when it
    // shows them (the banner's 5 seconds from its last change).
    struct AddReport {
        std::vector<std::string> added;
        std::vector<std::string> added_hashes;  // of `added`, in its order
        std::size_t duplicates = 0;
        std::vector<std::string> errors;
        std::chrono::steady_clock::time_point until{};
    } report;
};

struct Banner {
    QString text;
    bool error = false;
};

struct RefreshResult {
    std::optional<Banner> banner;
    bool end_quiet_adds = false;
    // Torrent names whose download completed, for the desktop notification.
    std::vector<std::string> completed;
    // Filtered and sorted. A row's `selected` is always false: the selection is the UI's.
    // Empty when `changes_only`.
    std::vector<std::shared_ptr<const Row>> rows;
    // Names this list for the next request's `shown_list`.
    std::uint64_t list = 0;
    // Whether `changes` alone turns the request's `shown_list` into this list:
    // the same count, and every place whose row is another, in ascending order.
    bool changes_only = false;
    std::vector<PlacedRow> changes;
    bool alt_speed_active = false;
    QString download_rate_text;
    QString upload_rate_text;
    QString window_title;
    int port_state = 0;
    QString port_text;
    bool proxy_active = false;
    std::optional<QString> proxy_text;
    std::int64_t web_client_count = 0;
    std::optional<QString> web_clients_text;
    bool bind_interface_set = false;
    bool bind_interface_lost = false;
    QString bind_interface_text;
    QString download_chart_path;
    QString upload_chart_path;
    QString download_chart_tooltip;
    QString upload_chart_tooltip;
    QString dht_nodes_text;
    QString tray_tooltip;
};

// "Ferrowisp 0.4.8 (build ...)".
[[nodiscard]] std::string base_title();

// The sentences of the added and duplicate torrents of one round, joined by " - ".
[[nodiscard]] std::string added_banner(const i18n::Translations& tr, const std::vector<std::string>& added,
                                       std::size_t duplicates);

// Rows are rebuilt only for torrents whose summary changed (or all of them when
// the language did); a torrent whose row is the same shared row or has the same
// nonzero revision as last time is taken as unchanged without a look at its
// fields, and keeps its place and its filter outcome; the very list of the last
// round under the same request is not read at all. Everything else of the result
// is computed afresh.
[[nodiscard]] RefreshResult compute_refresh(ServiceSnapshot snapshot, const RefreshRequest& request,
                                            const RefreshSettings& settings, RefreshState& state);

}  // namespace ui
