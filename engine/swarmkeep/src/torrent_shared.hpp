// The parts of a torrent that never change after it is added, and what a torrent
// needs of its engine session: the records its states and operations share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bitv_factory.hpp"
#include "shared_path.hpp"
#include "shared_trackers.hpp"
#include "spawn_utils.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/hash_source.hpp"
#include "swarmkeep/piece_hash.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"
#include "swarmkeep/torrent_id.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace swarmkeep_tracker_comms {
class TrackerStatusTable;
}  // namespace swarmkeep_tracker_comms

namespace swarmkeep {

namespace stream_connect {
class StreamConnector;
}  // namespace stream_connect
namespace session_stats {
class SessionStats;
}  // namespace session_stats
namespace ip_ranges {
class IpRanges;
}  // namespace ip_ranges
namespace torrent_state::streaming {
class StreamPermits;
}  // namespace torrent_state::streaming
namespace limits {
class Limits;
}  // namespace limits

// What a start that succeeded did.
enum class StartOutcome : std::uint8_t {
    // Set the torrent going, or kept it paused as asked.
    started,
    // Nothing: the torrent was on its way to running already.
    under_way,
};

// What a torrent needs of its engine session. The session owns it; torrents hold it
// weakly, so a torrent outliving its session sees that the session is gone.
struct SessionLink {
    std::shared_ptr<bitv::BitfieldFactory> bitfield_factory;
    // Where the torrents' tasks run (a multi-threaded io_context's executor).
    boost::asio::any_io_executor executor;
    // Cancelled when the session ends; every torrent's tasks run under a child.
    runtime::CancellationToken cancellation_token;
    std::array<std::byte, 20> peer_id{};
    std::shared_ptr<const stream_connect::StreamConnector> connector;
    // Byte totals, refused connections and peer counts over all torrents.
    std::shared_ptr<session_stats::SessionStats> stats;
    // Outgoing peers are checked against these too (no allow list when null).
    std::shared_ptr<const ip_ranges::IpRanges> block_list;
    std::shared_ptr<const ip_ranges::IpRanges> allow_list;
    // Addresses under which peers reach this session: a peer naming one names us.
    std::vector<swarmkeep_dualstack_sockets::SocketAddr> own_addrs;
    // Shared by every open file stream of the session.
    std::shared_ptr<const torrent_state::streaming::StreamPermits> stream_permits;
    // The session's download and upload limits (none when null).
    std::shared_ptr<limits::Limits> limits;
    bool ipv4_only = false;
    // Grows whenever a torrent is added or removed or its state_version grows, so
    // that a pass over every torrent can learn at once that none changed.
    mutable std::atomic<std::uint64_t> torrent_changes{0};
    // Grows whenever a torrent enters its error state: while it stays 0, no torrent
    // of the session has failed, so a look for failed ones can be skipped.
    mutable std::atomic<std::uint64_t> torrent_errors{0};
    // Blocking: a torrent's stored .torrent bytes, read again (null without a store
    // that keeps them). A waiting seed puts its piece hashes aside only when set.
    std::function<base::Result<swarmkeep_bencode::ByteBuffer>(const swarmkeep_bencode::Id20&)> read_stored_torrent;
    // The application's wake-up for a torrent that has just finished (may be null).
    std::function<void(TorrentId)> on_torrent_finished;

    // While a restore adds its torrents, the first work each start hands to the
    // runtime (the initialization, the peer adder) waits here; the restore hands it
    // on a share at a time once every torrent is in. Thousands of them at once would
    // leave what they use in passing as holes among the blocks the torrents keep.
    struct HeldWork {
        std::mutex lock;
        std::optional<std::vector<std::move_only_function<void()>>> held;
    };
    std::shared_ptr<HeldWork> held_work = std::make_shared<HeldWork>();

    // Runs `work` now, or holds it while a restore is adding.
    void run_or_hold(std::move_only_function<void()> work) const {
        {
            const std::lock_guard guard(held_work->lock);
            if (held_work->held) {
                held_work->held->push_back(std::move(work));
                return;
            }
        }
        work();
    }
};

// A torrent's own settings for its live period.
struct TorrentOptions {
    // Live peers at once (128 when none).
    std::optional<std::uint32_t> peer_limit;
    // How long a peer moves no payload before it counts as useless (admission.hpp;
    // k_useless_peer_after when none).
    std::optional<std::chrono::nanoseconds> useless_peer_after;
    // Outstanding requests per peer, fixed (0 counts as 1, and a peer's smaller
    // `reqq` lowers it); when none, from 128 up with the peer's rate to its `reqq`,
    // at most 512 (peer_handler.hpp).
    std::optional<std::uint32_t> request_window;
    std::optional<std::chrono::nanoseconds> connect_timeout;
    std::optional<std::chrono::nanoseconds> read_write_timeout;
    // The "v" of our extended handshake.
    std::optional<std::string> client_version;
    bool hide_client_version = false;
    bool disable_pex = false;
    // The torrent's own limits in bytes per second, 0 for none.
    std::uint32_t download_bps = 0;
    std::uint32_t upload_bps = 0;

    friend bool operator==(const TorrentOptions&, const TorrentOptions&) = default;
};

// A torrent's options, held once for every torrent with equal ones: only a live
// torrent reads them, and the torrents of a collection mostly carry the same.
class SharedTorrentOptions {
public:
    // The defaults.
    SharedTorrentOptions();
    // The one held copy of equal options, made when none is held.
    SharedTorrentOptions(TorrentOptions options);  // NOLINT(google-explicit-constructor): stands in for the options

    [[nodiscard]] const TorrentOptions& get() const noexcept { return *m_options; }
    [[nodiscard]] const TorrentOptions* operator->() const noexcept { return m_options.get(); }

private:
    std::shared_ptr<const TorrentOptions> m_options;
};

// Fixed when the torrent is added.
struct ManagedTorrentShared {
    TorrentId id = 0;
    swarmkeep_bencode::Id20 info_hash;
    std::optional<std::string> name;  // the add-time name (a magnet's display name)
    SharedPath output_folder;
    SharedTrackers trackers;
    std::shared_ptr<const storage::StorageFactory> storage_factory;
    // Judges the pieces it covers instead of the v1 piece table (v2 and hybrid).
    std::shared_ptr<const PieceHashProvider> piece_hash_provider;
    // Answers peers' BitTorrent v2 hash requests (rejected when null).
    std::shared_ptr<const V2HashSource> v2_hashes;
    // Requests for the last piece's padding are served (AddParams::padded_tail).
    bool padded_tail = false;
    std::weak_ptr<const SessionLink> session;
    // How the torrent's trackers last answered (null without a tracker registry).
    std::shared_ptr<const swarmkeep_tracker_comms::TrackerStatusTable> tracker_status;
    SharedTorrentOptions options;
    // Shares its semaphore with the session's runner.
    spawn_utils::BlockingRunner spawner{1, nullptr};
};

}  // namespace swarmkeep
