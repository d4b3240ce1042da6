// Helpers for tests that run uTP sockets on loopback: binding, random data and
// moving whole buffers over a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/utp/socket.hpp"

namespace utp_test {

std::vector<std::byte> random_bytes(std::size_t n, std::uint64_t seed);

// A uTP socket on addr (port 0 unless given); fails the test on error.
std::shared_ptr<swarmkeep_utp::UtpSocket> make_socket(swarmkeep::runtime::Runtime& rt,
                                                      const swarmkeep_utp::SocketAddr& addr,
                                                      swarmkeep_utp::UtpSocketOptions options = {},
                                                      bool dualstack = false);

// Writes all of data, then sends the FIN, while reading until the peer's FIN.
// Returns what was read.
boost::asio::awaitable<std::vector<std::byte>> exchange(swarmkeep_utp::UtpStream stream, std::vector<std::byte> data);

}  // namespace utp_test
