// A connected TCP socket as the engine's two stream halves: the reader does true
// scatter reads, and each half shuts its direction down when dropped. The socket
// closes when both halves are gone. Use both halves from one strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::stream_connect {

[[nodiscard]] vectored_traits::VectoredHalves split_tcp(boost::asio::ip::tcp::socket socket);

}  // namespace swarmkeep::stream_connect
