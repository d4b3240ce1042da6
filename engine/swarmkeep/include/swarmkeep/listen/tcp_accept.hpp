// The session's TCP listener as an accept source.
#pragma once

#include <memory>

#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/listen/accept_source.hpp"

namespace swarmkeep::listen {

// Peer addresses in canonical form (an IPv4 peer of a dual-stack listener as IPv4);
// errors "error accepting TCP" over the system's error.
[[nodiscard]] std::unique_ptr<AcceptSource> tcp_accept_source(swarmkeep_dualstack_sockets::TcpListener listener);

}  // namespace swarmkeep::listen
