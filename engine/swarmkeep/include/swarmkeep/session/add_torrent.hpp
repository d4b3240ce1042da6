// What an add of a torrent to the engine session starts from and what it gives
// back.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/bencode/magnet.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/file_info.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"
#include "swarmkeep/torrent_handle.hpp"
#include "swarmkeep/torrent_id.hpp"

namespace swarmkeep {
class PieceHashProvider;
class TorrentMetadata;
class V2HashSource;
}  // namespace swarmkeep

namespace swarmkeep::peer_info_reader {
class V2MetadataHook;
}  // namespace swarmkeep::peer_info_reader

namespace swarmkeep::session {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;
using TorrentBytesBuffer = std::shared_ptr<const swarmkeep_bencode::ByteBuffer>;

// A magnet link, a bare 40-digit v1 info hash, or the http(s) URL of a .torrent.
struct AddUrl {
    std::string text;
};
// The bytes of a .torrent file, kept and later stored unchanged.
struct AddTorrentFileBytes {
    TorrentBytesBuffer bytes;
    // The caller's reading of exactly these bytes (its views point into them), so
    // that a file the caller has read already is not read again; without it, or
    // for other bytes, the add reads them itself.
    std::shared_ptr<const swarmkeep_bencode::TorrentMetaV1> metainfo;
};
using AddSource = std::variant<AddUrl, AddTorrentFileBytes>;

// Tracker tiers in announce order, each a list of URL texts.
using TrackerTiers = std::vector<std::vector<std::string>>;

// The per-add options; a default-built record is "no options".
struct AddParams {
    bool paused = false;
    // With paused: check the data at add time instead of at the first start (the
    // storage is then created and opened at once as well).
    bool check_when_paused = false;
    bool list_only = false;
    std::optional<std::vector<std::size_t>> only_files;
    std::optional<std::string> only_files_regex;
    std::optional<std::string> output_folder;
    std::optional<std::string> sub_folder;
    // With output_folder: put a multi-file torrent in a folder of its name inside it.
    bool append_default_sub_folder = false;
    std::optional<std::vector<SocketAddr>> initial_peers;
    std::optional<std::vector<std::string>> trackers;
    bool replace_trackers = false;
    std::optional<TrackerTiers> tracker_tiers;
    std::optional<std::chrono::seconds> force_tracker_interval;
    std::optional<swarmkeep_bencode::Id20> info_hash_override;
    TorrentBytesBuffer info_bytes_override;
    // Existing files are opened instead of refused (restores, re-adds).
    bool allow_overwrite = false;
    // Called once the torrent's folder and files are known (a magnet link's once
    // its metadata came), before anything is made on disk, on the blocking
    // pool: an error refuses the add with it.
    std::function<base::Status(const std::filesystem::path& output_folder, std::span<const FileInfo> files)>
        placement_check;
    // With allow_overwrite: refuses the add when one of its files lies on disk
    // already and is not all its data (another length, or a piece touching it
    // that does not verify), so that the add keeps what is there but never
    // writes over what it did not bring.
    bool refuse_unverified_files = false;
    // Called with a data file's path before the file is first created below the
    // folder the torrent was added to (not after a move elsewhere), on the thread
    // that writes it: an error fails that write, and the file is not created.
    std::function<base::Status(const std::filesystem::path& file)> create_check;
    // A restore of a torrent whose record and metainfo file the session folder
    // holds as they are: the add writes neither again (a start with many stored
    // torrents would otherwise rewrite the whole index once per torrent).
    bool already_stored = false;
    // Not paused: a torrent whose stored bitfield says it is complete neither
    // checks nor opens its data, nor builds its live state, until its first peer
    // comes (found by its announces or connecting to us) or it is woken otherwise;
    // it counts as live meanwhile. Restores of large collections use it.
    bool wait_for_first_peer = false;
    std::optional<TorrentId> preferred_id;
    std::shared_ptr<const storage::StorageFactory> storage_factory;
    std::optional<peer_connection::PeerConnectionOptions> peer_opts;
    std::shared_ptr<peer_info_reader::V2MetadataHook> v2_magnet_hook;
    // Checks the pieces it covers in place of the v1 piece table (v2 metadata).
    std::shared_ptr<const PieceHashProvider> piece_hash_provider;
    // Answers peers' BitTorrent v2 hash requests for this torrent.
    std::shared_ptr<const V2HashSource> v2_hashes;
    // Peers may ask for the last piece as if it were piece length long, and get
    // zeros past the torrent's end: a v2-only torrent, whose every file, the last
    // one too, fills whole pieces for peers that lay it out so (BEP 52).
    bool padded_tail = false;
    // The torrent's own rate limits in bytes per second (0: none).
    std::uint32_t ratelimit_download_bps = 0;
    std::uint32_t ratelimit_upload_bps = 0;
    std::optional<std::size_t> peer_limit;
};

struct AddedTorrent {
    TorrentId id = 0;
    TorrentHandle handle;
};
struct AlreadyPresent {
    TorrentId id = 0;
    TorrentHandle handle;
};
struct ListedOnly {
    swarmkeep_bencode::Id20 info_hash;
    std::shared_ptr<const TorrentMetadata> metadata;
    std::optional<std::vector<std::size_t>> only_files;
    std::filesystem::path output_folder;
    std::vector<SocketAddr> seen_peers;
};
using AddOutcome = std::variant<AddedTorrent, AlreadyPresent, ListedOnly>;

// Most bytes a .torrent fetched by URL may have: the metadata a peer may send is
// capped at 32 MiB, and a file adds little beside it.
inline constexpr std::size_t k_max_torrent_file_bytes = 64u * 1024 * 1024;

// A magnet link as an add reads it, so that a caller can tell before the add
// whether the add would take it. Errors, the add's own: "provided path is not a
// valid magnet URL" wrapping the parser's error, and "magnet link didn't contain
// a BTv1 infohash".
[[nodiscard]] base::Result<swarmkeep_bencode::Magnet> read_magnet_link(std::string_view text);

}  // namespace swarmkeep::session
