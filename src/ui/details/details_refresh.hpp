// The details panel's share of each refresh, as a computation on the
// controller's worker thread: what the service says of the torrent shown (for
// the tab in view only) and the texts, images and rows the panel shows of it.
// The panel's unit (details_panel.hpp) asks for it with the refresh and applies
// the result on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QImage>
#include <QStringList>

#include "bittorrent/session.hpp"
#include "core/i18n.hpp"
#include "ui/details/details_rows.hpp"
#include "ui/flags/flags.hpp"
#include "ui/models/file_tree.hpp"

namespace core::geoip {
class GeoIpDatabase;
}

namespace ui {

// Tabs of the panel, in the tab bar's order.
inline constexpr int k_overview_tab = 0;
inline constexpr int k_files_tab = 1;
inline constexpr int k_peers_tab = 2;
inline constexpr int k_trackers_tab = 3;

// What the panel shows when the refresh is asked for.
struct DetailsRequest {
    bool shown = false;                    // the panel is switched on
    std::optional<std::string> info_hash;  // the torrent shown: the first selected one
    std::uint64_t generation = 0;          // counts the panel's changes of torrent
    int tab = k_overview_tab;
    std::uint64_t bar_width = 0;                                       // the pieces bar's width in whole pixels
    bool trackers_frozen = false;                                      // a tracker URL is being edited
    std::shared_ptr<const std::unordered_set<std::string>> collapsed;  // folder paths
};

// What the service said of the torrent this round; only the tab in view's part is read.
struct DetailsSnapshot {
    std::optional<bittorrent::session::TorrentSummary> summary;
    bittorrent::session::PieceMap pieces;
    std::vector<bittorrent::session::FileSummary> files;
    std::map<std::int64_t, std::int64_t> priorities;  // stored, by file index
    std::vector<bittorrent::session::PeerSummary> peers;
    std::vector<bittorrent::session::TrackerRow> trackers;
    std::size_t tiers = 0;
};

// Reads what the request needs from the service and the stored priorities; the
// summary is the one the refresh's snapshot holds for the torrent.
[[nodiscard]] DetailsSnapshot gather_details(const bittorrent::session::Session& session,
                                             const core::DatabaseHandle& database, const DetailsRequest& request,
                                             std::optional<bittorrent::session::TorrentSummary> summary,
                                             const i18n::Translations& tr);

// What survives from one round to the next; owned by the worker.
struct DetailsState {
    // The Files tab's tree, kept while the torrent and its file list stay the same.
    std::string tree_hash;
    std::vector<std::uint64_t> tree_indexes;  // by listed position: the file index, path and length
    std::vector<std::string> tree_paths;
    std::vector<std::uint64_t> tree_lengths;
    std::vector<TreeRow> tree;
    std::vector<FileEntryRow> tree_base;  // per tree row: its fields that follow from the tree
    // The last row shown per tree row (null: none yet), so that an unchanged row
    // keeps its address and costs the list model one comparison.
    std::vector<std::shared_ptr<const FileEntryRow>> tree_rows;
    std::shared_ptr<const i18n::Translations> rows_language;
    // Country flags by lower-case code, decoded once.
    flags::FlagCache flag_cache;
    std::unordered_map<std::string, QImage> flag_images;
};

struct DetailsResult {
    bool shown = false;
    std::optional<std::string> info_hash;
    std::uint64_t generation = 0;
    int tab = k_overview_tab;
    OverviewTexts overview;
    std::optional<std::pair<QImage, QImage>> pieces;  // have, downloading; Overview tab only
    std::optional<std::vector<std::shared_ptr<const FileEntryRow>>> files;
    std::optional<std::vector<PeerEntryRow>> peers;
    std::optional<std::vector<TrackerEntryRow>> trackers;
    std::optional<std::size_t> tiers;
};

// The texts and rows of the request's torrent and tab. `geoip` may be null (no
// countries); `now` dates the trackers' next announces.
[[nodiscard]] DetailsResult compute_details(DetailsSnapshot snapshot, const DetailsRequest& request,
                                            const std::shared_ptr<const i18n::Translations>& tr,
                                            const core::geoip::GeoIpDatabase* geoip, DetailsState& state,
                                            std::chrono::system_clock::time_point now);

// The Files tab's rows of one round (the part of compute_details that a long
// file list makes costly).
[[nodiscard]] std::vector<std::shared_ptr<const FileEntryRow>> compute_file_rows(
    const std::string& info_hash, const std::vector<bittorrent::session::FileSummary>& files,
    const std::map<std::int64_t, std::int64_t>& priorities, const std::unordered_set<std::string>& collapsed,
    const std::shared_ptr<const i18n::Translations>& tr, DetailsState& state);

}  // namespace ui
