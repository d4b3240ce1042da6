// Formatting of the torrent list's rows.
#include "ui/main/row.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/core.h>

#include "core/ui_text.hpp"
#include "core/utils.hpp"

namespace ui {

namespace bs = bittorrent::session;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::int64_t as_signed(std::uint64_t value) {
    return value > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                           : std::int64_t(value);
}

std::string local_time(const bs::LocalDateTime& at) {
    return ui::format_timestamp(std::chrono::local_seconds(at.instant.time_since_epoch() + at.utc_offset));
}

// Paused, or held back by the queue: nothing moves, so the live columns show dashes.
bool is_paused(bs::TorrentStatus state) {
    return state == bs::TorrentStatus::DownloadingPaused || state == bs::TorrentStatus::UploadingPaused ||
           state == bs::TorrentStatus::DownloadingQueued || state == bs::TorrentStatus::UploadingQueued;
}

}  // namespace

std::string torrent_state_text(const i18n::Translations& tr, const bs::TorrentSummary& s) {
    switch (s.state) {
    case bs::TorrentStatus::Error:
        return i18n::translate_with(tr, "state_error", {std::string_view(s.error)});
    case bs::TorrentStatus::CheckingFiles:
        return i18n::translate(tr, "state_downloading_checking");
    case bs::TorrentStatus::Downloading:
        return i18n::translate(tr, "state_downloading");
    case bs::TorrentStatus::DownloadingMetadata:
        return i18n::translate(tr, "state_downloading_metadata");
    case bs::TorrentStatus::DownloadingPaused:
        return i18n::translate(tr, "state_downloading_paused");
    case bs::TorrentStatus::Uploading:
        return i18n::translate(tr, "state_uploading");
    case bs::TorrentStatus::UploadingPaused:
        return i18n::translate(tr, "state_uploading_paused");
    case bs::TorrentStatus::DownloadingQueued:
    case bs::TorrentStatus::UploadingQueued:
        return i18n::translate(tr, "state_queued");
    case bs::TorrentStatus::Unknown:
        break;
    }
    return i18n::translate(tr, "state_unknown");
}

std::string format_eta(std::optional<std::uint64_t> seconds) {
    if (!seconds || *seconds == 0) {
        return "-";
    }
    const std::uint64_t s = *seconds;
    if (s >= 3600) {
        return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
    }
    if (s >= 60) {
        return fmt::format("{}m {}s", s / 60, s % 60);
    }
    return fmt::format("{}s", s);
}

std::string format_list_rate(std::uint64_t bytes_per_second) {
    return bytes_per_second >= 1024 ? format_rate(bytes_per_second) : "-";
}

std::string format_rate(std::uint64_t bytes_per_second) {
    return core::utils::format_size(as_signed(bytes_per_second)) + "/s";
}

namespace {

QString eta_text(const bs::TorrentSummary& s) {
    std::optional<std::uint64_t> seconds;
    if (s.eta) {
        seconds =
            std::uint64_t(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(*s.eta).count()));
    }
    return q(format_eta(seconds));
}

// The texts that a paused torrent shows as dashes.
void live_texts(Row& row, const bs::TorrentSummary& s) {
    if (is_paused(s.state)) {
        const QString dash = QStringLiteral("-");
        row.eta = row.down_speed = row.up_speed = row.availability = row.peers = row.seeds = dash;
        return;
    }
    row.eta = eta_text(s);
    row.down_speed = q(format_list_rate(s.download_rate));
    row.up_speed = q(format_list_rate(s.upload_rate));
    row.availability = s.availability > 0 ? q(fmt::format("{:.2f}", double(s.availability))) : QStringLiteral("-");
    row.peers = q(fmt::format("{} ({})", s.peers, s.peers_total));
    row.seeds = q(fmt::format("{} ({})", s.seeds, s.seeds_total));
}

QString completed_text(const bs::TorrentSummary& s) {
    return s.completed_on ? q(local_time(*s.completed_on)) : QStringLiteral("-");
}

// Floats compared by their bits: a progress that is not a number is formatted again.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

Row make_row(const bs::TorrentSummary& s, const i18n::Translations& tr, bool selected) {
    Row row;
    row.name = q(s.name);
    row.label = q(s.label);
    row.queue_position = QString::number(s.queue_position + 1);
    row.size = q(core::utils::format_size(as_signed(s.size)));
    row.remaining = q(core::utils::format_size(as_signed(s.remaining)));
    row.status = q(torrent_state_text(tr, s));
    live_texts(row, s);
    row.ratio = q(fmt::format("{:.2f}", double(s.ratio)));
    row.added_on = q(local_time(s.added_on));
    row.completed_on = completed_text(s);
    row.progress = s.progress;
    row.selected = selected;
    row.info_hash = s.info_hash;
    return row;
}

Row remake_row(const Row& old, const bs::TorrentSummary& before, const bs::TorrentSummary& now,
               const i18n::Translations& tr) {
    Row row = old;
    if (before.name != now.name) {
        row.name = q(now.name);
    }
    if (before.label != now.label) {
        row.label = q(now.label);
    }
    if (before.queue_position != now.queue_position) {
        row.queue_position = QString::number(now.queue_position + 1);
    }
    if (before.size != now.size) {
        row.size = q(core::utils::format_size(as_signed(now.size)));
    }
    if (before.remaining != now.remaining) {
        row.remaining = q(core::utils::format_size(as_signed(now.remaining)));
    }
    if (before.state != now.state || (now.state == bs::TorrentStatus::Error && before.error != now.error)) {
        row.status = q(torrent_state_text(tr, now));
    }
    if (is_paused(before.state) != is_paused(now.state)) {
        live_texts(row, now);
    } else if (!is_paused(now.state)) {
        if (before.eta != now.eta) {
            row.eta = eta_text(now);
        }
        if (before.download_rate != now.download_rate) {
            row.down_speed = q(format_list_rate(now.download_rate));
        }
        if (before.upload_rate != now.upload_rate) {
            row.up_speed = q(format_list_rate(now.upload_rate));
        }
        if (!same_bits(before.availability, now.availability)) {
            row.availability =
                now.availability > 0 ? q(fmt::format("{:.2f}", double(now.availability))) : QStringLiteral("-");
        }
        if (before.peers != now.peers || before.peers_total != now.peers_total) {
            row.peers = q(fmt::format("{} ({})", now.peers, now.peers_total));
        }
        if (before.seeds != now.seeds || before.seeds_total != now.seeds_total) {
            row.seeds = q(fmt::format("{} ({})", now.seeds, now.seeds_total));
        }
    }
    if (!same_bits(before.ratio, now.ratio)) {
        row.ratio = q(fmt::format("{:.2f}", double(now.ratio)));
    }
    if (before.added_on != now.added_on) {
        row.added_on = q(local_time(now.added_on));
    }
    if (before.completed_on != now.completed_on) {
        row.completed_on = completed_text(now);
    }
    row.progress = now.progress;
    if (before.info_hash != now.info_hash) {
        row.info_hash = now.info_hash;
    }
    return row;
}

}  // namespace ui
