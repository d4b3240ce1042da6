// The engine's listening and UDP sockets. One IPv6 socket bound to [::] with dual-stack
// requested serves IPv4 and IPv6 peers; IPv4 peers appear with their plain IPv4
// address, and IPv4 targets are mapped to ::ffff:a.b.c.d when a dual-stack socket
// sends to them. A bind device pins a socket to one interface.
//
// Sockets are created close-on-exec and non-blocking and are owned by their holder.
// The binds are synchronous and run while an engine session starts; sends and
// receives are coroutines on the executor the socket was bound with.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/dualstack_sockets/error.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dualstack_sockets {

struct BindOpts {
    // Not owned; outlives the bind.
    const BindDevice* device = nullptr;
    // Only honoured for [::].
    bool request_dualstack = false;
    // UDP only: TCP sockets always get address reuse.
    bool reuse_address = false;
};

template <class T>
using IoResult = std::expected<T, std::error_code>;

class TcpListener {
public:
    // Binds and listens (backlog 1024). Errors: those of the bind (SocketNew, OnlyV6,
    // ReuseAddress, BindDeviceNotSupported, Bind, LocalAddr, AsSocket,
    // LocalBindAddrMismatch, SetNonblocking), then Listen, RegisterWithRuntime.
    static Result<TcpListener> bind(const boost::asio::any_io_executor& executor, const SocketAddr& addr,
                                    const BindOpts& opts);

    [[nodiscard]] const SocketAddr& local_addr() const noexcept { return m_local_addr; }
    [[nodiscard]] bool dualstack() const noexcept { return m_dualstack; }
    [[nodiscard]] boost::asio::ip::tcp::acceptor& acceptor() noexcept { return m_acceptor; }

    // Accepts one connection; the peer address comes in canonical form.
    boost::asio::awaitable<IoResult<std::pair<boost::asio::ip::tcp::socket, SocketAddr>>> accept();

private:
    TcpListener(boost::asio::ip::tcp::acceptor acceptor, SocketAddr local_addr, bool dualstack);

    boost::asio::ip::tcp::acceptor m_acceptor;
    SocketAddr m_local_addr;
    bool m_dualstack;
};

class UdpSocket {
public:
    // Errors: those of the bind, then RegisterWithRuntime.
    static Result<UdpSocket> bind(const boost::asio::any_io_executor& executor, const SocketAddr& addr,
                                  const BindOpts& opts);

    [[nodiscard]] const SocketAddr& local_addr() const noexcept { return m_local_addr; }
    [[nodiscard]] bool is_v6() const noexcept { return m_local_addr.is_v6(); }
    [[nodiscard]] bool dualstack() const noexcept { return m_dualstack; }
    [[nodiscard]] boost::asio::ip::udp::socket& socket() noexcept { return m_socket; }
    [[nodiscard]] int native_handle() noexcept { return m_socket.native_handle(); }

    // Sends one datagram, waiting for write readiness while the socket is not ready.
    // Completes once the system has taken the datagram; result the bytes sent.
    boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::byte> data, SocketAddr target);
    // The buffers, in order, as one datagram.
    boost::asio::awaitable<IoResult<std::size_t>> send_to_vectored(std::span<const std::span<const std::byte>> buffers,
                                                                   SocketAddr target);
    // One datagram into buffer; its length and the sender's canonical address.
    boost::asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::byte> buffer);

    // One send attempt that never waits: would_block while the socket is not ready.
    IoResult<std::size_t> try_send_to_vectored(std::span<const std::span<const std::byte>> buffers,
                                               const SocketAddr& target);
    // Completes when the socket is ready for writing (or with the wait's error).
    boost::asio::awaitable<std::error_code> wait_writable();

    // One datagram of a batch: its bytes, in order, to target.
    struct OutDatagram {
        SocketAddr target;
        std::span<const std::byte> bytes;
    };
    // Sends the datagrams in order without waiting, in as few system calls as the
    // kernel allows: one sendmmsg for many, and a run of equally long datagrams to
    // one target as one segmented send where the kernel segments UDP (GSO). The
    // number of datagrams the system took (at least one), or the error of the first
    // that failed (would_block while the socket is not ready).
    IoResult<std::size_t> try_send_batch(std::span<const OutDatagram> datagrams);

    // One slot of a receive batch: the buffer to fill, then the bytes received and
    // their sender's canonical address. With coalescing on, a slot may hold a run
    // of datagrams from one sender: each `segment` bytes long but the last, which
    // may be shorter; segment is 0 for a slot that holds one datagram.
    struct InDatagram {
        std::span<std::byte> buffer;
        std::size_t size = 0;
        std::size_t segment = 0;
        SocketAddr from;
    };
    // Takes the datagrams waiting now into the slots, in one system call, without
    // waiting: how many were filled (would_block when none is waiting). A datagram
    // longer than its slot is cut to it.
    IoResult<std::size_t> try_recv_batch(std::span<InDatagram> slots);
    // Lets the kernel hand over runs of datagrams from one sender in one slot
    // (UDP GRO) where it can: far fewer packets to take in one by one. Only for a
    // socket whose every receive goes through try_recv_batch, and with slots of
    // 65536 bytes, the most one run may hold. False where the kernel cannot.
    bool enable_receive_coalescing() noexcept;

    // Asks for send and receive buffers of bytes each (the system may give less).
    void request_buffer_sizes(int bytes) noexcept;

    // The address a datagram to target is really sent to: IPv4 targets of a dual-stack
    // IPv6 socket become IPv4-mapped.
    [[nodiscard]] SocketAddr send_target(const SocketAddr& target) const noexcept;

private:
    UdpSocket(boost::asio::ip::udp::socket socket, SocketAddr local_addr, bool dualstack);

    boost::asio::ip::udp::socket m_socket;
    SocketAddr m_local_addr;
    bool m_dualstack;
    // Whether the kernel may segment UDP for this socket: cleared when it cannot
    // at all, or after segmented sends were refused many times in a row.
    bool m_gso = true;
    // Targets whose segmented send the kernel refused (a path MTU below the segment,
    // for one): runs to them go out singly until the time given, while every other
    // target is still sent segmented.
    struct GsoRefusal {
        SocketAddr target;
        std::chrono::steady_clock::time_point until{};
    };
    std::array<GsoRefusal, 8> m_gso_refusals{};
    std::size_t m_gso_refusal_next = 0;
    std::size_t m_gso_refusal_count = 0;
    unsigned m_gso_refusals_in_row = 0;
    [[nodiscard]] bool may_segment_to(const SocketAddr& target, std::chrono::steady_clock::time_point now) const;
    void note_gso_refusal(const SocketAddr& target, int error);
    // Set once the kernel coalesces received datagrams for this socket.
    bool m_gro = false;
};

}  // namespace swarmkeep_dualstack_sockets
