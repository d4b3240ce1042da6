// Formatting of the torrent list's rows.
#include "ui/row.hpp"

#include <algorithm>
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

bool is_paused(bs::TorrentStatus state) {
    return state == bs::TorrentStatus::DownloadingPaused || state == bs::TorrentStatus::UploadingPaused;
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

Row make_row(const bs::TorrentSummary& s, const i18n::Translations& tr, bool selected) {
    Row row;
    row.name = q(s.name);
    row.label = q(s.label);
    row.queue_position = QString::number(s.queue_position + 1);
    row.size = q(core::utils::format_size(as_signed(s.size)));
    row.remaining = q(core::utils::format_size(as_signed(s.remaining)));
    row.status = q(torrent_state_text(tr, s));
    if (is_paused(s.state)) {
        const QString dash = QStringLiteral("-");
        row.eta = row.down_speed = row.up_speed = row.availability = row.peers = row.seeds = dash;
    } else {
        std::optional<std::uint64_t> seconds;
        if (s.eta) {
            seconds = std::uint64_t(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(*s.eta).count()));
        }
        row.eta = q(format_eta(seconds));
        row.down_speed = q(format_list_rate(s.download_rate));
        row.up_speed = q(format_list_rate(s.upload_rate));
        row.availability = s.availability > 0 ? q(fmt::format("{:.2f}", double(s.availability))) : QStringLiteral("-");
        row.peers = q(fmt::format("{} ({})", s.peers, s.peers_total));
        row.seeds = q(fmt::format("{} ({})", s.seeds, s.seeds_total));
    }
    row.ratio = q(fmt::format("{:.2f}", double(s.ratio)));
    row.added_on = q(local_time(s.added_on));
    row.completed_on = s.completed_on ? q(local_time(*s.completed_on)) : QStringLiteral("-");
    row.progress = s.progress;
    row.selected = selected;
    row.info_hash = s.info_hash;
    return row;
}

}  // namespace ui
