// Who owns the far end of a connection from this machine: on a loopback
// connection every local program can pick any loopback address, so the address
// tells local clients nothing apart; the user id owning the client's socket does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace webui {

// The user id that the kernel's socket table `table` (the text of
// /proc/net/tcp or /proc/net/tcp6) gives the TCP socket whose own end is `peer`
// and whose far end is `local`; none when no row matches. An IPv4-mapped address
// also matches its IPv4 form, as a client's IPv4 socket appears in the IPv4 table
// while the server's dual-stack socket sees a mapped address. Pure.
[[nodiscard]] std::optional<unsigned> socket_owner_in(std::string_view table,
                                                      const boost::asio::ip::tcp::endpoint& peer,
                                                      const boost::asio::ip::tcp::endpoint& local);

// The same for this process's network namespace (Linux): an exact lookup through
// the kernel's socket diagnostics, else the tables of socket_owner_in; none
// elsewhere or when neither answers. Call it once per accepted loopback
// connection, not per request.
[[nodiscard]] std::optional<unsigned> socket_owner(const boost::asio::ip::tcp::endpoint& peer,
                                                   const boost::asio::ip::tcp::endpoint& local);

// The client key of a local connection owned by `uid`: "local user {uid}".
[[nodiscard]] std::string local_user_key(unsigned uid);

}  // namespace webui
