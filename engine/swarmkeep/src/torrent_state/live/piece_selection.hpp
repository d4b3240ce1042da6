// Which piece a live peer is given next: a slow piece taken over from another peer,
// a piece an active stream wants, or the rarest queued piece of the first file in
// priority order that the peer can serve; and the clean-up on a peer whose piece was
// taken over. Pure functions over the live torrent's state, which the caller holds
// under its exclusive lock; logging and statistics stay with the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bitfield.hpp"
#include "chunk_tracker.hpp"
#include "file_ops.hpp"
#include "peer_connection/writer_queue.hpp"
#include "swarmkeep/chunk_info.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "torrent_state/live/notifier.hpp"
#include "torrent_state/streaming.hpp"

namespace swarmkeep::torrent_state::live {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;
using Instant = std::chrono::steady_clock::time_point;

// A piece reserved by one peer, and since when.
struct InFlightPiece {
    SocketAddr peer;
    Instant started;
    // The hash of the blocks this reservation wrote; a new reservation (a steal,
    // the piece given out again) starts a new one, as other writes may come between.
    std::shared_ptr<file_ops::PieceDigest> digest = std::make_shared<file_ops::PieceDigest>();

    friend bool operator==(const InFlightPiece& a, const InFlightPiece& b) {
        return a.peer == b.peer && a.started == b.started;
    }
};

// Keyed by piece index.
using InFlightPieces = std::unordered_map<std::uint32_t, InFlightPiece>;

// A file's length and the pieces it spans.
struct FilePieces {
    std::uint64_t length = 0;
    std::uint32_t first_piece = 0;
    std::uint32_t end_piece = 0;  // exclusive
};

// How many known peers have each piece, behind its own reader-writer lock.
struct PieceAvailability {
    mutable std::shared_mutex lock;
    std::vector<std::uint32_t> counts;  // guarded by lock

    // Takes the lock shared; a piece past the end counts as 0.
    [[nodiscard]] std::uint32_t get(std::uint32_t piece) const;
};

// One reader-writer lock per piece: the chunk handler holds a piece's lock shared
// while it writes a received block of it.
class PieceLocks {
public:
    explicit PieceLocks(std::size_t pieces);
    // Null past the end.
    [[nodiscard]] std::shared_mutex* get(std::uint32_t piece) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }

private:
    std::unique_ptr<std::shared_mutex[]> m_locks;
    std::size_t m_size;
};

// What the torrent's request scan (LiveState::check_requests) keeps of a peer
// from one of its rounds to the next.
struct RequestScan {
    // The peer's received block and byte counts at the last round, and when.
    std::uint64_t fetched_chunks = 0;
    std::uint64_t fetched_bytes = 0;
    Instant at = std::chrono::steady_clock::now();
    // How long a request waits for its answer, smoothed over the rounds in which
    // the peer answered (outstanding requests over answers per second); none
    // until it answers.
    std::optional<std::chrono::duration<double>> answer_time;
};

// What a live peer's connection state holds for these scans.
struct LivePeerState {
    // The peer's pieces, as received.
    Bitfield bitfield;
    // Block requests sent to the peer and not yet answered, each with the request
    // round it was sent in (LiveState::request_round).
    std::unordered_map<ChunkInfo, std::uint32_t> inflight_requests;
    RequestScan request_scan;
    // The requests the peer's rate keeps busy (its bytes per second over a few
    // seconds of blocks); 0 until the first round.
    std::uint32_t rate_window = 0;
    // Its requests timed out while it answered none: it is sent one request at a
    // time until a block comes.
    bool snubbed = false;
    // Pieces whose requests timed out with this peer, newest last: it is not given
    // them again while another peer has them.
    std::vector<std::uint32_t> timed_out_pieces;
    // The connection's writer queue: queues a Cancel (piece index, begin, length);
    // false when the queue is closed and the message was dropped. Empty: closed.
    std::function<bool(std::uint32_t index, std::uint32_t begin, std::uint32_t length)> tx;
    // Blocks the peer may still send although they are no longer outstanding.
    std::uint32_t late_cancelled_request_tolerance = 0;
    // Wakes the peer's chunk requester.
    std::function<void()> request_slots_changed;

    // The rest of a connected peer's record, as the peer table keeps it.
    std::array<std::byte, 20> peer_id{};
    std::optional<std::string> client_name;
    bool peer_interested = false;
    bool seeder = false;
    ConnectionKind connection_kind = ConnectionKind::Tcp;
    // The notifier behind request_slots_changed, for the requester's waits.
    std::shared_ptr<Notifier> slots_notifier;
    // The writer queue behind tx.
    std::optional<peer_connection::WriterQueueSender> writer;
    // For admission (admission.hpp): when the peer last moved payload either way
    // (at first, when it became live), the payload count seen then, and whether
    // it was told to go to make room for another.
    Instant active_at = std::chrono::steady_clock::now();
    std::uint64_t activity_bytes = 0;
    bool evicted = false;
};

// The parts of the live torrent's state the scans read and change.
struct SelectionState {
    InFlightPieces& inflight;
    chunk_tracker::ChunkTracker& chunks;
    std::span<const std::size_t> file_order;  // file indices, highest priority first
    std::span<const FilePieces> files;
    std::uint32_t last_piece_index;  // a piece index above it is not valid
    const PieceAvailability& availability;
    const PieceLocks& piece_locks;
};

// What the caller knows of the asking peer for one call.
struct SelectionContext {
    SocketAddr peer;
    // None until the peer has delivered a piece (average_piece_download_time).
    std::optional<std::chrono::milliseconds> average_piece_time;
    const Bitfield& bitfield;
    // The active streams' windows, already shuffled (a uniform random permutation);
    // used as a queue in this order.
    std::vector<streaming::StreamWindow> stream_windows;
    Instant now;
    // Pieces the peer is not to be given while another peer has them (their
    // requests timed out with it).
    std::span<const std::uint32_t> avoid = {};
};

struct Reserved {
    std::uint32_t piece;
    friend bool operator==(const Reserved&, const Reserved&) = default;
};

struct TakenOver {
    std::uint32_t piece;
    SocketAddr previous;  // the peer that held it
    friend bool operator==(const TakenOver&, const TakenOver&) = default;
};

// Nothing, a piece taken over from another peer, or a newly reserved piece.
using Selection = std::variant<std::monostate, TakenOver, Reserved>;

// The peer's average time per delivered piece in whole milliseconds, none while
// either number is 0.
[[nodiscard]] std::optional<std::chrono::milliseconds> average_piece_download_time(std::uint64_t total_ms,
                                                                                   std::uint32_t pieces) noexcept;

// Clears the piece's queued bit and records it as in flight to peer since now
// (replacing any entry).
void reserve_piece(SelectionState& state, std::uint32_t piece, const SocketAddr& peer, Instant now);

// In order: a take-over at 10 times the peer's average, the stream windows in turn,
// the queued pieces of the first file in priority order that the peer can serve
// (rarest first), a take-over at 3 times the average. A piece the peer is to avoid
// is left to the others while any other peer has it; a stream window also skips a
// piece whose blocks are all in and that waits for its check.
[[nodiscard]] Selection select_piece(SelectionState& state, const SelectionContext& context);

// Takes over the longest-running piece of another peer that this peer has, when it
// has run for at least multiplier times this peer's average and no block of it is
// being written right now. Nothing while this peer has no average.
[[nodiscard]] std::optional<TakenOver> take_over_slow_piece(SelectionState& state, const SelectionContext& context,
                                                            double multiplier);

// On the previous holder of a taken-over piece, run after the torrent state lock is
// released and only while the holder is live: cancels its requests for the piece.
void cancel_piece_requests(LivePeerState& holder, std::uint32_t piece);

}  // namespace swarmkeep::torrent_state::live
