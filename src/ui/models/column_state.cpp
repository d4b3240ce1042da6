// The lists' column tables.
#include "ui/models/column_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/records.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/main/row.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace {

// The name is 28 px narrower than the first design's 260, so that the window at
// its minimum width (800) shows every column up to the time left whole, whose
// right-aligned values a cut column hid; the rates are wide enough for four
// digits, two decimals and a unit ("1023.99 MB/s" at 13 px needs 101), and the
// queue position for four digits ("1017" at 13 px needs 34 besides the cell's 12).
constexpr std::array<ColumnSpec, 16> k_torrents{{{"name", 232},
                                                 {"#", 52},
                                                 {"size", 90},
                                                 {"size_remaining", 120},
                                                 {"status", 110},
                                                 {"progress", 80},
                                                 {"eta", 70},
                                                 {"DL", 104},
                                                 {"UL", 104},
                                                 {"availability", 90},
                                                 {"ratio", 60},
                                                 {"seeds", 80},
                                                 {"peers", 80},
                                                 {"added_on", 130},
                                                 {"completed_on", 130},
                                                 {"label", 100}}};
constexpr std::array<ColumnSpec, 4> k_files{{{"name", 260}, {"size", 110}, {"progress", 110}, {"priority", 90}}};
constexpr std::array<ColumnSpec, 5> k_peers{
    {{"address", 190}, {"country", 200}, {"status", 130}, {"downloaded", 120}, {"pieces", 80}}};
constexpr std::array<ColumnSpec, 6> k_trackers{
    {{"url", 300}, {"status", 110}, {"seeds", 60}, {"leeches", 70}, {"fails", 50}, {"next_announce", 130}}};

bool wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6);
}

}  // namespace

ColumnSet* column_set_of(SharedGlobals& globals, int list) {
    switch (list) {
    case 0:
        return globals.torrent_columns();
    case 1:
        return globals.file_columns();
    case 2:
        return globals.peer_columns();
    case 3:
        return globals.tracker_columns();
    default:
        return nullptr;
    }
}

std::span<const ColumnSpec> columns_of(int list) {
    switch (list) {
    case 0:
        return k_torrents;
    case 1:
        return k_files;
    case 2:
        return k_peers;
    case 3:
        return k_trackers;
    default:
        return {};
    }
}

std::string_view list_name(int list) {
    constexpr std::array<std::string_view, 4> names{"torrents", "files", "peers", "trackers"};
    return list >= 0 && list < 4 ? names[std::size_t(list)] : std::string_view();
}

QString column_title(const i18n::Translations& tr, std::string_view id) {
    if (id == "#" || id == "DL" || id == "UL") {
        return QString::fromLatin1(id.data(), qsizetype(id.size()));
    }
    return ui_text(tr, id);
}

double estimate_title_width(const QString& title) {
    double width = 0;
    for (const char32_t c : title.toUcs4()) {
        width += wide(c) ? 13.0 : 7.28;
    }
    return width;
}

std::vector<double> fitted_widths(const QStringList& titles, const std::vector<QStringList>& rows) {
    std::vector<double> out;
    out.reserve(std::size_t(titles.size()));
    for (qsizetype column = 0; column < titles.size(); ++column) {
        double widest = estimate_title_width(titles[column]);
        for (const auto& cells : rows) {
            if (column < cells.size()) {
                widest = std::max(widest, estimate_title_width(cells[column]));
            }
        }
        out.push_back(std::clamp(widest + 18, 40.0, 600.0));
    }
    return out;
}

QString progress_text(float progress) {
    const double p = std::isnan(progress) ? 0.0 : double(progress);
    return p >= 1 ? QStringLiteral("100 %")
                  : QString::number(std::floor(std::min(p * 1000, 2147483647.0)) / 10) + QStringLiteral(" %");
}

QStringList torrent_cell_texts(const Row& row) {
    const QString percent = progress_text(row.progress);
    return {row.name,  row.queue_position, row.size,         row.remaining,    row.status, percent,
            row.eta,   row.down_speed,     row.up_speed,     row.availability, row.ratio,  row.seeds,
            row.peers, row.added_on,       row.completed_on, row.label};
}

std::vector<double> starting_widths(const i18n::Translations& tr, int list) {
    std::vector<double> out;
    const double margin = list == 0 ? 30 : 12;
    for (const auto& column : columns_of(list)) {
        out.push_back(std::max(double(column.width), estimate_title_width(column_title(tr, column.id)) + margin));
    }
    return out;
}

void apply_column_state(SharedGlobals& globals, const core::DatabaseHandle& database, const i18n::Translations& tr) {
    for (int list = 0; list < 4; ++list) {
        std::vector<double> widths = starting_widths(tr, list);
        if (const auto stored = core::database::column_widths(database, list_name(list))) {
            for (const auto& [column, width] : *stored) {
                if (column >= 0 && std::size_t(column) < widths.size()) {
                    widths[std::size_t(column)] = std::max<double>(40, double(width));
                }
            }
        }
        QStringList titles;
        for (const auto& column : columns_of(list)) {
            titles.push_back(column_title(tr, column.id));
        }
        column_set_of(globals, list)->apply(titles, std::vector<qreal>(widths.begin(), widths.end()));
    }
}

}  // namespace ui
