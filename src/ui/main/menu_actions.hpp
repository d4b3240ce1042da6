// What the main window's menus hand to the controller, worked out without a
// window: the copy texts, the preset limits of the context menu, the removal
// question's texts and whether opening a file would start a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "bittorrent/torrent_summary.hpp"
#include "core/i18n.hpp"

namespace ui {

// The magnet link of a listed torrent: a "btmh" topic (SHA2-256 multihash) for
// a torrent known only by its v2 hash, else the "btih" link of its info hash.
[[nodiscard]] std::string magnet_link(const bittorrent::session::TorrentSummary& torrent);

// The share-ratio and seeding-time rows of the context menu: the global
// setting, no limit, then the presets.
[[nodiscard]] QStringList ratio_choices(const i18n::Translations& tr);
[[nodiscard]] QStringList seed_time_choices(const i18n::Translations& tr);
// The own limit a row sets; none (the global setting) for row 0 and any row
// outside the list.
[[nodiscard]] std::optional<double> ratio_preset(int row);
[[nodiscard]] std::optional<std::int64_t> seed_time_preset(int row);

// What removing the selection does with the data.
enum class RemovalMode : std::uint8_t { keep = 0, remove_data = 1, ask = 2 };

// The texts of the removal question.
struct RemovalTexts {
    QString heading;
    QString message;
    QString note;
    QString confirm_text;
    QString alternative_text;
};
// `shown_name` is the name the list shows for a single torrent (none when it
// is no longer listed, and the question names its info hash).
[[nodiscard]] RemovalTexts removal_texts(const i18n::Translations& tr, RemovalMode mode,
                                         const std::vector<std::string>& hashes,
                                         const std::optional<QString>& shown_name);

// Whether opening the file with its default handler would run it as a program:
// any execute permission bit, a desktop entry, a script or Windows program by
// its extension, or a "#!" first line.
[[nodiscard]] bool runs_as_program(const std::filesystem::path& file);

}  // namespace ui
