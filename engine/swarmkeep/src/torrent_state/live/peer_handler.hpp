// What a live torrent makes of one peer connection: the handler the connection
// calls for every event and message, and the chunk requester that runs beside the
// connection and asks the peer for blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "file_ops.hpp"
#include "peer_connection/handler.hpp"
#include "peer_connection/writer_queue.hpp"
#include "torrent_state/live/notifier.hpp"
#include "torrent_state/live/peer_states.hpp"
#include "torrent_state/live/requested_uploads.hpp"

namespace swarmkeep::torrent_state::live {

class LiveState;

// Blocks queued for upload to one peer and not yet handed to its stream, at most
// (cancelled requests not counted); a peer that asks faster than it reads is
// disconnected instead of being buffered without end.
inline constexpr std::uint32_t max_queued_uploads_per_peer = 2048;
// The most requests we tell a peer it may keep outstanding with us (its `reqq`).
// Half the drop limit: a peer counts a request until the block arrives, we only
// until it is handed to the stream, so one that keeps to this never reaches the
// limit, however late our writes finish.
inline constexpr std::uint32_t advertised_request_queue = max_queued_uploads_per_peer / 2;
// The requests we keep outstanding with a peer: the torrent's request-window
// option when it has one; else from request_window_floor, growing with the
// peer's rate up to the `reqq` of its extended handshake, at most
// max_request_window. A peer that names no `reqq` stays at the floor.
inline constexpr std::uint32_t request_window_floor = 128;
inline constexpr std::uint32_t max_request_window = 512;
// Bytes of received blocks one connection holds before it writes them.
inline constexpr std::size_t max_gathered_block_bytes = std::size_t{512} * 1024;
// Bytes of buffers of received blocks queued for the disk (to be written or
// hashed) beyond which the reader waits.
inline constexpr std::size_t max_queued_block_bytes = std::size_t{2} * 1024 * 1024;

class PeerHandler final : public peer_connection::PeerConnectionHandler,
                          public std::enable_shared_from_this<PeerHandler> {
public:
    PeerHandler(std::shared_ptr<LiveState> state, SocketAddr addr, std::shared_ptr<PeerCountersAtomic> counters,
                peer_connection::WriterQueueSender tx, bool incoming);

    void on_connected(std::chrono::nanoseconds connect_time) override;
    bool wants_v2_bit() override;
    base::Status on_handshake(const swarmkeep_peer_protocol::Handshake& handshake, ConnectionKind kind) override;
    std::optional<std::string> client_version() override;
    base::Status update_my_extended_handshake(swarmkeep_peer_protocol::ExtendedHandshake& handshake) override;
    bool should_send_bitfield() override;
    base::Result<std::size_t> serialize_bitfield_message_to_buf(std::span<std::byte> buffer) override;
    bool should_transmit_have(std::uint32_t piece_index) override;
    base::Status read_chunk(const ChunkInfo& chunk, std::span<std::byte> destination) override;
    base::Status read_chunks(std::span<const ChunkRead> reads) override;
    void on_uploaded_block(const ChunkInfo& chunk) override;
    base::Status on_extended_handshake(const swarmkeep_peer_protocol::ExtendedHandshake& handshake) override;
    boost::asio::awaitable<base::Status> on_received_message(const swarmkeep_peer_protocol::Message& message) override;
    // Received blocks are gathered and handed to the disk in batches: when the
    // reader has nothing more buffered, before any other message, or once
    // max_gathered_block_bytes are held. The disk's jobs run beside the connection,
    // so reading goes on while the blocks are written and hashed; a failed write
    // ends the connection.
    bool has_pending_work() override;
    boost::asio::awaitable<base::Status> flush_pending_work() override;
    // The next places in the batch being gathered, where gather finds the blocks:
    // at most up to the block that sends the batch to the disk, so no block read
    // ahead is left in a batch that went.
    std::span<std::byte> block_place(std::size_t len, std::size_t count) override;

    // Runs until the peer is no longer live, the torrent pauses, or neither side
    // wants anything of the other.
    boost::asio::awaitable<swarmkeep::Result<void>> chunk_requester();

    [[nodiscard]] const SocketAddr& addr() const noexcept { return m_addr; }
    [[nodiscard]] bool incoming() const noexcept { return m_incoming; }

private:
    struct Slots {
        // The most requests the peer takes from us, and the fewest we keep with
        // it while it is not snubbed; its rate picks the window between them.
        std::uint64_t request_window = request_window_floor;
        std::uint64_t window_floor = request_window_floor;
        bool i_am_choked = true;
    };
    // The window of the moment for these slots and the peer's rate window and snub.
    [[nodiscard]] static std::uint64_t window_of(const Slots& slots, std::uint32_t rate_window, bool snubbed) noexcept;

    base::Status on_bitfield(swarmkeep_bencode::ByteView bytes);
    // Queues the block, or turns the request down (reject_request); only a peer
    // that floods us with requests is an error.
    base::Status answer_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    // A reject to a peer with the fast extension; nothing to one without.
    void reject_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    void on_reject(const swarmkeep_peer_protocol::Request& rejected);
    base::Status serve_metadata(std::uint32_t piece);
    // Sends the hashes the torrent's v2 hash source gives, else a hash reject.
    void answer_hash_request(const swarmkeep_peer_protocol::HashRequest& request);
    // Counts and gathers the block; the caller sends a full batch to the disk.
    base::Status on_piece(const swarmkeep_peer_protocol::Message::Piece& piece);
    void set_choked(bool choked);
    // A choke from a peer without the fast extension discards every request it
    // held: their pieces go back to the queue and the requests stop counting.
    void drop_requests_discarded_by_choke();
    // The blocking check of a piece whose last block was written: hash (from the
    // digest when it holds the whole piece and no write without a reservation
    // reached it, else from disk), record, complete; under the piece's lock, so
    // that no write of the piece runs beside it. Runs on the blocking pool.
    base::Status verify_piece(const ChunkInfo& chunk, std::optional<std::chrono::milliseconds> elapsed,
                              file_ops::PieceDigest* digest);
    // Keeps the block for the next flush: a copy, unless it was read into its place.
    void gather(const ChunkInfo& chunk, const swarmkeep_peer_protocol::SplitBytes& block);

    // Chunk requester steps.
    std::optional<std::uint32_t> acquire_next_piece(swarmkeep::Result<void>& error);
    boost::asio::awaitable<void> wait_for_request_slot();
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds d);

    std::shared_ptr<LiveState> m_state;
    SocketAddr m_addr;
    std::shared_ptr<PeerCountersAtomic> m_counters;
    peer_connection::WriterQueueSender m_tx;
    bool m_incoming;
    // Whether the peer's handshake offered the fast extension (it then rejects
    // the requests it drops instead of dropping them silently at a choke).
    std::atomic<bool> m_peer_fast{false};
    std::optional<std::string> m_client_version;
    std::mutex m_slots_mutex;
    Slots m_slots;
    Notifier m_on_bitfield_notify;
    // The peer's requests not yet handed to its stream. Only the connection's
    // strand touches it: the reader adds and cancels, the writer sends.
    RequestedUploads m_uploads{max_queued_uploads_per_peer};
    // The session tick this connection last moved payload in (read and write
    // side alike).
    std::atomic<std::uint32_t> m_moved_at{0};
    std::atomic<bool> m_pex_sender_started{false};
    // Blocks received and not yet written, their bytes back to back (the buffer
    // only grows).
    struct Gathered {
        ChunkInfo chunk;
        std::size_t at = 0;
    };
    // A run of the batch's blocks that was written for a piece we hold, with what
    // its hash step needs: the digest to feed (none when the piece has none) and
    // the piece's completion, when the run's blocks completed it.
    struct WrittenRun {
        std::size_t first = 0;
        std::size_t count = 0;
        std::shared_ptr<file_ops::PieceDigest> digest;
        std::optional<ChunkInfo> completed;
        std::optional<std::chrono::milliseconds> elapsed;
    };
    struct BlockBatch {
        std::vector<Gathered> blocks;
        std::vector<std::byte> bytes;
        std::size_t len = 0;
        // Filled by the write step, read by the hash step.
        std::vector<WrittenRun> written;
    };
    // The batch the reader fills.
    BlockBatch m_gathering;
    // Filled batches on their way to the disk, each in two steps: written by one
    // job on the connection's side while there are any, then hashed by another on
    // the blocking pool. The steps run side by side, so one connection's blocks
    // are written and hashed at the rate of the slower step instead of the sum of
    // both, and each step takes the batches in the order they were filled.
    struct DiskQueue;
    std::shared_ptr<DiskQueue> m_disk;
    // The write step: writes the batch's blocks and records them as received,
    // noting in `batch.written` what the hash step has to do; blocking work.
    base::Status write_batch(BlockBatch& batch);
    // The write step of a run of received blocks that follow each other in one
    // piece, whose bytes are `bytes`: write and record them. Fills `written` when
    // the piece is ours (it is left empty otherwise).
    base::Status on_received_blocks(std::span<const Gathered> run, swarmkeep_bencode::ByteView bytes,
                                    std::optional<WrittenRun>& written);
    // The hash step, after the write step of the same batch: feeds each written
    // run to its piece's digest, in the order written, and checks every piece the
    // batch completed: here when its digest holds the whole piece, in a pool job
    // of its own when the piece has to be read back; blocking work.
    void hash_batch(const BlockBatch& batch);
    // The write job: drains the queue, then ends.
    static boost::asio::awaitable<void> drain_disk_queue(std::shared_ptr<PeerHandler> self);
    // The hash job, on the blocking pool: hashes the written batches, then ends.
    static void drain_hash_queue(const std::shared_ptr<PeerHandler>& self);
};

}  // namespace swarmkeep::torrent_state::live
