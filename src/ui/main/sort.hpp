// The torrent list's orders: by any of its sixteen columns, ascending or
// descending, ties by name ignoring case in the same direction; stable, so that
// fully equal rows keep the service's order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bittorrent/torrent_summary.hpp"

namespace ui {

// Sort state: the column (0..15; 16 and above order by name alone) and the
// direction. None keeps the service's order.
struct SortState {
    std::size_t column = 0;
    bool ascending = true;

    friend bool operator==(const SortState&, const SortState&) = default;
};

// The IEEE 754 total order of a 32-bit float as a signed integer key:
// -NaN < -inf < finite < -0.0 < +0.0 < ... < +inf < +NaN.
[[nodiscard]] std::int32_t float_order_key(float value);

// The case-folded name and label of a torrent, the text keys of the name and
// label columns and of every tie; made once per text, not once per comparison.
struct CaseKeys {
    std::string name;
    std::string label;
};
[[nodiscard]] CaseKeys case_keys_of(const bittorrent::session::TorrentSummary& summary);

// Where `a` stands against `b` (keys `ka` and `kb`) in the order `sort`: less
// when it goes first, equivalent when the order leaves them to their places.
[[nodiscard]] std::weak_ordering sort_outcome(const SortState& sort, const bittorrent::session::TorrentSummary& a,
                                              const CaseKeys& ka, const bittorrent::session::TorrentSummary& b,
                                              const CaseKeys& kb);

// Whether `a` goes before `b` (keys `ka` and `kb`) in the order `sort`.
[[nodiscard]] bool goes_before(const SortState& sort, const bittorrent::session::TorrentSummary& a, const CaseKeys& ka,
                               const bittorrent::session::TorrentSummary& b, const CaseKeys& kb);

// Whether `a` goes before `b`; folds the texts' case on every call.
[[nodiscard]] bool compare_torrent_rows(std::size_t column, bool ascending,
                                        const bittorrent::session::TorrentSummary& a,
                                        const bittorrent::session::TorrentSummary& b);

// Sorts the list in place (stable). Lists of fewer than two torrents are left alone.
void sort_torrents(std::vector<bittorrent::session::TorrentSummary>& list, const SortState& sort);

// The sort state after a click on a column title (a negative column counts as 0).
[[nodiscard]] SortState next_sort(const std::optional<SortState>& current, int clicked);

}  // namespace ui
