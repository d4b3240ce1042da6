// The rows of the torrent list: one `Row` of ready display texts per torrent,
// built from the service's snapshot. The list formats nothing itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <QString>

#include "bittorrent/torrent_summary.hpp"
#include "core/i18n.hpp"

namespace ui {

struct Row {
    QString added_on;
    QString availability;
    QString completed_on;
    QString down_speed;
    QString eta;
    QString label;
    QString name;
    QString peers;
    QString queue_position;
    QString ratio;
    QString remaining;
    QString seeds;
    QString size;
    QString status;
    QString up_speed;
    float progress = 0.0F;
    bool selected = false;
    // Which torrent the row shows (40 lower-case hex digits); not a column.
    std::string info_hash;

    // Every field; texts by content, progress as a float, so that a progress
    // that is not a number always differs.
    friend bool operator==(const Row&, const Row&) = default;
};

// A row and its place in a list: one change of a list of rows.
struct PlacedRow {
    std::size_t place = 0;
    std::shared_ptr<const Row> row;
};

// The state's label in the user's language ("Error: {0}" with the error text).
[[nodiscard]] std::string torrent_state_text(const i18n::Translations& tr,
                                             const bittorrent::session::TorrentSummary& s);

// Time left: "-" for none or 0 seconds, else "1h 2m", "2m 5s" or "42s".
[[nodiscard]] std::string format_eta(std::optional<std::uint64_t> seconds);

// A rate of the list: the size followed by "/s" from 1024 bytes per second on, else "-".
[[nodiscard]] std::string format_list_rate(std::uint64_t bytes_per_second);

// A rate of the status bar, the title and the charts: always the size followed by "/s".
[[nodiscard]] std::string format_rate(std::uint64_t bytes_per_second);

[[nodiscard]] Row make_row(const bittorrent::session::TorrentSummary& summary, const i18n::Translations& tr,
                           bool selected);

// The row of `now` made from `old`, the row of `before` in the same language:
// every text whose inputs did not change is shared with `old` instead of being
// formatted again, so a torrent whose rates moved costs two texts, not fifteen.
// Equal to `make_row(now, tr, old.selected)`.
[[nodiscard]] Row remake_row(const Row& old, const bittorrent::session::TorrentSummary& before,
                             const bittorrent::session::TorrentSummary& now, const i18n::Translations& tr);

}  // namespace ui
