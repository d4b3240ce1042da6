// The steps of an add that touch no session state: telling the source apart,
// reading a magnet link or .torrent bytes, the tracker list and tiers of a torrent
// file, the file selection and the torrent's default sub-folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/session/add_torrent.hpp"

namespace swarmkeep::session {

// What the add found out before it resolves, creates and starts the torrent.
struct PreparedAdd {
    // Absent for a magnet link.
    std::shared_ptr<const TorrentMetadata> metadata;
    std::vector<std::string> trackers;  // texts that parse as URLs, in order
    std::optional<std::string> name;    // a magnet's display name
    swarmkeep_bencode::Id20 info_hash;
};

// Which way an add text goes.
enum class UrlKind { Magnet, Download };
// Errors: "unsupported URL " + the text debug-quoted + ". Supporting magnet:, http:, and https".
[[nodiscard]] base::Result<UrlKind> classify_add_url(std::string_view text);

// The magnet path: info hash, trackers that parse as URLs, display name; a link's
// "so" fills params.only_files when the caller gave none. Errors: "provided path is
// not a valid magnet URL" (over the parser's error), "magnet link didn't contain a
// BTv1 infohash".
[[nodiscard]] base::Result<PreparedAdd> prepare_magnet(std::string_view text, AddParams& params);

// A torrent file's flat tracker list and its tiers, with the caller's trackers
// applied. Texts that are not UTF-8 are skipped with a warning.
struct TorrentTrackers {
    std::vector<std::string> flat;  // texts, first occurrence kept
    TrackerTiers tiers;             // parsed URLs only, empty tiers dropped
};
[[nodiscard]] TorrentTrackers torrent_trackers(const swarmkeep_bencode::TorrentMetaV1& torrent,
                                               const AddParams& params);

// Owned text of one tracker URL; none (with a warning) when the bytes are not UTF-8.
[[nodiscard]] std::optional<std::string> tracker_url_text(swarmkeep_bencode::ByteView bytes);

// Whether text parses as an absolute URL.
[[nodiscard]] bool is_url(std::string_view text);

// The torrent-file path up to the hand-off: decodes the bytes ("error decoding
// torrent" over the reader's error), builds the metadata and its tracker list.
// tiers receives the tiers to store for the file's own info hash (empty: remove).
struct PreparedTorrentFile {
    PreparedAdd prepared;
    swarmkeep_bencode::Id20 file_info_hash;
    TrackerTiers tiers;
};
[[nodiscard]] base::Result<PreparedTorrentFile> prepare_torrent_file(TorrentBytesBuffer bytes, const AddParams& params);
// The same, taking the caller's reading of the bytes when it brings one.
[[nodiscard]] base::Result<PreparedTorrentFile> prepare_torrent_file(const AddTorrentFileBytes& file,
                                                                     const AddParams& params);

// Applies info_hash_override and info_bytes_override.
[[nodiscard]] base::Status apply_overrides(PreparedAdd& prepared, const AddParams& params);

// The files to download: none for all. Errors: "only_files and only_files_regex
// are mutually exclusive", "file id N is out of range", "filename regex is
// incorrect", "none of the filenames match the given regex".
[[nodiscard]] base::Result<std::optional<std::vector<std::size_t>>> select_only_files(
    const TorrentMetadata& metadata, const std::optional<std::vector<std::size_t>>& only_files,
    const std::optional<std::string>& only_files_regex, bool list_only);

// The folder a torrent in multi-file form gets by default: its name, else the magnet's
// display name, else the stem of its largest file. None without a folder of its own
// (TorrentMetadata::has_own_folder). Errors:
// "path traversal in torrent name detected", "can't determine longest filename".
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> default_sub_folder_name(
    const TorrentMetadata& metadata, const std::optional<std::string>& magnet_name);

// Where the torrent's files go. Error: "you can't provide both output_folder and sub_folder".
[[nodiscard]] base::Result<std::filesystem::path> choose_output_folder(
    const std::filesystem::path& session_default, const AddParams& params,
    const std::optional<std::filesystem::path>& name);

}  // namespace swarmkeep::session

namespace swarmkeep::session_persistence {
struct SerializedTorrent;
}  // namespace swarmkeep::session_persistence

namespace swarmkeep::session {

// The add that brings a stored torrent back: its .torrent bytes (or, for a public
// torrent without them, a magnet link of its hash, trackers and selection), its
// stored trackers in place of the file's own, folder, selection and paused flag,
// existing files opened, and its old id. A private torrent without its bytes is
// refused, never turned into a magnet link.
struct RestoredAdd {
    AddSource source;
    AddParams params;
};
[[nodiscard]] base::Result<RestoredAdd> restored_add_request(TorrentId id,
                                                             const session_persistence::SerializedTorrent& record);

}  // namespace swarmkeep::session
