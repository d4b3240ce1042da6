// A torrent of the engine session as front ends see it: an opaque, copyable handle
// whose every reader returns a plain value copied under the torrent's own short
// locks. The engine object behind it stays private to the engine; a handle keeps it
// alive, so front ends hold one only for the operation at hand (or a weak one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/file_read_stream.hpp"
#include "swarmkeep/peer_source.hpp"
#include "swarmkeep/torrent_id.hpp"
#include "swarmkeep/torrent_stats.hpp"

namespace swarmkeep {

class ManagedTorrent;
class TorrentMetadata;
class V2HashSource;

// What a torrent's progress looks like to the lists and the watcher: the state,
// the selected bytes and how many of them are verified. Cheap: no per-file work.
struct TorrentProgress {
    enum class State : std::uint8_t { initializing = 0, live = 2, paused = 3, error = 4 };
    State state = State::initializing;
    std::optional<std::string> error;
    // In the error state: the error is a full disk (no space, or over quota).
    bool out_of_space = false;
    // The selected files' bytes (the whole torrent while it initializes, or failed
    // before it ran).
    std::uint64_t total_bytes = 0;
    // Verified bytes of those; while initializing, what the check has found so far
    // (never the bytes it has merely read); failed while it ran, what it had verified.
    std::uint64_t progress_bytes = 0;
    // This live period's upload; 0 when not live.
    std::uint64_t uploaded_bytes = 0;
    bool finished = false;
    // Paused before its initial check ended: what it holds is known once a start
    // has checked it again (progress_bytes is what the stopped check had found).
    bool check_unfinished = false;
    bool has_metadata = false;
    std::uint64_t live_peers = 0;
    std::uint64_t seed_peers = 0;
};

// A live torrent's transfer figures.
struct LiveSummary {
    // Tells one live period from the next: a pause and a start make a new one.
    std::uint64_t serial = 0;
    double download_mibps = 0;
    double upload_mibps = 0;
    std::uint32_t live_peers = 0;
    std::uint32_t seed_peers = 0;
    // This live period's payload, counted as it arrives (before its piece is
    // checked) and as it is sent: counters that start at 0 with each period.
    std::uint64_t received_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    // Verified bytes of the selected files.
    std::uint64_t have_bytes = 0;
    // Nothing more is needed.
    bool finished = false;
};

// One peer of a live torrent's table.
struct PeerSnapshot {
    swarmkeep_dualstack_sockets::SocketAddr addr;
    // "queued", "connecting", "live", "dead" or "not_needed".
    std::string state;
    PeerSource source = PeerSource::Tracker;
    std::uint64_t fetched_bytes = 0;
    std::uint64_t downloaded_and_checked_bytes = 0;
    std::uint32_t downloaded_and_checked_pieces = 0;
    std::uint64_t uploaded_bytes = 0;
};

// A live peer and the number of pieces its bitfield has.
struct PeerPieceCount {
    swarmkeep_dualstack_sockets::SocketAddr addr;
    std::uint64_t pieces = 0;
};

// Live peers and seeds from one source.
struct SourceCount {
    std::uint32_t live = 0;
    PeerSource source = PeerSource::Tracker;
    std::uint32_t seeds = 0;
};

// The have bit of every piece and the verified bytes of every file.
struct PieceSnapshot {
    std::vector<bool> have;  // one per piece
    std::vector<std::uint64_t> file_have_bytes;
};

class WeakTorrentHandle;

class TorrentHandle {
public:
    TorrentHandle() = default;
    // For the engine, which makes handles of its own torrents.
    explicit TorrentHandle(std::shared_ptr<ManagedTorrent> torrent) noexcept : m_torrent(std::move(torrent)) {}

    // False for a default-made handle (a lookup that found nothing).
    [[nodiscard]] explicit operator bool() const noexcept { return m_torrent != nullptr; }
    // The same torrent object (a re-added torrent is another one).
    friend bool operator==(const TorrentHandle& a, const TorrentHandle& b) noexcept {
        return a.m_torrent == b.m_torrent;
    }

    // Every reader below requires a non-empty handle.
    [[nodiscard]] TorrentId id() const;
    // The identity the engine knows the torrent by (the v1 info hash, or the first
    // 20 bytes of a v2-only torrent's hash).
    [[nodiscard]] swarmkeep_bencode::Id20 info_hash() const;
    // The info's name when it decodes to non-empty text, else the add-time name.
    [[nodiscard]] std::optional<std::string> name() const;
    // Null for a magnet whose metadata has not arrived. A seed waiting for its first
    // peer may hold it without its piece hashes (TorrentMetadata::piece_hashes_dropped):
    // read the .torrent bytes through torrent_bytes() here, not from the metadata.
    [[nodiscard]] std::shared_ptr<const TorrentMetadata> metadata() const;
    [[nodiscard]] std::filesystem::path output_folder() const;
    [[nodiscard]] std::set<std::string> trackers() const;
    // None: every file.
    [[nodiscard]] std::optional<std::vector<std::size_t>> only_files() const;
    [[nodiscard]] bool is_paused() const;
    // The .torrent bytes the session stores; null or empty when it stores none.
    // Blocking while the torrent waits without its piece hashes: they are read from
    // its stored file then (null when that file is gone or no longer this torrent's).
    [[nodiscard]] std::shared_ptr<const swarmkeep_bencode::ByteBuffer> torrent_bytes() const;
    // "initializing", "paused", "live", "error" or "<invalid: none>".
    [[nodiscard]] std::string state_name() const;
    // What answers peers' v2 hash requests for this torrent; null when nothing does.
    [[nodiscard]] std::shared_ptr<const V2HashSource> v2_hashes() const;
    // How many file streams are open on the torrent.
    [[nodiscard]] std::size_t open_stream_count() const;

    // Grows with every change of the torrent's state (a start, a pause, a check
    // that ends, an error, a wake) and of its file selection. While it stays the
    // same, a torrent that is paused, failed or waiting for its first peer keeps
    // the progress it had when the version was read before it.
    [[nodiscard]] std::uint64_t state_version() const noexcept;
    // The torrent's change counter for lists: grows with state_version and whenever
    // a tracker's seeder or leecher count for it changes, never otherwise, and no
    // other torrent (nor one added again with its id) shows the same number. While
    // it stays the same, a torrent without a live state (see live_serial) shows the
    // same progress, state, error, name, folder and tracker counts as when it was
    // read before them; a live state's speeds and peers move without it.
    [[nodiscard]] std::uint64_t status_version() const noexcept;
    [[nodiscard]] TorrentProgress progress() const;
    // The full statistics record (with per-file progress).
    [[nodiscard]] TorrentStats stats() const;
    // None unless live.
    [[nodiscard]] std::optional<LiveSummary> live() const;
    // live()'s serial alone, for callers that only follow live periods: it reads
    // no speed estimator.
    [[nodiscard]] std::optional<std::uint64_t> live_serial() const;
    // Empty unless live.
    [[nodiscard]] std::vector<PeerSnapshot> peers() const;
    [[nodiscard]] std::vector<PeerPieceCount> peer_piece_counts() const;
    // In the order the sources are first met; a seed has at least the torrent's
    // piece count.
    [[nodiscard]] std::vector<SourceCount> peer_counts_by_source() const;
    // The pieces some peer's requester holds.
    [[nodiscard]] std::vector<std::uint32_t> inflight_pieces() const;
    // Paused or live torrents only. Errors: "error getting chunks", "no chunk
    // tracker, torrent neither paused nor live".
    [[nodiscard]] base::Result<PieceSnapshot> piece_snapshot() const;

    // The order in which files are downloaded (live torrents; dropped otherwise).
    void set_file_priority_order(std::span<const std::size_t> order) const;
    // Queues a peer address for dialling unless the torrent knows it; false when it
    // did. Error: the torrent is not live.
    base::Result<bool> add_peer(const swarmkeep_dualstack_sockets::SocketAddr& addr,
                                PeerSource source = PeerSource::Manual) const;
    // A stream on one file, read as its pieces arrive; waits for the initial check
    // first. Errors: the stored error of a failed torrent, "torrent metadata is not
    // resolved", "with_storage_and_file: invalid state: " + the state's name,
    // "invalid file".
    [[nodiscard]] boost::asio::awaitable<base::Result<torrent_state::streaming::FileReadStream>> open_file_reader(
        std::size_t file_index) const;

    [[nodiscard]] WeakTorrentHandle weak() const noexcept;
    // Lets go of the torrent (a delete waits for every handle to go).
    void reset() noexcept { m_torrent.reset(); }

    // The engine's own object: complete only inside the engine, opaque elsewhere.
    [[nodiscard]] const std::shared_ptr<ManagedTorrent>& managed() const noexcept { return m_torrent; }

private:
    std::shared_ptr<ManagedTorrent> m_torrent;
};

// A handle that does not keep its torrent alive.
class WeakTorrentHandle {
public:
    WeakTorrentHandle() = default;
    explicit WeakTorrentHandle(std::weak_ptr<ManagedTorrent> torrent) noexcept : m_torrent(std::move(torrent)) {}
    // An empty handle once the torrent is gone.
    [[nodiscard]] TorrentHandle lock() const noexcept { return TorrentHandle(m_torrent.lock()); }

private:
    std::weak_ptr<ManagedTorrent> m_torrent;
};

inline WeakTorrentHandle TorrentHandle::weak() const noexcept { return WeakTorrentHandle(m_torrent); }

}  // namespace swarmkeep
