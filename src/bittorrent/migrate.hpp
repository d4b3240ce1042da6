// The readers of other clients' data for the import from another client: where
// each client keeps its data, whether a picked folder holds it, and one reader
// per client that turns its files into import items. Readers only read; the
// service adds the items (Session::import_from_client).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"

namespace bittorrent::migrate {

using swarmkeep::base::Result;

// The other client, in the order the import dialog offers them.
enum class MigrationSource : std::uint8_t {
    Wrenfield = 0,
    QBittorrent = 1,
    UTorrent = 2,
    BitComet = 3,
    Transmission = 4,
};

// The name the import windows show ("Migrating from {0}").
[[nodiscard]] std::string_view display_name(MigrationSource source) noexcept;
// The client's own folder name, tried below a picked folder.
[[nodiscard]] std::string_view folder_name(MigrationSource source) noexcept;
// What a folder of the client holds: a file or folder name.
[[nodiscard]] std::string_view data_marker(MigrationSource source) noexcept;

enum class ItemKind : std::uint8_t { TorrentFile, Magnet };

// One torrent to add.
struct ImportItem {
    ItemKind kind = ItemKind::TorrentFile;
    // The .torrent file's complete bytes, or the magnet link text.
    std::string source;
    // Lower-case hex: 40 digits, or 64 for a torrent with only v2 metadata.
    std::string info_hash;
    std::optional<std::string> save_path;
    std::optional<std::string> label_name;
    std::optional<std::int32_t> label_id;
};

// An entry of the other client's data that gave no item, and why.
struct Problem {
    std::string entry;
    std::string reason;

    friend bool operator==(const Problem&, const Problem&) = default;
};

struct ScanResult {
    std::vector<ImportItem> items;
    // Entries no item could be made from; each one is also in problems.
    std::size_t skipped = 0;
    std::vector<Problem> problems;

    void skip(std::string entry, std::string reason);
};

// An item, or why none could be made.
using ItemResult = std::expected<ImportItem, std::string>;

// The client's usual data location when it is there.
[[nodiscard]] std::optional<std::filesystem::path> default_source(MigrationSource source);
// The location below, at or above a picked path that holds the client's data.
[[nodiscard]] std::optional<std::filesystem::path> resolve_source(MigrationSource source,
                                                                  const std::filesystem::path& picked);
[[nodiscard]] bool looks_like_source(MigrationSource source, const std::filesystem::path& path);

// A save folder read from another client's file, as the engine may be given it:
// an absolute folder (a POSIX path, or a Windows drive or UNC path) with no "."
// or ".." component, so that it names one place and nothing outside it. None
// for anything else.
[[nodiscard]] std::optional<std::string> checked_save_path(std::string_view text);

// checked_save_path over an optional folder: the folder when it passes, none
// when there is none, or the reason to refuse the item.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> checked_item_folder(
    std::optional<std::string> save_path);

// An item from .torrent bytes: its info hash (v1, else v2) with the given save
// folder and label. A save folder that fails checked_save_path refuses the item.
[[nodiscard]] ItemResult torrent_item(std::string bytes, std::optional<std::string> save_path,
                                      std::optional<std::string> label_name);

namespace qbittorrent {
// One ".fastresume" file of a BT_backup folder, with the .torrent beside it or
// its magnet link.
[[nodiscard]] ItemResult read_item(const std::filesystem::path& fastresume);
}  // namespace qbittorrent

namespace utorrent {
// Every ".torrent" entry of the folder's resume.dat. Error: the file cannot be read.
[[nodiscard]] Result<ScanResult> scan(const std::filesystem::path& folder, const std::atomic<bool>& cancel);
}  // namespace utorrent

namespace bitcomet {
// One .torrent of the "torrents" folder, its save folder from the XML file beside it.
[[nodiscard]] ItemResult read_item(const std::filesystem::path& torrent);
}  // namespace bitcomet

namespace transmission {
// One .torrent of the folder's "torrents", with its file in "resume".
[[nodiscard]] ItemResult read_item(const std::filesystem::path& folder, const std::filesystem::path& torrent);
}  // namespace transmission

// The whole source read at its resolved location: the predecessor's database in
// queue order, the other clients' items sorted by info hash. Stops early when
// cancel is set. Error: the location (folder, resume.dat, database) cannot be read.
[[nodiscard]] Result<ScanResult> read_source(MigrationSource source, const std::filesystem::path& location,
                                             const std::atomic<bool>& cancel);

}  // namespace bittorrent::migrate
