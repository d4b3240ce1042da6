// The sockets on which peers reach the session: a TCP listener, a uTP socket, or
// both on one port, and the port announced to trackers, the DHT and local service
// discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/utp/socket.hpp"

namespace swarmkeep::listen {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;

enum class ListenerMode : std::uint8_t {
    TcpOnly,
    UtpOnly,
    TcpAndUtp,
};

struct ListenResult {
    std::optional<swarmkeep_dualstack_sockets::TcpListener> tcp_listener;
    // Also the stream connector's uTP arm (stream_connect::utp_dialer).
    std::shared_ptr<swarmkeep_utp::UtpSocket> utp_socket;
    // With uTP off (TcpOnly): a uTP socket on the TCP port that takes no connection
    // and answers every SYN with a reset, so that a peer dialling uTP first falls
    // back to TCP at once instead of after its SYN times out. Null when that UDP
    // port could not be bound.
    std::shared_ptr<swarmkeep_utp::UtpSocket> utp_refuser;
    // The uTP socket's local address when there is one, else the TCP listener's.
    SocketAddr addr;
    std::optional<std::uint16_t> announce_port;
    bool enable_upnp_port_forwarding = false;
    std::uint64_t max_pending_incoming = 256;
};

struct ListenerOptions {
    // Unset: the uTP component's defaults. The token given to start() replaces theirs.
    std::optional<swarmkeep_utp::UtpSocketOptions> utp_opts;
    SocketAddr listen_addr{swarmkeep_dualstack_sockets::IpAddr::unspecified(swarmkeep_dualstack_sockets::Family::v6),
                           0};
    std::uint64_t max_pending_incoming = 256;
    // Announced (and forwarded) instead of the bound port.
    std::optional<std::uint16_t> announce_port;
    bool enable_upnp_port_forwarding = false;
    bool ipv4_only = false;
    ListenerMode mode = ListenerMode::TcpOnly;

    // Binds TCP (unless UtpOnly) and then uTP (unless TcpOnly; the refusing socket
    // when TcpOnly) on the port TCP got, on the executor of the awaiting coroutine.
    // A TCP failure fails with "error starting TCP listener"; a uTP failure is only
    // logged when TCP is bound, and fails start otherwise; the refusing socket's is
    // only logged. device: not owned, may be null.
    [[nodiscard]] boost::asio::awaitable<base::Result<ListenResult>> start(
        runtime::CancellationToken token, const swarmkeep_dualstack_sockets::BindDevice* device) const;
};

// The port to announce: the configured one, else the bound port unless the address
// is a loopback one (nobody outside this host could use it).
[[nodiscard]] std::optional<std::uint16_t> announce_port_for(const SocketAddr& bound,
                                                             std::optional<std::uint16_t> configured) noexcept;

}  // namespace swarmkeep::listen
