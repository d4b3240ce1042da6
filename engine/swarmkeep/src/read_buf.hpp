// The receive ring of one peer connection: what has been read from the peer and
// not consumed yet. The peer's handshake and then every message are decoded in
// place over its one or two filled slices, and refilled with one vectored read
// into its one or two free slices.
//
// Its capacity is a power of two of at least 32768 bytes and bounds the largest
// message that can be received. Torrents with many pieces need more for the
// peer's bitfield, so a buffer may be made larger up front (capacity_for) and may
// grow on demand up to its limit, but only once a frame that fits the limit has
// filled the buffer: what a peer makes us hold is bounded by what it really sent.
//
// Owned by one connection and used by one task at a time; moves with it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::read_buf {

// Where the block of a piece message can be read to directly instead of through
// the ring: the place the connection's owner would copy it to anyway. Saves one
// pass over every received byte.
class BlockLanding {
public:
    virtual ~BlockLanding() = default;
    // Room for between 1 and count blocks of len bytes back to back, valid until
    // the messages read into it have been handled; an empty span takes the block
    // through the ring.
    virtual std::span<std::byte> block_place(std::size_t len, std::size_t count) = 0;
};

class ReadBuf {
public:
    static constexpr std::size_t default_capacity = 32768;
    // No connection's buffer grows beyond this (the bitfield of 8 Mi pieces).
    static constexpr std::size_t max_capacity = std::size_t{1} << 20;
    // Enough for the bitfield of any torrent whose info dictionary fits the 32 MiB
    // metadata limit (at most 1677721 pieces); for connections that do not know
    // their torrent's piece count.
    static constexpr std::size_t metadata_capacity = std::size_t{1} << 18;

    // 32768 bytes that never grow.
    ReadBuf();
    // capacity bytes, growing up to limit; both are rounded up to powers of two
    // within [32768, max_capacity], and limit is at least capacity.
    ReadBuf(std::size_t capacity, std::size_t limit);

    // The capacity a connection of a torrent with that many pieces needs: room for
    // its bitfield message and a piece message behind it, at least 32768.
    [[nodiscard]] static std::size_t capacity_for(std::uint64_t piece_count) noexcept;

    [[nodiscard]] std::size_t capacity() const noexcept { return m_buf.size(); }
    [[nodiscard]] std::size_t limit() const noexcept { return m_limit; }
    [[nodiscard]] std::size_t start() const noexcept { return m_start; }
    [[nodiscard]] std::size_t len() const noexcept { return m_len; }
    [[nodiscard]] bool full() const noexcept { return m_len == m_buf.size(); }

    // The unread bytes: from start to the end of the storage, then what wrapped.
    [[nodiscard]] swarmkeep_peer_protocol::SplitBytes filled() const noexcept;
    // The free space: the tail after the unread bytes, then the head before start
    // (or the single gap between them when they wrap).
    [[nodiscard]] std::array<std::span<std::byte>, 2> free_slices() noexcept;

    // Drops n unread bytes (all of them when n is larger); the storage is untouched.
    void consume(std::size_t n) noexcept;
    // Counts n bytes just written into the free slices as unread (at most the free space).
    void commit(std::size_t n) noexcept;
    // Moves the unread bytes to the front so that they lie in one piece. Fails with
    // BugReadBufMakeContiguous when they already do.
    Result<void> make_contiguous();
    // Grows to at least capacity bytes (rounded as above) and raises the limit to
    // match, keeping the unread bytes in order.
    void reserve(std::size_t capacity);

    // Reads the peer's 68-byte handshake into a new, empty buffer and consumes it;
    // bytes that followed it stay unread. Errors: ReadHandshake,
    // PeerDisconnectedReadingHandshake, DeserializeHandshake. No deadline of its
    // own: the caller bounds it.
    boost::asio::awaitable<Result<swarmkeep_peer_protocol::Handshake>> read_handshake(
        vectored_traits::AsyncReadVectored& reader);

    // The next message, reading as needed; every read has its own deadline (Timeout
    // "reading"). The message's payload refers into this buffer and stays valid
    // until the next call. Errors: PeerDisconnected, Read, ReadBufFull (also at
    // once for a frame longer than the limit), Deserialize, Timeout.
    boost::asio::awaitable<Result<swarmkeep_peer_protocol::Message>> read_message(
        vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout);

    // The same without a timer per read, for a caller that watches one deadline of
    // its own: before each read wait_deadline is set to now + timeout (none when
    // that cannot be represented), and cleared once the read is back. The caller
    // ends the read (by cancelling the await) once the deadline has passed.
    //
    // With a landing, the block of a piece message that is still arriving once its
    // header is here is read into the place the landing gives (what had arrived of
    // it is copied there), and the message's block then refers to that place. The
    // same read takes the piece messages of the same length that follow into the
    // places after it; they are the next messages returned. Bytes that turn out to
    // be something else go through the ring as usual.
    boost::asio::awaitable<Result<swarmkeep_peer_protocol::Message>> read_message_watched(
        vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
        std::optional<std::chrono::steady_clock::time_point>& wait_deadline, BlockLanding* landing = nullptr);

    // The next message when it is here already (a block read ahead, or a whole
    // frame in the ring), as read_message would return it without reading; none
    // when that has to read, or has more to do than decode. Saves a coroutine
    // frame for each of the many messages of a fast peer.
    [[nodiscard]] std::optional<swarmkeep_peer_protocol::Message> take_ready();

    // Whether the next read_message has to wait for the peer: the buffered bytes
    // end before the next whole frame does.
    [[nodiscard]] bool needs_more() const noexcept;

private:
    boost::asio::awaitable<Result<swarmkeep_peer_protocol::Message>> read_message_impl(
        vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
        std::optional<std::chrono::steady_clock::time_point>* wait_deadline, BlockLanding* landing);
    // Reads blocks of block_len bytes into the landing's places: the one whose
    // header is buffered (header_here; its block is not all here), or when nothing
    // is buffered the piece messages guessed to come next. Returns the first
    // landed message; none when the landing gives no room or no guess held (what
    // was read is then in the ring).
    boost::asio::awaitable<std::optional<Result<swarmkeep_peer_protocol::Message>>> land_blocks(
        vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
        std::optional<std::chrono::steady_clock::time_point>* wait_deadline, BlockLanding& landing,
        std::size_t block_len, bool header_here);
    // One read into the buffers under the caller's kind of deadline.
    boost::asio::awaitable<Result<std::size_t>> read_once(
        vectored_traits::AsyncReadVectored& reader, std::span<const std::span<std::byte>> buffers,
        peer_connection::Duration timeout, std::optional<std::chrono::steady_clock::time_point>* wait_deadline);
    void grow_to(std::size_t capacity);

    // A block read into its place ahead of its turn.
    struct Landed {
        std::uint32_t index = 0;
        std::uint32_t begin = 0;
        std::span<std::byte> place;
    };
    // Appends bytes to the unread ones (there must be room).
    void append(std::span<const std::byte> bytes) noexcept;

    std::vector<std::byte> m_buf;
    // Landed blocks not returned yet, from m_landed_next on; they precede the ring's bytes.
    std::vector<Landed> m_landed;
    std::size_t m_landed_next = 0;
    // The guessed headers of one landing read and its buffers.
    std::vector<std::byte> m_headers;
    std::vector<std::span<std::byte>> m_segments;
    std::vector<std::span<std::byte>> m_iov;
    // The length of the last landed block, guessed for the next message; 0 for none.
    std::size_t m_guess_len = 0;
    std::size_t m_start = 0;
    std::size_t m_len = 0;
    std::size_t m_limit = default_capacity;
};

}  // namespace swarmkeep::read_buf
