// The details panel's texts and rows.
#include "ui/details/details_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <QFontMetricsF>
#include <QGuiApplication>

#include "core/ui_text.hpp"
#include "core/utils.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/main/row.hpp"

namespace ui {

namespace bs = bittorrent::session;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::int64_t as_signed(std::uint64_t value) {
    return value > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                           : std::int64_t(value);
}

QString local_time(const bs::LocalDateTime& at) {
    return q(format_timestamp(std::chrono::local_seconds(at.instant.time_since_epoch() + at.utc_offset)));
}

// What the Overview's lines are drawn with: the window's font at 13 px, the
// labels in bold (LabelValueRow).
QFont overview_font(bool bold) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    font.setBold(bold);
    return font;
}

double text_width(const QString& text, bool bold) {
    if (text.isEmpty()) {
        return 0;
    }
    // A pixel for the rounding of the text's own layout.
    return QFontMetricsF(overview_font(bold)).horizontalAdvance(text) + 1.0;
}

QString count_or_dash(const std::optional<std::uint32_t>& count) {
    return count ? QString::number(*count) : QStringLiteral("-");
}

}  // namespace

OverviewTexts overview_texts(const std::optional<bs::TorrentSummary>& summary, const i18n::Translations& tr) {
    OverviewTexts out;
    const QString label = q(i18n::translate(tr, "info_hash"));
    // The keys OverviewTab shows its other lines' labels by.
    for (const char* key :
         {"name", "save_path", "status", "downloaded", "uploaded", "ratio", "peers", "added_on", "completed_on"}) {
        out.labels.push_back(ui_text(tr, key));
    }
    if (!summary) {
        const QString dash = QStringLiteral("-");
        out.name = out.hash = out.save_path = out.status = dash;
        out.downloaded = out.uploaded = out.ratio = out.peers = out.added_on = out.completed_on = dash;
        out.hash_label = label;
        return out;
    }
    const bs::TorrentSummary& s = *summary;
    out.name = q(s.name);
    if (s.infohash_v1 && s.infohash_v2) {
        out.hash_label = label + QStringLiteral(" (v1)");
        out.hash = q(*s.infohash_v1);
        out.second_hash_label = label + QStringLiteral(" (v2)");
        out.second_hash = q(*s.infohash_v2);
    } else if (s.infohash_v2) {
        out.hash_label = label + QStringLiteral(" (v2)");
        out.hash = q(*s.infohash_v2);
    } else {
        out.hash_label = label;
        out.hash = q(s.infohash_v1 ? *s.infohash_v1 : s.info_hash);
    }
    out.save_path = q(s.save_path);
    out.status = s.error.empty() ? q(torrent_state_text(tr, s)) : q(s.error);
    out.downloaded = q(core::utils::format_size(as_signed(s.downloaded)));
    out.uploaded = q(core::utils::format_size(as_signed(s.uploaded)));
    out.ratio = q(fmt::format("{:.2f}", double(s.ratio)));
    // Every connected peer, seeds included, as the Peers tab lists them (the
    // summary's `peers` leaves the seeds out, for the list's own two columns).
    out.peers = q(fmt::format("{} ({})", s.peers + s.seeds, s.peers_total + s.seeds_total));
    out.added_on = local_time(s.added_on);
    out.completed_on = s.completed_on ? local_time(*s.completed_on) : QStringLiteral("-");
    return out;
}

QImage piece_bar_image(const std::vector<std::uint8_t>& values) {
    if (values.empty()) {
        return {};
    }
    QImage image(int(values.size()), 1, QImage::Format_RGBA8888);
    uchar* pixels = image.scanLine(0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        pixels[4 * i] = 255;
        pixels[4 * i + 1] = 255;
        pixels[4 * i + 2] = 255;
        pixels[4 * i + 3] = values[i];
    }
    return image;
}

double overview_label_column(const OverviewTexts& texts) {
    // As LabelValueRow's natural_label_width: the whole line, rounded up, and a
    // pixel more, since a line laid out to exactly its advance may still wrap.
    const QFontMetricsF metrics(overview_font(true));
    double widest = 110;
    const auto take = [&](const QString& label) {
        if (!label.isEmpty()) {
            widest = std::max(
                widest, std::ceil(std::max(metrics.horizontalAdvance(label), metrics.boundingRect(label).width())) + 1);
        }
    };
    take(texts.hash_label);
    take(texts.second_hash_label);
    for (const QString& label : texts.labels) {
        take(label);
    }
    return std::min(widest, 200.0);
}

double estimate_row_width(double label_column, const QString& value) {
    return label_column + 20 + text_width(value, false);
}

double fitted_overview_split(double window_width, const OverviewTexts& texts) {
    const double w = window_width - 24;
    const double left_bound = w - 220 > 200 ? w - 220 : 200;
    // Every row has the one label column, however short its own label.
    const double column = overview_label_column(texts);
    double widest = 0;
    for (const QString* value :
         {&texts.hash, &texts.second_hash, &texts.status, &texts.uploaded, &texts.peers, &texts.completed_on}) {
        widest = std::max(widest, estimate_row_width(column, *value));
    }
    return std::min(left_bound, std::max(w - widest, 200.0));
}

QString format_next_announce(const std::optional<std::chrono::system_clock::time_point>& next,
                             std::chrono::system_clock::time_point now, const i18n::Translations& tr) {
    if (!next) {
        return QStringLiteral("-");
    }
    if (*next < now) {
        return ui_text(tr, "next_announce_now");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*next - now).count();
    return seconds <= 59 ? q(i18n::translate_with(tr, "next_announce_in_seconds", {std::to_string(seconds)}))
                         : q(i18n::translate_with(tr, "next_announce_in_minutes", {std::to_string(seconds / 60)}));
}

PeerEntryRow peer_entry_row(const bs::PeerSummary& peer) {
    PeerEntryRow row;
    row.address = q(peer.addr);
    row.downloaded = q(core::utils::format_size(as_signed(peer.fetched_bytes)));
    row.pieces = QString::number(peer.peer_pieces);
    row.status = q(peer.state);
    return row;
}

TrackerEntryRow tracker_entry_row(const bs::TrackerRow& row, std::chrono::system_clock::time_point now,
                                  const i18n::Translations& tr) {
    TrackerEntryRow out;
    out.url = q(row.label);
    switch (row.kind) {
    case bs::TrackerRowKind::Tier:
        // A heading: its name alone.
        break;
    case bs::TrackerRowKind::Source:
        out.status = q(row.status);
        out.seeds = count_or_dash(row.seeders);
        out.leeches = count_or_dash(row.leechers);
        break;
    case bs::TrackerRowKind::Tracker:
        out.is_tracker = true;
        out.status = q(row.status);
        out.seeds = count_or_dash(row.seeders);
        out.leeches = count_or_dash(row.leechers);
        out.fails = QString::number(row.fails);
        out.next_announce = format_next_announce(row.next_announce, now, tr);
        break;
    }
    return out;
}

QStringList tier_choices(std::size_t tiers, const i18n::Translations& tr) {
    QStringList out;
    const QString tier = ui_text(tr, "tier");
    for (std::size_t k = 0; k < tiers; ++k) {
        out.push_back(QStringLiteral("%1 #%2").arg(tier).arg(k));
    }
    out.push_back(ui_text(tr, "new_tier"));
    return out;
}

int next_tier_choice(int old_count, int old_choice, int new_count) {
    if (new_count <= 0) {
        return -1;
    }
    if (old_count != new_count) {
        return new_count - 1;
    }
    return std::clamp(old_choice, 0, new_count - 1);
}

std::string_view priority_key(std::int64_t priority) {
    switch (priority) {
    case 0:
        return "priority_skip";
    case 2:
        return "priority_high";
    case 3:
        return "priority_max";
    default:
        return "priority_normal";
    }
}

std::int64_t next_priority(std::optional<std::int64_t> stored) {
    switch (stored.value_or(1)) {
    case 0:
        return 1;
    case 2:
        return 3;
    case 3:
        return 0;
    default:
        return 2;
    }
}

}  // namespace ui
