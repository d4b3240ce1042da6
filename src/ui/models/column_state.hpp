// The column state of the four lists (torrents, files, peers, trackers): their
// column identifiers and starting widths, the header texts in the user's
// language, and the stored widths under the lists' names.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <QStringList>

#include "core/database.hpp"
#include "core/i18n.hpp"

namespace ui {

class ColumnSet;
class SharedGlobals;
struct Row;

struct ColumnSpec {
    std::string_view id;
    float width;
};

// List numbers: 0 torrents, 1 files, 2 peers, 3 trackers.
[[nodiscard]] std::span<const ColumnSpec> columns_of(int list);
// The list's column set in the window's globals; none for another number.
[[nodiscard]] ColumnSet* column_set_of(SharedGlobals& globals, int list);
// "torrents", "files", "peers", "trackers"; empty for another number.
[[nodiscard]] std::string_view list_name(int list);

// The header text: the identifier itself for "#", "DL" and "UL", else its translation.
[[nodiscard]] QString column_title(const i18n::Translations& tr, std::string_view id);

// The width a translated title needs: 13 px per wide East Asian character and
// 7.28 px per other character.
[[nodiscard]] double estimate_title_width(const QString& title);

// The width a column needs to show its title and every shown cell: the largest
// estimate plus 18, within 40 and 600. `rows` holds each row's cells in column order.
[[nodiscard]] std::vector<double> fitted_widths(const QStringList& titles, const std::vector<QStringList>& rows);

// The starting widths: the table's width, or the title's estimate plus 30 (the
// torrent list) or 12 (the other lists) when that is wider.
[[nodiscard]] std::vector<double> starting_widths(const i18n::Translations& tr, int list);

// The texts a torrent-list row shows, in the list's column order.
[[nodiscard]] QStringList torrent_cell_texts(const Row& row);
// A progress as the row writes it: tenths of a percent, rounded down ("12.3 %").
[[nodiscard]] QString progress_text(float progress);

// Stored widths (raised to at least 40) over the starting ones, applied to the
// list's column set together with the titles, for every list.
void apply_column_state(SharedGlobals& globals, const core::DatabaseHandle& database, const i18n::Translations& tr);

}  // namespace ui
