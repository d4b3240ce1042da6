// The live handler of one peer connection, the receipt of blocks and the chunk
// requester.
#include "torrent_state/live/peer_handler.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file_ops.hpp"
#include "swarmkeep/base/log.hpp"
#include "torrent_state/live/live_state.hpp"
#include "torrent_state/live/request_check.hpp"

namespace swarmkeep::torrent_state::live {

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state::live";
// Bytes the hash job of one connection takes in one turn on the blocking pool.
constexpr std::size_t k_hash_turn_bytes = std::size_t{2} * 1024 * 1024;
// Written batches wait for the hash step until one completes a piece or they hold
// this many bytes, so that a pool thread is woken once for a run of batches, not
// for each one. Below max_queued_block_bytes, so that a reader waiting for room
// is always let on by a hash turn.
constexpr std::size_t k_hash_start_bytes = std::size_t{1} * 1024 * 1024;
static_assert(k_hash_start_bytes < max_queued_block_bytes);
using Msg = swarmkeep_peer_protocol::Message;

std::string request_text(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    return fmt::format("Request {{ index: {}, begin: {}, length: {} }}", index, begin, length);
}

std::string chunk_text(const ChunkInfo& c) {
    return fmt::format("ChunkInfo {{ piece_index: {}, chunk_index: {}, absolute_index: {}, size: {}, offset: {} }}",
                       c.piece_index, c.chunk_index, c.absolute_index, c.size, c.offset);
}

}  // namespace

PeerHandler::PeerHandler(std::shared_ptr<LiveState> state, SocketAddr addr,
                         std::shared_ptr<PeerCountersAtomic> counters, peer_connection::WriterQueueSender tx,
                         bool incoming)
    : m_state(std::move(state)),
      m_addr(addr),
      m_counters(std::move(counters)),
      m_tx(std::move(tx)),
      m_incoming(incoming),
      m_client_version(m_state->shared()->options->client_version) {
    m_slots.request_window = m_state->configured_request_window().value_or(request_window_floor);
    m_slots.window_floor = m_slots.request_window;
}

std::uint64_t PeerHandler::window_of(const Slots& slots, std::uint32_t rate_window, bool snubbed) noexcept {
    if (snubbed) {
        return 1;
    }
    return std::clamp<std::uint64_t>(rate_window, slots.window_floor, slots.request_window);
}

void PeerHandler::on_connected(std::chrono::nanoseconds connect_time) {
    m_counters->outgoing_connections.fetch_add(1, std::memory_order_relaxed);
    m_counters->total_connect_time_ms.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(connect_time).count()),
        std::memory_order_relaxed);
}

bool PeerHandler::wants_v2_bit() {
    return m_state->shared()->piece_hash_provider != nullptr || m_state->shared()->v2_hashes != nullptr;
}

base::Status PeerHandler::on_handshake(const swarmkeep_peer_protocol::Handshake& handshake, ConnectionKind kind) {
    m_peer_fast.store(handshake.supports_fast_extension(), std::memory_order_relaxed);
    if (!m_incoming) {
        std::array<std::byte, 20> id{};
        std::copy_n(handshake.peer_id.begin(), 20, id.begin());
        (void)m_state->peers().connecting_to_live(m_addr, id, kind);
    }
    return {};
}

std::optional<std::string> PeerHandler::client_version() {
    if (m_state->shared()->options->hide_client_version) {
        return std::nullopt;
    }
    return m_client_version;
}

base::Status PeerHandler::update_my_extended_handshake(swarmkeep_peer_protocol::ExtendedHandshake& handshake) {
    const auto size = m_state->metadata()->info_bytes().size();
    if (size >= 1 && size <= 0xFFFFFFFFULL) {
        handshake.metadata_size = static_cast<std::uint32_t>(size);
    }
    if (m_state->shared()->options->hide_client_version) {
        handshake.v.reset();
    }
    // A torrent without peer exchange does not offer it.
    if (!m_state->pex_enabled()) {
        handshake.m.ut_pex.reset();
    }
    // The most requests a peer may keep outstanding with us (BEP 10): a peer that
    // pipelines by its own estimate of our rate would otherwise go past the queue
    // limit on a fast link and be dropped.
    handshake.reqq = advertised_request_queue;
    if (const auto counts = m_state->have_needed_selected(); counts && counts->needed_bytes == 0) {
        handshake.upload_only = 1;
    }
    return {};
}

bool PeerHandler::should_send_bitfield() { return m_state->have_bytes.load(std::memory_order_relaxed) > 0; }

base::Result<std::size_t> PeerHandler::serialize_bitfield_message_to_buf(std::span<std::byte> buffer) {
    auto n = m_state->with_chunk_tracker([&](const chunk_tracker::ChunkTracker& chunks) {
        return Msg(Msg::Bitfield{std::as_bytes(chunks.have_bits().bytes())}).serialize(buffer);
    });
    if (!n) {
        return base::fail(n.error().to_base());
    }
    if (!*n) {
        return base::fail(n->error().to_string());
    }
    log::trace(k_target, "sending: Bitfield, length={}", **n);
    return **n;
}

bool PeerHandler::should_transmit_have(std::uint32_t piece_index) {
    const auto answer = m_state->peers().with_live(m_addr, [piece_index](LivePeerState& live, Peer&) {
        return piece_index < live.bitfield.size() && !live.bitfield.get(piece_index);
    });
    return answer.value_or(false);
}

base::Status PeerHandler::read_chunk(const ChunkInfo& chunk, std::span<std::byte> destination) {
    return read_chunks(std::span<const ChunkRead>(std::array{ChunkRead{chunk, destination}}));
}

base::Status PeerHandler::read_chunks(std::span<const ChunkRead> reads) {
    const auto& meta = *m_state->metadata();
    const auto& lengths = m_state->lengths();
    file_ops::FileOps ops(lengths, meta.files(), m_state->storage(), meta.info().pieces,
                          m_state->shared()->piece_hash_provider.get());
    const auto in_data = [&](const ChunkRead& r) { return data_part(lengths, r.chunk).size == r.chunk.size; };
    if (std::ranges::all_of(reads, in_data)) {
        return ops.read_chunks(m_addr, reads);
    }
    // Blocks of the padding after the torrent's end (padded_tail) are zeros past it.
    std::vector<ChunkRead> clipped;
    for (const ChunkRead& r : reads) {
        const ChunkInfo part = data_part(lengths, r.chunk);
        if (part.size == r.chunk.size) {
            clipped.push_back(r);
            continue;
        }
        if (r.destination.size() < r.chunk.size) {
            return base::fail("read_chunk(): not enough capacity in the provided buffer");
        }
        const auto tail = r.destination.first(r.chunk.size).subspan(part.size);
        std::fill(tail.begin(), tail.end(), std::byte{0});
        if (part.size > 0) {
            clipped.push_back(ChunkRead{part, r.destination.first(part.size)});
        }
    }
    return ops.read_chunks(m_addr, clipped);
}

void PeerHandler::on_uploaded_block(const ChunkInfo& chunk) {
    m_uploads.sent(chunk);
    m_counters->uploaded_bytes.fetch_add(chunk.size, std::memory_order_relaxed);
    m_state->count_uploaded(chunk.size, m_moved_at);
}

base::Status PeerHandler::on_extended_handshake(const swarmkeep_peer_protocol::ExtendedHandshake& handshake) {
    if (handshake.v) {
        std::string name(reinterpret_cast<const char*>(handshake.v->data()), handshake.v->size());
        if (!name.empty()) {
            (void)m_state->peers().with_live(m_addr, [&name](LivePeerState& live, Peer&) { live.client_name = name; });
        }
    }
    if (handshake.reqq && *handshake.reqq != 0) {
        // Up to what the peer takes; a window the torrent sets stays as set.
        const auto configured = m_state->configured_request_window();
        const std::uint64_t window = std::min<std::uint64_t>(*handshake.reqq, configured.value_or(max_request_window));
        const std::uint64_t floor = std::min<std::uint64_t>(configured.value_or(request_window_floor), window);
        bool changed = false;
        {
            std::lock_guard lock(m_slots_mutex);
            if (window != m_slots.request_window || floor != m_slots.window_floor) {
                m_slots.request_window = window;
                m_slots.window_floor = floor;
                changed = true;
            }
        }
        if (changed) {
            log::debug(k_target, "updated peer request window from extended handshake reqq={} request_window={}",
                       *handshake.reqq, window);
            (void)m_state->peers().with_live(m_addr, [](LivePeerState& live, Peer&) {
                if (live.request_slots_changed) {
                    live.request_slots_changed();
                }
            });
        }
    }
    if (handshake.upload_only && *handshake.upload_only == 1) {
        if (const auto counts = m_state->have_needed_selected(); counts && counts->needed_bytes == 0) {
            log::trace(k_target, "both ends are upload-only, disconnecting");
            (void)m_tx.send(peer_connection::WriterRequest::Disconnect{});
            return {};
        }
    }
    if (m_incoming && handshake.p && *handshake.p != 0 && *handshake.p < 65536) {
        SocketAddr connectable(m_addr.ip(), static_cast<std::uint16_t>(*handshake.p));
        (void)m_state->peers().with_peer(m_addr, [&connectable](Peer& p) { p.outgoing_addr = connectable; });
    }
    // One sender per connection, even when the peer repeats its handshake.
    if (handshake.m.ut_pex && m_state->pex_enabled() && !m_pex_sender_started.exchange(true)) {
        m_state->start_pex_sender(m_addr, m_tx);
    }
    return {};
}

void PeerHandler::set_choked(bool choked) {
    {
        std::lock_guard lock(m_slots_mutex);
        m_slots.i_am_choked = choked;
    }
    (void)m_state->peers().with_live(m_addr, [](LivePeerState& live, Peer&) {
        if (live.request_slots_changed) {
            live.request_slots_changed();
        }
    });
}

void PeerHandler::drop_requests_discarded_by_choke() {
    std::vector<std::uint32_t> pieces;
    (void)m_state->peers().with_live(m_addr, [&](LivePeerState& live, Peer&) {
        if (live.inflight_requests.empty()) {
            return;
        }
        for (const auto& [r, sent] : live.inflight_requests) {
            pieces.push_back(r.piece_index);
        }
        // Blocks already on their way when the peer choked may still come.
        const auto late =
            static_cast<std::uint64_t>(live.late_cancelled_request_tolerance) + live.inflight_requests.size();
        live.late_cancelled_request_tolerance =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(late, std::numeric_limits<std::uint32_t>::max()));
        live.inflight_requests.clear();
        if (live.request_slots_changed) {
            live.request_slots_changed();
        }
    });
    std::ranges::sort(pieces);
    const auto [first, last] = std::ranges::unique(pieces);
    pieces.erase(first, last);
    bool released = false;
    for (const auto piece : pieces) {
        released = m_state->release_inflight_piece(piece, m_addr) || released;
    }
    if (released) {
        m_state->new_pieces_notify().notify_waiters();
    }
}

base::Status PeerHandler::on_bitfield(swarmkeep_bencode::ByteView bytes) {
    const std::uint32_t pieces = m_state->lengths().total_pieces();
    const std::size_t expected = (pieces + 7) / 8;
    if (bytes.size() != expected) {
        return base::fail(fmt::format("dropping peer as its bitfield has unexpected size. Got {}, expected {}",
                                      bytes.size(), expected));
    }
    auto bits = Bitfield::from_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    m_state->peers().set_bitfield(m_addr, std::move(bits), pieces);
    m_on_bitfield_notify.notify_waiters();
    return {};
}

base::Status PeerHandler::answer_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    const auto& lengths = m_state->lengths();
    const auto chunk = requested_chunk(lengths, m_state->shared()->padded_tail, index, begin, length);
    if (!chunk) {
        // A request we cannot serve is turned down, not taken as a fault: a peer
        // may lay the torrent out otherwise than we do (a v2 one padding what we
        // do not), and the connection stays useful for every other block.
        log::debug(k_target, "received {}, but it is not a valid chunk request ({}). Rejecting.",
                   request_text(index, begin, length), chunk.error());
        reject_request(index, begin, length);
        return {};
    }
    const auto have = m_state->with_chunk_tracker(
        [index](const chunk_tracker::ChunkTracker& chunks) { return chunks.have_bits().get(index); });
    if (!have) {
        return base::fail(have.error().to_base());
    }
    if (!*have) {
        reject_request(index, begin, length);
        return {};
    }
    // A peer that keeps asking without reading what it asked for is dropped rather
    // than buffered without end.
    switch (m_uploads.add(*chunk)) {
    case RequestedUploads::Added::Queued:
        break;
    case RequestedUploads::Added::OverLimit:
        return base::fail(
            fmt::format("peer has more than {} requested blocks queued, dropping it", max_queued_uploads_per_peer));
    case RequestedUploads::Added::OverCapacity:
        return base::fail(
            fmt::format("peer has {} requested blocks queued, cancelled ones included, dropping it", m_uploads.size()));
    }
    m_state->queue_upload(UploadRequest{m_tx, *chunk});
    return {};
}

void PeerHandler::reject_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    // Without the fast extension there is no reject: the request goes unanswered,
    // as a choke would leave it.
    if (m_peer_fast.load(std::memory_order_relaxed)) {
        (void)m_tx.send(Msg(Msg::RejectRequest{{index, begin, length}}));
    }
}

void PeerHandler::on_reject(const swarmkeep_peer_protocol::Request& rejected) {
    if (rejected.index > m_state->lengths().last_piece_id()) {
        return;
    }
    const bool released = m_state->release_inflight_piece(rejected.index, m_addr);
    log::trace(k_target, "peer rejected a request");
    const auto chunk = m_state->lengths().chunk_info_from_received(rejected.index, rejected.begin, rejected.length);
    (void)m_state->peers().with_live(m_addr, [&](LivePeerState& live, Peer&) {
        // A rejected request is never answered: it must neither hold a request
        // slot nor count as asked when the piece is given out again, or the block
        // is skipped as already requested and the piece never completes.
        const bool freed = chunk && live.inflight_requests.erase(*chunk) != 0;
        // The piece went back to the queue with its blocks: the ones still asked
        // for are cancelled, so that whoever takes the piece asks for them anew.
        if (released) {
            cancel_piece_requests(live, rejected.index);
        }
        if ((freed || released) && live.request_slots_changed) {
            live.request_slots_changed();
        }
    });
    if (released) {
        m_state->new_pieces_notify().notify_waiters();
    }
}

base::Status PeerHandler::serve_metadata(std::uint32_t piece) {
    const auto& info = m_state->metadata()->info_bytes();
    const std::size_t size = info.size();
    if (size == 0) {
        return base::fail("peer requested for info metadata but we don't have it");
    }
    if (piece >= (size + 16383) / 16384) {
        return base::fail("piece out of bounds");
    }
    if (size > 0xFFFFFFFFULL) {
        return base::fail("metadata is too big");
    }
    const std::size_t start = std::size_t{piece} * 16384;
    const std::size_t end = std::min(start + 16384, size);
    swarmkeep_peer_protocol::UtMetadataData data;
    data.piece = piece;
    data.total_size = static_cast<std::uint32_t>(size);
    data.data_0 = swarmkeep_bencode::ByteView(info).subspan(start, end - start);
    // The metadata outlives the queued message.
    if (!m_tx.send(peer_connection::WriterRequest::UtMetadata{swarmkeep_peer_protocol::UtMetadata(data),
                                                              m_state->metadata()})) {
        return base::fail("error sending UtMetadata: channel closed");
    }
    return {};
}

boost::asio::awaitable<base::Status> PeerHandler::on_received_message(const Msg& message) {
    const auto& v = message.value();
    if (const auto* piece = std::get_if<Msg::Piece>(&v)) {
        if (auto accepted = on_piece(*piece); !accepted) {
            co_return accepted;
        }
        if (m_gathering.len >= max_gathered_block_bytes) {
            co_return co_await flush_pending_work();
        }
        co_return base::Status{};
    }
    // Blocks received before any other message go to the disk before it is handled.
    if (!m_gathering.blocks.empty()) {
        if (auto flushed = co_await flush_pending_work(); !flushed) {
            co_return flushed;
        }
    }
    if (const auto* r = std::get_if<Msg::Request>(&v)) {
        co_return answer_request(r->index, r->begin, r->length);
    }
    if (const auto* c = std::get_if<Msg::Cancel>(&v)) {
        // The block still goes out when its turn comes; the request just stops
        // counting toward the peer's queue, as it has for the peer.
        const bool queued = m_uploads.cancel(c->index, c->begin, c->length);
        log::trace(k_target, "peer cancelled {} (still queued: {})", request_text(c->index, c->begin, c->length),
                   queued);
        co_return base::Status{};
    }
    if (const auto* b = std::get_if<Msg::Bitfield>(&v)) {
        co_return on_bitfield(b->bytes);
    }
    if (std::holds_alternative<Msg::KeepAlive>(v)) {
        log::trace(k_target, "keepalive received");
        co_return base::Status{};
    }
    if (const auto* h = std::get_if<Msg::Have>(&v)) {
        if (!m_state->peers().on_have(m_addr, h->index, m_state->lengths().total_pieces())) {
            log::warn(k_target, "received have {} out of range id={} info_hash={} addr={}", h->index,
                      m_state->shared()->id, m_state->shared()->info_hash.to_hex(), m_addr.to_string());
        }
        m_on_bitfield_notify.notify_waiters();
        co_return base::Status{};
    }
    if (std::holds_alternative<Msg::Choke>(v)) {
        set_choked(true);
        if (!m_peer_fast.load(std::memory_order_relaxed)) {
            drop_requests_discarded_by_choke();
        }
        co_return base::Status{};
    }
    if (std::holds_alternative<Msg::Unchoke>(v)) {
        log::trace(k_target, "we are unchoked");
        set_choked(false);
        co_return base::Status{};
    }
    if (std::holds_alternative<Msg::Interested>(v)) {
        log::trace(k_target, "peer is interested");
        (void)m_state->peers().with_live(m_addr, [](LivePeerState& live, Peer&) { live.peer_interested = true; });
        co_return base::Status{};
    }
    if (std::holds_alternative<Msg::NotInterested>(v)) {
        log::trace(k_target, "received \"not interested\", but we don't process it yet");
        co_return base::Status{};
    }
    if (std::holds_alternative<Msg::HaveAll>(v) || std::holds_alternative<Msg::HaveNone>(v)) {
        const bool all = std::holds_alternative<Msg::HaveAll>(v);
        log::trace(k_target, "peer sent have_all/have_none all={}", all);
        const std::uint32_t pieces = m_state->lengths().total_pieces();
        Bitfield bits(pieces);
        if (all) {
            for (std::uint32_t i = 0; i < pieces; ++i) {
                bits.set(i, true);
            }
        }
        m_state->peers().set_bitfield(m_addr, std::move(bits), pieces);
        m_on_bitfield_notify.notify_waiters();
        co_return base::Status{};
    }
    if (const auto* rej = std::get_if<Msg::RejectRequest>(&v)) {
        on_reject(*rej);
        co_return base::Status{};
    }
    if (const auto* hr = std::get_if<Msg::HashRequest>(&v)) {
        answer_hash_request(*hr);
        co_return base::Status{};
    }
    if (std::holds_alternative<Msg::SuggestPiece>(v) || std::holds_alternative<Msg::AllowedFast>(v)) {
        co_return base::Status{};
    }
    if (const auto* ext = std::get_if<Msg::Extended>(&v)) {
        if (const auto* md = ext->message.get_if<swarmkeep_peer_protocol::UtMetadata>()) {
            if (const auto* req = md->get_if<swarmkeep_peer_protocol::UtMetadata::Request>()) {
                if (m_state->metadata()->info().is_private) {
                    log::warn(k_target, "received noncompliant ut_metadata message from {}, ignoring",
                              m_addr.to_string());
                    co_return base::Status{};
                }
                co_return serve_metadata(req->piece);
            }
        }
        if (const auto* pex = ext->message.get_if<swarmkeep_peer_protocol::UtPex>()) {
            if (!m_state->pex_enabled()) {
                log::warn(k_target, "received ut_pex from {} but peer exchange is off for this torrent, ignoring",
                          m_addr.to_string());
                co_return base::Status{};
            }
            m_state->on_pex(*pex);
            co_return base::Status{};
        }
    }
    log::warn(k_target, "received unsupported message {}, ignoring", message.to_string());
    co_return base::Status{};
}

void PeerHandler::answer_hash_request(const swarmkeep_peer_protocol::HashRequest& request) {
    std::optional<std::vector<Hash32>> hashes;
    if (const auto& source = m_state->shared()->v2_hashes) {
        HashRequestFields fields;
        fields.pieces_root = request.pieces_root;
        fields.base_layer = request.base_layer;
        fields.index = request.index;
        fields.length = request.length;
        fields.proof_layers = request.proof_layers;
        hashes = source->hashes(fields);
    }
    if (hashes) {
        (void)m_tx.send(peer_connection::WriterRequest::Hashes{request, std::move(*hashes)});
    } else {
        (void)m_tx.send(Msg(Msg::HashReject{{request}}));
    }
}

base::Status PeerHandler::on_piece(const Msg::Piece& piece) {
    const auto& lengths = m_state->lengths();
    if (piece.index > lengths.last_piece_id()) {
        return base::fail(fmt::format("peer sent an invalid piece {}", piece.index));
    }
    const auto chunk = lengths.chunk_info_from_received(piece.index, piece.begin, piece.block.size());
    if (!chunk) {
        return base::fail(fmt::format("peer sent us an invalid piece Piece {{ index: {}, begin: {}, len: {} }}",
                                      piece.index, piece.begin, piece.block.size()));
    }
    m_counters->fetched_bytes.fetch_add(piece.block.size(), std::memory_order_relaxed);
    m_counters->fetched_chunks.fetch_add(1, std::memory_order_relaxed);
    enum class Outcome { Accepted, Dropped, Unasked };
    std::string outstanding;
    Slots slots;
    {
        std::lock_guard lock(m_slots_mutex);
        slots = m_slots;
    }
    const auto outcome = m_state->peers().with_live(m_addr, [&](LivePeerState& live, Peer&) {
        if (live.inflight_requests.erase(*chunk) != 0) {
            // A snubbed peer that answers has its window back.
            const bool unsnubbed = std::exchange(live.snubbed, false);
            const std::uint64_t window = window_of(slots, live.rate_window, false);
            // The requester is woken once a quarter of the window is free, not for
            // every block: it then sends a run of requests that go out in one write.
            const std::uint64_t refill = std::max<std::uint64_t>(1, window / 4);
            if (live.request_slots_changed && (unsnubbed || live.inflight_requests.size() + refill <= window)) {
                live.request_slots_changed();
            }
            return Outcome::Accepted;
        }
        if (live.late_cancelled_request_tolerance > 0) {
            --live.late_cancelled_request_tolerance;
            log::trace(k_target, "peer sent us a chunk we did not ask for");
            return Outcome::Dropped;
        }
        std::vector<std::string> parts;
        for (const auto& [r, sent] : live.inflight_requests) {
            parts.push_back(chunk_text(r));
        }
        outstanding = fmt::format("{{{}}}", fmt::join(parts, ", "));
        return Outcome::Unasked;
    });
    if (!outcome) {
        return base::fail("peer not found");
    }
    if (*outcome == Outcome::Dropped) {
        return base::Status{};
    }
    if (*outcome == Outcome::Unasked) {
        return base::fail(fmt::format("peer sent us a piece we did not ask. Inflight requests: {}. Got: {}",
                                      outstanding, chunk_text(*chunk)));
    }
    m_state->count_received(chunk->size, m_moved_at);
    gather(*chunk, piece.block);
    return {};
}

std::span<std::byte> PeerHandler::block_place(std::size_t len, std::size_t count) {
    // No block is longer; a longer claim fails in the usual way.
    if (len == 0 || len > chunk_size || count == 0) {
        return {};
    }
    BlockBatch& b = m_gathering;
    const std::size_t room = b.len < max_gathered_block_bytes ? (max_gathered_block_bytes - b.len) / len : 0;
    const std::size_t blocks = std::clamp<std::size_t>(room, 1, count);
    if (b.bytes.size() < b.len + blocks * len) {
        b.bytes.resize(b.len + blocks * len);
    }
    return std::span(b.bytes).subspan(b.len, blocks * len);
}

void PeerHandler::gather(const ChunkInfo& chunk, const swarmkeep_peer_protocol::SplitBytes& block) {
    BlockBatch& b = m_gathering;
    const std::size_t at = b.len;
    if (b.bytes.size() < at + block.size()) {
        b.bytes.resize(at + block.size());
    }
    // A block read straight into its place needs no copy. Either part may be empty
    // (and then without storage).
    const bool in_place = block.second().empty() && block.first().data() == b.bytes.data() + at;
    if (!in_place && !block.first().empty()) {
        // It may lie further on in this batch, read ahead past a block that was dropped.
        std::memmove(b.bytes.data() + at, block.first().data(), block.first().size());
    }
    if (!in_place && !block.second().empty()) {
        std::memcpy(b.bytes.data() + at + block.first().size(), block.second().data(), block.second().size());
    }
    b.len += block.size();
    b.blocks.push_back({chunk, at});
}

bool PeerHandler::has_pending_work() { return !m_gathering.blocks.empty(); }

struct PeerHandler::DiskQueue {
    DiskQueue(const boost::asio::any_io_executor& reader, const boost::asio::any_io_executor& disk)
        : executor(disk), space(reader, 1) {}

    boost::asio::any_io_executor executor;
    std::mutex mutex;
    // Filled batches waiting for the write step, then written ones waiting for the
    // hash step; pending_bytes counts the buffers of both, which are as large as
    // the most each ever held.
    std::deque<BlockBatch> pending;
    std::deque<BlockBatch> written;
    std::vector<BlockBatch> spare;
    std::size_t pending_bytes = 0;
    // The part of pending_bytes that is written and waits for the hash step.
    std::size_t unhashed_bytes = 0;
    bool running = false;
    bool hashing = false;
    std::optional<base::Error> failed;
    // Given after every hashed batch, for a reader waiting for room.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> space;
};

base::Status PeerHandler::write_batch(BlockBatch& batch) {
    const std::span<const Gathered> blocks(batch.blocks);
    batch.written.clear();
    std::size_t start = 0;
    while (start < blocks.size()) {
        // The longest run of blocks that follow each other in one piece; they lie
        // back to back in the batch as well.
        std::size_t end = start + 1;
        std::size_t len = blocks[start].chunk.size;
        while (end < blocks.size()) {
            const ChunkInfo& prev = blocks[end - 1].chunk;
            const ChunkInfo& next = blocks[end].chunk;
            if (next.piece_index != prev.piece_index || next.offset != prev.offset + prev.size ||
                blocks[end].at != blocks[end - 1].at + prev.size) {
                break;
            }
            len += next.size;
            ++end;
        }
        const auto run = blocks.subspan(start, end - start);
        const auto bytes = swarmkeep_bencode::ByteView(batch.bytes).subspan(run.front().at, len);
        std::optional<WrittenRun> written;
        if (auto result = on_received_blocks(run, bytes, written); !result) {
            return base::fail(
                base::Error(fmt::format("error processing received chunk {}", chunk_text(run.front().chunk)),
                            std::move(result.error())));
        }
        if (written) {
            written->first = start;
            written->count = end - start;
            batch.written.push_back(std::move(*written));
        }
        start = end;
    }
    return {};
}

void PeerHandler::hash_batch(const BlockBatch& batch) {
    auto& state = *m_state;
    const auto& meta = *state.metadata();
    const file_ops::FileOps ops(state.lengths(), meta.files(), state.storage(), meta.info().pieces,
                                state.shared()->piece_hash_provider.get());
    for (const WrittenRun& w : batch.written) {
        const Gathered& head = batch.blocks[w.first];
        const Gathered& last = batch.blocks[w.first + w.count - 1];
        if (w.digest) {
            const std::size_t len = last.at + last.chunk.size - head.at;
            ops.digest_written(*w.digest, head.chunk, swarmkeep_bencode::ByteView(batch.bytes).subspan(head.at, len),
                               {});
        }
        if (!w.completed) {
            continue;
        }
        log::debug(k_target, "piece={} done, will checksum", w.completed->piece_index);
        // A piece hashed whole from memory only wants its verdict: given here, on the
        // hash step's own thread, it saves waking another for it.
        if (w.digest && w.digest->complete(state.lengths().piece_size(w.completed->piece_index))) {
            if (auto verified = verify_piece(*w.completed, w.elapsed, w.digest.get()); !verified) {
                (void)m_tx.send(peer_connection::WriterRequest::Disconnect{verified.error()});
            }
            continue;
        }
        // The check reads the whole piece back: it runs on the blocking pool, so
        // that the next blocks are handled meanwhile and pieces are checked side by
        // side.
        auto self = shared_from_this();
        auto verify = [self, completed = *w.completed, elapsed = w.elapsed, digest = w.digest] {
            if (auto verified = self->verify_piece(completed, elapsed, digest.get()); !verified) {
                (void)self->m_tx.send(peer_connection::WriterRequest::Disconnect{verified.error()});
            }
        };
        state.shared()->spawner.detach_blocking(std::move(verify));
    }
}

void PeerHandler::drain_hash_queue(const std::shared_ptr<PeerHandler>& self) {
    DiskQueue& q = *self->m_disk;
    std::size_t hashed = 0;
    for (;;) {
        BlockBatch batch;
        {
            std::lock_guard lock(q.mutex);
            if (q.written.empty()) {
                q.hashing = false;
                return;
            }
            // A turn ends after a few batches, so that one fast peer leaves the pool
            // to the others' work as well; the rest waits at the back of the pool's
            // queue.
            if (hashed >= k_hash_turn_bytes) {
                break;
            }
            batch = std::move(q.written.front());
            q.written.pop_front();
        }
        self->hash_batch(batch);
        hashed += batch.len;
        {
            std::lock_guard lock(q.mutex);
            q.pending_bytes -= std::min(q.pending_bytes, batch.bytes.size());
            q.unhashed_bytes -= std::min(q.unhashed_bytes, batch.bytes.size());
            batch.blocks.clear();
            batch.written.clear();
            batch.len = 0;
            q.spare.push_back(std::move(batch));
        }
        (void)q.space.try_send(boost::system::error_code{});
    }
    auto again = [self] { drain_hash_queue(self); };
    self->m_state->shared()->spawner.detach_blocking(std::move(again));
}

boost::asio::awaitable<void> PeerHandler::drain_disk_queue(std::shared_ptr<PeerHandler> self) {
    // The spawn may start this inline, on the reader's thread: the writes must run
    // beside the reader, not in its place.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    DiskQueue& q = *self->m_disk;
    PeerHandler* h = self.get();
    for (;;) {
        BlockBatch batch;
        {
            std::lock_guard lock(q.mutex);
            if (q.pending.empty() || q.failed) {
                q.running = false;
                break;
            }
            batch = std::move(q.pending.front());
            q.pending.pop_front();
        }
        BlockBatch* b = &batch;
        auto work = [h, b] { return h->write_batch(*b); };
        base::Status status = co_await h->m_state->shared()->spawner.run_in_place_limited(std::move(work));
        bool start_hashing = false;
        {
            std::lock_guard lock(q.mutex);
            if (!status) {
                q.failed = status.error();
                q.pending.clear();
                q.pending_bytes = 0;
            }
            // The runs written before a failure are hashed all the same.
            const bool completes =
                std::ranges::any_of(batch.written, [](const WrittenRun& w) { return w.completed.has_value(); });
            q.unhashed_bytes += batch.bytes.size();
            q.written.push_back(std::move(batch));
            start_hashing = !q.hashing && (completes || !status || q.unhashed_bytes >= k_hash_start_bytes);
            q.hashing = q.hashing || start_hashing;
        }
        if (start_hashing) {
            auto hash = [self] { drain_hash_queue(self); };
            h->m_state->shared()->spawner.detach_blocking(std::move(hash));
        }
        if (!status) {
            (void)q.space.try_send(boost::system::error_code{});
            // The reader may be waiting on the peer: the writer ends the connection.
            (void)h->m_tx.send(peer_connection::WriterRequest::Disconnect{status.error()});
        }
    }
}

boost::asio::awaitable<base::Status> PeerHandler::flush_pending_work() {
    if (m_gathering.blocks.empty()) {
        co_return base::Status{};
    }
    if (!m_disk) {
        m_disk = std::make_shared<DiskQueue>(co_await boost::asio::this_coro::executor,
                                             boost::asio::make_strand(m_state->executor()));
    }
    DiskQueue& q = *m_disk;
    bool start = false;
    {
        std::lock_guard lock(q.mutex);
        if (q.failed) {
            co_return base::fail(*q.failed);
        }
        q.pending_bytes += m_gathering.bytes.size();
        q.pending.push_back(std::move(m_gathering));
        m_gathering = BlockBatch{};
        if (!q.spare.empty()) {
            m_gathering = std::move(q.spare.back());
            q.spare.pop_back();
        }
        start = !q.running;
        q.running = true;
    }
    if (start) {
        boost::asio::co_spawn(q.executor, drain_disk_queue(shared_from_this()), boost::asio::detached);
    }
    // Room for more: a reader far ahead of the disk waits for it.
    for (;;) {
        {
            std::lock_guard lock(q.mutex);
            if (q.failed) {
                co_return base::fail(*q.failed);
            }
            if (q.pending_bytes <= max_queued_block_bytes) {
                break;
            }
        }
        auto disk = m_disk;
        (void)co_await disk->space.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return base::Status{};
}

base::Status PeerHandler::on_received_blocks(std::span<const Gathered> run, swarmkeep_bencode::ByteView bytes,
                                             std::optional<WrittenRun>& written) {
    auto& state = *m_state;
    const ChunkInfo& head = run.front().chunk;
    std::shared_lock<std::shared_mutex> piece_guard;
    SocketAddr holder;
    std::shared_ptr<file_ops::PieceDigest> digest;
    switch (state.lock_inflight_piece(head.piece_index, m_addr, piece_guard, holder, digest)) {
    case LiveState::InflightOwner::NoTracker:
        return base::fail(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}).to_base());
    case LiveState::InflightOwner::Missing:
        log::debug(k_target, "in-flight piece {} not found. it was probably completed by someone else",
                   head.piece_index);
        return {};
    case LiveState::InflightOwner::Stolen:
        log::debug(k_target, "in-flight piece {} was stolen by {}, ignoring", head.piece_index, holder.to_string());
        return {};
    case LiveState::InflightOwner::Complete:
        log::debug(k_target, "piece {} has all its blocks already, not writing over it", head.piece_index);
        return {};
    case LiveState::InflightOwner::Ours:
        break;
    }
    const auto& meta = *state.metadata();
    file_ops::FileOps ops(state.lengths(), meta.files(), state.storage(), meta.info().pieces,
                          state.shared()->piece_hash_provider.get());
    if (state.claim_piece_space(head.piece_index)) {
        ops.reserve_piece(head.piece_index);
    }
    // The run is one stretch of the piece: one write for all of its blocks instead
    // of one per block.
    if (auto written_ok = ops.write_chunk(m_addr, head, bytes, {}); !written_ok) {
        piece_guard.unlock();
        return base::fail(state.on_fatal_write_error(std::move(written_ok.error())));
    }
    auto marker = state.received_marker();
    // Released while it was written (the connection's end, a reject, a timeout):
    // the blocks count for no one, and whoever holds the piece now has it read
    // back at its check, as these bytes may lie under its own.
    if (!marker.still_reserved(head.piece_index, digest)) {
        log::debug(k_target, "piece {} was given up while its blocks were written, not counting them",
                   head.piece_index);
        return {};
    }
    // The digest this reservation holds: the hash step feeds it these bytes, after
    // the runs written before them. A steal or a new reservation meanwhile starts
    // a digest of its own, so this one can only be fed in order or left unused.
    written.emplace();
    written->digest = std::move(digest);
    for (const Gathered& g : run) {
        const ChunkInfo& chunk = g.chunk;
        const auto marked = marker.mark(chunk);
        if (!marked) {
            return base::fail(marked.error().to_base());
        }
        if (!*marked) {
            return base::fail(
                fmt::format("bogus data received: {}, cannot map this to a chunk, dropping peer", chunk_text(chunk)));
        }
        switch ((*marked)->result) {
        case chunk_tracker::ChunkMarkResult::AlreadyComplete:
            log::debug(k_target, "piece={} was done by someone else, ignoring", chunk.piece_index);
            break;
        case chunk_tracker::ChunkMarkResult::PieceIncomplete:
            break;
        case chunk_tracker::ChunkMarkResult::PieceComplete:
            written->completed = chunk;
            written->elapsed = (*marked)->elapsed;
            break;
        }
    }
    return {};
}

base::Status PeerHandler::verify_piece(const ChunkInfo& chunk, std::optional<std::chrono::milliseconds> elapsed,
                                       file_ops::PieceDigest* digest) {
    auto& state = *m_state;
    const auto& meta = *state.metadata();
    file_ops::FileOps ops(state.lengths(), meta.files(), state.storage(), meta.info().pieces,
                          state.shared()->piece_hash_provider.get());
    {
        // No write of the piece runs while it is checked, and every later one finds
        // it complete.
        const std::unique_lock piece_lock(state.piece_lock(chunk.piece_index));
        // Bytes written without a reservation may lie under ours: only the disk says.
        const bool read_back = state.take_unowned_write(chunk.piece_index);
        auto matches = digest != nullptr && !read_back ? ops.verify_digest(*digest, chunk.piece_index)
                                                       : ops.compare_hash(chunk.piece_index);
        if (!matches) {
            return base::fail(std::move(matches.error()));
        }
        if (!*matches) {
            state.mark_piece_broken(chunk.piece_index);
            state.new_pieces_notify().notify_waiters();
            if (read_back) {
                log::debug(k_target, "piece={} was written to without a reservation, fetching it again",
                           chunk.piece_index);
                return {};
            }
            log::warn(k_target, "checksum for piece={} did not validate. disconnecting peer.", chunk.piece_index);
            return base::fail("i am probably a bogus peer. dying.");
        }
        if (auto verified = state.mark_piece_verified(chunk.piece_index); !verified) {
            return base::fail(verified.error().to_base());
        }
    }
    const std::uint32_t length = state.lengths().piece_size(chunk.piece_index);
    const auto ms = static_cast<std::uint64_t>(elapsed.value_or(std::chrono::milliseconds(0)).count());
    state.have_bytes.fetch_add(length, std::memory_order_relaxed);
    state.verified_bytes.fetch_add(length, std::memory_order_relaxed);
    state.verified_pieces.fetch_add(1, std::memory_order_relaxed);
    state.piece_download_ms_total.fetch_add(ms, std::memory_order_relaxed);
    m_counters->total_piece_download_ms.fetch_add(ms, std::memory_order_relaxed);
    m_counters->downloaded_and_checked_pieces.fetch_add(1, std::memory_order_relaxed);
    m_counters->downloaded_and_checked_bytes.fetch_add(length, std::memory_order_relaxed);
    state.peers().reset_backoff(m_addr);
    log::trace(k_target, "successfully downloaded and verified");
    if (auto completed = state.on_piece_completed(chunk.piece_index, length); !completed) {
        return base::fail(completed.error().to_base());
    }
    state.broadcast_have(chunk.piece_index);
    return {};
}

// --- chunk requester ---

boost::asio::awaitable<bool> PeerHandler::sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
}

boost::asio::awaitable<void> PeerHandler::wait_for_request_slot() {
    for (;;) {
        std::shared_ptr<Notifier> notifier;
        Notifier::Ticket ticket = 0;
        std::size_t outstanding = 0;
        std::uint32_t rate_window = 0;
        bool snubbed = false;
        // The ticket is taken before the count and the slots are read, so that no
        // wake-up between the look and the wait is lost.
        const auto live = m_state->peers().with_live(m_addr, [&](LivePeerState& l, Peer&) {
            notifier = l.slots_notifier;
            if (notifier) {
                ticket = notifier->ticket();
            }
            outstanding = l.inflight_requests.size();
            rate_window = l.rate_window;
            snubbed = l.snubbed;
        });
        if (!live || !notifier) {
            co_return;
        }
        bool ready = false;
        {
            std::lock_guard lock(m_slots_mutex);
            ready = !m_slots.i_am_choked && outstanding < window_of(m_slots, rate_window, snubbed);
        }
        if (ready) {
            co_return;
        }
        (void)co_await notifier->wait(ticket, std::chrono::seconds(5));
    }
}

std::optional<std::uint32_t> PeerHandler::acquire_next_piece(swarmkeep::Result<void>& error) {
    {
        std::lock_guard lock(m_slots_mutex);
        if (m_slots.i_am_choked) {
            log::debug(k_target, "we are choked, can't acquire piece");
            return std::nullopt;
        }
    }
    auto& state = *m_state;
    Selection selection;
    // Taken before any lock: the windows of the open streams, in random order.
    auto stream_windows = state.streams()->piece_windows(streaming::PieceLengths::of(state.lengths()));
    const auto found = state.peers().with_live(m_addr, [&](LivePeerState& live, Peer& peer) {
        SelectionContext context{
            m_addr,
            average_piece_download_time(
                peer.stats.counters->total_piece_download_ms.load(std::memory_order_relaxed),
                peer.stats.counters->downloaded_and_checked_pieces.load(std::memory_order_relaxed)),
            live.bitfield,
            std::move(stream_windows),
            std::chrono::steady_clock::now(),
            live.timed_out_pieces};
        auto picked = state.select_piece_for(context);
        if (!picked) {
            error = std::unexpected(std::move(picked.error()));
            return;
        }
        selection = std::move(*picked);
    });
    if (!found || !error) {
        return std::nullopt;
    }
    if (const auto* reserved = std::get_if<Reserved>(&selection)) {
        log::trace(k_target, "reserved piece {}", reserved->piece);
        return reserved->piece;
    }
    if (const auto* stolen = std::get_if<TakenOver>(&selection)) {
        log::debug(k_target, "stole piece {} from {}", stolen->piece, stolen->previous.to_string());
        m_counters->pieces_stolen_by_us.fetch_add(1, std::memory_order_relaxed);
        state.peers().counters_mut().steals.fetch_add(1, std::memory_order_relaxed);
        state.peers().session_counters()->steals.fetch_add(1, std::memory_order_relaxed);
        (void)state.peers().with_live(stolen->previous, [&](LivePeerState& victim, Peer& p) {
            p.stats.counters->pieces_lost_to_others.fetch_add(1, std::memory_order_relaxed);
            cancel_piece_requests(victim, stolen->piece);
        });
        return stolen->piece;
    }
    return std::nullopt;
}

boost::asio::awaitable<swarmkeep::Result<void>> PeerHandler::chunk_requester() {
    const auto dead = [] {
        return swarmkeep::Result<void>(std::unexpected(swarmkeep::Error(swarmkeep::Error::PeerTaskDead{})));
    };
    // Wait for the peer's pieces.
    for (;;) {
        const auto ticket = m_on_bitfield_notify.ticket();
        const auto has_bits = m_state->peers().with_live(m_addr, [](LivePeerState& l, Peer&) {
            for (std::size_t i = 0; i < l.bitfield.size(); ++i) {
                if (l.bitfield.get(i)) {
                    return true;
                }
            }
            return false;
        });
        if (has_bits.value_or(false)) {
            break;
        }
        (void)co_await m_on_bitfield_notify.wait(ticket, std::chrono::seconds(5));
    }
    bool am_interested = false;
    const std::uint32_t pieces = m_state->lengths().total_pieces();
    for (;;) {
        if (m_state->is_finished()) {
            if (am_interested) {
                if (!m_tx.send(Msg(Msg::NotInterested{}))) {
                    co_return dead();
                }
                am_interested = false;
            }
            const auto useless = m_state->peers().with_live(m_addr, [pieces](LivePeerState& l, Peer&) {
                if (l.peer_interested) {
                    return false;
                }
                for (std::uint32_t i = 0; i < pieces; ++i) {
                    if (!l.bitfield.get(i)) {
                        return false;
                    }
                }
                return true;
            });
            if (useless.value_or(false)) {
                log::debug(k_target, "nothing left to do, neither of us is interested, disconnecting peer");
                if (!m_tx.send(peer_connection::WriterRequest::Disconnect{})) {
                    co_return dead();
                }
                (void)co_await sleep(std::chrono::milliseconds(100));
                co_return swarmkeep::Result<void>{};
            }
            const auto ticket = m_state->new_pieces_notify().ticket();
            (void)co_await m_state->new_pieces_notify().wait(ticket, std::chrono::seconds(5));
            continue;
        }
        if (!am_interested) {
            if (!m_tx.send(Msg(Msg::Interested{}))) {
                co_return dead();
            }
            am_interested = true;
        }
        co_await wait_for_request_slot();
        const auto ticket = m_state->new_pieces_notify().ticket();
        swarmkeep::Result<void> error;
        const auto piece = acquire_next_piece(error);
        if (!error) {
            co_return error;
        }
        if (!piece) {
            log::debug(k_target, "no pieces to request");
            // Unchoke and new bits wake the requester as well as returned pieces.
            if (co_await m_state->new_pieces_notify().wait(ticket, std::chrono::seconds(5))) {
                log::debug(k_target, "woken up, new pieces might be available");
            } else {
                log::debug(k_target, "woken up by sleep timer");
            }
            continue;
        }
        const std::uint32_t piece_length = m_state->lengths().piece_size(*piece);
        const std::uint32_t blocks = m_state->lengths().chunks_in_piece(*piece);
        for (std::uint32_t b = 0; b < blocks; ++b) {
            const auto chunk = m_state->lengths().chunk_info(*piece, b);
            if (!chunk) {
                break;
            }
            co_await wait_for_request_slot();
            // Without a download limit there is no rate wait, and the slot just
            // found free is still ours.
            const auto session = m_state->session_limits();
            if (m_state->limits().download.bps() != 0 || (session && session->download.bps() != 0)) {
                co_await m_state->limits().download.wait_for(chunk->size);
                if (session) {
                    co_await session->download.wait_for(chunk->size);
                }
                // The rate wait may have been long.
                co_await wait_for_request_slot();
            }
            enum class Step { Send, Skip, End };
            const std::uint32_t round = m_state->request_round();
            const auto step = m_state->peers().with_live(m_addr, [&chunk, round](LivePeerState& l, Peer&) {
                if (!l.inflight_requests.emplace(*chunk, round).second) {
                    return Step::Skip;
                }
                return Step::Send;
            });
            if (!step || *step == Step::End) {
                co_return swarmkeep::Result<void>{};
            }
            if (*step == Step::Skip) {
                log::warn(k_target, "we already requested {} previously", chunk_text(*chunk));
                continue;
            }
            if (!m_tx.send(Msg(Msg::Request{{*piece, chunk->offset, chunk->size}}))) {
                co_return swarmkeep::Result<void>{};
            }
        }
        (void)piece_length;
    }
}

}  // namespace swarmkeep::torrent_state::live
