// The live torrent: construction, its tasks, peer admission and the end of a
// peer's connection, piece completion, and pause.
#include "torrent_state/live/live_state.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_connection/peer_connection.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/ip_ranges.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "torrent_state/live/admission.hpp"
#include "torrent_state/live/flush_files.hpp"
#include "torrent_state/live/peer_exchange.hpp"
#include "torrent_state/live/peer_handler.hpp"

namespace swarmkeep::torrent_state::live {

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state::live";
constexpr std::uint64_t k_flush_every = 16777216;
// The least time between two flushes by the flusher task (the finishing flush and
// the one on stopping are not held back). Each flush syncs the files of its new
// pieces first: on a download faster than the disk the byte threshold alone would
// sync one flush after another, and the download would wait on the disk's pace. A
// run that does not end cleanly checks the pieces its bits miss, so a verified
// piece is not fetched again for it.
constexpr auto k_min_flush_interval = std::chrono::seconds(10);
// Below this, a piece is written in few enough calls that reserving it first
// costs about what it saves.
constexpr std::uint32_t k_reserved_piece_min = 512 * 1024;
// How long a torrent's task rests, when nothing is signalled, between looks at its
// work: every change it waits for is signalled, so this only bounds a signal that
// never came. Long, since a large collection pays it once per task of every torrent
// that is live without peers.
constexpr std::chrono::minutes k_idle_wait{10};
// The availability task's period; it runs the request scan as well.
constexpr auto k_availability_period = std::chrono::seconds(2);
// A request is given up once it has waited this many times the peer's answer
// time, and never sooner than k_min_request_timeout; for a peer that has not
// answered anything yet, after k_unanswered_request_timeout.
constexpr double k_request_timeout_factor = 4.0;
constexpr std::chrono::seconds k_min_request_timeout{10};
constexpr std::chrono::seconds k_unanswered_request_timeout{20};
// Seconds of a peer's rate its outstanding requests cover: long enough that a
// peer which answers in bursts always has requests in hand.
constexpr double k_request_queue_seconds = 2.0;
// Pieces a peer remembers its requests timed out for.
constexpr std::size_t k_max_timed_out_pieces = 64;

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::vector<FilePieces> file_pieces_of(const TorrentMetadata& metadata) {
    std::vector<FilePieces> out;
    for (const auto& f : metadata.files()) {
        // Padding files count as complete: nothing to download for them.
        out.push_back(FilePieces{f.padding() ? 0 : f.length, f.first_piece, f.end_piece});
    }
    return out;
}

std::vector<std::size_t> initial_priorities(const TorrentMetadata& metadata) {
    std::vector<std::size_t> order(metadata.files().size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto& files = metadata.files();
    std::stable_sort(order.begin(), order.end(), [&files](std::size_t a, std::size_t b) {
        return std::lexicographical_compare(files[a].relative_filename.begin(), files[a].relative_filename.end(),
                                            files[b].relative_filename.begin(), files[b].relative_filename.end());
    });
    return order;
}

}  // namespace

InfoHash20 LiveState::info_hash_array() const {
    InfoHash20 out{};
    std::copy_n(m_shared->info_hash.bytes().begin(), out.size(), out.begin());
    return out;
}

peer_connection::PeerConnection LiveState::make_connection(const SocketAddr& addr,
                                                           std::shared_ptr<PeerHandler> handler) const {
    peer_connection::PeerConnection connection(addr, info_hash_array(), m_peer_id, std::move(handler),
                                               connection_options(), m_shared->spawner, m_connector,
                                               m_lengths.total_pieces());
    if (const auto other = m_metadata->other_info_hash(m_shared->info_hash)) {
        InfoHash20 bytes{};
        std::copy_n(other->bytes().begin(), bytes.size(), bytes.begin());
        // The other hash of a torrent known by its v2 hash is the v1 one.
        connection.also_known_as(bytes, m_metadata->info_hashes().v1 == *other);
    }
    return connection;
}

namespace {
std::uint64_t next_live_serial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

LiveState::LiveState(PausedState paused, FatalErrorSender fatal_errors_tx, runtime::CancellationToken token,
                     std::shared_ptr<const SessionLink> session)
    : m_shared(std::move(paused.shared)),
      m_metadata(std::move(paused.metadata)),
      m_storage(std::move(paused.storage)),
      m_lengths(m_metadata->lengths()),
      m_streams(paused.streams ? std::move(paused.streams) : streaming::TorrentStreams::create()),
      m_piece_locks(m_lengths.total_pieces()),
      m_peers(session && session->stats ? session->stats->peer_counters : nullptr),
      m_token(std::move(token)),
      m_serial(next_live_serial()) {
    if (session) {
        m_session = session;
        m_executor = session->executor;
        m_peer_id = session->peer_id;
        m_connector = session->connector;
        m_session_stats = session->stats;
        m_block_list = session->block_list;
        m_allow_list = session->allow_list;
        m_ipv4_only = session->ipv4_only;
        m_own_addrs = session->own_addrs;
    }
    if (!m_session_stats) {
        m_session_stats = session_stats::SessionStats::create();
    }
    m_file_pieces = file_pieces_of(*m_metadata);
    if (m_lengths.piece_length() >= k_reserved_piece_min) {
        m_space_claimed = std::make_unique<std::atomic<std::uint64_t>[]>((m_lengths.total_pieces() + 63) / 64);
    }
    m_locked.file_priorities = initial_priorities(*m_metadata);
    if (fatal_errors_tx) {
        m_locked.fatal_errors_tx = std::move(fatal_errors_tx);
    }
    have_bytes.store(paused.chunk_tracker.byte_counts().have_bytes, std::memory_order_relaxed);
    // What the store holds already: the bits it gave, or those the pause flushed.
    m_flushed_bits = paused.chunk_tracker.have_bits();
    m_locked.chunks.emplace(std::move(paused.chunk_tracker));
    m_availability.counts.assign(m_lengths.total_pieces(), 0);
    m_locked.unowned_writes.assign(m_lengths.total_pieces(), false);
    m_limits = std::make_unique<limits::Limits>(
        limits::ByteRates{m_shared->options->download_bps, m_shared->options->upload_bps});
    const std::uint32_t limit = m_shared->options->peer_limit.value_or(128);
    m_peer_semaphore = std::make_shared<spawn_utils::AsyncSemaphore>(limit);
}

std::shared_ptr<LiveState> LiveState::create(PausedState paused) {
    return std::shared_ptr<LiveState>(new LiveState(std::move(paused), nullptr, runtime::CancellationToken(), nullptr));
}

base::Result<std::shared_ptr<LiveState>> LiveState::start(PausedState paused, FatalErrorSender fatal_errors_tx,
                                                          runtime::CancellationToken token) {
    auto session = paused.shared->session.lock();
    if (!session) {
        return base::fail("session is dead, cannot start torrent");
    }
    auto state = std::shared_ptr<LiveState>(
        new LiveState(std::move(paused), std::move(fatal_errors_tx), std::move(token), session));
    session.reset();
    std::vector<std::size_t> complete;
    {
        std::shared_lock lock(state->m_locked_mutex);
        complete = state->m_locked.chunks->files_already_complete(state->m_metadata->files());
    }
    for (const std::size_t f : complete) {
        state->release_write_access(f);
    }
    state->start_tasks();
    return state;
}

void LiveState::start_tasks() {
    auto self = shared_from_this();
    spawn("speed_estimator_updater", self->run_speed_estimator_updater());
    spawn("peer_adder", self->run_peer_adder());
    spawn("upload_scheduler", self->run_upload_scheduler());
    spawn("availability", self->run_availability());
    m_flusher_running.store(true);
    spawn("bitfield_flusher", self->run_bitfield_flusher());
}

void LiveState::spawn(std::string name, boost::asio::awaitable<base::Status> work) {
    auto full = fmt::format("[{}]{}", m_shared->id, name);
    auto strand = boost::asio::make_strand(m_executor);
    runtime::spawn_task(strand, m_token.child(), k_target, std::move(full), std::move(work), shared_from_this());
}

swarmkeep::Result<chunk_tracker::ByteCounts> LiveState::have_needed_selected() const {
    std::shared_lock lock(m_locked_mutex);
    if (!m_locked.chunks) {
        return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
    }
    return m_locked.chunks->counts();
}

bool LiveState::is_finished() const {
    const auto streamed = m_streams ? m_streams->streamed_files() : std::vector<std::size_t>{};
    std::shared_lock lock(m_locked_mutex);
    if (!m_locked.chunks || m_locked.chunks->counts().needed_bytes != 0) {
        return false;
    }
    // A file being streamed but not selected is still wanted.
    const auto& have = m_locked.chunks->per_file_have_bytes();
    for (const std::size_t file : streamed) {
        if (file < have.size() && file < m_metadata->files().size() && have[file] < m_metadata->files()[file].length) {
            return false;
        }
    }
    return true;
}

base::Result<PausedState> LiveState::pause() {
    m_token.cancel();
    {
        std::lock_guard lock(m_queue_mutex);
        m_queues_closed = true;
        m_peer_queue.clear();
        m_upload_queue.clear();
    }
    m_peer_queue_notify.notify_waiters();
    m_upload_queue_notify.notify_waiters();
    {
        std::unique_lock lock(m_locked_mutex);
        m_locked.fatal_errors_tx.reset();
    }
    try_flush_bitfield();
    std::unique_lock lock(m_locked_mutex);
    if (!m_locked.chunks) {
        return base::fail("bug: pausing already paused torrent");
    }
    chunk_tracker::ChunkTracker tracker = std::move(*m_locked.chunks);
    m_locked.chunks.reset();
    for (const auto& [piece, owner] : m_locked.inflight_pieces) {
        tracker.mark_piece_broken(piece);
    }
    m_locked.inflight_pieces.clear();
    // A piece whose blocks are all in but whose check had not recorded a verdict
    // is neither in flight nor needed any more: it starts over, or no peer would
    // ever be given it again.
    for (std::uint32_t piece = 0; piece < m_lengths.total_pieces(); ++piece) {
        if (!tracker.have_bits().get(piece) && tracker.all_chunks_received(piece)) {
            tracker.mark_piece_broken(piece);
        }
    }
    auto storage = m_storage->take();
    if (!storage) {
        return base::fail(std::move(storage.error()));
    }
    if (auto released = (*storage)->release_write_access(std::nullopt); !released) {
        log::warn(k_target, "error releasing write access to the files: {} id={} info_hash={}",
                  released.error().chain(), m_shared->id, m_shared->info_hash.to_hex());
    }
    return PausedState{std::move(tracker), m_shared, m_metadata, std::move(*storage), false, m_streams};
}

swarmkeep::Result<void> LiveState::update_only_files(std::span<const std::size_t> only_files) {
    chunk_tracker::ByteCounts counts;
    {
        std::unique_lock lock(m_locked_mutex);
        if (!m_locked.chunks) {
            return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
        }
        counts = m_locked.chunks->update_only_files(only_files, m_metadata->files());
    }
    if (counts.needed_bytes != 0) {
        (void)requeue_peers();
        m_new_pieces_notify.notify_waiters();
    }
    return {};
}

void LiveState::set_file_priority_order(std::span<const std::size_t> order) {
    const std::size_t count = m_metadata->files().size();
    std::vector<bool> placed(count, false);
    std::vector<std::size_t> result;
    result.reserve(count);
    for (const std::size_t index : order) {
        if (index < count && !placed[index]) {
            placed[index] = true;
            result.push_back(index);
        }
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (!placed[index]) {
            result.push_back(index);
        }
    }
    std::unique_lock lock(m_locked_mutex);
    m_locked.file_priorities = std::move(result);
}

std::vector<std::size_t> LiveState::file_priority_order() const {
    std::shared_lock lock(m_locked_mutex);
    return m_locked.file_priorities;
}

// --- peer queue and admission ---

bool LiveState::send_to_peer_queue(const SocketAddr& addr) {
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_queues_closed) {
            return false;
        }
        m_peer_queue.push_back(addr);
    }
    m_peer_queue_notify.notify_waiters();
    return true;
}

void LiveState::queue_upload(UploadRequest request) {
    // Without any upload limit the scheduler would only pass the block on: it goes
    // to the peer's writer at once, unless blocks queued earlier still wait.
    const auto session = session_limits();
    const bool unlimited = !m_limits->upload.limiter() && (!session || !session->upload.limiter());
    bool queued = false;
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_queues_closed) {
            return;
        }
        if (!unlimited || !m_upload_queue.empty()) {
            m_upload_queue.push_back(std::move(request));
            queued = true;
        }
    }
    if (queued) {
        m_upload_queue_notify.notify_waiters();
        return;
    }
    (void)request.tx.send(peer_connection::WriterRequest::ReadChunkRequest{request.chunk});
}

swarmkeep::Result<bool> LiveState::add_peer_if_not_seen(const SocketAddr& addr, PeerSource source) {
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_queues_closed) {
            return std::unexpected(swarmkeep::Error(swarmkeep::Error::TorrentIsNotLive{}));
        }
    }
    const auto added = m_peers.add_if_not_seen(addr, source);
    if (!added) {
        return false;
    }
    if (!send_to_peer_queue(*added)) {
        return std::unexpected(swarmkeep::Error(swarmkeep::Error::TorrentIsNotLive{}));
    }
    return true;
}

bool LiveState::pex_enabled() const { return !m_metadata->info().is_private && !m_shared->options->disable_pex; }

void LiveState::on_pex(const swarmkeep_peer_protocol::UtPex& message) {
    const PexIntakeFilter filter{.own_addrs = m_own_addrs, .ipv4_only = m_ipv4_only};
    for (const auto& addr : pex_candidates(message, filter)) {
        if (m_pex_entries.load(std::memory_order_relaxed) >= k_pex_max_table_entries) {
            log::debug(k_target, "peer exchange table is full, dropping the rest of the message");
            return;
        }
        const auto added = add_peer_if_not_seen(addr, PeerSource::Pex);
        if (!added) {
            log::warn(k_target, "failed to add peer: {} id={} info_hash={} peer={}", added.error().message(),
                      m_shared->id, m_shared->info_hash.to_hex(), addr.to_string());
            continue;
        }
        if (*added) {
            m_pex_entries.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void LiveState::start_pex_sender(const SocketAddr& addr, peer_connection::WriterQueueSender tx) {
    std::weak_ptr<LiveState> weak = weak_from_this();
    LiveAddressVisitor visit = [weak](const std::function<void(const std::unordered_set<SocketAddr>&)>& f) {
        if (const auto self = weak.lock()) {
            self->m_peers.with_connectable(f);
        }
    };
    auto task = [](SocketAddr recipient, LiveAddressVisitor live_peers,
                   peer_connection::WriterQueueSender sender) -> boost::asio::awaitable<base::Status> {
        co_await send_pex_to_peer(recipient, std::move(live_peers), std::move(sender));
        co_return base::Status{};
    };
    spawn(fmt::format("[addr={}]sending_pex_to_peer", addr.to_string()), task(addr, std::move(visit), std::move(tx)));
}

bool LiveState::requeue_peers() {
    for (const auto& addr : m_peers.requeue_not_needed()) {
        if (!send_to_peer_queue(addr)) {
            return false;
        }
    }
    return true;
}

std::size_t LiveState::peers_at(const swarmkeep_dualstack_sockets::IpAddr& ip) const {
    std::size_t n = 0;
    m_peers.for_each_const([&](const Peer& peer) {
        if (peer.addr.ip() == ip && (std::holds_alternative<LivePeerState>(peer.state) ||
                                     std::holds_alternative<peer_state::Connecting>(peer.state))) {
            ++n;
        }
    });
    return n;
}

bool LiveState::evict_useless_peer() {
    if (m_lent_slots.load() >= k_max_pending_evictions) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto after = m_shared->options->useless_peer_after.value_or(k_useless_peer_after);
    struct Idle {
        SocketAddr addr;
        Instant active_at;
        Bitfield pieces;
    };
    std::vector<Idle> idle;
    m_peers.for_each_const([&](const Peer& peer) {
        const auto* live = std::get_if<LivePeerState>(&peer.state);
        if (live != nullptr && !live->evicted && now - live->active_at >= after) {
            idle.push_back({peer.addr, live->active_at, live->bitfield});
        }
    });
    if (idle.empty()) {
        return false;
    }
    std::vector<PeerActivity> activity;
    activity.reserve(idle.size());
    {
        std::shared_lock lock(m_locked_mutex);
        if (!m_locked.chunks) {
            return false;
        }
        for (const auto& p : idle) {
            activity.push_back({p.addr, p.active_at, has_needed_piece(p.pieces, m_locked.chunks->needed())});
        }
    }
    const auto victim = pick_useless_peer(activity, now, after);
    if (!victim) {
        return false;
    }
    // Lent before the peer is told, so that its end repays the loan however soon it comes.
    m_lent_slots.fetch_add(1);
    bool told = false;
    (void)m_peers.with_live(*victim, [&told](LivePeerState& live, Peer&) {
        if (!live.evicted && live.writer) {
            told = live.writer->send(peer_connection::WriterRequest::Disconnect{});
            live.evicted = told;
        }
    });
    if (!told) {
        release_peer_slot();
        return false;
    }
    log::debug(k_target, "limit of live peers reached, dropping the peer useless for longest addr={}",
               victim->to_string());
    return true;
}

void LiveState::release_peer_slot() {
    std::size_t lent = m_lent_slots.load();
    while (lent > 0) {
        if (m_lent_slots.compare_exchange_weak(lent, lent - 1)) {
            return;
        }
    }
    m_peer_semaphore->release();
}

// Holds a peer task's slot; gives it back however the task ends.
class LiveState::PeerSlot {
public:
    explicit PeerSlot(LiveState& state) : m_state(state) {}
    PeerSlot(const PeerSlot&) = delete;
    PeerSlot& operator=(const PeerSlot&) = delete;
    ~PeerSlot() { m_state.release_peer_slot(); }

private:
    LiveState& m_state;
};

AddIncomingOutcome LiveState::add_incoming_peer(peer_connection::CheckedIncomingConnection connection) {
    auto [tx, rx] = peer_connection::make_writer_queue(m_executor);
    const SocketAddr addr = connection.addr;
    const auto count_refused = [this, &addr] {
        (void)m_peers.with_peer(
            addr, [](Peer& p) { p.stats.counters->incoming_connections.fetch_add(1, std::memory_order_relaxed); });
    };
    if (limited_per_address(addr.ip()) && peers_at(addr.ip()) >= k_max_peers_per_address) {
        log::debug(k_target, "too many connections from one address, dropping incoming peer addr={}", addr.to_string());
        count_refused();
        return AddIncomingOutcome::AddressLimitReached;
    }
    if (!m_peer_semaphore->try_acquire() && !evict_useless_peer()) {
        log::debug(k_target, "limit of live peers reached, dropping incoming peer");
        count_refused();
        return AddIncomingOutcome::LimitReached;
    }
    std::shared_ptr<PeerCountersAtomic> counters;
    std::array<std::byte, 20> peer_id{};
    std::copy_n(connection.handshake.peer_id.begin(), 20, peer_id.begin());
    // The count above only spares a slot for a peer plainly refused; the table
    // counts again as it admits, since admissions from one address run at once.
    const auto max_at_address =
        limited_per_address(addr.ip()) ? k_max_peers_per_address : std::numeric_limits<std::size_t>::max();
    switch (m_peers.incoming_to_live(addr, peer_id, tx, connection.kind, max_at_address, counters)) {
    case PeerStates::IncomingEntry::Live:
        break;
    case PeerStates::IncomingEntry::AlreadyActive:
        log::debug(k_target, "peer already active, ignoring incoming connection addr={} kind={}", addr.to_string(),
                   static_cast<int>(connection.kind));
        release_peer_slot();
        return AddIncomingOutcome::AlreadyActive;
    case PeerStates::IncomingEntry::AddressFull:
        log::debug(k_target, "too many connections from one address, dropping incoming peer addr={}", addr.to_string());
        release_peer_slot();
        count_refused();
        return AddIncomingOutcome::AddressLimitReached;
    }
    counters->incoming_connections.fetch_add(1, std::memory_order_relaxed);
    auto self = shared_from_this();
    auto shared_connection = std::make_shared<peer_connection::CheckedIncomingConnection>(std::move(connection));
    spawn(fmt::format("[addr={}]manage_incoming_peer", addr.to_string()),
          self->run_incoming_peer_task(std::move(shared_connection), std::move(rx), std::move(tx)));
    return AddIncomingOutcome::Admitted;
}

// --- tasks ---

boost::asio::awaitable<base::Status> LiveState::run_peer_adder() {
    for (;;) {
        const auto ticket = m_peer_queue_notify.ticket();
        std::optional<SocketAddr> next;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_queues_closed) {
                co_return base::fail(swarmkeep::Error(swarmkeep::Error::TorrentIsNotLive{}).to_base());
            }
            if (!m_peer_queue.empty()) {
                next = m_peer_queue.front();
                m_peer_queue.pop_front();
            }
        }
        if (!next) {
            (void)co_await m_peer_queue_notify.wait(ticket, k_idle_wait);
            continue;
        }
        if (next->port() == 0) {
            log::debug(k_target, "skipping peer with port 0");
            continue;
        }
        if (m_block_list && m_block_list->contains(next->ip())) {
            m_session_stats->blocked_outgoing_connections.fetch_add(1, std::memory_order_relaxed);
            log::debug(k_target, "blocked outgoing connection (by the blacklist)");
            continue;
        }
        if (m_allow_list && !m_allow_list->contains(next->ip())) {
            m_session_stats->blocked_outgoing_connections.fetch_add(1, std::memory_order_relaxed);
            log::debug(k_target, "blocked outgoing connection (by the allowlist)");
            continue;
        }
        if (m_ipv4_only && next->is_v6()) {
            log::debug(k_target, "skipping ipv6 peer (ipv4_only=true)");
            continue;
        }
        co_await m_peer_semaphore->acquire();
        auto self = shared_from_this();
        spawn(fmt::format("[addr={}]manage_peer", next->to_string()), self->run_outgoing_peer_task(*next));
    }
}

boost::asio::awaitable<base::Status> LiveState::run_upload_scheduler() {
    for (;;) {
        const auto ticket = m_upload_queue_notify.ticket();
        std::optional<UploadRequest> next;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_queues_closed) {
                co_return base::Status{};
            }
            if (!m_upload_queue.empty()) {
                next.emplace(std::move(m_upload_queue.front()));
                m_upload_queue.pop_front();
            }
        }
        if (!next) {
            (void)co_await m_upload_queue_notify.wait(ticket, k_idle_wait);
            continue;
        }
        // The torrent's limit first, then the session's; nothing is read from disk
        // before both admit the block. A peer gone meanwhile loses its request.
        co_await m_limits->upload.wait_for(next->chunk.size);
        if (next->tx.is_closed()) {
            continue;
        }
        if (auto session = session_limits()) {
            co_await session->upload.wait_for(next->chunk.size);
        }
        (void)next->tx.send(peer_connection::WriterRequest::ReadChunkRequest{next->chunk});
    }
}

boost::asio::awaitable<base::Status> LiveState::run_bitfield_flusher() {
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag.store(false); }
    } running{m_flusher_running};
    std::optional<std::chrono::steady_clock::time_point> last_flush;
    for (;;) {
        const auto ticket = m_flush_notify.ticket();
        if (!m_flush_wanted.load()) {
            (void)co_await m_flush_notify.wait(ticket, k_idle_wait);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (last_flush && now - *last_flush < k_min_flush_interval) {
            (void)co_await m_flush_notify.wait(
                ticket, std::chrono::ceil<std::chrono::milliseconds>(k_min_flush_interval - (now - *last_flush)));
            continue;
        }
        // Wants that come while this one syncs are served by the next round, with
        // the bits as they are then.
        m_flush_wanted.store(false);
        // Named: g++ 12 destroys closure temporaries of a co_await twice.
        auto job = [this] { try_flush_bitfield(); };
        co_await m_shared->spawner.spawn_blocking(std::move(job));
        last_flush = std::chrono::steady_clock::now();
    }
}

boost::asio::awaitable<base::Status> LiveState::run_availability() {
    std::weak_ptr<LiveState> weak = weak_from_this();
    const std::shared_ptr<Notifier> became_live = m_peers.became_live();
    for (;;) {
        Notifier::Ticket ticket = 0;
        bool idle = false;
        {
            auto self = weak.lock();
            if (!self) {
                co_return base::Status{};
            }
            ticket = became_live->ticket();
            self->update_availability();
            self->check_requests();
            idle = self->m_peers.counters().live.load(std::memory_order_relaxed) == 0;
        }
        // Without a live peer nothing changes it: a torrent that only waits costs no
        // wake-ups until a peer comes.
        if (idle) {
            (void)co_await became_live->wait(ticket, k_idle_wait);
        } else {
            co_await sleep_for(k_availability_period);
        }
    }
}

boost::asio::awaitable<base::Status> LiveState::run_speed_estimator_updater() {
    std::weak_ptr<LiveState> weak = weak_from_this();
    const std::shared_ptr<Notifier> became_live = m_peers.became_live();
    for (;;) {
        Notifier::Ticket ticket = 0;
        bool idle = false;
        {
            auto self = weak.lock();
            if (!self) {
                co_return base::Status{};
            }
            const auto counts = self->have_needed_selected();
            if (!counts) {
                co_return base::fail(counts.error().to_base());
            }
            ticket = became_live->ticket();
            const auto now = std::chrono::steady_clock::now();
            self->m_down_speed.add_snapshot(self->received_bytes.load(std::memory_order_relaxed), counts->needed_bytes,
                                            now);
            self->m_up_speed.add_snapshot(self->uploaded_bytes.load(std::memory_order_relaxed), std::nullopt, now);
            // Data moves only through live peers; once the estimates have fallen to
            // zero there is nothing to estimate until a peer comes.
            idle = self->m_peers.counters().live.load(std::memory_order_relaxed) == 0 &&
                   self->m_down_speed.bps() == 0 && self->m_up_speed.bps() == 0;
        }
        if (idle) {
            (void)co_await became_live->wait(ticket, k_idle_wait);
        } else {
            co_await sleep_for(std::chrono::milliseconds(100));
        }
    }
}

namespace {
std::uint64_t set_bits(const Bitfield& bits) {
    std::uint64_t n = 0;
    for (const auto byte : bits.bytes()) {
        n += static_cast<std::uint64_t>(std::popcount(byte));
    }
    return n;
}
}  // namespace

std::vector<LiveState::PeerPieceCount> LiveState::live_peer_piece_counts() const {
    std::vector<PeerPieceCount> out;
    m_peers.for_each_const([&out](const Peer& peer) {
        if (const auto* live = std::get_if<LivePeerState>(&peer.state)) {
            out.push_back({peer.addr, set_bits(live->bitfield)});
        }
    });
    return out;
}

std::vector<LiveState::SourceCount> LiveState::live_peer_counts_by_source(std::uint64_t piece_count) const {
    std::vector<SourceCount> out;
    m_peers.for_each_const([&out, piece_count](const Peer& peer) {
        const auto* live = std::get_if<LivePeerState>(&peer.state);
        if (live == nullptr) {
            return;
        }
        auto it = std::find_if(out.begin(), out.end(), [&](const SourceCount& c) { return c.source == peer.source; });
        if (it == out.end()) {
            out.push_back({0, peer.source, 0});
            it = std::prev(out.end());
        }
        ++it->live;
        if (set_bits(live->bitfield) >= piece_count) {
            ++it->seeds;
        }
    });
    return out;
}

std::vector<std::uint32_t> LiveState::inflight_piece_indices() const {
    std::shared_lock lock(m_locked_mutex);
    std::vector<std::uint32_t> out;
    if (!m_locked.chunks) {
        return out;
    }
    out.reserve(m_locked.inflight_pieces.size());
    for (const auto& [piece, owner] : m_locked.inflight_pieces) {
        out.push_back(piece);
    }
    return out;
}

void LiveState::update_availability() {
    const std::uint32_t pieces = m_lengths.total_pieces();
    std::vector<std::uint32_t> counts(pieces, 0);
    const auto now = std::chrono::steady_clock::now();
    m_peers.for_each([&counts, pieces, now](Peer& peer) {
        auto* live = std::get_if<LivePeerState>(&peer.state);
        if (live == nullptr) {
            return;
        }
        // Payload either way since the last look makes the peer useful again.
        const auto& c = *peer.stats.counters;
        const std::uint64_t moved =
            c.fetched_bytes.load(std::memory_order_relaxed) + c.uploaded_bytes.load(std::memory_order_relaxed);
        if (moved != live->activity_bytes) {
            live->activity_bytes = moved;
            live->active_at = now;
        }
        const std::size_t n = std::min<std::size_t>(pieces, live->bitfield.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (live->bitfield.get(i)) {
                ++counts[i];
            }
        }
    });
    std::unique_lock lock(m_availability.lock);
    m_availability.counts = std::move(counts);
}

void LiveState::check_requests() {
    const auto now = std::chrono::steady_clock::now();
    // Requests stamped with an older round were sent before the last scan began:
    // at least (round - stamp) periods ago.
    const std::uint32_t round = m_request_round.load(std::memory_order_relaxed);
    bool released = false;
    m_peers.for_each([&](Peer& peer) {
        auto* live = std::get_if<LivePeerState>(&peer.state);
        if (live == nullptr) {
            return;
        }
        RequestScan& scan = live->request_scan;
        const auto& c = *peer.stats.counters;
        const std::uint64_t chunks = c.fetched_chunks.load(std::memory_order_relaxed);
        const std::uint64_t bytes = c.fetched_bytes.load(std::memory_order_relaxed);
        const std::chrono::duration<double> elapsed = now - scan.at;
        const std::uint64_t answered = chunks - scan.fetched_chunks;
        const std::uint64_t moved = bytes - scan.fetched_bytes;
        scan.fetched_chunks = chunks;
        scan.fetched_bytes = bytes;
        scan.at = now;
        if (elapsed.count() <= 0) {
            return;
        }
        // The window a peer's rate keeps busy; the requester holds it between the
        // torrent's window and the most the peer takes.
        const double wanted = static_cast<double>(moved) / elapsed.count() * k_request_queue_seconds / chunk_size;
        const auto window = static_cast<std::uint32_t>(std::min<double>(wanted, 1 << 20));
        const bool wider = window > live->rate_window;
        live->rate_window = window;
        // Little's law: a request waits as long as the peer takes to answer the
        // ones ahead of it.
        if (answered > 0 && !live->inflight_requests.empty()) {
            const std::chrono::duration<double> sample =
                elapsed * (static_cast<double>(live->inflight_requests.size()) / static_cast<double>(answered));
            scan.answer_time = scan.answer_time ? (*scan.answer_time + sample) / 2 : sample;
        }
        const std::chrono::duration<double> timeout =
            scan.answer_time ? std::max<std::chrono::duration<double>>(k_min_request_timeout,
                                                                       *scan.answer_time * k_request_timeout_factor)
                             : std::chrono::duration<double>(k_unanswered_request_timeout);
        const auto rounds = static_cast<std::uint64_t>(std::ceil(timeout / k_availability_period));
        std::vector<std::uint32_t> pieces;
        for (auto it = live->inflight_requests.begin(); it != live->inflight_requests.end();) {
            const auto& [chunk, sent] = *it;
            if (sent > round || round - sent < rounds) {
                ++it;
                continue;
            }
            if (live->tx) {
                (void)live->tx(chunk.piece_index, chunk.offset, chunk.size);
            }
            // Its answer may still come: it is dropped then, without ending the connection.
            if (live->late_cancelled_request_tolerance != std::numeric_limits<std::uint32_t>::max()) {
                ++live->late_cancelled_request_tolerance;
            }
            pieces.push_back(chunk.piece_index);
            it = live->inflight_requests.erase(it);
        }
        if (pieces.empty()) {
            if (wider && live->request_slots_changed) {
                live->request_slots_changed();
            }
            return;
        }
        std::ranges::sort(pieces);
        const auto [first, last] = std::ranges::unique(pieces);
        pieces.erase(first, last);
        log::debug(k_target, "requests to {} timed out after {:.1f} s, giving up pieces {}", peer.addr.to_string(),
                   timeout.count(), fmt::join(pieces, ", "));
        // A peer that answered nothing all this time gets one request at a time.
        live->snubbed = live->snubbed || answered == 0;
        for (const std::uint32_t piece : pieces) {
            auto& avoided = live->timed_out_pieces;
            if (std::ranges::find(avoided, piece) == avoided.end()) {
                if (avoided.size() >= k_max_timed_out_pieces) {
                    avoided.erase(avoided.begin());
                }
                avoided.push_back(piece);
            }
            // Back to the queue, for the peers that have it; the peer's other
            // requests for it are cancelled, as whoever takes it asks anew.
            if (release_inflight_piece(piece, peer.addr)) {
                cancel_piece_requests(*live, piece);
                released = true;
            }
        }
        if (live->request_slots_changed) {
            live->request_slots_changed();
        }
    });
    m_request_round.fetch_add(1, std::memory_order_relaxed);
    if (released) {
        m_new_pieces_notify.notify_waiters();
    }
}

std::shared_ptr<limits::Limits> LiveState::session_limits() const {
    if (auto session = m_session.lock()) {
        return session->limits;
    }
    return nullptr;
}

std::optional<std::uint32_t> LiveState::configured_request_window() const noexcept {
    if (const auto w = m_shared->options->request_window) {
        return *w == 0 ? 1 : *w;
    }
    return std::nullopt;
}

LiveState::InflightOwner LiveState::lock_inflight_piece(std::uint32_t piece, const SocketAddr& addr,
                                                        std::shared_lock<std::shared_mutex>& piece_guard,
                                                        SocketAddr& stolen_by,
                                                        std::shared_ptr<file_ops::PieceDigest>& digest) {
    // The piece's lock first, the state's second, as the piece's check takes them.
    piece_guard = std::shared_lock<std::shared_mutex>(*m_piece_locks.get(piece));
    std::shared_lock lock(m_locked_mutex);
    if (!m_locked.chunks) {
        return InflightOwner::NoTracker;
    }
    // Verified, or all in and waiting for its check: nothing more goes over it.
    if (m_locked.chunks->all_chunks_received(piece)) {
        return InflightOwner::Complete;
    }
    const auto it = m_locked.inflight_pieces.find(piece);
    if (it == m_locked.inflight_pieces.end()) {
        return InflightOwner::Missing;
    }
    if (it->second.peer != addr) {
        stolen_by = it->second.peer;
        return InflightOwner::Stolen;
    }
    digest = it->second.digest;
    return InflightOwner::Ours;
}

bool LiveState::release_inflight_piece(std::uint32_t piece, const SocketAddr& addr) {
    std::unique_lock lock(m_locked_mutex);
    if (!m_locked.chunks) {
        return false;
    }
    const auto it = m_locked.inflight_pieces.find(piece);
    if (it == m_locked.inflight_pieces.end() || it->second.peer != addr) {
        return false;
    }
    m_locked.inflight_pieces.erase(it);
    m_locked.chunks->mark_piece_broken(piece);
    return true;
}

bool LiveState::claim_piece_space(std::uint32_t piece) noexcept {
    if (!m_space_claimed || piece >= m_lengths.total_pieces()) {
        return false;
    }
    const std::uint64_t bit = std::uint64_t{1} << (piece % 64);
    return (m_space_claimed[piece / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

LiveState::ReceivedMarker::ReceivedMarker(LiveState& state) : m_state(state), m_lock(state.m_locked_mutex) {}

swarmkeep::Result<std::optional<LiveState::ReceivedBlock>> LiveState::ReceivedMarker::mark(const ChunkInfo& chunk) {
    auto& locked = m_state.m_locked;
    if (!locked.chunks) {
        return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
    }
    const auto marked = locked.chunks->mark_chunk_received(chunk.piece_index, chunk.offset, chunk.size);
    if (!marked) {
        return std::optional<ReceivedBlock>{};
    }
    ReceivedBlock out{*marked, std::nullopt};
    if (*marked == chunk_tracker::ChunkMarkResult::PieceComplete) {
        if (const auto it = locked.inflight_pieces.find(chunk.piece_index); it != locked.inflight_pieces.end()) {
            out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                it->second.started);
            locked.inflight_pieces.erase(it);
        }
    }
    return std::optional<ReceivedBlock>(out);
}

bool LiveState::ReceivedMarker::still_reserved(std::uint32_t piece,
                                               const std::shared_ptr<file_ops::PieceDigest>& digest) {
    auto& locked = m_state.m_locked;
    const auto it = locked.inflight_pieces.find(piece);
    if (it != locked.inflight_pieces.end() && it->second.digest == digest) {
        return true;
    }
    if (piece < locked.unowned_writes.size()) {
        locked.unowned_writes[piece] = true;
    }
    return false;
}

bool LiveState::take_unowned_write(std::uint32_t piece) {
    std::unique_lock lock(m_locked_mutex);
    if (piece >= m_locked.unowned_writes.size() || !m_locked.unowned_writes[piece]) {
        return false;
    }
    m_locked.unowned_writes[piece] = false;
    return true;
}

void LiveState::mark_piece_broken(std::uint32_t piece) {
    std::unique_lock lock(m_locked_mutex);
    if (m_locked.chunks) {
        m_locked.chunks->mark_piece_broken(piece);
    }
}

swarmkeep::Result<void> LiveState::mark_piece_verified(std::uint32_t piece) {
    std::unique_lock lock(m_locked_mutex);
    if (!m_locked.chunks) {
        return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
    }
    m_locked.chunks->mark_piece_verified(piece);
    // A reservation made of it while it waited for its check has nothing to write.
    m_locked.inflight_pieces.erase(piece);
    return {};
}

swarmkeep::Result<Selection> LiveState::select_piece_for(const SelectionContext& context) {
    std::unique_lock lock(m_locked_mutex);
    if (!m_locked.chunks) {
        return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
    }
    SelectionState sel{
        m_locked.inflight_pieces, *m_locked.chunks, m_locked.file_priorities, m_file_pieces, m_lengths.last_piece_id(),
        m_availability,           m_piece_locks};
    return select_piece(sel, context);
}

void LiveState::count_received(std::uint64_t bytes, std::atomic<std::uint32_t>& counted_at) {
    const std::uint64_t before = received_bytes.fetch_add(bytes, std::memory_order_relaxed);
    m_session_stats->received_bytes.fetch_add(bytes, std::memory_order_relaxed);
    m_session_stats->note_moving(counted_at);
    m_session_stats->moved.note(m_moved_round,
                                {m_shared->id, m_serial, before, uploaded_bytes.load(std::memory_order_relaxed)});
}

void LiveState::count_uploaded(std::uint64_t bytes, std::atomic<std::uint32_t>& counted_at) {
    const std::uint64_t before = uploaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
    m_session_stats->uploaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
    m_session_stats->note_moving(counted_at);
    m_session_stats->moved.note(m_moved_round,
                                {m_shared->id, m_serial, received_bytes.load(std::memory_order_relaxed), before});
}

boost::asio::awaitable<base::Status> LiveState::run_outgoing_peer_task(SocketAddr addr) {
    PeerSlot slot(*this);
    auto executor = co_await boost::asio::this_coro::executor;
    auto ends = m_peers.start_connecting(addr, executor);
    if (!ends) {
        co_return base::Status{};
    }
    auto counters = m_peers.counters_of(addr);
    if (!counters) {
        counters = std::make_shared<PeerCountersAtomic>();
    }
    auto handler = std::make_shared<PeerHandler>(shared_from_this(), addr, counters, ends->second, false);
    auto connection = make_connection(addr, handler);
    auto have_rx = m_have_broadcast.subscribe(executor);
    {
        // The handler and the table hold senders; this one is not needed any more.
        auto drop = std::move(ends->second);
    }
    auto conn = connection.manage_peer_outgoing(std::move(ends->first), std::move(have_rx));
    co_return co_await run_peer_halves(addr, false, std::move(handler), std::move(conn));
}

peer_connection::PeerConnectionOptions LiveState::connection_options() const {
    peer_connection::PeerConnectionOptions options;
    options.connect_timeout = m_shared->options->connect_timeout;
    options.read_write_timeout = m_shared->options->read_write_timeout;
    return options;
}

boost::asio::awaitable<base::Status> LiveState::run_peer_halves(SocketAddr addr, bool incoming,
                                                                std::shared_ptr<PeerHandler> handler,
                                                                boost::asio::awaitable<swarmkeep::Result<void>> conn) {
    auto requester = handler->chunk_requester();
    auto either = co_await (std::move(conn) || std::move(requester));
    swarmkeep::Result<void> result =
        either.index() == 0 ? std::move(std::get<0>(either)) : std::move(std::get<1>(either));
    if (!result) {
        log::debug(k_target, "error managing peer: {}", result.error().chain());
    }
    handler.reset();
    auto ended = on_connection_ended(addr, incoming, result);
    if (!ended) {
        co_return base::fail(ended.error().to_base());
    }
    co_return base::Status{};
}

boost::asio::awaitable<base::Status> LiveState::run_incoming_peer_task(
    std::shared_ptr<peer_connection::CheckedIncomingConnection> c, peer_connection::WriterQueueReceiver rx,
    peer_connection::WriterQueueSender tx) {
    PeerSlot slot(*this);
    auto executor = co_await boost::asio::this_coro::executor;
    const SocketAddr addr = c->addr;
    auto counters = m_peers.counters_of(addr);
    if (!counters) {
        counters = std::make_shared<PeerCountersAtomic>();
    }
    auto handler = std::make_shared<PeerHandler>(shared_from_this(), addr, counters, std::move(tx), true);
    auto connection = make_connection(addr, handler);
    auto have_rx = m_have_broadcast.subscribe(executor);
    auto conn = connection.manage_peer_incoming(std::move(c->reader), std::move(c->writer), std::move(c->read_buf),
                                                c->handshake, c->kind, std::move(rx), std::move(have_rx));
    co_return co_await run_peer_halves(addr, true, std::move(handler), std::move(conn));
}

swarmkeep::Result<void> LiveState::on_connection_ended(const SocketAddr& addr, bool incoming,
                                                       const swarmkeep::Result<void>& result) {
    enum class Next { Done, Remove, Wait };
    Next next = Next::Done;
    std::chrono::nanoseconds delay{};
    bool tracker_empty = false;
    const auto found = m_peers.with_peer(addr, [&](Peer& peer) {
        PeerState previous = m_peers.take_state(peer);
        if (std::holds_alternative<peer_state::Queued>(previous) ||
            std::holds_alternative<peer_state::Dead>(previous)) {
            log::warn(k_target, "bug: peer was in a wrong state {}, ignoring it forever id={} info_hash={} addr={}",
                      previous.index() == 0 ? "Queued" : "Dead", m_shared->id, m_shared->info_hash.to_hex(),
                      addr.to_string());
            next = Next::Remove;
            return;
        }
        if (std::holds_alternative<peer_state::NotNeeded>(previous)) {
            (void)m_peers.set_state(peer, peer_state::NotNeeded{});
            return;
        }
        if (auto* live = std::get_if<LivePeerState>(&previous)) {
            std::unique_lock lock(m_locked_mutex);
            if (!m_locked.chunks) {
                tracker_empty = true;
                return;
            }
            std::size_t released = 0;
            for (auto it = m_locked.inflight_pieces.begin(); it != m_locked.inflight_pieces.end();) {
                if (it->second.peer == addr) {
                    m_locked.chunks->mark_piece_broken(it->first);
                    it = m_locked.inflight_pieces.erase(it);
                    ++released;
                } else {
                    ++it;
                }
            }
            lock.unlock();
            if (released != 0) {
                log::trace(k_target, "peer dead, released {} in-flight pieces back to queue", released);
            }
            if (released != 0 || !live->inflight_requests.empty()) {
                m_new_pieces_notify.notify_waiters();
            }
        }
        if (result) {
            log::trace(k_target, "peer died without errors, not re-queueing");
            (void)m_peers.set_state(peer, peer_state::NotNeeded{});
            return;
        }
        peer.stats.counters->errors.fetch_add(1, std::memory_order_relaxed);
        // A seed has nothing to fetch, so a peer known to have everything, or one
        // that dialled us and can dial again, is let go. A peer we dialled that may
        // still want our pieces is dialled again after its back-off: otherwise one
        // refused handshake would lose it for as long as the torrent runs.
        const auto* live = std::get_if<LivePeerState>(&previous);
        if (is_finished() && (incoming || (live != nullptr && live->seeder))) {
            log::debug(k_target, "torrent finished, not re-queueing");
            (void)m_peers.set_state(peer, peer_state::NotNeeded{});
            return;
        }
        (void)m_peers.set_state(peer, peer_state::Dead{});
        if (incoming) {
            log::debug(k_target, "incoming peer died, not re-queueing peer={}", addr.to_string());
            return;
        }
        if (const auto d = peer.stats.backoff.next()) {
            delay = *d;
            next = Next::Wait;
        } else {
            log::debug(k_target, "dropping peer, backoff exhausted");
            next = Next::Remove;
        }
    });
    if (!found) {
        log::warn(k_target, "bug: peer not found in table. Forgetting it forever id={} info_hash={} addr={}",
                  m_shared->id, m_shared->info_hash.to_hex(), addr.to_string());
        return {};
    }
    if (tracker_empty) {
        return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
    }
    if (next == Next::Remove) {
        (void)m_peers.remove(addr);
    } else if (next == Next::Wait) {
        auto self = shared_from_this();
        spawn(fmt::format("[addr={}]wait_for_peer", addr.to_string()), self->wait_and_requeue_peer(delay, addr));
    }
    return {};
}

boost::asio::awaitable<base::Status> LiveState::wait_and_requeue_peer(std::chrono::nanoseconds delay, SocketAddr addr) {
    log::trace(k_target, "waiting to reconnect again");
    co_await sleep_for(delay);
    log::trace(k_target, "finished waiting");
    bool requeue = false;
    (void)m_peers.with_peer(addr, [&](Peer& peer) {
        if (std::holds_alternative<peer_state::Dead>(peer.state)) {
            (void)m_peers.take_state(peer);
            requeue = true;
        } else if (!std::holds_alternative<peer_state::NotNeeded>(peer.state)) {
            log::trace(k_target, "peer is no longer dead, skipping requeue");
        }
    });
    if (requeue && !send_to_peer_queue(addr)) {
        co_return base::fail(swarmkeep::Error(swarmkeep::Error::TorrentIsNotLive{}).to_base());
    }
    co_return base::Status{};
}

// --- piece completion ---

base::Error LiveState::on_fatal_write_error(base::Error error) {
    log::error(k_target, "FATAL: error writing chunk to disk: {}", error.chain());
    std::optional<FatalErrorSender> tx;
    {
        std::unique_lock lock(m_locked_mutex);
        tx.swap(m_locked.fatal_errors_tx);
    }
    if (!tx) {
        return base::Error("fatal_errors_tx already taken");
    }
    (*tx)(error);
    return base::Error(fmt::format("fatal error: {}", error.chain()));
}

swarmkeep::Result<void> LiveState::on_piece_completed(std::uint32_t piece, std::uint32_t length) {
    if (auto stored = m_storage->on_piece_completed(piece); !stored) {
        log::debug(k_target, "file storage errored in on_piece_completed(): {}", stored.error().chain());
    }
    // The have bit is set: readers waiting for this piece can go on.
    m_streams->wake_waiting_on_piece(piece, streaming::PieceLengths::of(m_lengths));
    std::vector<std::size_t> completed_files;
    bool finished = false;
    bool first_finish = false;
    bool flush = false;
    {
        std::unique_lock lock(m_locked_mutex);
        if (!m_locked.chunks) {
            return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
        }
        completed_files = m_locked.chunks->add_completed_piece_to_files(piece, m_metadata->files());
        m_locked.unflushed_bytes += length;
        flush = m_locked.unflushed_bytes >= k_flush_every;
        if (m_locked.chunks->counts().needed_bytes != 0) {
            m_locked.finish_done = false;
        } else {
            finished = true;
            first_finish = !m_locked.finish_done;
            m_locked.finish_done = true;
            if (m_locked.chunks->selected().get(piece)) {
                flush = true;
            }
        }
    }
    if (first_finish) {
        // Told before the finishing flush: its data sync can take a good part of a
        // second, and the data is there for every reader already (only a crash of
        // the machine could still lose it, and the bitfield then does not claim it).
        if (auto session = m_session.lock(); session && session->on_torrent_finished) {
            session->on_torrent_finished(m_shared->id);
        }
    }
    if (flush) {
        // The finishing flush is done here, before write access is given up; the
        // others go to the flusher task when it runs.
        if (finished || !m_flusher_running.load()) {
            try_flush_bitfield();
        } else if (!m_flush_wanted.exchange(true)) {
            // Only a new want wakes the flusher. One it holds already is served,
            // with the newest bits, when its pause between flushes ends; waking it
            // for every piece meanwhile would only have it wait again.
            m_flush_notify.notify_waiters();
        }
    }
    if (finished) {
        bool selected_piece = false;
        (void)with_chunk_tracker([&](const auto& ct) {
            selected_piece = ct.selected().get(piece);
            return 0;
        });
        if (selected_piece && first_finish) {
            log::info(k_target, "torrent finished downloading");
        }
        m_peers.for_each([this](Peer& peer) {
            auto* live = std::get_if<LivePeerState>(&peer.state);
            if (live == nullptr || !live->seeder) {
                return;
            }
            auto writer = live->writer;
            (void)m_peers.set_state(peer, peer_state::NotNeeded{});
            if (writer) {
                (void)writer->send(peer_connection::WriterRequest::Disconnect{});
            }
        });
    }
    for (const std::size_t f : completed_files) {
        trim_completed_file(f);
        release_write_access(f);
    }
    if (finished) {
        release_write_access(std::nullopt);
    }
    return {};
}

void LiveState::try_flush_bitfield() {
    const std::lock_guard flushing(m_flush_mutex);
    std::optional<Bitfield> snapshot;
    std::uint64_t pending = 0;
    {
        std::shared_lock lock(m_locked_mutex);
        if (m_locked.unflushed_bytes == 0) {
            return;
        }
        pending = m_locked.unflushed_bytes;
        if (m_locked.chunks) {
            snapshot = m_locked.chunks->have_bits();
        }
    }
    log::trace(k_target, "trying to flush bitfield");
    if (snapshot) {
        // The data of every piece the store learns of here reaches the disk before
        // the bits that claim it are handed over; the files of pieces it knows of
        // already were synced by an earlier flush.
        const auto files = files_to_sync(*snapshot, m_flushed_bits, m_file_pieces);
        if (auto synced = m_storage->sync_files(files); !synced) {
            log::warn(k_target, "error flushing bitfield: {}", synced.error().chain());
            return;
        }
    }
    std::unique_lock lock(m_locked_mutex);
    if (snapshot && m_locked.chunks) {
        auto flushed = m_locked.chunks->have_mut().flush_bits(*snapshot);
        if (!flushed) {
            log::warn(k_target, "error flushing bitfield: {}", flushed.error().chain());
            return;
        }
        m_flushed_bits = std::move(*snapshot);
    }
    log::trace(k_target, "flushed bitfield");
    m_locked.unflushed_bytes -= std::min(pending, m_locked.unflushed_bytes);
}

void LiveState::trim_completed_file(std::size_t file) {
    const auto& info = m_metadata->files()[file];
    if (info.padding()) {
        return;
    }
    const auto name = base::debug_quoted(info.relative_filename.generic_string());
    if (const auto cut = m_storage->trim_file_to(file, info.length); !cut) {
        log::warn(k_target, "could not cut {} to the torrent's length: {}", name, cut.error().chain());
    } else if (*cut) {
        log::info(k_target, "{} was longer than the torrent's file; its tail past the torrent's {} bytes was cut", name,
                  info.length);
    }
}

void LiveState::release_write_access(std::optional<std::size_t> file) {
    if (auto released = m_storage->release_write_access(file); !released) {
        log::warn(k_target, "error releasing write access to the files: {}", released.error().chain());
    }
}

}  // namespace swarmkeep::torrent_state::live
