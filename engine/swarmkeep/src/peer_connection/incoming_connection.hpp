// A connection the session accepted and checked, on its way to the live torrent
// that takes the peer over: the handshake already read, what followed it kept.
#pragma once

#include "read_buf.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::peer_connection {

// An accepted connection that passed the checks.
struct CheckedIncomingConnection {
    swarmkeep_dualstack_sockets::SocketAddr addr;  // IPv4-mapped addresses already turned into IPv4
    ConnectionKind kind = ConnectionKind::Tcp;
    vectored_traits::BoxedVectoredReader reader;
    BoxedWriter writer;
    read_buf::ReadBuf read_buf;  // the handshake consumed, what followed it unread
    swarmkeep_peer_protocol::Handshake handshake;
};

}  // namespace swarmkeep::peer_connection
