// Our SOCKS5 client (RFC 1928 CONNECT, RFC 1929 user name and password): opens a
// TCP stream to a target through a proxy. The target is an address, or a host name
// that the proxy resolves. No time limit of its own; cancellable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "stream_connect/socks_proxy_config.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep::stream_connect {

struct Socks5HostName {
    std::string name;  // 1 to 255 bytes
    std::uint16_t port = 0;
};

using Socks5Target = std::variant<swarmkeep_dualstack_sockets::SocketAddr, Socks5HostName>;

// proxy_host: a name or an address literal (IPv6 with or without brackets),
// resolved on every call; each resolved address is tried in turn. Credentials
// must be 1 to 255 bytes each.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> socks5_connect(
    std::string proxy_host, std::uint16_t proxy_port, Socks5Target target,
    std::optional<SocksProxyCredentials> credentials);

}  // namespace swarmkeep::stream_connect
