// The session's uTP socket: every uTP connection of one UDP port, outgoing and
// incoming, multiplexed on one dual-stack UdpSocket. It runs the protocol on a
// strand of the socket's executor, with one receive loop and one timer for all
// connections.
//
// The UDP port may be shared: datagrams that are not uTP go to a callback when the
// socket runs its own receive loop, or, when the port's owner runs the loop,
// try_handle_datagram takes the uTP ones and returns false for the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/utp/endpoint.hpp"
#include "swarmkeep/utp/stream.hpp"

namespace swarmkeep_utp {

namespace detail {
class SocketCore;
}

struct UtpSocketOptions {
    // Closes the socket when cancelled.
    swarmkeep::runtime::CancellationToken cancel;
    EndpointOptions endpoint;
    // false: whoever owns the UDP socket receives on it and hands every datagram
    // to try_handle_datagram.
    bool run_receive_loop = true;
    // With the receive loop: datagrams that are not uTP (dropped when unset). Runs
    // on the socket's strand and must not block.
    std::function<void(std::span<const std::byte>, const SocketAddr&)> foreign_datagram;
};

class UtpSocket {
public:
    struct Stats {
        Endpoint::Stats endpoint;
        std::size_t connections = 0;
        std::uint64_t send_errors = 0;
        std::uint64_t send_queue_drops = 0;
    };

    // Runs uTP over the bound UDP socket, which it shares with its other users.
    // Fails when the socket cannot be switched to non-blocking receives.
    static swarmkeep::base::Result<std::shared_ptr<UtpSocket>> create(
        std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp, UtpSocketOptions options);

    UtpSocket(const UtpSocket&) = delete;
    UtpSocket& operator=(const UtpSocket&) = delete;
    // Closes the socket (see close).
    ~UtpSocket();

    [[nodiscard]] const SocketAddr& local_addr() const noexcept;

    // Opens a connection to peer. Errors: "uTP socket closed", the address family
    // the socket cannot reach, "too many uTP connections", and the handshake's
    // end as a system error ("Connection timed out (os error 110)" after the
    // connect timeout, "Connection refused (os error 111)" when the peer answers
    // the handshake with a reset or a FIN).
    // Cancelling the awaiting coroutine abandons the attempt.
    boost::asio::awaitable<swarmkeep::base::Result<UtpStream>> connect(SocketAddr peer);
    // The next incoming connection that completed its handshake. Fails only with
    // "uTP socket closed".
    boost::asio::awaitable<swarmkeep::base::Result<UtpStream>> accept();

    // For an owner that runs the receive loop: false when the datagram is not
    // uTP; otherwise the socket takes it (a copy) and returns true. Any thread.
    bool try_handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from);

    // Stops the receive loop and the timer, resets every connection and fails
    // waiting operations with operation_aborted. Idempotent; any thread.
    void close();

    // A snapshot of the counters, taken on the socket's strand.
    boost::asio::awaitable<Stats> stats();

private:
    explicit UtpSocket(std::shared_ptr<detail::SocketCore> core);
    std::shared_ptr<detail::SocketCore> m_core;
};

}  // namespace swarmkeep_utp
