// The opening exchange of a peer connection and its read-write loop.
#include "swarmkeep/peer_connection/peer_connection.hpp"

#include <algorithm>
#include <chrono>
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

#include "detail/debug_text.hpp"
#include "detail/peer_id_text.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/peer_connection/with_timeout.hpp"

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

// One contiguous write of the whole span.
asio::awaitable<Result<void>> write_bytes(AsyncByteWriter& writer, std::span<const std::byte> bytes,
                                          WriteFailure failure) {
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
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    co_return Result<void>{};
}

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
};

asio::awaitable<Result<void>> read_half(Loop& loop) {
    const Duration timeout = loop.options.idle_timeout_or_default();
    for (;;) {
        auto message = co_await loop.read_buf.read_message(loop.reader, timeout);
        if (!message) {
            co_return std::unexpected(std::move(message.error()));
        }
        log::trace(k_target, "received: {}", message->to_string());
        // A fast peer must not keep the worker thread to itself.
        co_await yield_now();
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
// deadline. Both sources are looked at in a random order.
asio::awaitable<Event> next_event(Loop& loop, std::optional<std::chrono::steady_clock::time_point> deadline,
                                  bool have_closed) {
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
                co_return std::move(*event);
            }
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            co_return Event{};
        }
        if (!deadline) {
            if (have_closed) {
                co_await loop.writer_queue.wait();
            } else {
                (void)co_await (loop.writer_queue.wait() || loop.have_broadcast.wait());
            }
            continue;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        if (have_closed) {
            (void)co_await (loop.writer_queue.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        } else {
            (void)co_await (loop.writer_queue.wait() || loop.have_broadcast.wait() ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
    }
}

asio::awaitable<Result<void>> send_message(Loop& loop, const pp::Message& message, std::string name = "writing") {
    auto ids = [&loop]() -> std::optional<pp::ExtendedMessageIds> { return loop.peer_ids; };
    auto n = message.serialize(loop.write_buf, ids);
    if (!n) {
        co_return std::unexpected(Error(Error::ProtoSerialize{n.error().to_error()}));
    }
    co_return co_await with_timeout(
        std::move(name), loop.options.read_write_timeout_or_default(),
        write_bytes(loop.writer, std::span(loop.write_buf).first(*n), WriteFailure::Message));
}

asio::awaitable<Result<void>> send_chunk(Loop& loop, const ChunkInfo& chunk) {
    const std::size_t total = pp::piece_preamble_len + chunk.size;
    if (total > loop.write_buf.size()) {
        co_return std::unexpected(
            general(base::Error(fmt::format("chunk of {} bytes does not fit the write buffer", chunk.size))));
    }
    pp::serialize_piece_preamble(chunk, std::span(loop.write_buf).first<pp::piece_preamble_len>());
    const std::span<std::byte> destination = std::span(loop.write_buf).subspan(pp::piece_preamble_len, chunk.size);
    PeerConnectionHandler& handler = loop.handler;
    // A named job: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto job = [&handler, chunk, destination]() { return handler.read_chunk(chunk, destination); };
    base::Status read = co_await loop.spawner.run_blocking_limited(std::move(job));
    if (!read) {
        co_return std::unexpected(Error(Error::ReadChunk{std::move(read.error())}));
    }
    auto written =
        co_await with_timeout("writing", loop.options.read_write_timeout_or_default(),
                              write_bytes(loop.writer, std::span(loop.write_buf).first(total), WriteFailure::Message));
    if (!written) {
        co_return written;
    }
    loop.handler.on_uploaded_bytes(chunk.size);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_request(Loop& loop, const WriterRequest& request) {
    // Messages are built in named variables: g++ 12 mishandles braced temporaries
    // inside a co_await expression.
    if (const auto* m = request.get_if<WriterRequest::Message>()) {
        co_return co_await send_message(loop, m->message);
    }
    if (const auto* h = request.get_if<WriterRequest::Hashes>()) {
        const pp::ByteView bytes(reinterpret_cast<const std::byte*>(h->hashes.data()), h->hashes.size() * 32);
        const pp::Message message(pp::Message::Hashes{{h->request, bytes}});
        co_return co_await send_message(loop, message);
    }
    if (const auto* m = request.get_if<WriterRequest::UtMetadata>()) {
        const pp::Message message(pp::Message::Extended{pp::ExtendedMessage(m->message)});
        co_return co_await send_message(loop, message);
    }
    if (const auto* m = request.get_if<WriterRequest::UtPex>()) {
        const pp::Message message(pp::Message::Extended{pp::ExtendedMessage(m->message)});
        co_return co_await send_message(loop, message);
    }
    if (const auto* r = request.get_if<WriterRequest::ReadChunkRequest>()) {
        co_return co_await send_chunk(loop, r->chunk);
    }
    const auto& d = *request.get_if<WriterRequest::Disconnect>();
    log::trace(k_target, "disconnect requested, closing writer");
    if (d.reason) {
        co_return std::unexpected(Error(Error::DisconnectWithSource{*d.reason}));
    }
    co_return std::unexpected(Error(Error::Disconnect{}));
}

asio::awaitable<Result<void>> write_half(Loop& loop) {
    const Duration rw = loop.options.read_write_timeout_or_default();
    if (loop.handler.should_send_bitfield()) {
        auto n = loop.handler.serialize_bitfield_message_to_buf(loop.write_buf);
        if (!n) {
            co_return std::unexpected(general(std::move(n.error())));
        }
        const std::size_t len = std::min(*n, loop.write_buf.size());
        auto sent = co_await with_timeout(
            "writing bitfield", rw,
            write_bytes(loop.writer, std::span(loop.write_buf).first(len), WriteFailure::Message));
        if (!sent) {
            co_return sent;
        }
        log::trace(k_target, "sent bitfield");
    }
    const pp::Message unchoke(pp::Message::Unchoke{});
    if (auto sent = co_await send_message(loop, unchoke); !sent) {
        co_return sent;
    }
    log::trace(k_target, "sent unchoke");

    const Duration keep_alive = loop.options.keep_alive_interval_or_default();
    bool have_closed = false;
    for (;;) {
        Event event = co_await next_event(loop, deadline_after(keep_alive), have_closed);
        std::optional<WriterRequest> request;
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
        co_await yield_now();
        log::trace(k_target, "about to send: {}", request->to_string());
        if (auto handled = co_await handle_request(loop, *request); !handled) {
            co_return handled;
        }
    }
}

struct LoopEnd {
    bool reader = false;
    Result<void> result;
};

// The halves run side by side; the first to end ends the loop and the other is
// cancelled where it stands. Which one starts first is a coin toss.
asio::awaitable<LoopEnd> read_write_loop(Loop& loop) {
    if (random_bit()) {
        auto ended = co_await (read_half(loop) || write_half(loop));
        co_return ended.index() == 0 ? LoopEnd{true, std::move(std::get<0>(ended))}
                                     : LoopEnd{false, std::move(std::get<1>(ended))};
    }
    auto ended = co_await (write_half(loop) || read_half(loop));
    co_return ended.index() == 0 ? LoopEnd{false, std::move(std::get<0>(ended))}
                                 : LoopEnd{true, std::move(std::get<1>(ended))};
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
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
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
    if (handshake.info_hash != m_info_hash) {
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
    auto connected = co_await with_timeout("connecting", m_options.connect_timeout_or_default(),
                                           m_connector->connect(m_addr, m_info_hash));
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    const ConnectionKind kind = connected->kind;
    m_handler->on_connected(std::chrono::steady_clock::now() - started);

    const Duration rw = m_options.read_write_timeout_or_default();
    std::vector<std::byte> write_buf(write_buffer_len_for(m_piece_count));
    const pp::Handshake ours{m_handler->wants_v2_bit() ? reserved_bits_v2 : reserved_bits_v1, m_info_hash, m_peer_id};
    const std::size_t hs_len = ours.serialize(std::span(write_buf).first<pp::handshake_len>());
    if (auto sent = co_await with_timeout(
            "writing", rw,
            write_bytes(*connected->writer, std::span(write_buf).first(hs_len), WriteFailure::Handshake));
        !sent) {
        co_return sent;
    }

    read_buf::ReadBuf read_buf = m_piece_count > 0 ? read_buf::ReadBuf(read_buf::ReadBuf::capacity_for(m_piece_count),
                                                                       read_buf::ReadBuf::capacity_for(m_piece_count))
                                                   : read_buf::ReadBuf(read_buf::ReadBuf::default_capacity,
                                                                       read_buf::ReadBuf::metadata_capacity);
    auto theirs = co_await with_timeout("reading", rw, read_buf.read_handshake(*connected->reader));
    if (!theirs) {
        co_return std::unexpected(std::move(theirs.error()));
    }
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
    Loop loop{*connected->reader, *connected->writer, read_buf,     write_buf,      *m_handler,
              m_options,          m_spawner,          writer_queue, have_broadcast, std::nullopt};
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
               swarmkeep::detail::debug_quoted(swarmkeep::detail::decode_peer_id(handshake.peer_id)),
               m_addr.to_string());
    std::vector<std::byte> write_buf(write_buffer_len_for(m_piece_count));
    if (m_piece_count > 0) {
        read_buf.reserve(read_buf::ReadBuf::capacity_for(m_piece_count));
    }
    const pp::Handshake ours{m_handler->wants_v2_bit() ? reserved_bits_v2 : reserved_bits_v1, m_info_hash, m_peer_id};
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
    Loop loop{*reader,   *writer,   read_buf,     write_buf,      *m_handler,
              m_options, m_spawner, writer_queue, have_broadcast, std::nullopt};
    co_return finish(co_await read_write_loop(loop));
}

}  // namespace swarmkeep::peer_connection
