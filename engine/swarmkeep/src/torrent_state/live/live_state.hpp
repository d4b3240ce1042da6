// The state of one running torrent: its peer table and peer tasks, the chunk
// bookkeeping under one lock, the storage, the transfer counters and the
// background tasks (peer adder, upload scheduler, availability). Made from a
// paused state, and turned back into one by pause with its chunk tracker and
// open files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chunk_tracker.hpp"
#include "error.hpp"
#include "limits.hpp"
#include "peer_connection/have_broadcast.hpp"
#include "peer_connection/incoming_connection.hpp"
#include "peer_connection/peer_connection.hpp"
#include "peer_connection/writer_queue.hpp"
#include "spawn_utils.hpp"
#include "speed_estimator.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/peer_protocol/ut_pex.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "torrent_state/live/notifier.hpp"
#include "torrent_state/live/peer_states.hpp"
#include "torrent_state/live/piece_selection.hpp"
#include "torrent_state/torrent_state.hpp"

namespace swarmkeep::torrent_state::live {

class PeerHandler;

// AddressLimitReached: the peer's address already holds k_max_peers_per_address
// connections of the torrent (admission.hpp).
enum class AddIncomingOutcome : std::uint8_t { Admitted, AlreadyActive, LimitReached, AddressLimitReached };

// Called at most once, with the first failure to write a received block.
using FatalErrorSender = std::function<void(base::Error)>;

// The parts under the live state's lock.
struct TorrentStateLocked {
    std::optional<FatalErrorSender> fatal_errors_tx;
    std::vector<std::size_t> file_priorities;
    std::optional<chunk_tracker::ChunkTracker> chunks;
    InFlightPieces inflight_pieces;
    // Bytes of pieces verified since the have bits were last flushed.
    std::uint64_t unflushed_bytes = 0;
    // Whether the finishing steps ran for the current selection: pieces are
    // checked side by side, and only the completion that finds nothing more
    // needed first runs them.
    bool finish_done = false;
    // Pieces a peer wrote to after its reservation had gone (released while its
    // write ran): their digests do not tell what is on disk, so their next check
    // reads them back. One bit per piece.
    std::vector<bool> unowned_writes;
};

// One item of the upload queue.
struct UploadRequest {
    peer_connection::WriterQueueSender tx;
    ChunkInfo chunk;
};

class LiveState : public std::enable_shared_from_this<LiveState> {
public:
    // Takes the paused state over; starts no task (the caller's start() does).
    static std::shared_ptr<LiveState> create(PausedState paused);
    // Makes the live state and starts its tasks on the session's executor under
    // token. Error: "session is dead, cannot start torrent".
    static base::Result<std::shared_ptr<LiveState>> start(PausedState paused, FatalErrorSender fatal_errors_tx,
                                                          runtime::CancellationToken token);

    // Cancels every task, flushes the have bits (data first), hands the in-flight
    // pieces back, takes the chunk tracker out and gives up write access to the
    // files (a failure is only logged). Error: "bug: pausing already paused torrent".
    base::Result<PausedState> pause();

    // Recomputes the tracker's selection. Error: ChunkTrackerEmpty after a pause.
    swarmkeep::Result<void> update_only_files(std::span<const std::size_t> only_files);

    // The order in which files are downloaded: the given valid, unique indices
    // first, the other files after them in index order.
    void set_file_priority_order(std::span<const std::size_t> order);
    [[nodiscard]] std::vector<std::size_t> file_priority_order() const;

    // Runs f on the chunk tracker under the live state's lock; ChunkTrackerEmpty
    // when the state was paused.
    template <class F>
    auto with_chunk_tracker(F&& f) const
        -> swarmkeep::Result<decltype(f(std::declval<const chunk_tracker::ChunkTracker&>()))> {
        std::shared_lock lock(m_locked_mutex);
        if (!m_locked.chunks) {
            return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
        }
        return f(*m_locked.chunks);
    }
    // {have, needed, selected} bytes.
    [[nodiscard]] swarmkeep::Result<chunk_tracker::ByteCounts> have_needed_selected() const;
    // The tracker exists and needs nothing more.
    [[nodiscard]] bool is_finished() const;

    // A peer address from a peer source: queued for dialling unless the table knows
    // it. Error: TorrentIsNotLive once the peer adder has ended.
    swarmkeep::Result<bool> add_peer_if_not_seen(const SocketAddr& addr, PeerSource source);
    // The peers a received ut_pex message names, dialled unless the table knows
    // them; the table takes at most k_pex_max_table_entries of them in all.
    void on_pex(const swarmkeep_peer_protocol::UtPex& message);
    // Peer exchange runs unless the torrent is private or has it turned off.
    [[nodiscard]] bool pex_enabled() const;
    // Starts the task that tells the peer at addr about our other live peers.
    void start_pex_sender(const SocketAddr& addr, peer_connection::WriterQueueSender tx);
    // Admits an accepted connection that passed the incoming check. Never waits.
    // An address past its share is refused; with every slot taken, the peer that
    // has been useless longest is told to go and its slot lent to the new one.
    AddIncomingOutcome add_incoming_peer(peer_connection::CheckedIncomingConnection connection);
    // Queues the not-needed peers for dialling again; false when the queue is closed.
    bool requeue_peers();

    // Views for the torrent service, each copied out under short locks.
    struct PeerPieceCount {
        SocketAddr addr;
        std::uint64_t pieces = 0;
    };
    struct SourceCount {
        std::uint32_t live = 0;
        PeerSource source = PeerSource::Tracker;
        std::uint32_t seeds = 0;
    };
    // Every live peer with the number of pieces its bitfield has.
    [[nodiscard]] std::vector<PeerPieceCount> live_peer_piece_counts() const;
    // Live peers and seeds (at least piece_count pieces) by source, in the order
    // the sources are first met.
    [[nodiscard]] std::vector<SourceCount> live_peer_counts_by_source(std::uint64_t piece_count) const;
    // The pieces some peer's requester holds; empty without a chunk tracker.
    [[nodiscard]] std::vector<std::uint32_t> inflight_piece_indices() const;
    [[nodiscard]] const SpeedEstimator& down_speed_estimator() const noexcept { return m_down_speed; }
    [[nodiscard]] const SpeedEstimator& up_speed_estimator() const noexcept { return m_up_speed; }

    // Recounts, for every live peer, the pieces its bitfield announces.
    void update_availability();
    // One round of the request scan, every few seconds: each live peer's request
    // window from its rate, and its requests outstanding far longer than it takes
    // to answer given up (cancelled, their pieces back to the queue for another
    // peer, a late answer dropped without ending the connection).
    void check_requests();
    // The rounds of check_requests so far; a request is stamped with it.
    [[nodiscard]] std::uint32_t request_round() const noexcept {
        return m_request_round.load(std::memory_order_relaxed);
    }

    // Piece completion (on a blocking thread): files, flush, finish.
    swarmkeep::Result<void> on_piece_completed(std::uint32_t piece, std::uint32_t length);
    // Flushes the have bits when verified pieces are not yet flushed; the files of
    // the pieces not flushed before are synced first, so the stored bits never claim
    // data that is not on disk. Flushes run one at a time, each with the newest bits.
    void try_flush_bitfield();
    // A file just completed by its writes loses the tail of a longer file it replaced.
    void trim_completed_file(std::size_t file);
    void release_write_access(std::optional<std::size_t> file);

    // Starts one of the live state's tasks: named "[" id "]" name, ended when the
    // live state's token is cancelled.
    void spawn(std::string name, boost::asio::awaitable<base::Status> work);

    [[nodiscard]] const std::shared_ptr<const ManagedTorrentShared>& shared() const noexcept { return m_shared; }
    [[nodiscard]] const std::shared_ptr<const TorrentMetadata>& metadata() const noexcept { return m_metadata; }
    [[nodiscard]] const storage::TorrentStorage& storage() const noexcept { return *m_storage; }
    [[nodiscard]] const Lengths& lengths() const noexcept { return m_lengths; }
    [[nodiscard]] const std::shared_ptr<streaming::TorrentStreams>& streams() const noexcept { return m_streams; }
    [[nodiscard]] PeerStates& peers() noexcept { return m_peers; }
    [[nodiscard]] const PeerStates& peers() const noexcept { return m_peers; }
    [[nodiscard]] const runtime::CancellationToken& cancellation_token() const noexcept { return m_token; }
    [[nodiscard]] Notifier& new_pieces_notify() noexcept { return m_new_pieces_notify; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return m_executor; }
    // The torrent's own download and upload limits.
    [[nodiscard]] const limits::Limits& limits() const noexcept { return *m_limits; }
    // The session's limits while the session lives; null otherwise or when it has none.
    [[nodiscard]] std::shared_ptr<limits::Limits> session_limits() const;

    // --- What a peer's message handler and chunk requester do to the torrent: the
    // piece bookkeeping, each operation under the state's own lock.

    // Whether a peer that took a piece still holds it. Complete: its blocks are
    // all in (it is verified, or waits for its check), so nothing more is written
    // to it.
    enum class InflightOwner : std::uint8_t { NoTracker, Missing, Stolen, Complete, Ours };
    // Takes piece_guard (a shared lock on the piece's own lock), then checks
    // under the state's lock that addr holds the piece, so that a block write
    // never races a steal of its piece nor its check. stolen_by receives the
    // holder when another; digest the reservation's piece digest when ours (it
    // tells the reservation apart from a later one).
    [[nodiscard]] InflightOwner lock_inflight_piece(std::uint32_t piece, const SocketAddr& addr,
                                                    std::shared_lock<std::shared_mutex>& piece_guard,
                                                    SocketAddr& stolen_by,
                                                    std::shared_ptr<file_ops::PieceDigest>& digest);
    // The piece's request goes back to the pool when addr held it; true then.
    bool release_inflight_piece(std::uint32_t piece, const SocketAddr& addr);
    // Marks written blocks: a completed piece leaves the in-flight table and its
    // download time is returned. Errors: ChunkTrackerEmpty, or none for a block that
    // maps to no chunk. A marker holds the tracker's lock until it goes, so the
    // blocks of one written run take the lock once, not once a block.
    struct ReceivedBlock {
        chunk_tracker::ChunkMarkResult result = chunk_tracker::ChunkMarkResult::PieceIncomplete;
        std::optional<std::chrono::milliseconds> elapsed;
    };
    class ReceivedMarker {
    public:
        [[nodiscard]] swarmkeep::Result<std::optional<ReceivedBlock>> mark(const ChunkInfo& chunk);
        // Whether the piece is still held under the reservation whose digest this
        // is. When it is not (released while the write ran), the piece is noted
        // as written to by another, so that its check reads it back.
        [[nodiscard]] bool still_reserved(std::uint32_t piece, const std::shared_ptr<file_ops::PieceDigest>& digest);

    private:
        friend class LiveState;
        explicit ReceivedMarker(LiveState& state);
        LiveState& m_state;
        std::unique_lock<std::shared_mutex> m_lock;
    };
    [[nodiscard]] ReceivedMarker received_marker() { return ReceivedMarker(*this); }
    // True for the first caller for the piece in this live run, when pieces are
    // large enough for placing one ahead of its writes to pay: that caller has the
    // piece's space reserved before it writes. Smaller pieces are written in few
    // enough calls that the file system does as well block by block.
    [[nodiscard]] bool claim_piece_space(std::uint32_t piece) noexcept;
    // A piece whose hash failed is to be fetched again; a verified one is had (a
    // reservation of it left over goes).
    void mark_piece_broken(std::uint32_t piece);
    [[nodiscard]] swarmkeep::Result<void> mark_piece_verified(std::uint32_t piece);
    // The piece's lock, for its check: held exclusively, no write of the piece
    // runs, and none starts before the verdict is recorded.
    [[nodiscard]] std::shared_mutex& piece_lock(std::uint32_t piece) const { return *m_piece_locks.get(piece); }
    // Whether a write without a reservation reached the piece since its last
    // check; the note is cleared.
    [[nodiscard]] bool take_unowned_write(std::uint32_t piece);
    // Picks the next piece for a peer (called with the peer's table entry held).
    [[nodiscard]] swarmkeep::Result<Selection> select_piece_for(const SelectionContext& context);
    // Tells every live peer about a newly verified piece.
    void broadcast_have(std::uint32_t piece) { m_have_broadcast.send(piece); }
    // Payload counted for the torrent and the session alike; counted_at is the
    // connection's own mark of the session tick it last moved data in.
    void count_received(std::uint64_t bytes, std::atomic<std::uint32_t>& counted_at);
    void count_uploaded(std::uint64_t bytes, std::atomic<std::uint32_t>& counted_at);
    // The torrent's request-window option (a configured 0 counts as 1); none when
    // it has none.
    [[nodiscard]] std::optional<std::uint32_t> configured_request_window() const noexcept;
    void queue_upload(UploadRequest request);
    // The first failure to write a received block ends the torrent; later ones
    // only return their error.
    base::Error on_fatal_write_error(base::Error error);

    // Unique to this live period among every live state of the process.
    [[nodiscard]] std::uint64_t serial() const noexcept { return m_serial; }

    // Transfer counters, added to without locks.
    std::atomic<std::uint64_t> have_bytes{0};
    std::atomic<std::uint64_t> verified_bytes{0};
    std::atomic<std::uint64_t> verified_pieces{0};
    std::atomic<std::uint64_t> uploaded_bytes{0};
    std::atomic<std::uint64_t> received_bytes{0};
    std::atomic<std::uint64_t> piece_download_ms_total{0};

private:
    LiveState(PausedState paused, FatalErrorSender fatal_errors_tx, runtime::CancellationToken token,
              std::shared_ptr<const SessionLink> session);
    void start_tasks();

    boost::asio::awaitable<base::Status> run_peer_adder();
    boost::asio::awaitable<base::Status> run_upload_scheduler();
    boost::asio::awaitable<base::Status> run_availability();
    boost::asio::awaitable<base::Status> run_speed_estimator_updater();
    // Syncs the data and flushes the have bits whenever piece completion asks, so
    // that no peer's reader waits for the disk.
    boost::asio::awaitable<base::Status> run_bitfield_flusher();
    [[nodiscard]] peer_connection::PeerConnectionOptions connection_options() const;
    // Runs the connection and the peer's chunk requester until either ends, then
    // the end-of-connection routine.
    boost::asio::awaitable<base::Status> run_peer_halves(SocketAddr addr, bool incoming,
                                                         std::shared_ptr<PeerHandler> handler,
                                                         boost::asio::awaitable<swarmkeep::Result<void>> conn);
    boost::asio::awaitable<base::Status> run_outgoing_peer_task(SocketAddr addr);
    boost::asio::awaitable<base::Status> run_incoming_peer_task(
        std::shared_ptr<peer_connection::CheckedIncomingConnection> c, peer_connection::WriterQueueReceiver rx,
        peer_connection::WriterQueueSender tx);
    boost::asio::awaitable<base::Status> wait_and_requeue_peer(std::chrono::nanoseconds delay, SocketAddr addr);
    // After a connection ended: releases the peer's work and decides its future.
    swarmkeep::Result<void> on_connection_ended(const SocketAddr& addr, bool incoming,
                                                const swarmkeep::Result<void>& result);
    // Queues an address for the peer adder; false when the queue is closed.
    bool send_to_peer_queue(const SocketAddr& addr);
    // Live or connecting peers at the address's IP.
    [[nodiscard]] std::size_t peers_at(const swarmkeep_dualstack_sockets::IpAddr& ip) const;
    // Tells the useless peer that has been so longest to go; false when none is.
    bool evict_useless_peer();
    // A peer task's slot back: it repays a slot lent by an eviction first, else
    // it returns the permit.
    void release_peer_slot();
    class PeerSlot;
    [[nodiscard]] InfoHash20 info_hash_array() const;
    // A connection to addr under the torrent's hashes (both, for a hybrid).
    [[nodiscard]] peer_connection::PeerConnection make_connection(const SocketAddr& addr,
                                                                  std::shared_ptr<PeerHandler> handler) const;

    std::shared_ptr<const ManagedTorrentShared> m_shared;
    std::shared_ptr<const TorrentMetadata> m_metadata;
    std::unique_ptr<storage::TorrentStorage> m_storage;
    Lengths m_lengths;
    std::shared_ptr<streaming::TorrentStreams> m_streams;
    std::weak_ptr<const SessionLink> m_session;
    boost::asio::any_io_executor m_executor;
    std::array<std::byte, 20> m_peer_id{};
    std::shared_ptr<const stream_connect::StreamConnector> m_connector;
    std::shared_ptr<session_stats::SessionStats> m_session_stats;
    std::shared_ptr<const ip_ranges::IpRanges> m_block_list;
    std::shared_ptr<const ip_ranges::IpRanges> m_allow_list;
    bool m_ipv4_only = false;
    std::vector<SocketAddr> m_own_addrs;
    std::atomic<std::size_t> m_pex_entries{0};
    // Fed every 100 ms: five snapshots cover about the last half second.
    SpeedEstimator m_down_speed{5};
    SpeedEstimator m_up_speed{5};
    std::unique_ptr<limits::Limits> m_limits;

    mutable std::shared_mutex m_locked_mutex;
    TorrentStateLocked m_locked;
    PieceLocks m_piece_locks;
    // One bit per piece, set once its space was claimed; empty for small pieces.
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_space_claimed;
    PieceAvailability m_availability;
    std::vector<FilePieces> m_file_pieces;
    std::atomic<std::uint32_t> m_request_round{0};

    PeerStates m_peers;
    std::shared_ptr<spawn_utils::AsyncSemaphore> m_peer_semaphore;
    // Slots lent to new peers by evictions whose peers have not ended yet.
    std::atomic<std::size_t> m_lent_slots{0};

    std::mutex m_queue_mutex;
    std::deque<SocketAddr> m_peer_queue;
    std::deque<UploadRequest> m_upload_queue;
    bool m_queues_closed = false;
    Notifier m_peer_queue_notify;
    Notifier m_upload_queue_notify;

    peer_connection::HaveBroadcastSender m_have_broadcast{128};
    Notifier m_new_pieces_notify;
    // A flush asked of the flusher task, and whether that task runs.
    std::atomic<bool> m_flush_wanted{false};
    std::atomic<bool> m_flusher_running{false};
    Notifier m_flush_notify;
    // Held across a whole flush (taken before m_locked_mutex): two flushes at once
    // could hand the store an older copy of the bits after a newer one.
    std::mutex m_flush_mutex;
    // The bits the last successful flush handed the store; guarded by m_flush_mutex.
    Bitfield m_flushed_bits;
    runtime::CancellationToken m_token;
    std::uint64_t m_serial;
    // The round of the session's moved board it was last put on (moved_board.hpp).
    std::atomic<std::uint32_t> m_moved_round{0};
};

}  // namespace swarmkeep::torrent_state::live
