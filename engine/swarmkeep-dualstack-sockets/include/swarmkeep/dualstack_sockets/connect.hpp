// Outgoing TCP connections to peers, optionally from a local address, a bind device or
// a fixed local port.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/dualstack_sockets/error.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dualstack_sockets {

// Connects to target on the calling coroutine's executor. With a local address, the
// socket leaves from it (a target of the other family fails with Bind,
// address_family_not_supported); else with a device, it is bound to the device's
// address of the target's family; with only a local port, to the unspecified address
// with that port; with none of them it is not bound before connecting. A device also
// ties the socket to its interface. There is no time limit here: the caller runs it
// under its own ("timeout connecting").
// Errors: SocketNew, BindDeviceNotSupported, ReuseAddress, Bind, Connect.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> tcp_connect(SocketAddr target, const BindDevice* device,
                                                                         std::optional<std::uint16_t> local_port,
                                                                         std::optional<IpAddr> local_ip = std::nullopt);

}  // namespace swarmkeep_dualstack_sockets
