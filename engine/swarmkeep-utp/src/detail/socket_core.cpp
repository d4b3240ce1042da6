// The uTP socket driver: receive loop, timer, send queue and the completion of
// stream, connect and accept operations.
#include "detail/socket_core.hpp"

#include <array>
#include <cerrno>
#include <random>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep_utp::detail {

namespace {

constexpr std::string_view k_target = "swarmkeep_utp";
// Datagrams drained per wake-up before acks and data go out again.
constexpr std::size_t k_batch = 128;
// Datagrams taken from the socket per system call, each slot as large as any datagram.
constexpr std::size_t k_receive_slots = 16;
// Datagrams held while the socket's send buffer is full; more are dropped (and
// retransmitted later, like any loss).
constexpr std::size_t k_send_queue_limit = 2048;
constexpr std::size_t k_max_datagram = 65536;
// Datagrams or bytes gathered in one turn before they are sent anyway.
constexpr std::size_t k_gather_datagrams = 64;
constexpr std::size_t k_gather_bytes = std::size_t{1} << 20;
// What the socket asks the system to buffer each way: a burst of a full window
// must not overflow it.
constexpr int k_socket_buffer = 4 << 20;
// Refused datagrams are logged at most once per sender in this time, and for at
// most this many senders at once.
constexpr auto k_refusal_report_interval = std::chrono::seconds(5);
constexpr std::size_t k_refusal_senders = 256;

boost::system::error_code sys(int errno_value) { return {errno_value, boost::system::system_category()}; }

boost::system::error_code to_boost(const std::error_code& ec) { return sys(ec.value()); }

template <class Handler, class... Args>
void complete_on(const asio::any_io_executor& io, Handler handler, Args... args) {
    std::move(handler).complete(io, std::move(args)...);
}

struct CancelOp {
    std::weak_ptr<SocketCore> core;
    OpKind kind;
    ConnectionHandle id;
    std::uint64_t op;

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto c = core.lock()) {
            c->cancel(kind, id, op);
        }
    }
};

}  // namespace

StreamHandle::~StreamHandle() {
    if (core) {
        core->release(id);
    }
}

SocketCore::SocketCore(std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp, UtpSocketOptions options)
    : m_udp(std::move(udp)),
      m_options(std::move(options)),
      m_executor(m_udp->socket().get_executor()),
      m_strand(asio::make_strand(m_executor)),
      m_local(m_udp->local_addr()),
      m_endpoint(m_options.endpoint, std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32)),
      m_timer(m_strand) {
    m_udp->request_buffer_sizes(k_socket_buffer);
    // Runs of a peer's datagrams then come in one slot: taking 1200-byte packets in
    // one by one cost more than anything else in a fast transfer.
    if (m_options.run_receive_loop) {
        (void)m_udp->enable_receive_coalescing();
    }
}

SocketCore::~SocketCore() {
    if (m_options.run_receive_loop) {
        // Wakes the receive loop, which finds the core gone and ends.
        boost::system::error_code ignored;
        m_udp->socket().cancel(ignored);
    }
}

void SocketCore::start() {
    if (m_options.run_receive_loop) {
        asio::co_spawn(m_strand, receive_loop(weak_from_this(), m_udp), asio::detached);
    }
    std::weak_ptr<SocketCore> weak = weak_from_this();
    m_cancel_registration = m_options.cancel.on_cancel([weak] {
        if (auto c = weak.lock()) {
            c->close();
        }
    });
}

void SocketCore::close() {
    if (m_closing.exchange(true)) {
        return;
    }
    asio::dispatch(m_strand, [self = shared_from_this()] { self->do_close(); });
}

template <class Handler>
SocketCore::Pending<Handler> SocketCore::make_pending(Handler handler, OpKind kind, ConnectionHandle id) {
    const std::uint64_t op = m_next_op.fetch_add(1);
    auto slot = handler.cancellation_slot();
    if (slot.is_connected()) {
        slot.template emplace<CancelOp>(CancelOp{weak_from_this(), kind, id, op});
    }
    return Pending<Handler>(std::move(handler), op);
}

void SocketCore::read(const std::shared_ptr<StreamHandle>& stream, MutableBuffers buffers, IoHandler handler) {
    PendingRead op(make_pending(std::move(handler), OpKind::read, stream->id), buffers);
    asio::post(m_strand, [self = shared_from_this(), id = stream->id, op = std::move(op)]() mutable {
        self->do_read(id, std::move(op));
    });
}

void SocketCore::write(const std::shared_ptr<StreamHandle>& stream, ConstBuffers buffers, IoHandler handler) {
    PendingWrite op(make_pending(std::move(handler), OpKind::write, stream->id), buffers);
    asio::post(m_strand, [self = shared_from_this(), id = stream->id, op = std::move(op)]() mutable {
        self->do_write(id, std::move(op));
    });
}

void SocketCore::shutdown_write(ConnectionHandle id) {
    asio::post(m_strand, [self = shared_from_this(), id] {
        if (Connection* c = self->m_endpoint.find(id)) {
            c->shutdown_write();
            self->m_endpoint.mark_dirty(id);
        }
        auto it = self->m_ops.find(id);
        if (it != self->m_ops.end() && it->second.write) {
            auto op = std::move(*it->second.write);
            it->second.write.reset();
            complete_on(self->m_executor, std::move(op.handler),
                        asio::error::make_error_code(asio::error::operation_aborted), std::size_t{0});
        }
        self->pump(Clock::now());
    });
}

void SocketCore::close_read(ConnectionHandle id) {
    asio::post(m_strand, [self = shared_from_this(), id] {
        if (Connection* c = self->m_endpoint.find(id)) {
            c->close_read();
            self->m_endpoint.mark_dirty(id);
        }
        auto it = self->m_ops.find(id);
        if (it != self->m_ops.end() && it->second.read) {
            auto op = std::move(*it->second.read);
            it->second.read.reset();
            complete_on(self->m_executor, std::move(op.handler),
                        asio::error::make_error_code(asio::error::operation_aborted), std::size_t{0});
        }
        self->pump(Clock::now());
    });
}

void SocketCore::release(ConnectionHandle id) {
    // Runs from destructors; the core outlives the post through the captured reference.
    asio::post(m_strand, [self = shared_from_this(), id] { self->do_release(id); });
}

void SocketCore::connect(SocketAddr peer, StreamHandler handler) {
    auto op = make_pending(std::move(handler), OpKind::connect, 0);
    asio::post(m_strand, [self = shared_from_this(), peer, op = std::move(op)]() mutable {
        self->do_connect(peer, std::move(op));
    });
}

void SocketCore::accept(StreamHandler handler) {
    auto op = make_pending(std::move(handler), OpKind::accept, 0);
    asio::post(m_strand, [self = shared_from_this(), op = std::move(op)]() mutable { self->do_accept(std::move(op)); });
}

void SocketCore::cancel(OpKind kind, ConnectionHandle id, std::uint64_t op) {
    asio::post(m_strand, [self = shared_from_this(), kind, id, op] { self->do_cancel(kind, id, op); });
}

bool SocketCore::try_handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from) {
    if (const auto decoded = decode_packet(datagram); !decoded) {
        if (refused_utp_header(decoded.error())) {
            asio::post(m_strand, [self = shared_from_this(), from, error = decoded.error()] {
                self->note_refused(from, error, Clock::now());
            });
        }
        return false;
    }
    std::vector<std::byte> copy(datagram.begin(), datagram.end());
    asio::post(m_strand, [self = shared_from_this(), copy = std::move(copy), from] {
        if (self->m_closed) {
            return;
        }
        const TimePoint now = Clock::now();
        self->handle_datagram(copy, from, now);
        self->pump(now);
    });
    return true;
}

void SocketCore::stats(Completion<UtpSocket::Stats> handler) {
    asio::post(m_strand, [self = shared_from_this(), h = std::move(handler)]() mutable {
        UtpSocket::Stats s;
        s.endpoint = self->m_endpoint.stats();
        s.connections = self->m_endpoint.connection_count();
        s.send_errors = self->m_send_errors;
        s.send_queue_drops = self->m_send_queue_drops;
        std::move(h).complete(self->m_executor, s);
    });
}

bool SocketCore::can_reach(const SocketAddr& peer) const noexcept {
    if (m_local.is_v4()) {
        return peer.is_v4();
    }
    return peer.is_v6() || m_udp->dualstack();
}

UtpStream SocketCore::make_stream(ConnectionHandle id) {
    const auto remote = m_endpoint.remote(id).value_or(SocketAddr{});
    return UtpStream(std::make_shared<StreamHandle>(shared_from_this(), id, remote, m_executor));
}

void SocketCore::do_read(ConnectionHandle id, PendingRead op) {
    if (m_closed) {
        complete_on(m_executor, std::move(op.handler), asio::error::make_error_code(asio::error::operation_aborted),
                    std::size_t{0});
        return;
    }
    if (op.buffers.total() == 0) {
        complete_on(m_executor, std::move(op.handler), boost::system::error_code{}, std::size_t{0});
        return;
    }
    Ops& ops = m_ops[id];
    if (ops.read) {
        complete_on(m_executor, std::move(op.handler), asio::error::make_error_code(asio::error::already_started),
                    std::size_t{0});
        return;
    }
    ops.read.emplace(std::move(op));
    service(id);
    pump(Clock::now());
}

void SocketCore::do_write(ConnectionHandle id, PendingWrite op) {
    if (m_closed) {
        complete_on(m_executor, std::move(op.handler), asio::error::make_error_code(asio::error::operation_aborted),
                    std::size_t{0});
        return;
    }
    if (op.buffers.total() == 0) {
        complete_on(m_executor, std::move(op.handler), boost::system::error_code{}, std::size_t{0});
        return;
    }
    Ops& ops = m_ops[id];
    if (ops.write) {
        complete_on(m_executor, std::move(op.handler), asio::error::make_error_code(asio::error::already_started),
                    std::size_t{0});
        return;
    }
    ops.write.emplace(std::move(op));
    service(id);
    pump(Clock::now());
}

void SocketCore::do_connect(SocketAddr peer, PendingStream op) {
    if (m_closed) {
        complete_on(m_executor, std::move(op.handler), asio::error::make_error_code(asio::error::bad_descriptor),
                    UtpStream{});
        return;
    }
    if (!can_reach(peer) || peer.port() == 0) {
        complete_on(m_executor, std::move(op.handler), sys(EAFNOSUPPORT), UtpStream{});
        return;
    }
    const TimePoint now = Clock::now();
    const auto id = m_endpoint.connect(peer, now);
    if (!id) {
        complete_on(m_executor, std::move(op.handler), sys(ENOBUFS), UtpStream{});
        return;
    }
    // The cancellation handler was made before the connection had a handle; op
    // numbers are unique, so cancel() finds it by number alone.
    m_ops[*id].connect.emplace(std::move(op));
    swarmkeep::log::debug(k_target, "connecting to {}", peer.to_string());
    pump(now);
}

void SocketCore::do_accept(PendingStream op) {
    if (m_closed) {
        complete_on(m_executor, std::move(op.handler), asio::error::make_error_code(asio::error::bad_descriptor),
                    UtpStream{});
        return;
    }
    m_accepts.push_back(std::move(op));
    service_accepts();
}

void SocketCore::do_release(ConnectionHandle id) {
    const auto it = m_ops.find(id);
    if (it != m_ops.end()) {
        Ops ops = std::move(it->second);
        m_ops.erase(it);
        const auto aborted = asio::error::make_error_code(asio::error::operation_aborted);
        if (ops.read) {
            complete_on(m_executor, std::move(ops.read->handler), aborted, std::size_t{0});
        }
        if (ops.write) {
            complete_on(m_executor, std::move(ops.write->handler), aborted, std::size_t{0});
        }
        if (ops.connect) {
            complete_on(m_executor, std::move(ops.connect->handler), aborted, UtpStream{});
        }
    }
    if (m_closed) {
        return;
    }
    if (const Connection* c = m_endpoint.find(id);
        c != nullptr && swarmkeep::log::enabled(k_target, swarmkeep::log::Level::debug)) {
        const auto& s = c->stats();
        swarmkeep::log::debug(k_target,
                              "released uTP connection to {}: {} packets sent, {} resent ({} fast, {} probes), {} "
                              "timeouts, {} window cuts",
                              m_endpoint.remote(id).value_or(SocketAddr{}).to_string(), s.packets_sent,
                              s.retransmissions, s.fast_retransmissions, s.probes, s.timeouts, s.window_cuts);
    }
    const TimePoint now = Clock::now();
    m_endpoint.release(id, now);
    pump(now);
}

void SocketCore::do_cancel(OpKind kind, ConnectionHandle id, std::uint64_t op) {
    const auto aborted = asio::error::make_error_code(asio::error::operation_aborted);
    if (kind == OpKind::accept) {
        for (auto it = m_accepts.begin(); it != m_accepts.end(); ++it) {
            if (it->op == op) {
                auto p = std::move(*it);
                m_accepts.erase(it);
                complete_on(m_executor, std::move(p.handler), aborted, UtpStream{});
                return;
            }
        }
        return;
    }
    if (kind == OpKind::connect) {
        for (auto& [handle, ops] : m_ops) {
            if (ops.connect && ops.connect->op == op) {
                auto p = std::move(*ops.connect);
                ops.connect.reset();
                const ConnectionHandle h = handle;
                complete_on(m_executor, std::move(p.handler), aborted, UtpStream{});
                if (!ops.read && !ops.write) {
                    m_ops.erase(h);
                }
                if (!m_closed) {
                    const TimePoint now = Clock::now();
                    m_endpoint.release(h, now);
                    pump(now);
                }
                return;
            }
        }
        return;
    }
    const auto it = m_ops.find(id);
    if (it == m_ops.end()) {
        return;
    }
    Ops& ops = it->second;
    if (kind == OpKind::read && ops.read && ops.read->op == op) {
        auto p = std::move(*ops.read);
        ops.read.reset();
        complete_on(m_executor, std::move(p.handler), aborted, std::size_t{0});
    } else if (kind == OpKind::write && ops.write && ops.write->op == op) {
        auto p = std::move(*ops.write);
        ops.write.reset();
        complete_on(m_executor, std::move(p.handler), aborted, std::size_t{0});
    }
    if (!ops.read && !ops.write && !ops.connect) {
        m_ops.erase(it);
    }
}

void SocketCore::do_close() {
    if (m_closed) {
        return;
    }
    m_endpoint.abort_all();
    m_endpoint.flush(Clock::now(), *this);
    flush_sends();
    m_closed = true;
    const auto aborted = asio::error::make_error_code(asio::error::operation_aborted);
    auto ops = std::move(m_ops);
    m_ops.clear();
    for (auto& [id, o] : ops) {
        if (o.read) {
            complete_on(m_executor, std::move(o.read->handler), aborted, std::size_t{0});
        }
        if (o.write) {
            complete_on(m_executor, std::move(o.write->handler), aborted, std::size_t{0});
        }
        if (o.connect) {
            complete_on(m_executor, std::move(o.connect->handler),
                        asio::error::make_error_code(asio::error::bad_descriptor), UtpStream{});
        }
    }
    auto accepts = std::move(m_accepts);
    m_accepts.clear();
    for (auto& a : accepts) {
        complete_on(m_executor, std::move(a.handler), asio::error::make_error_code(asio::error::bad_descriptor),
                    UtpStream{});
    }
    m_timer.cancel();
    m_timer_at.reset();
    m_send_queue.clear();
    if (m_options.run_receive_loop) {
        boost::system::error_code ignored;
        m_udp->socket().cancel(ignored);
    }
    m_cancel_registration.reset();
    swarmkeep::log::debug(k_target, "uTP socket {} closed", m_local.to_string());
}

void SocketCore::handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from, TimePoint now) {
    const auto taken = m_endpoint.take_datagram(datagram, from, now);
    if (taken) {
        return;
    }
    if (refused_utp_header(taken.error())) {
        note_refused(from, taken.error(), now);
    }
    // The port's other user may still know it.
    if (m_options.foreign_datagram) {
        m_options.foreign_datagram(datagram, from);
    }
}

void SocketCore::note_refused(const SocketAddr& from, DecodeError error, TimePoint now) {
    if (m_refusals.size() >= k_refusal_senders && !m_refusals.contains(from)) {
        std::erase_if(m_refusals, [now](const auto& entry) { return entry.second.next <= now; });
        if (m_refusals.size() >= k_refusal_senders) {
            return;
        }
    }
    RefusalReport& report = m_refusals[from];
    if (now < report.next) {
        ++report.held;
        return;
    }
    if (report.held > 0) {
        swarmkeep::log::debug(k_target, "refused a uTP datagram from {}: {} ({} more refused since the last report)",
                              from.to_string(), describe(error), report.held);
    } else {
        swarmkeep::log::debug(k_target, "refused a uTP datagram from {}: {}", from.to_string(), describe(error));
    }
    report.next = now + k_refusal_report_interval;
    report.held = 0;
}

void SocketCore::service(ConnectionHandle id) {
    const auto it = m_ops.find(id);
    if (it == m_ops.end()) {
        return;
    }
    Ops& ops = it->second;
    Connection* c = m_endpoint.find(id);
    const auto gone = asio::error::make_error_code(asio::error::connection_aborted);
    if (ops.connect) {
        if (c == nullptr || c->state() == ConnState::closed) {
            auto p = std::move(*ops.connect);
            ops.connect.reset();
            const auto ec = c != nullptr && c->error() ? to_boost(c->error()) : gone;
            complete_on(m_executor, std::move(p.handler), ec, UtpStream{});
            if (c != nullptr) {
                m_endpoint.release(id, Clock::now());
            }
        } else if (c->connected()) {
            auto p = std::move(*ops.connect);
            ops.connect.reset();
            swarmkeep::log::debug(k_target, "connected to {}",
                                  m_endpoint.remote(id).value_or(SocketAddr{}).to_string());
            complete_on(m_executor, std::move(p.handler), boost::system::error_code{}, make_stream(id));
        }
    }
    if (ops.read) {
        boost::system::error_code ec;
        std::size_t n = 0;
        bool done = true;
        if (c == nullptr) {
            ec = gone;
        } else if (c->readable() > 0) {
            for (std::size_t i = 0; i < ops.read->buffers.count; ++i) {
                const std::size_t got = c->read(ops.read->buffers.items[i]);
                n += got;
                if (got < ops.read->buffers.items[i].size()) {
                    break;
                }
            }
            m_endpoint.mark_dirty(id);
        } else if (c->eof()) {
            ec = asio::error::make_error_code(asio::error::eof);
        } else if (c->state() == ConnState::closed) {
            ec = c->error() ? to_boost(c->error()) : asio::error::make_error_code(asio::error::eof);
        } else {
            done = false;
        }
        if (done) {
            auto p = std::move(*ops.read);
            ops.read.reset();
            complete_on(m_executor, std::move(p.handler), ec, n);
        }
    }
    if (ops.write) {
        boost::system::error_code ec;
        std::size_t n = 0;
        bool done = true;
        if (c == nullptr) {
            ec = gone;
        } else if (c->state() == ConnState::closed) {
            ec = c->error() ? to_boost(c->error()) : asio::error::make_error_code(asio::error::shut_down);
        } else if (c->write_shut_down()) {
            ec = asio::error::make_error_code(asio::error::shut_down);
        } else {
            for (std::size_t i = 0; i < ops.write->buffers.count; ++i) {
                const std::size_t put = c->write(ops.write->buffers.items[i]);
                n += put;
                if (put < ops.write->buffers.items[i].size()) {
                    break;
                }
            }
            done = n > 0;
            if (done) {
                m_endpoint.mark_dirty(id);
            }
        }
        if (done) {
            auto p = std::move(*ops.write);
            ops.write.reset();
            complete_on(m_executor, std::move(p.handler), ec, n);
        }
    }
    if (!ops.read && !ops.write && !ops.connect) {
        m_ops.erase(it);
    }
}

void SocketCore::service_accepts() {
    while (!m_accepts.empty()) {
        const auto id = m_endpoint.pop_accepted();
        if (!id) {
            return;
        }
        auto p = std::move(m_accepts.front());
        m_accepts.pop_front();
        swarmkeep::log::debug(k_target, "accepted uTP connection from {}",
                              m_endpoint.remote(*id).value_or(SocketAddr{}).to_string());
        complete_on(m_executor, std::move(p.handler), boost::system::error_code{}, make_stream(*id));
    }
}

void SocketCore::pump(TimePoint now) {
    if (m_closed) {
        return;
    }
    for (int round = 0; round < 16; ++round) {
        m_endpoint.flush(now, *this);
        const auto changed = m_endpoint.take_changed();
        if (changed.empty()) {
            break;
        }
        for (const ConnectionHandle id : changed) {
            service(id);
        }
    }
    service_accepts();
    flush_sends();
    arm_timer();
}

void SocketCore::arm_timer() {
    const auto deadline = m_endpoint.next_deadline();
    if (!deadline) {
        if (m_timer_at) {
            m_timer_at.reset();
            ++m_timer_generation;
            m_timer.cancel();
        }
        return;
    }
    if (m_timer_at && *m_timer_at == *deadline) {
        return;
    }
    m_timer_at = deadline;
    const std::uint64_t generation = ++m_timer_generation;
    m_timer.expires_at(*deadline);
    m_timer.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        if (auto self = weak.lock()) {
            self->on_timer(generation);
        }
    });
}

void SocketCore::on_timer(std::uint64_t generation) {
    if (m_closed || generation != m_timer_generation) {
        return;
    }
    m_timer_at.reset();
    const TimePoint now = Clock::now();
    m_endpoint.on_timer(now);
    pump(now);
}

asio::awaitable<void> SocketCore::receive_loop(std::weak_ptr<SocketCore> weak,
                                               std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp) {
    bool more = false;
    for (;;) {
        boost::system::error_code ec;
        if (more) {
            // Datagrams may still wait: the readiness the wait reports is an edge,
            // and it came already. Let other work on the strand run, then go on.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else {
            std::tie(ec) =
                co_await udp->socket().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        }
        const auto self = weak.lock();
        if (!self || self->m_closed || ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            swarmkeep::log::warn(k_target, "uTP socket {} wait failed: {}", self->m_local.to_string(), ec.message());
            co_return;
        }
        more = self->receive_batch();
    }
}

bool SocketCore::receive_batch() {
    if (m_in.empty()) {
        m_in_bytes.resize(k_receive_slots * k_max_datagram);
        m_in.resize(k_receive_slots);
        for (std::size_t i = 0; i < k_receive_slots; ++i) {
            m_in[i].buffer = std::span(m_in_bytes).subspan(i * k_max_datagram, k_max_datagram);
        }
    }
    const TimePoint now = Clock::now();
    std::size_t taken = 0;
    bool drained = false;
    while (taken < k_batch) {
        const auto got = m_udp->try_recv_batch(m_in);
        if (!got) {
            if (got.error() == std::errc::operation_would_block ||
                got.error() == std::errc::resource_unavailable_try_again) {
                drained = true;
                break;
            }
            // ICMP errors of earlier sends surface here on some systems; the
            // connections they belong to time out on their own.
            ++taken;
            continue;
        }
        for (std::size_t i = 0; i < *got; ++i) {
            const auto bytes = std::span<const std::byte>(m_in[i].buffer.first(m_in[i].size));
            const std::size_t segment = m_in[i].segment == 0 ? bytes.size() : m_in[i].segment;
            for (std::size_t at = 0; at < bytes.size(); at += segment) {
                handle_datagram(bytes.subspan(at, std::min(segment, bytes.size() - at)), m_in[i].from, now);
            }
            if (bytes.empty()) {
                handle_datagram(bytes, m_in[i].from, now);
            }
        }
        taken += *got;
        if (*got < m_in.size()) {
            drained = true;
            break;
        }
    }
    pump(now);
    return !drained;
}

void SocketCore::send_datagram(const SocketAddr& to, std::span<const std::byte> header,
                               std::span<const std::byte> payload) {
    if (m_closed) {
        return;
    }
    const std::size_t at = m_out_bytes.size();
    m_out_bytes.insert(m_out_bytes.end(), header.begin(), header.end());
    m_out_bytes.insert(m_out_bytes.end(), payload.begin(), payload.end());
    m_out.push_back(Gathered{to, at, header.size() + payload.size()});
    if (m_out.size() >= k_gather_datagrams || m_out_bytes.size() >= k_gather_bytes) {
        flush_sends();
    }
}

void SocketCore::flush_sends() {
    std::size_t done = 0;
    auto queue_rest = [&] {
        for (; done < m_out.size(); ++done) {
            if (m_send_queue.size() >= k_send_queue_limit) {
                m_send_queue_drops += m_out.size() - done;
                break;
            }
            const Gathered& g = m_out[done];
            const auto bytes = std::span<const std::byte>(m_out_bytes).subspan(g.at, g.len);
            m_send_queue.emplace_back(g.to, std::vector<std::byte>(bytes.begin(), bytes.end()));
        }
        if (!m_draining && !m_send_queue.empty()) {
            m_draining = true;
            asio::co_spawn(m_strand, drain_send_queue(weak_from_this(), m_udp), asio::detached);
        }
    };
    // Behind a queue that waits for the socket, keep the order of datagrams.
    if (!m_send_queue.empty()) {
        queue_rest();
    }
    std::array<swarmkeep_dualstack_sockets::UdpSocket::OutDatagram, k_gather_datagrams> batch;
    while (done < m_out.size()) {
        const std::size_t n = std::min(batch.size(), m_out.size() - done);
        for (std::size_t i = 0; i < n; ++i) {
            const Gathered& g = m_out[done + i];
            batch[i] = {g.to, std::span<const std::byte>(m_out_bytes).subspan(g.at, g.len)};
        }
        const auto sent = m_udp->try_send_batch(std::span(batch).first(n));
        if (sent) {
            done += *sent;
            continue;
        }
        if (sent.error() == std::errc::operation_would_block ||
            sent.error() == std::errc::resource_unavailable_try_again) {
            queue_rest();
            break;
        }
        ++m_send_errors;
        swarmkeep::log::trace(k_target, "sending to {} failed: {}", m_out[done].to.to_string(), sent.error().message());
        ++done;
    }
    m_out.clear();
    m_out_bytes.clear();
}

asio::awaitable<void> SocketCore::drain_send_queue(std::weak_ptr<SocketCore> weak,
                                                   std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp) {
    for (;;) {
        const std::error_code ec = co_await udp->wait_writable();
        const auto self = weak.lock();
        if (!self) {
            co_return;
        }
        auto& queue = self->m_send_queue;
        if (self->m_closed || ec) {
            queue.clear();
        }
        std::array<swarmkeep_dualstack_sockets::UdpSocket::OutDatagram, k_gather_datagrams> batch;
        while (!queue.empty()) {
            const std::size_t n = std::min(batch.size(), queue.size());
            for (std::size_t i = 0; i < n; ++i) {
                batch[i] = {queue[i].first, queue[i].second};
            }
            const auto sent = udp->try_send_batch(std::span(batch).first(n));
            if (!sent && (sent.error() == std::errc::operation_would_block ||
                          sent.error() == std::errc::resource_unavailable_try_again)) {
                break;
            }
            if (!sent) {
                ++self->m_send_errors;
                queue.pop_front();
                continue;
            }
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(*sent));
        }
        if (queue.empty()) {
            self->m_draining = false;
            co_return;
        }
    }
}

}  // namespace swarmkeep_utp::detail
