// The opening exchange of a peer connection and its read-write loop.
#include "peer_connection/peer_connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail/peer_id_text.hpp"
#include "peer_connection/with_timeout.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep::peer_connection {

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
namespace sds = swarmkeep_dualstack_sockets;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view k_target = "swarmkeep::peer_connection";

bool random_bit() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1) != 0;
}

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

std::string hex(const PeerId& id) { return swarmkeep_bencode::to_hex(swarmkeep_bencode::ByteView(id)); }

pp::IpAddr wire_ip(const sds::IpAddr& ip) {
    if (ip.is_v4()) {
        return pp::Ipv4Addr{ip.v4_octets()};
    }
    return pp::Ipv6Addr{ip.bytes()};
}

Error general(base::Error e) { return Error(Error::General{std::move(e)}); }

enum class WriteFailure : std::uint8_t { Handshake, Message };

// Whether the opening exchange failed because the peer closed or reset the stream.
bool closed_before_handshake(const Error& error) {
    if (error.is<Error::PeerDisconnectedReadingHandshake>()) {
        return true;
    }
    if (const auto* read = error.get_if<Error::ReadHandshake>()) {
        return stream_connect::closed_by_peer(read->source);
    }
    if (const auto* write = error.get_if<Error::WriteHandshake>()) {
        return stream_connect::closed_by_peer(write->source);
    }
    return false;
}

// Hears the bytes of a write taken so far.
using WriteProgress = std::function<void(std::size_t)>;

// One contiguous write of the whole span; progress hears the running total after
// every part.
asio::awaitable<Result<void>> write_bytes(AsyncByteWriter& writer, std::span<const std::byte> bytes,
                                          WriteFailure failure, const WriteProgress* progress = nullptr) {
    std::size_t total = 0;
    while (!bytes.empty()) {
        auto n = co_await writer.write_some(bytes);
        std::error_code ec;
        if (!n) {
            ec = n.error();
        } else if (*n == 0) {
            ec = std::make_error_code(std::errc::broken_pipe);
        }
        if (ec) {
            if (failure == WriteFailure::Handshake) {
                co_return std::unexpected(Error(Error::WriteHandshake{ec}));
            }
            co_return std::unexpected(Error(Error::Write{ec}));
        }
        const std::size_t taken = std::min(*n, bytes.size());
        bytes = bytes.subspan(taken);
        total += taken;
        if (progress != nullptr) {
            (*progress)(total);
        }
    }
    co_return Result<void>{};
}

// How many messages a half handles before it lets other work on its worker thread
// run: a fast peer must not keep the thread to itself, and one hand-off per
// message would cost more than the message.
constexpr unsigned k_messages_per_yield = 64;
// Bytes the writer gathers into one write (messages and uploaded blocks) before
// it sends them.
constexpr std::size_t k_write_batch_bytes = std::size_t{256} * 1024;
// The read buffer of a connection that knows its torrent: room to take in a good
// run of piece messages with one read.
constexpr std::size_t k_live_read_capacity = std::size_t{256} * 1024;

using Clock = std::chrono::steady_clock;
using Instant = std::optional<Clock::time_point>;

// Everything the two halves work on; it lives in the connection's frame, which
// outlives both.
struct Loop {
    vectored_traits::AsyncReadVectored& reader;
    AsyncByteWriter& writer;
    read_buf::ReadBuf& read_buf;
    std::vector<std::byte>& write_buf;
    PeerConnectionHandler& handler;
    const PeerConnectionOptions& options;
    const spawn_utils::BlockingRunner& spawner;
    WriterQueueReceiver& writer_queue;
    HaveBroadcastReceiver& have_broadcast;
    // The ids the peer gave its extensions; both halves run on one strand.
    std::optional<pp::ExtendedMessageIds> peer_ids;
    // The latest instants the reader's wait for bytes and the writer's current
    // write may end; the watchdog ends the loop when one passes. Set and cleared
    // around each wait, on the connection's strand.
    Instant read_deadline;
    Instant write_deadline;
    // When the idle writer is due to send a keep-alive; the watchdog wakes it then.
    Instant keep_alive_deadline;
    // The writer's batch: whole messages back to back.
    std::vector<std::byte> batch;
};

// Lets other work run every k_messages_per_yield calls: `if (yielder.due())
// co_await yield_now();`, so that the calls in between cost no coroutine frame.
struct Yielder {
    unsigned count = 0;
    bool due() noexcept {
        if (++count >= k_messages_per_yield) {
            count = 0;
            return true;
        }
        return false;
    }
};

// How often the watchdog looks at the deadlines: a fraction of the shortest limit,
// so that a deadline set while it sleeps is kept to within that fraction.
std::size_t live_read_capacity(std::uint64_t piece_count) noexcept {
    return std::max(read_buf::ReadBuf::capacity_for(piece_count), k_live_read_capacity);
}

Duration watchdog_tick(const PeerConnectionOptions& options) {
    const Duration shortest = std::min({options.read_write_timeout_or_default(), options.idle_timeout_or_default(),
                                        options.keep_alive_interval_or_default()});
    return std::clamp<Duration>(shortest / 8, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

// One timer for the whole connection instead of one per read and write: the
// halves only note their deadlines, and this ends the loop with Timeout "reading"
// or "writing" once one has passed.
asio::awaitable<Result<void>> watchdog(Loop& loop) {
    const Duration tick = watchdog_tick(loop.options);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = Clock::now();
        if (loop.write_deadline && now >= *loop.write_deadline) {
            co_return std::unexpected(Error(Error::Timeout{"writing"}));
        }
        if (loop.read_deadline && now >= *loop.read_deadline) {
            co_return std::unexpected(Error(Error::Timeout{"reading"}));
        }
        auto wake = now + std::chrono::duration_cast<Clock::duration>(tick);
        if (loop.keep_alive_deadline && now >= *loop.keep_alive_deadline) {
            loop.writer_queue.wake();
        }
        for (const Instant& d : {loop.write_deadline, loop.read_deadline, loop.keep_alive_deadline}) {
            if (d && *d > now && *d < wake) {
                wake = *d;
            }
        }
        timer.expires_at(wake);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
            // Cancelled with the loop: it ends as a cancelled read would.
            co_return std::unexpected(Error(Error::Read{std::make_error_code(std::errc::operation_canceled)}));
        }
    }
}

// One write of the whole span under the watchdog's write deadline.
asio::awaitable<Result<void>> watched_write(Loop& loop, std::span<const std::byte> bytes,
                                            const WriteProgress* progress = nullptr) {
    loop.write_deadline = deadline_after(loop.options.read_write_timeout_or_default());
    auto written = co_await write_bytes(loop.writer, bytes, WriteFailure::Message, progress);
    loop.write_deadline.reset();
    co_return written;
}

// Whether the stream holds bytes for the next read, so that it will not wait.
bool data_waiting(vectored_traits::AsyncReadVectored& reader) {
    const auto ready = reader.ready_bytes();
    return ready && *ready > 0;
}

// Lets blocks be read into the place the handler keeps them in.
class HandlerLanding final : public read_buf::BlockLanding {
public:
    explicit HandlerLanding(PeerConnectionHandler& handler) : m_handler(handler) {}
    std::span<std::byte> block_place(std::size_t len, std::size_t count) override {
        return m_handler.block_place(len, count);
    }

private:
    PeerConnectionHandler& m_handler;
};

asio::awaitable<Result<void>> read_half(Loop& loop) {
    const Duration timeout = loop.options.idle_timeout_or_default();
    Yielder yielder;
    HandlerLanding handler_landing(loop.handler);
    // Blocks land only where one read fills many buffers and the stream tells
    // whether bytes wait: elsewhere a landed block would cost a read of its own,
    // or a batch written after every few blocks.
    read_buf::BlockLanding* landing =
        loop.reader.reads_scattered() && loop.reader.ready_bytes() ? &handler_landing : nullptr;
    for (;;) {
        // Work the handler holds back (blocks not yet on disk) is done before
        // waiting on the peer, never left waiting with it.
        if (loop.read_buf.needs_more() && loop.handler.has_pending_work() && !data_waiting(loop.reader)) {
            auto flushed = co_await loop.handler.flush_pending_work();
            if (!flushed) {
                co_return std::unexpected(general(std::move(flushed.error())));
            }
        }
        // A message already here is taken without the read's coroutine.
        auto message = loop.read_buf.take_ready();
        if (!message) {
            auto read = co_await loop.read_buf.read_message_watched(loop.reader, timeout, loop.read_deadline, landing);
            if (!read) {
                co_return std::unexpected(std::move(read.error()));
            }
            message = std::move(*read);
        }
        if (log::enabled(k_target, log::Level::trace)) {
            log::trace(k_target, "received: {}", message->to_string());
        }
        if (yielder.due()) {
            co_await yield_now();
        }
        const auto* ext = message->get_if<pp::Message::Extended>();
        const auto* hs = ext != nullptr ? ext->message.get_if<pp::ExtendedHandshake>() : nullptr;
        base::Status handled;
        if (hs != nullptr) {
            loop.peer_ids = hs->m;
            handled = loop.handler.on_extended_handshake(*hs);
        } else {
            handled = co_await loop.handler.on_received_message(*message);
        }
        if (!handled) {
            co_return std::unexpected(general(std::move(handled.error())));
        }
    }
}

enum class EventKind : std::uint8_t { Request, QueueClosed, Deadline, Have, Lagged, HaveClosed };

struct Event {
    EventKind kind = EventKind::Deadline;
    std::optional<WriterRequest> request;
    std::uint32_t index = 0;
};

std::optional<Event> poll_queue(Loop& loop) {
    auto polled = loop.writer_queue.try_recv();
    if (polled.request) {
        return Event{EventKind::Request, std::move(polled.request), 0};
    }
    if (polled.closed) {
        return Event{EventKind::QueueClosed, std::nullopt, 0};
    }
    return std::nullopt;
}

std::optional<Event> poll_have(Loop& loop) {
    using Kind = HaveBroadcastReceiver::Polled::Kind;
    const auto polled = loop.have_broadcast.try_recv();
    switch (polled.kind) {
    case Kind::Index:
        return Event{EventKind::Have, std::nullopt, polled.index};
    case Kind::Lagged:
        return Event{EventKind::Lagged, std::nullopt, 0};
    case Kind::Closed:
        return Event{EventKind::HaveClosed, std::nullopt, 0};
    case Kind::Empty:
        break;
    }
    return std::nullopt;
}

// The next thing for the writer: a queued request, a have, or the keep-alive
// deadline. Both sources are looked at in a random order. The writer waits on its
// queue's one wake-up, which the have broadcast and the watchdog (at the deadline)
// also give, so a wait is one operation without a timer of its own.
asio::awaitable<Event> next_event(Loop& loop, Instant deadline, bool have_closed) {
    loop.keep_alive_deadline = deadline;
    for (;;) {
        const bool queue_first = random_bit();
        for (int i = 0; i < 2; ++i) {
            std::optional<Event> event;
            if ((i == 0) == queue_first) {
                event = poll_queue(loop);
            } else if (!have_closed) {
                event = poll_have(loop);
            }
            if (event) {
                loop.keep_alive_deadline.reset();
                co_return std::move(*event);
            }
        }
        if (deadline && Clock::now() >= *deadline) {
            loop.keep_alive_deadline.reset();
            co_return Event{};
        }
        co_await loop.writer_queue.wait();
    }
}

// Messages and uploaded blocks gathered for one write, in queue order. Blocks are
// read from disk together, in one blocking job, into their places in the batch.
class WriteBatch {
public:
    explicit WriteBatch(Loop& loop) : m_loop(loop) {}

    [[nodiscard]] bool empty() const noexcept { return m_used == 0; }
    [[nodiscard]] bool full() const noexcept { return m_used >= k_write_batch_bytes; }

    // Whether the request is one the batch takes (Disconnect is not).
    static bool batchable(const WriterRequest& request) noexcept {
        return request.get_if<WriterRequest::Disconnect>() == nullptr;
    }

    // Adds a batchable request. Errors: ProtoSerialize, General (a block larger
    // than a piece message may be).
    Result<void> add(const WriterRequest& request) {
        if (const auto* r = request.get_if<WriterRequest::ReadChunkRequest>()) {
            return add_chunk(r->chunk);
        }
        // Built in the connection's buffer, which is sized for every message we send.
        auto n = serialize(request);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        std::memcpy(reserve(*n).data(), m_loop.write_buf.data(), *n);
        return {};
    }

    // Reads the blocks and writes everything; each block counts as uploaded as
    // soon as a write has taken the last of its bytes, not once the whole batch
    // is out, since the peer may already have it and ask for the next. Errors:
    // ReadChunk, Write, and the writes' errors.
    asio::awaitable<Result<void>> send() {
        if (!m_chunks.empty()) {
            PeerConnectionHandler& handler = m_loop.handler;
            // Placed by offset while the buffer could still grow; it no longer does.
            m_reads.clear();
            for (const Placed& p : m_chunks) {
                m_reads.push_back({p.chunk, std::span(m_loop.batch).subspan(p.at, p.chunk.size)});
            }
            const std::vector<ChunkRead>& reads = m_reads;
            // A named job: g++ 12 mishandles lambda temporaries inside a co_await expression.
            auto job = [&handler, &reads]() -> base::Status { return handler.read_chunks(reads); };
            base::Status read = co_await m_loop.spawner.run_in_place_limited(std::move(job));
            if (!read) {
                co_return std::unexpected(Error(Error::ReadChunk{std::move(read.error())}));
            }
        }
        std::size_t counted = 0;
        // Named: g++ 12 mishandles temporaries inside a co_await expression.
        const WriteProgress count_sent = [this, &counted](std::size_t sent) {
            for (; counted < m_chunks.size() && m_chunks[counted].at + m_chunks[counted].chunk.size <= sent;
                 ++counted) {
                m_loop.handler.on_uploaded_block(m_chunks[counted].chunk);
            }
        };
        auto written = co_await watched_write(m_loop, std::span(m_loop.batch).first(m_used), &count_sent);
        if (!written) {
            co_return written;
        }
        m_used = 0;
        m_chunks.clear();
        co_return Result<void>{};
    }

private:
    struct Placed {
        ChunkInfo chunk;
        std::size_t at = 0;
    };

    Result<std::size_t> serialize(const WriterRequest& request) const {
        auto ids = [this]() -> std::optional<pp::ExtendedMessageIds> { return m_loop.peer_ids; };
        auto write = [&](const pp::Message& message) -> Result<std::size_t> {
            auto n = message.serialize(m_loop.write_buf, ids);
            if (!n) {
                return std::unexpected(Error(Error::ProtoSerialize{n.error().to_error()}));
            }
            return *n;
        };
        if (const auto* m = request.get_if<WriterRequest::Message>()) {
            return write(m->message);
        }
        if (const auto* h = request.get_if<WriterRequest::Hashes>()) {
            const pp::ByteView bytes(reinterpret_cast<const std::byte*>(h->hashes.data()), h->hashes.size() * 32);
            return write(pp::Message(pp::Message::Hashes{{h->request, bytes}}));
        }
        if (const auto* m = request.get_if<WriterRequest::UtMetadata>()) {
            return write(pp::Message(pp::Message::Extended{pp::ExtendedMessage(m->message)}));
        }
        const auto& x = *request.get_if<WriterRequest::UtPex>();
        return write(pp::Message(pp::Message::Extended{pp::ExtendedMessage(x.message)}));
    }

    Result<void> add_chunk(const ChunkInfo& chunk) {
        if (pp::piece_preamble_len + chunk.size > std::max(m_loop.write_buf.size(), min_write_buffer_len)) {
            return std::unexpected(
                general(base::Error(fmt::format("chunk of {} bytes does not fit the write buffer", chunk.size))));
        }
        const std::span<std::byte> room = reserve(pp::piece_preamble_len + chunk.size);
        pp::serialize_piece_preamble(chunk, room.first<pp::piece_preamble_len>());
        m_chunks.push_back({chunk, m_used - chunk.size});
        return {};
    }

    // n more bytes at the end; the buffer only grows, so it is zeroed once.
    std::span<std::byte> reserve(std::size_t n) {
        if (m_loop.batch.size() < m_used + n) {
            m_loop.batch.resize(m_used + n);
        }
        const auto room = std::span(m_loop.batch).subspan(m_used, n);
        m_used += n;
        return room;
    }

    Loop& m_loop;
    std::size_t m_used = 0;
    std::vector<Placed> m_chunks;
    std::vector<ChunkRead> m_reads;
};

asio::awaitable<Result<void>> disconnect(const WriterRequest::Disconnect& d) {
    log::trace(k_target, "disconnect requested, closing writer");
    if (d.reason) {
        co_return std::unexpected(Error(Error::DisconnectWithSource{*d.reason}));
    }
    co_return std::unexpected(Error(Error::Disconnect{}));
}

asio::awaitable<Result<void>> write_half(Loop& loop) {
    if (loop.handler.should_send_bitfield()) {
        auto n = loop.handler.serialize_bitfield_message_to_buf(loop.write_buf);
        if (!n) {
            co_return std::unexpected(general(std::move(n.error())));
        }
        const std::size_t len = std::min(*n, loop.write_buf.size());
        auto sent = co_await with_timeout(
            "writing bitfield", loop.options.read_write_timeout_or_default(),
            write_bytes(loop.writer, std::span(loop.write_buf).first(len), WriteFailure::Message));
        if (!sent) {
            co_return sent;
        }
        log::trace(k_target, "sent bitfield");
    }
    WriteBatch batch(loop);
    {
        const WriterRequest unchoke(pp::Message(pp::Message::Unchoke{}));
        if (auto added = batch.add(unchoke); !added) {
            co_return added;
        }
        if (auto sent = co_await batch.send(); !sent) {
            co_return sent;
        }
    }
    log::trace(k_target, "sent unchoke");

    const Duration keep_alive = loop.options.keep_alive_interval_or_default();
    bool have_closed = false;
    loop.have_broadcast.wake_also(loop.writer_queue.waker());
    Yielder yielder;
    // A request taken from the queue that did not fit the last batch.
    std::optional<WriterRequest> held;
    for (;;) {
        std::optional<WriterRequest> request;
        if (held) {
            request = std::move(held);
            held.reset();
        } else {
            Event event = co_await next_event(loop, deadline_after(keep_alive), have_closed);
            switch (event.kind) {
            case EventKind::Request:
                request = std::move(event.request);
                break;
            case EventKind::QueueClosed:
                co_return std::unexpected(Error(Error::TorrentIsNotLive{}));
            case EventKind::Deadline:
                request.emplace(pp::Message(pp::Message::KeepAlive{}));
                break;
            case EventKind::Have:
                if (!loop.handler.should_transmit_have(event.index)) {
                    continue;
                }
                request.emplace(pp::Message(pp::Message::Have{event.index}));
                break;
            case EventKind::Lagged:
                continue;
            case EventKind::HaveClosed:
                log::debug(k_target, "broadcast channel closed, will not poll it anymore");
                have_closed = true;
                continue;
            }
        }
        if (yielder.due()) {
            co_await yield_now();
        }
        if (!WriteBatch::batchable(*request)) {
            co_return co_await disconnect(*request->get_if<WriterRequest::Disconnect>());
        }
        // This request and whatever else is queued behind it, up to a batch.
        for (;;) {
            if (log::enabled(k_target, log::Level::trace)) {
                log::trace(k_target, "about to send: {}", request->to_string());
            }
            if (auto added = batch.add(*request); !added) {
                co_return added;
            }
            if (batch.full()) {
                break;
            }
            auto polled = loop.writer_queue.try_recv();
            if (!polled.request) {
                break;
            }
            if (!WriteBatch::batchable(*polled.request)) {
                held = std::move(polled.request);
                break;
            }
            request = std::move(polled.request);
        }
        if (auto sent = co_await batch.send(); !sent) {
            co_return sent;
        }
    }
}

struct LoopEnd {
    bool reader = false;
    Result<void> result;
};

// The halves run side by side with the watchdog; the first to end ends the loop
// and the others are cancelled where they stand. Which half starts first is a
// coin toss.
asio::awaitable<LoopEnd> read_write_loop(Loop& loop) {
    if (random_bit()) {
        auto ended = co_await (read_half(loop) || write_half(loop) || watchdog(loop));
        switch (ended.index()) {
        case 0:
            co_return LoopEnd{true, std::move(std::get<0>(ended))};
        case 1:
            co_return LoopEnd{false, std::move(std::get<1>(ended))};
        default:
            co_return LoopEnd{loop.read_deadline.has_value(), std::move(std::get<2>(ended))};
        }
    }
    auto ended = co_await (write_half(loop) || read_half(loop) || watchdog(loop));
    switch (ended.index()) {
    case 0:
        co_return LoopEnd{false, std::move(std::get<0>(ended))};
    case 1:
        co_return LoopEnd{true, std::move(std::get<1>(ended))};
    default:
        co_return LoopEnd{loop.read_deadline.has_value(), std::move(std::get<2>(ended))};
    }
}

Result<void> finish(LoopEnd end) {
    const char* half = end.reader ? "reader" : "writer";
    if (end.result) {
        log::trace(k_target, "{} finished without error", half);
    } else {
        log::trace(k_target, "{} finished with error: {}", half, end.result.error().chain());
    }
    return std::move(end.result);
}

template <class F>
asio::awaitable<Result<void>> on_own_strand(F make) {
    auto executor = co_await asio::this_coro::executor;
    // A caller already on a strand (a live torrent's peer task) keeps it: the
    // connection then shares it with the tasks that feed its writer, whose
    // wake-ups stay on one thread instead of crossing to another.
    if (executor.template target<asio::strand<asio::any_io_executor>>() != nullptr) {
        try {
            co_return co_await make();
        } catch (const std::exception& e) {
            co_return std::unexpected(general(base::Error(e.what())));
        }
    }
    auto strand = asio::make_strand(executor);
    try {
        co_return co_await asio::co_spawn(strand, make(), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return std::unexpected(general(base::Error(e.what())));
    }
}

}  // namespace

std::size_t write_buffer_len_for(std::uint64_t piece_count) noexcept {
    const std::uint64_t bitfield_frame = 5 + (piece_count + 7) / 8;
    return static_cast<std::size_t>(std::max<std::uint64_t>(min_write_buffer_len, bitfield_frame));
}

PeerConnection::PeerConnection(SocketAddr addr, InfoHash20 info_hash, PeerId peer_id,
                               std::shared_ptr<PeerConnectionHandler> handler, PeerConnectionOptions options,
                               spawn_utils::BlockingRunner spawner,
                               std::shared_ptr<const stream_connect::StreamConnector> connector,
                               std::uint32_t piece_count)
    : m_addr(sds::canonical_socket_addr(addr)),
      m_info_hash(info_hash),
      m_peer_id(peer_id),
      m_handler(std::move(handler)),
      m_options(options),
      m_spawner(std::move(spawner)),
      m_connector(std::move(connector)),
      m_piece_count(piece_count) {}

asio::awaitable<Result<void>> PeerConnection::manage_peer_outgoing(WriterQueueReceiver writer_queue,
                                                                   HaveBroadcastReceiver have_broadcast) const {
    auto start = [&] { return outgoing(std::move(writer_queue), std::move(have_broadcast)); };
    co_return co_await on_own_strand(std::move(start));
}

asio::awaitable<Result<void>> PeerConnection::manage_peer_incoming(vectored_traits::BoxedVectoredReader reader,
                                                                   BoxedWriter writer, read_buf::ReadBuf read_buf,
                                                                   pp::Handshake handshake, ConnectionKind kind,
                                                                   WriterQueueReceiver writer_queue,
                                                                   HaveBroadcastReceiver have_broadcast) const {
    auto start = [&] {
        return incoming(std::move(reader), std::move(writer), std::move(read_buf), handshake, kind,
                        std::move(writer_queue), std::move(have_broadcast));
    };
    co_return co_await on_own_strand(std::move(start));
}

Result<void> PeerConnection::check_handshake(const pp::Handshake& handshake) const {
    if (handshake.info_hash != m_info_hash && handshake.info_hash != m_other_info_hash) {
        return std::unexpected(Error(Error::WrongInfoHash{}));
    }
    if (handshake.peer_id == m_peer_id) {
        return std::unexpected(Error(Error::ConnectingToOurselves{}));
    }
    return {};
}

asio::awaitable<Result<void>> PeerConnection::write_extended_handshake(AsyncByteWriter& writer,
                                                                       std::span<std::byte> write_buf) const {
    pp::ExtendedHandshake ours;
    ours.m = pp::ExtendedMessageIds::ours();
    const std::optional<std::string> version = m_handler->client_version();
    if (version) {
        ours.v = swarmkeep_bencode::as_bytes(*version);
    }
    ours.yourip = wire_ip(m_addr.ip());
    if (auto updated = m_handler->update_my_extended_handshake(ours); !updated) {
        co_return std::unexpected(general(std::move(updated.error())));
    }
    const pp::Message message(pp::Message::Extended{pp::ExtendedMessage(ours)});
    log::trace(k_target, "sending extended handshake: {}", message.to_string());
    auto n = message.serialize(write_buf);
    if (!n) {
        co_return std::unexpected(Error(Error::ProtoSerialize{n.error().to_error()}));
    }
    co_return co_await with_timeout("writing extended handshake", m_options.read_write_timeout_or_default(),
                                    write_bytes(writer, write_buf.first(*n), WriteFailure::Message));
}

asio::awaitable<Result<void>> PeerConnection::outgoing(WriterQueueReceiver writer_queue,
                                                       HaveBroadcastReceiver have_broadcast) const {
    const auto started = std::chrono::steady_clock::now();
    if (!m_connector) {
        co_return std::unexpected(general(base::Error("no stream connector for an outgoing connection")));
    }
    const Duration rw = m_options.read_write_timeout_or_default();
    std::vector<std::byte> write_buf(write_buffer_len_for(m_piece_count));
    const pp::Handshake ours{m_handler->wants_v2_bit() ? reserved_bits_v2 : reserved_bits_v1, m_info_hash, m_peer_id};
    const std::size_t hs_len = ours.serialize(std::span(write_buf).first<pp::handshake_len>());
    auto new_read_buf = [&] {
        return m_piece_count > 0
                   ? read_buf::ReadBuf(live_read_capacity(m_piece_count), live_read_capacity(m_piece_count))
                   : read_buf::ReadBuf(read_buf::ReadBuf::default_capacity, read_buf::ReadBuf::metadata_capacity);
    };

    // A peer that takes uTP only may still accept TCP and close it at once: such a
    // connection is made again over uTP, once.
    auto transports = stream_connect::Transports::Any;
    std::optional<stream_connect::ConnectedStream> connected;
    std::optional<read_buf::ReadBuf> read_buf;
    std::optional<pp::Handshake> theirs;
    for (;;) {
        auto stream = co_await with_timeout("connecting", m_options.connect_timeout_or_default(),
                                            m_connector->connect(m_addr, m_info_hash, transports));
        if (!stream) {
            co_return std::unexpected(std::move(stream.error()));
        }
        connected.emplace(std::move(*stream));
        m_handler->on_connected(std::chrono::steady_clock::now() - started);
        read_buf.emplace(new_read_buf());
        auto exchanged = co_await with_timeout(
            "writing", rw,
            write_bytes(*connected->writer, std::span(write_buf).first(hs_len), WriteFailure::Handshake));
        if (exchanged) {
            auto read = co_await with_timeout("reading", rw, read_buf->read_handshake(*connected->reader));
            if (read) {
                theirs = *read;
                break;
            }
            exchanged = std::unexpected(std::move(read.error()));
        }
        const bool retry = transports == stream_connect::Transports::Any && connected->kind == ConnectionKind::Tcp &&
                           read_buf->len() == 0 && closed_before_handshake(exchanged.error()) &&
                           m_connector->note_tcp_closed_early(m_addr);
        if (!retry) {
            co_return std::unexpected(std::move(exchanged.error()));
        }
        log::debug(k_target, "peer closed TCP before its handshake, trying uTP addr={}", m_addr.to_string());
        connected.reset();
        transports = stream_connect::Transports::UtpOnly;
    }
    const ConnectionKind kind = connected->kind;
    log::trace(k_target, "connected peer_id={} decoded_id={} kind={} addr={}", hex(theirs->peer_id),
               swarmkeep::detail::decode_peer_id(theirs->peer_id), to_string(kind), m_addr.to_string());
    if (auto checked = check_handshake(*theirs); !checked) {
        co_return checked;
    }
    if (auto accepted = m_handler->on_handshake(*theirs, kind); !accepted) {
        co_return std::unexpected(general(std::move(accepted.error())));
    }
    if (theirs->supports_extension_protocol()) {
        if (auto sent = co_await write_extended_handshake(*connected->writer, write_buf); !sent) {
            co_return sent;
        }
    }
    Loop loop{*connected->reader, *connected->writer, *read_buf,    write_buf,    *m_handler,   m_options,    m_spawner,
              writer_queue,       have_broadcast,     std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
    co_return finish(co_await read_write_loop(loop));
}

asio::awaitable<Result<void>> PeerConnection::incoming(vectored_traits::BoxedVectoredReader reader, BoxedWriter writer,
                                                       read_buf::ReadBuf read_buf, pp::Handshake handshake,
                                                       ConnectionKind kind, WriterQueueReceiver writer_queue,
                                                       HaveBroadcastReceiver have_broadcast) const {
    if (auto checked = check_handshake(handshake); !checked) {
        co_return checked;
    }
    log::trace(k_target, "incoming connection: id={} addr={}",
               swarmkeep::base::debug_quoted(swarmkeep::detail::decode_peer_id(handshake.peer_id)), m_addr.to_string());
    std::vector<std::byte> write_buf(write_buffer_len_for(m_piece_count));
    if (m_piece_count > 0) {
        read_buf.reserve(live_read_capacity(m_piece_count));
    }
    InfoHash20 answer = handshake.info_hash;
    if (m_known_by_v2 && handshake.supports_v2()) {
        answer = m_info_hash;
    }
    const pp::Handshake ours{m_handler->wants_v2_bit() ? reserved_bits_v2 : reserved_bits_v1, answer, m_peer_id};
    const std::size_t hs_len = ours.serialize(std::span(write_buf).first<pp::handshake_len>());
    if (auto sent =
            co_await with_timeout("writing handshake", m_options.read_write_timeout_or_default(),
                                  write_bytes(*writer, std::span(write_buf).first(hs_len), WriteFailure::Handshake));
        !sent) {
        co_return sent;
    }
    if (auto accepted = m_handler->on_handshake(handshake, kind); !accepted) {
        co_return std::unexpected(general(std::move(accepted.error())));
    }
    if (handshake.supports_extension_protocol()) {
        if (auto sent = co_await write_extended_handshake(*writer, write_buf); !sent) {
            co_return sent;
        }
    }
    Loop loop{*reader,      *writer,        read_buf,     write_buf,    *m_handler,   m_options,    m_spawner,
              writer_queue, have_broadcast, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
    co_return finish(co_await read_write_loop(loop));
}

}  // namespace swarmkeep::peer_connection
