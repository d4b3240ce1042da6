// uTP streams as the engine's two stream halves, and the session's uTP socket as the
// connector's uTP arm.
#pragma once

#include <memory>

#include "stream_connect/stream_connector.hpp"
#include "swarmkeep/utp/socket.hpp"
#include "swarmkeep/utp/stream.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::stream_connect {

// The reader serves vectored reads with one uTP read over all the buffers; dropping
// a half closes its direction, dropping both closes the connection in order.
[[nodiscard]] vectored_traits::VectoredHalves split_utp(swarmkeep_utp::UtpStream stream);

// Dials through the session's uTP socket; the socket stays shared with the accept
// side and lives as long as the connector holds it.
[[nodiscard]] std::shared_ptr<UtpSocket> utp_dialer(std::shared_ptr<swarmkeep_utp::UtpSocket> socket);

}  // namespace swarmkeep::stream_connect
