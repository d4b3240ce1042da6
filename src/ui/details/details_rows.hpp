// What the details panel shows of one torrent, as ready texts: the Overview's
// values and the split of its two columns, the pieces bar's two layers, the
// rows of the Peers and Trackers lists, the tier choices of the add-tracker
// row, the plugin entries of the files' context menu, and the priority steps
// of the Files list. No window work.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QString>
#include <QStringList>

#include "bittorrent/torrent_details.hpp"
#include "bittorrent/torrent_summary.hpp"
#include "bittorrent/trackers.hpp"
#include "core/i18n.hpp"

namespace ui {

struct PeerEntryRow {
    QString address;     // as the service gives it
    QString country;     // the geo-IP country's name; empty when unknown
    QString downloaded;  // bytes received from the peer, as a size
    QImage flag;         // the country's flag; null when unknown
    QString pieces;      // the peer's piece count
    QString status;      // the engine's state word, untranslated

    friend bool operator==(const PeerEntryRow&, const PeerEntryRow&) = default;
};

struct TrackerEntryRow {
    QString fails;
    QString leeches;        // "-" when the tracker gave no count
    QString next_announce;  // format_next_announce
    QString seeds;          // "-" when the tracker gave no count
    QString status;         // translated by the service
    QString url;            // a tracker's URL, or a source's or heading's name
    bool is_tracker = false;

    friend bool operator==(const TrackerEntryRow&, const TrackerEntryRow&) = default;
};

// One entry a plugin registered for the files' context menu.
struct PluginFileMenuItem {
    QString id;
    QString label;
    QString plugin_id;
    QString plugin_name;

    friend bool operator==(const PluginFileMenuItem&, const PluginFileMenuItem&) = default;
};

// The Overview's values; with no torrent every value is "-".
struct OverviewTexts {
    QString name;
    QString hash_label;
    QString hash;
    QString second_hash_label;  // a hybrid torrent's v2 line; else empty
    QString second_hash;
    QString save_path;
    QString status;  // the error text, else the state
    QString downloaded;
    QString uploaded;
    QString ratio;
    QString peers;  // "connected (in the swarm)"
    QString added_on;
    QString completed_on;
    // The other lines' labels, as the page shows them, for fitting the split
    // to the page's one label column.
    QStringList labels;

    friend bool operator==(const OverviewTexts&, const OverviewTexts&) = default;
};

[[nodiscard]] OverviewTexts overview_texts(const std::optional<bittorrent::session::TorrentSummary>& summary,
                                           const i18n::Translations& tr);

// A one pixel high strip, white with each value as a pixel's alpha; null for none.
[[nodiscard]] QImage piece_bar_image(const std::vector<std::uint8_t>& values);

// The width of the Overview's one label column, as the page lays it out: its
// widest label on one line (hashes' labels included), measured in the font the
// window draws labels with (the application's, 13 px, bold), never narrower
// than 110 nor wider than 200 (where a label wraps). Needs the application object.
[[nodiscard]] double overview_label_column(const OverviewTexts& texts);

// The width a right-column line of the Overview needs for this value beside a
// label column `label_column` wide: the column, 20, and the value measured in
// the window's font at 13 px. Needs the application object.
[[nodiscard]] double estimate_row_width(double label_column, const QString& value);

// The Overview's left column width for a window `window_width` logical pixels
// wide: the right column as wide as its widest line, the divider at least 200
// from the left and, in a window wide enough, 220 from the right.
[[nodiscard]] double fitted_overview_split(double window_width, const OverviewTexts& texts);

// "-" without a time, "now" once it has passed, else "in 42s" or "in 3m", in
// the language of `tr`.
[[nodiscard]] QString format_next_announce(const std::optional<std::chrono::system_clock::time_point>& next,
                                           std::chrono::system_clock::time_point now, const i18n::Translations& tr);

[[nodiscard]] PeerEntryRow peer_entry_row(const bittorrent::session::PeerSummary& peer);
[[nodiscard]] TrackerEntryRow tracker_entry_row(const bittorrent::session::TrackerRow& row,
                                                std::chrono::system_clock::time_point now,
                                                const i18n::Translations& tr);

// "Tier #0" ... one per tier, then "New tier".
[[nodiscard]] QStringList tier_choices(std::size_t tiers, const i18n::Translations& tr);
// The tier choice after the choices were rebuilt: the last ("New tier") when their
// number changed, else the old choice within range.
[[nodiscard]] int next_tier_choice(int old_count, int old_choice, int new_count);

// The translation key of a file priority: "priority_skip" ... "priority_max";
// any other value is "priority_normal".
[[nodiscard]] std::string_view priority_key(std::int64_t priority);
// A priority click's step: skip, normal, high, maximum, then skip again; a
// file without a stored priority is normal.
[[nodiscard]] std::int64_t next_priority(std::optional<std::int64_t> stored);

}  // namespace ui
