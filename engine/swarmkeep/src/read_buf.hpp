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
    boost::asio::awaitable<Result<swarmkeep_peer_protocol::Message>> read_message_watched(
        vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
        std::optional<std::chrono::steady_clock::time_point>& wait_deadline);

    // Whether the next read_message has to wait for the peer: the buffered bytes
    // end before the next whole frame does.
    [[nodiscard]] bool needs_more() const noexcept;

private:
    boost::asio::awaitable<Result<swarmkeep_peer_protocol::Message>> read_message_impl(
        vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
        std::optional<std::chrono::steady_clock::time_point>* wait_deadline);
    boost::asio::awaitable<Result<std::size_t>> fill_once(vectored_traits::AsyncReadVectored& reader);
    void grow_to(std::size_t capacity);

    std::vector<std::byte> m_buf;
    std::size_t m_start = 0;
    std::size_t m_len = 0;
    std::size_t m_limit = default_capacity;
};

}  // namespace swarmkeep::read_buf
