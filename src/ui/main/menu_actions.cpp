// What the main window's menus hand to the controller.
#include "ui/main/menu_actions.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>

#include "bittorrent/session.hpp"
#include "ui/controller/window_text.hpp"

namespace ui {

namespace {

constexpr std::array<double, 4> k_ratio_presets{1.0, 2.0, 3.0, 5.0};
constexpr std::array<std::int64_t, 4> k_seed_time_presets{30, 60, 360, 1440};

// Extensions of files the desktop (or Windows, for a shared disk) runs rather than opens.
constexpr std::array<std::string_view, 22> k_program_extensions{
    ".desktop", ".sh",  ".bash", ".zsh", ".csh", ".ksh", ".py",  ".pl",  ".rb",  ".run", ".appimage",
    ".exe",     ".com", ".bat",  ".cmd", ".msi", ".scr", ".ps1", ".vbs", ".jar", ".jse", ".lnk"};

std::string ascii_lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

}  // namespace

std::string magnet_link(const bittorrent::session::TorrentSummary& torrent) {
    if (!torrent.infohash_v1 && torrent.infohash_v2) {
        std::string link = bittorrent::session::magnet_uri(torrent.info_hash, torrent.name);
        const std::string topic = "urn:btih:" + torrent.info_hash;
        link.replace(link.find(topic), topic.size(), "urn:btmh:1220" + *torrent.infohash_v2);
        return link;
    }
    return bittorrent::session::magnet_uri(torrent.info_hash, torrent.name);
}

QStringList ratio_choices(const i18n::Translations& tr) {
    QStringList out{ui_text(tr, "share_ratio_global"), ui_text(tr, "share_ratio_none")};
    for (const double ratio : k_ratio_presets) {
        out.push_back(QString::number(ratio, 'f', 1));
    }
    return out;
}

QStringList seed_time_choices(const i18n::Translations& tr) {
    QStringList out{ui_text(tr, "share_ratio_global"), ui_text(tr, "share_ratio_none")};
    for (const std::int64_t minutes : k_seed_time_presets) {
        out.push_back(minutes % 60 == 0 ? QString::number(minutes / 60) + "h" : QString::number(minutes) + "m");
    }
    return out;
}

std::optional<double> ratio_preset(int row) {
    if (row == 1) {
        return 0.0;
    }
    if (row >= 2 && row < 2 + int(k_ratio_presets.size())) {
        return k_ratio_presets[std::size_t(row - 2)];
    }
    return std::nullopt;
}

std::optional<std::int64_t> seed_time_preset(int row) {
    if (row == 1) {
        return 0;
    }
    if (row >= 2 && row < 2 + int(k_seed_time_presets.size())) {
        return k_seed_time_presets[std::size_t(row - 2)];
    }
    return std::nullopt;
}

RemovalTexts removal_texts(const i18n::Translations& tr, RemovalMode mode, const std::vector<std::string>& hashes,
                           const std::optional<QString>& shown_name) {
    RemovalTexts out;
    out.heading = ui_text(tr, i18n::count_key(hashes.size(), "remove_confirm_one", "remove_confirm"));
    if (hashes.size() == 1) {
        out.message = shown_name ? *shown_name : QString::fromStdString(hashes.front());
    } else {
        const std::array<std::string, 1> count{std::to_string(hashes.size())};
        out.message = QString::fromStdString(window_form(i18n::translate_with(tr, "remove_n_torrents", count)));
    }
    out.note = ui_text(tr, "remove_keeps_files");
    out.confirm_text = ui_text(tr, mode == RemovalMode::remove_data ? "remove_torrent_and_files" : "remove_torrent");
    if (mode == RemovalMode::ask) {
        out.alternative_text = ui_text(tr, "remove_torrent_and_files");
    }
    return out;
}

bool runs_as_program(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto status = fs::status(file, error);
    if (!error && fs::is_regular_file(status) &&
        (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
            fs::perms::none) {
        return true;
    }
    const std::string extension = ascii_lower(file.extension().string());
    if (std::ranges::find(k_program_extensions, extension) != k_program_extensions.end()) {
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    std::array<char, 2> start{};
    return in.read(start.data(), start.size()) && start[0] == '#' && start[1] == '!';
}

}  // namespace ui
