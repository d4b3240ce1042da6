// One connection to one peer, from the open stream (or the connect attempt) to
// the moment its reader or writer ends. The connection owns the stream, the
// framing, the buffers, the time limits and the order of the opening exchange,
// and asks its handler what the exchange means. It is used once: it ends with a
// single result and never reconnects by itself.
//
// Both entry points run their work on a strand of their own, so the reader and
// writer halves never run in parallel. Cancelling the await (an enclosing `||`,
// for one) ends the connection at once: nothing more is sent, every resource
// is released before the await completes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "peer_connection/handler.hpp"
#include "peer_connection/have_broadcast.hpp"
#include "peer_connection/writer_queue.hpp"
#include "read_buf.hpp"
#include "spawn_utils.hpp"
#include "stream_connect/stream_connector.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::peer_connection {

using PeerId = std::array<std::byte, 20>;
using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;

// Reserved bits of our handshake: extension protocol and fast extension, plus the
// v2 bit when the handler asks for it.
inline constexpr std::uint64_t reserved_bits_v1 = 0x100004;
inline constexpr std::uint64_t reserved_bits_v2 = 0x100014;

// The smallest write buffer; every message we send fits it, a bitfield only while
// the torrent has at most (16500 - 5) * 8 pieces, so buffers grow with the piece count.
inline constexpr std::size_t min_write_buffer_len = 16500;
[[nodiscard]] std::size_t write_buffer_len_for(std::uint64_t piece_count) noexcept;

class PeerConnection {
public:
    // addr: IPv4-mapped addresses are kept as the IPv4 ones. piece_count: the
    // torrent's, 0 when not known (metadata fetches); it sizes both buffers.
    // connector: needed by the outgoing path only.
    PeerConnection(SocketAddr addr, InfoHash20 info_hash, PeerId peer_id,
                   std::shared_ptr<PeerConnectionHandler> handler, PeerConnectionOptions options,
                   spawn_utils::BlockingRunner spawner,
                   std::shared_ptr<const stream_connect::StreamConnector> connector, std::uint32_t piece_count = 0);

    // Connects through the connector within connect_timeout, writes our handshake,
    // reads and checks the peer's, sends our extended handshake when the peer
    // supports the extension protocol, then runs the reader and writer until one
    // ends. A TCP stream that the peer closes before any of its handshake came is
    // made again over uTP, once (the connector remembers the peer for uTP).
    // Errors: the connector's, Timeout ("connecting", "writing", "reading",
    // "writing extended handshake", "writing bitfield"), WriteHandshake, the read
    // buffer's handshake errors, WrongInfoHash, ConnectingToOurselves, General (a
    // handler step), ProtoSerialize, Write, and the loop's errors.
    boost::asio::awaitable<Result<void>> manage_peer_outgoing(WriterQueueReceiver writer_queue,
                                                              HaveBroadcastReceiver have_broadcast) const;

    // For an accepted stream whose handshake has been read (and is in handshake);
    // read_buf holds the bytes that followed it. Checks the handshake, writes ours
    // (Timeout "writing handshake"), then as above.
    boost::asio::awaitable<Result<void>> manage_peer_incoming(vectored_traits::BoxedVectoredReader reader,
                                                              BoxedWriter writer, read_buf::ReadBuf read_buf,
                                                              swarmkeep_peer_protocol::Handshake handshake,
                                                              ConnectionKind kind, WriterQueueReceiver writer_queue,
                                                              HaveBroadcastReceiver have_broadcast) const;

    [[nodiscard]] const SocketAddr& addr() const noexcept { return m_addr; }

    // A hybrid torrent is also known by its other hash, and a peer's handshake may
    // carry either, in both directions. We answer a peer with the hash it named,
    // except that a torrent known by its v2 hash (known_by_v2) answers a peer that
    // offers v2 (the v2 bit) with that hash, moving the connection to v2.
    void also_known_as(InfoHash20 other, bool known_by_v2) noexcept {
        m_other_info_hash = other;
        m_known_by_v2 = known_by_v2;
    }

private:
    boost::asio::awaitable<Result<void>> outgoing(WriterQueueReceiver writer_queue,
                                                  HaveBroadcastReceiver have_broadcast) const;
    boost::asio::awaitable<Result<void>> incoming(vectored_traits::BoxedVectoredReader reader, BoxedWriter writer,
                                                  read_buf::ReadBuf read_buf,
                                                  swarmkeep_peer_protocol::Handshake handshake, ConnectionKind kind,
                                                  WriterQueueReceiver writer_queue,
                                                  HaveBroadcastReceiver have_broadcast) const;
    Result<void> check_handshake(const swarmkeep_peer_protocol::Handshake& handshake) const;
    boost::asio::awaitable<Result<void>> write_extended_handshake(AsyncByteWriter& writer,
                                                                  std::span<std::byte> write_buf) const;

    SocketAddr m_addr;
    InfoHash20 m_info_hash;
    std::optional<InfoHash20> m_other_info_hash;
    bool m_known_by_v2 = false;
    PeerId m_peer_id;
    std::shared_ptr<PeerConnectionHandler> m_handler;
    PeerConnectionOptions m_options;
    spawn_utils::BlockingRunner m_spawner;
    std::shared_ptr<const stream_connect::StreamConnector> m_connector;
    std::uint32_t m_piece_count;
};

}  // namespace swarmkeep::peer_connection
