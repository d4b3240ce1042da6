// The Asio driver of an Endpoint: everything runs on one strand; operations of
// the streams, connect and accept arrive from any thread, install their
// cancellation handler in the caller's thread and continue on the strand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/utp/detail/ops.hpp"
#include "swarmkeep/utp/endpoint.hpp"
#include "swarmkeep/utp/socket.hpp"
#include "swarmkeep/utp/stream.hpp"

namespace swarmkeep_utp::detail {

namespace asio = boost::asio;

using StreamHandler = Completion<boost::system::error_code, UtpStream>;

class SocketCore;

struct StreamHandle {
    StreamHandle(std::shared_ptr<SocketCore> c, ConnectionHandle i, SocketAddr r, asio::any_io_executor e)
        : core(std::move(c)), id(i), remote(r), executor(std::move(e)) {}
    ~StreamHandle();
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;

    std::shared_ptr<SocketCore> core;
    ConnectionHandle id;
    SocketAddr remote;
    asio::any_io_executor executor;
};

enum class OpKind : std::uint8_t { read, write, connect, accept };

class SocketCore final : public std::enable_shared_from_this<SocketCore>, private DatagramSink {
public:
    SocketCore(std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp, UtpSocketOptions options);
    ~SocketCore();

    // Starts the receive loop (when asked for) and watches the cancellation token.
    void start();
    void close();

    [[nodiscard]] const SocketAddr& local_addr() const noexcept { return m_local; }
    [[nodiscard]] asio::any_io_executor executor() const { return m_executor; }

    // Any thread.
    void read(const std::shared_ptr<StreamHandle>& stream, MutableBuffers buffers, IoHandler handler);
    void write(const std::shared_ptr<StreamHandle>& stream, ConstBuffers buffers, IoHandler handler);
    void shutdown_write(ConnectionHandle id);
    void close_read(ConnectionHandle id);
    void release(ConnectionHandle id);
    void connect(SocketAddr peer, StreamHandler handler);
    void accept(StreamHandler handler);
    bool try_handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from);
    void stats(Completion<UtpSocket::Stats> handler);

    // From a cancellation slot, any thread.
    void cancel(OpKind kind, ConnectionHandle id, std::uint64_t op);

private:
    // Pending operations are only ever move-constructed; a list keeps them in place.
    template <class Handler>
    struct Pending {
        Pending(Handler h, std::uint64_t o) : handler(std::move(h)), op(o) {}
        Pending(Pending&&) noexcept = default;
        Pending& operator=(Pending&&) = delete;

        Handler handler;
        std::uint64_t op = 0;
    };
    template <class Buffers>
    struct PendingIo : Pending<IoHandler> {
        PendingIo(Pending<IoHandler> base, Buffers b) : Pending<IoHandler>(std::move(base)), buffers(b) {}
        Buffers buffers;
    };
    using PendingRead = PendingIo<MutableBuffers>;
    using PendingWrite = PendingIo<ConstBuffers>;
    using PendingStream = Pending<StreamHandler>;
    struct Ops {
        std::optional<PendingRead> read;
        std::optional<PendingWrite> write;
        std::optional<PendingStream> connect;
    };

    template <class Handler>
    Pending<Handler> make_pending(Handler handler, OpKind kind, ConnectionHandle id);

    // Strand only.
    void do_read(ConnectionHandle id, PendingRead op);
    void do_write(ConnectionHandle id, PendingWrite op);
    void do_connect(SocketAddr peer, PendingStream op);
    void do_accept(PendingStream op);
    void do_release(ConnectionHandle id);
    void do_cancel(OpKind kind, ConnectionHandle id, std::uint64_t op);
    void do_close();
    void handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from, TimePoint now);
    // Logs a datagram with a uTP header that the decoder refused, at most once per
    // sender in a while, with the count of those held back since.
    void note_refused(const SocketAddr& from, DecodeError error, TimePoint now);
    void service(ConnectionHandle id);
    void service_accepts();
    void pump(TimePoint now);
    void arm_timer();
    void on_timer(std::uint64_t generation);
    [[nodiscard]] UtpStream make_stream(ConnectionHandle id);
    [[nodiscard]] bool can_reach(const SocketAddr& peer) const noexcept;
    // The coroutines hold the core only between their waits, so that dropping
    // the last reference to it ends them instead of keeping it alive.
    static asio::awaitable<void> receive_loop(std::weak_ptr<SocketCore> weak,
                                              std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp);
    static asio::awaitable<void> drain_send_queue(std::weak_ptr<SocketCore> weak,
                                                  std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp);
    // Takes up to k_batch datagrams; true when it stopped with the socket perhaps
    // not drained.
    bool receive_batch();
    // Sends the datagrams gathered since the last call; what the socket cannot take
    // now waits in the send queue.
    void flush_sends();

    void send_datagram(const SocketAddr& to, std::span<const std::byte> header,
                       std::span<const std::byte> payload) override;

    std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> m_udp;
    UtpSocketOptions m_options;
    asio::any_io_executor m_executor;
    asio::strand<asio::any_io_executor> m_strand;
    SocketAddr m_local;
    Endpoint m_endpoint;
    asio::steady_timer m_timer;
    std::optional<TimePoint> m_timer_at;
    std::uint64_t m_timer_generation = 0;
    std::atomic<std::uint64_t> m_next_op{1};
    std::atomic<bool> m_closing{false};
    bool m_closed = false;
    std::unordered_map<ConnectionHandle, Ops> m_ops;
    std::list<PendingStream> m_accepts;
    // Datagrams of the current turn, back to back in one buffer, sent together.
    struct Gathered {
        SocketAddr to;
        std::size_t at = 0;
        std::size_t len = 0;
    };
    std::vector<std::byte> m_out_bytes;
    std::vector<Gathered> m_out;
    std::deque<std::pair<SocketAddr, std::vector<std::byte>>> m_send_queue;
    bool m_draining = false;
    // Receive slots for one batch of datagrams.
    std::vector<std::byte> m_in_bytes;
    std::vector<swarmkeep_dualstack_sockets::UdpSocket::InDatagram> m_in;
    struct RefusalReport {
        TimePoint next{};
        std::uint64_t held = 0;
    };
    std::unordered_map<SocketAddr, RefusalReport> m_refusals;
    std::uint64_t m_send_errors = 0;
    std::uint64_t m_send_queue_drops = 0;
    std::optional<swarmkeep::runtime::CancellationToken::Registration> m_cancel_registration;
};

}  // namespace swarmkeep_utp::detail
