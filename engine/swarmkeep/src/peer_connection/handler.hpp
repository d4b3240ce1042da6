// What a peer connection asks its owner at fixed points of its life. The live
// torrent's handler decides what the exchange means for a torrent; the metadata
// fetch's handler only wants the info dictionary. A failing step ends the
// connection with the engine error General carrying the handler's error (except
// read_chunk, whose failure is ReadChunk).
//
// The connection calls its operations from its own strand, one at a time, except
// read_chunk: it runs on a blocking thread and may overlap the reader's calls
// (on_received_message, on_extended_handshake). A handler shared with other tasks
// guards its own state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/chunk_info.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/peer_protocol/extended.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"

namespace swarmkeep::peer_connection {

class PeerConnectionHandler {
public:
    virtual ~PeerConnectionHandler() = default;

    // Outgoing only, first thing once the stream is open: how long connecting took.
    virtual void on_connected(std::chrono::nanoseconds connect_time) = 0;
    // Whether our handshake sets the BEP 52 bit; asked before it is written.
    virtual bool wants_v2_bit() = 0;
    // The peer's handshake passed the info-hash and own-id checks.
    virtual base::Status on_handshake(const swarmkeep_peer_protocol::Handshake& handshake, ConnectionKind kind) = 0;
    // The "v" of our extended handshake; none leaves it out.
    virtual std::optional<std::string> client_version() = 0;
    // Our extended handshake as the connection filled it, before it is written.
    virtual base::Status update_my_extended_handshake(swarmkeep_peer_protocol::ExtendedHandshake& handshake) = 0;

    // Writer start: whether to send a bitfield, and writing it into the buffer
    // (which the connection sized for the torrent's piece count): bytes written.
    virtual bool should_send_bitfield() = 0;
    virtual base::Result<std::size_t> serialize_bitfield_message_to_buf(std::span<std::byte> buffer) = 0;
    // Whether to announce a newly verified piece to this peer.
    virtual bool should_transmit_have(std::uint32_t piece_index) = 0;
    // Fills destination (exactly chunk.size bytes) with the block; blocking work.
    virtual base::Status read_chunk(const ChunkInfo& chunk, std::span<std::byte> destination) = 0;
    // The same for the blocks of one write, in order; a handler that can read
    // blocks that follow each other at once does so.
    virtual base::Status read_chunks(std::span<const ChunkRead> reads) {
        for (const ChunkRead& r : reads) {
            if (auto read = read_chunk(r.chunk, r.destination); !read) {
                return read;
            }
        }
        return {};
    }
    // The piece message of this block was handed to the stream whole (the last
    // of its bytes taken by a write), in the order the blocks were queued.
    virtual void on_uploaded_block(const ChunkInfo& chunk) = 0;

    // Reader: the peer's extended handshake (its "m" ids are already in use).
    virtual base::Status on_extended_handshake(const swarmkeep_peer_protocol::ExtendedHandshake& handshake) = 0;
    // Reader: every other message, keep-alives included, in arrival order; the
    // next message is read only once this completes. Payload views are valid
    // until then.
    virtual boost::asio::awaitable<base::Status> on_received_message(
        const swarmkeep_peer_protocol::Message& message) = 0;

    // Reader: whether the handler holds work back from earlier messages (blocks
    // gathered for one disk write). Before the reader waits for more bytes it
    // awaits flush_pending_work, so nothing stays held while the peer is silent.
    virtual bool has_pending_work() { return false; }
    virtual boost::asio::awaitable<base::Status> flush_pending_work() { co_return base::Status{}; }
    // Reader: where the block of a piece message of len bytes still arriving, and
    // up to count - 1 blocks of the same length behind it, may be read to so that
    // they need no copy: room for 1 to count blocks back to back, valid until those
    // messages have been handled. Empty: blocks come in the message's usual view.
    virtual std::span<std::byte> block_place(std::size_t /*len*/, std::size_t /*count*/) { return {}; }
};

}  // namespace swarmkeep::peer_connection
