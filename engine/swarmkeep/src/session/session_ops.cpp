// The session's torrent operations, lookups, tasks, adds and restore.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail/notify.hpp"
#include "listen/accept_source.hpp"
#include "managed_torrent.hpp"
#include "session/accept_loop.hpp"
#include "session/delete_files.hpp"
#include "session/existing_files.hpp"
#include "session/readd.hpp"
#include "session/session_impl.hpp"
#include "session/start_torrent.hpp"
#include "session_persistence/session_persistence.hpp"
#include "session_stats.hpp"
#include "storage/filesystem/fs.hpp"
#include "stream_connect/stream_connector.hpp"
#include "swarmkeep/base/freed_memory.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/status.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/beat.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "torrent_shared.hpp"
#include "torrent_state/live/live_state.hpp"
#include "torrent_state/torrent_state.hpp"

namespace swarmkeep::session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view k_target = "swarmkeep::session";
// How long a stop waits for the bitfields' writes: one write per torrent, each a
// few bytes to a few KiB, so only a disk that hangs takes this long.
constexpr std::chrono::milliseconds k_settle_bound{20000};

bool same_folder(const fs::path& a, const fs::path& b) {
    // Component by component, so that a trailing separator makes no difference.
    std::vector<fs::path> ca;
    std::vector<fs::path> cb;
    for (const auto& c : a) {
        if (!c.empty()) {
            ca.push_back(c);
        }
    }
    for (const auto& c : b) {
        if (!c.empty()) {
            cb.push_back(c);
        }
    }
    return ca == cb;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Holds one permit of the blocking runner's semaphore for the length of an add.
struct PermitGuard {
    explicit PermitGuard(spawn_utils::AsyncSemaphore* s) : semaphore(s) {}
    spawn_utils::AsyncSemaphore* semaphore;
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;
    ~PermitGuard() { semaphore->release(); }
};

}  // namespace

// ---------------------------------------------------------------- tasks

void SessionImpl::spawn_listener_tasks(listen::ListenResult listeners) {
    const auto executor = m_rt->executor();
    const std::weak_ptr<SessionImpl> weak = weak_from_this();
    AcceptLoopHooks hooks;
    hooks.upgrade_session = [weak]() -> std::shared_ptr<IncomingCheckSession> { return weak.lock(); };
    hooks.admit = [](CheckedIncoming checked) { start_glue::admit_incoming(std::move(checked)); };
    const std::uint64_t max_pending = listeners.max_pending_incoming;
    if (listeners.tcp_listener) {
        auto source = listen::tcp_accept_source(std::move(*listeners.tcp_listener));
        runtime::spawn_task(asio::make_strand(executor), m_token, k_target, "tcp_listen",
                            accept_incoming(hooks, std::move(source), max_pending));
    }
    if (listeners.utp_socket) {
        auto source = listen::utp_accept_source(listeners.utp_socket);
        runtime::spawn_task(asio::make_strand(executor), m_token, k_target, "utp_listen",
                            accept_incoming(hooks, std::move(source), max_pending));
    }
    m_utp_refuser = std::move(listeners.utp_refuser);
    if (listeners.announce_port && listeners.enable_upnp_port_forwarding) {
        log::info(k_target, "starting UPnP port forwarder port={}", *listeners.announce_port);
        start_glue::start_port_forwarder(executor, m_rt->blocking_pool(), *listeners.announce_port,
                                         m_bind_device ? &*m_bind_device : nullptr, m_token);
    }
}

base::Result<std::shared_ptr<LocalDiscovery>> SessionImpl::start_local_discovery(
    const asio::any_io_executor& executor, const runtime::CancellationToken& token,
    const swarmkeep_dualstack_sockets::BindDevice* device,
    const std::optional<swarmkeep_dualstack_sockets::IpAddr>& local_ip) {
    return start_glue::start_local_discovery(executor, token, device, local_ip);
}

asio::awaitable<void> SessionImpl::speed_estimator(std::weak_ptr<SessionImpl> weak, runtime::CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    const auto timer = std::make_shared<asio::steady_timer>(executor);
    std::shared_ptr<session_stats::SessionStats> stats_record;
    if (const auto session = weak.lock()) {
        stats_record = session->m_stats;
    }
    if (!stats_record) {
        co_return;
    }
    // Posted to the task's strand. An expiry in the past also ends a wait that is
    // not under way yet.
    stats_record->set_quiet_wake([executor, weak_timer = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(executor, [weak_timer] {
            if (const auto t = weak_timer.lock()) {
                t->expires_at(asio::steady_timer::time_point{});
            }
        });
    });
    struct Unhook {
        session_stats::SessionStats& stats;
        ~Unhook() { stats.set_quiet_wake({}); }
    } unhook{*stats_record};
    // Every quarter of a second the task also tells the runtime whether the
    // traffic wants its second network thread (so that several busy connections
    // get it soon after they start); the vote ends with this task. The speed
    // estimators are fed once a second. While nothing moves there is nothing to
    // decide: the task then ticks once a second, until a connection moves payload
    // and wakes it.
    std::unique_ptr<runtime::Runtime::WorkerVote> vote;
    session_stats::WorkerDemand demand;
    std::uint64_t moved_before = 0;
    std::optional<std::chrono::steady_clock::time_point> fed_second;
    while (!token.is_cancelled()) {
        bool quiet = false;
        const auto now = std::chrono::steady_clock::now();
        {
            const auto session = weak.lock();
            if (!session) {
                log::debug("swarmkeep::session_stats", "speed_estimator ended: session is dead");
                co_return;
            }
            auto& stats = *stats_record;
            if (const auto second = std::chrono::floor<std::chrono::seconds>(now); fed_second != second) {
                fed_second = second;
                stats.feed_speed_estimators(now);
            }
            const std::uint64_t moved = stats.received_bytes.load(std::memory_order_relaxed) +
                                        stats.uploaded_bytes.load(std::memory_order_relaxed);
            const std::uint32_t moving = stats.next_tick();
            const bool busy = demand.tick(moving, moved - moved_before);
            moved_before = moved;
            quiet = !busy && moving == 0 && stats.enter_quiet();
            if (!vote) {
                vote = session->m_rt->worker_vote();
            }
            vote->set_busy(busy);
        }
        // On the shared beat, so that the session thread's periodic work wakes once
        // for all of it.
        timer->expires_at(
            runtime::next_beat(now, quiet ? std::chrono::seconds(1) : session_stats::WorkerDemand::k_tick));
        auto tick = timer->async_wait(asio::as_tuple(asio::use_awaitable));
        auto stop = token.cancelled();
        (void)co_await (std::move(tick) || std::move(stop));
    }
}

// ---------------------------------------------------------------- lookups

std::shared_ptr<ManagedTorrent> SessionImpl::get(const TorrentIdOrHash& torrent) const {
    std::shared_lock lock(m_db_lock);
    if (const auto* id = torrent.id()) {
        const auto it = m_db.find(*id);
        return it == m_db.end() ? nullptr : it->second;
    }
    const auto by_hash = m_by_info_hash.find(*torrent.info_hash());
    if (by_hash == m_by_info_hash.end()) {
        return nullptr;
    }
    const auto it = m_db.find(by_hash->second);
    return it == m_db.end() ? nullptr : it->second;
}

std::vector<std::pair<TorrentId, std::shared_ptr<ManagedTorrent>>> SessionImpl::torrents() const {
    std::shared_lock lock(m_db_lock);
    return {m_db.begin(), m_db.end()};
}

SessionStatsSnapshot SessionImpl::stats_snapshot() const { return make_stats_snapshot(*m_stats, m_connector->stats()); }

std::optional<std::chrono::nanoseconds> SessionImpl::read_write_timeout() const {
    return m_peer_opts.read_write_timeout;
}

void SessionImpl::count_blocked_incoming_connection() {
    m_stats->blocked_incoming_connections.fetch_add(1, std::memory_order_relaxed);
}

std::vector<InfoHash20> SessionImpl::collect_info_hashes() const {
    std::vector<InfoHash20> out;
    std::shared_lock lock(m_db_lock);
    out.reserve(m_db.size());
    for (const auto& [id, handle] : m_db) {
        InfoHash20 h{};
        std::memcpy(h.data(), handle->info_hash().bytes().data(), h.size());
        out.push_back(h);
        // An encrypted peer may name a hybrid torrent by its other hash too.
        if (const auto meta = handle->metadata()) {
            if (const auto other = meta->other_info_hash(handle->info_hash())) {
                std::memcpy(h.data(), other->bytes().data(), h.size());
                out.push_back(h);
            }
        }
    }
    return out;
}

std::shared_ptr<IncomingTorrent> SessionImpl::find_torrent(const InfoHash20& info_hash) const {
    std::shared_lock lock(m_db_lock);
    if (const auto by_hash = m_by_info_hash.find(swarmkeep_bencode::Id20(info_hash)); by_hash != m_by_info_hash.end()) {
        if (const auto it = m_db.find(by_hash->second); it != m_db.end()) {
            return start_glue::incoming_view(it->first, it->second);
        }
    }
    // A hybrid torrent is also known by the start of its v2 hash, which is not indexed.
    for (const auto& [id, handle] : m_db) {
        auto view = start_glue::incoming_view(id, handle);
        if (view->info_hash() == info_hash || view->second_info_hash() == info_hash) {
            return view;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- peer sources

PeerSourceContext SessionImpl::peer_source_context() const {
    PeerSourceContext ctx;
    ctx.dht = m_dht;
    ctx.lsd = m_lsd;
    ctx.disable_trackers = m_disable_trackers;
    ctx.trackers = m_trackers;
    ctx.announce_port = m_announce_port;
    ctx.peer_id = swarmkeep_bencode::Id20(m_peer_id);
    ctx.http_client = m_http_client;
    ctx.udp_tracker_client = m_udp_tracker_client;
    ctx.announce_schedule = m_announce_schedule;
    ctx.announce_queue = m_announce_queue;
    ctx.announce_events = m_announce_events;
    ctx.registries = m_registries;
    std::call_once(m_announce_stats_made, [this] {
        const std::weak_ptr<const SessionImpl> weak = weak_from_this();
        m_announce_stats = std::make_shared<const TrackerStatsProvider>([weak](const swarmkeep_bencode::Id20& hash) {
            std::optional<swarmkeep_tracker_comms::AnnounceStats> out;
            if (const auto session = weak.lock()) {
                if (const auto torrent = session->get(hash)) {
                    out = start_glue::announce_stats(*torrent);
                }
            }
            return out;
        });
    });
    ctx.announce_stats = m_announce_stats;
    ctx.cancellation_token = m_token;
    return ctx;
}

MetadataFetchContext SessionImpl::metadata_fetch_context() const {
    MetadataFetchContext ctx;
    ctx.peer_id = m_peer_id;
    ctx.connector = m_connector;
    ctx.peer_options = m_peer_opts;
    return ctx;
}

std::vector<swarmkeep_bencode::Id20> SessionImpl::announce_hashes(const ManagedTorrent& torrent) {
    std::vector<swarmkeep_bencode::Id20> out{torrent.info_hash()};
    if (const auto meta = torrent.metadata()) {
        const auto& hashes = meta->info_hashes();
        if (meta->info().meta_version && hashes.v2) {
            std::array<std::byte, 20> truncated{};
            std::copy_n(hashes.v2->array().begin(), 20, truncated.begin());
            out.emplace_back(truncated);
        }
    }
    return out;
}

void SessionImpl::trackers_stopping(const ManagedTorrent& torrent) const {
    for (const auto& hash : announce_hashes(torrent)) {
        m_announce_events->stopping(hash);
    }
}

void SessionImpl::trackers_finished(TorrentId id) const {
    const auto torrent = get(TorrentIdOrHash(id));
    if (!torrent) {
        return;
    }
    for (const auto& hash : announce_hashes(*torrent)) {
        m_announce_events->finished(hash);
    }
}

std::optional<PeerRx> SessionImpl::make_peer_rx(const ManagedTorrent& torrent, bool announce) const {
    TorrentPeerSourceInfo info;
    info.info_hash_v1 = torrent.info_hash();
    const auto meta = torrent.metadata();
    if (meta) {
        info.is_private = meta->info().is_private;
        const auto& hashes = meta->info_hashes();
        if (meta->info().meta_version && hashes.v2) {
            info.info_hash_v2 = hashes.v2;
        }
    }
    const auto trackers = torrent.trackers();
    info.trackers.assign(trackers.begin(), trackers.end());
    return session::make_peer_rx(peer_source_context(), info, announce);
}

// ---------------------------------------------------------------- operations

asio::awaitable<void> SessionImpl::try_update_persistence_metadata(std::shared_ptr<ManagedTorrent> handle) {
    if (!m_persistence) {
        co_return;
    }
    auto updated = co_await m_persistence->update_record(handle->shared().id, *handle);
    if (!updated) {
        log::warn(k_target, "error updating metadata storage={} error={}", m_persistence->description(),
                  updated.error().chain());
    }
}

asio::awaitable<base::Status> SessionImpl::pause(std::shared_ptr<ManagedTorrent> handle) {
    trackers_stopping(*handle);
    auto paused = handle->pause();
    if (!paused) {
        co_return paused;
    }
    co_await try_update_persistence_metadata(handle);
    co_return base::Status{};
}

asio::awaitable<base::Status> SessionImpl::unpause(std::shared_ptr<ManagedTorrent> handle) {
    auto started = start_glue::resume(handle, [this, &handle] { return make_peer_rx(*handle, true); });
    if (!started) {
        co_return std::unexpected(std::move(started.error()));
    }
    // One already on its way to running has nothing new to store.
    if (*started == StartOutcome::started) {
        co_await try_update_persistence_metadata(handle);
    }
    co_return base::Status{};
}

asio::awaitable<void> SessionImpl::try_update_persistence_metadata(
    const std::vector<std::shared_ptr<ManagedTorrent>>& handles) {
    if (!m_persistence || handles.empty()) {
        co_return;
    }
    std::vector<std::pair<TorrentId, const session_persistence::TorrentRecordSource*>> records;
    records.reserve(handles.size());
    for (const auto& handle : handles) {
        records.emplace_back(handle->shared().id, handle.get());
    }
    auto updated = co_await m_persistence->update_records(records);
    if (!updated) {
        log::warn(k_target, "error updating metadata storage={} error={}", m_persistence->description(),
                  updated.error().chain());
    }
}

namespace {

// How many torrents a batch changes before it lets the thread's other work run.
constexpr std::size_t k_batch_turn = 64;

asio::awaitable<void> let_others_run() {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

struct EachOutcome {
    std::vector<base::Status> results;
    std::vector<std::shared_ptr<ManagedTorrent>> changed;
};

// Applies `change` (whether it changed the torrent, or its error) to every torrent
// in turn, letting the thread's other work run between turns, and gathers the
// torrents it changed.
template <typename Change>
asio::awaitable<EachOutcome> change_each(const std::vector<std::shared_ptr<ManagedTorrent>>& handles, Change change) {
    EachOutcome out;
    out.results.reserve(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (i != 0 && i % k_batch_turn == 0) {
            co_await let_others_run();
        }
        base::Result<bool> changed = change(handles[i]);
        if (!changed) {
            out.results.push_back(std::unexpected(std::move(changed.error())));
            continue;
        }
        out.results.emplace_back();
        if (*changed) {
            out.changed.push_back(handles[i]);
        }
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::vector<base::Status>> SessionImpl::pause_each(
    std::vector<std::shared_ptr<ManagedTorrent>> handles) {
    const auto pause = [this](const std::shared_ptr<ManagedTorrent>& handle) -> base::Result<bool> {
        trackers_stopping(*handle);
        if (auto paused = handle->pause(); !paused) {
            return std::unexpected(std::move(paused.error()));
        }
        return true;
    };
    EachOutcome outcome = co_await change_each(handles, pause);
    co_await try_update_persistence_metadata(outcome.changed);
    co_return std::move(outcome.results);
}

asio::awaitable<std::vector<base::Status>> SessionImpl::unpause_each(
    std::vector<std::shared_ptr<ManagedTorrent>> handles) {
    const auto start = [this](const std::shared_ptr<ManagedTorrent>& handle) -> base::Result<bool> {
        auto started = start_glue::resume(handle, [this, &handle] { return make_peer_rx(*handle, true); });
        if (!started) {
            return std::unexpected(std::move(started.error()));
        }
        return *started == StartOutcome::started;
    };
    EachOutcome outcome = co_await change_each(handles, start);
    co_await try_update_persistence_metadata(outcome.changed);
    co_return std::move(outcome.results);
}

asio::awaitable<base::Status> SessionImpl::update_only_files(std::shared_ptr<ManagedTorrent> handle,
                                                             std::set<std::size_t> only_files) {
    const auto before = handle->only_files();
    auto updated = handle->update_only_files(only_files);
    if (!updated) {
        co_return updated;
    }
    // Files are created only when needed, so a file selected now is given its length
    // here, as the check gives it to the files selected at start: it then exists even
    // when no piece ever writes to it (a file of length zero).
    std::vector<std::size_t> added;
    if (before) {
        std::copy_if(only_files.begin(), only_files.end(), std::back_inserter(added),
                     [&](std::size_t i) { return std::find(before->begin(), before->end(), i) == before->end(); });
    }
    if (!added.empty()) {
        auto job = [&handle, &added] { handle->set_selected_file_lengths(added); };
        co_await m_spawner.spawn_blocking(std::move(job));
    }
    co_await try_update_persistence_metadata(handle);
    co_return base::Status{};
}

base::Result<TorrentId> SessionImpl::id_of(const TorrentIdOrHash& torrent) const {
    if (const auto* given = torrent.id()) {
        return *given;
    }
    std::shared_lock lock(m_db_lock);
    if (const auto it = m_by_info_hash.find(*torrent.info_hash()); it != m_by_info_hash.end()) {
        return it->second;
    }
    return base::fail("no such torrent in db");
}

base::Result<SessionImpl::TakenFromTable> SessionImpl::take_from_table(TorrentId id) {
    // While the session still finds it: its totals for the stopped announces.
    if (const auto going = get(TorrentIdOrHash(id))) {
        trackers_stopping(*going);
    }
    // Out of the table first: nothing later can find it.
    TakenFromTable taken;
    {
        std::unique_lock lock(m_db_lock);
        const auto it = m_db.find(id);
        if (it == m_db.end()) {
            return base::fail("torrent with id " + std::to_string(id) + " did not exist");
        }
        taken.torrent = std::move(it->second);
        m_db.erase(it);
        m_by_info_hash.erase(taken.torrent->info_hash());
        m_link->torrent_changes.fetch_add(1, std::memory_order_acq_rel);
    }
    // Paused, and its storage in hand.
    if (auto paused = taken.torrent->pause(); !paused) {
        log::debug(k_target, "error pausing torrent before deletion: {}", paused.error().chain());
    }
    taken.metadata = taken.torrent->metadata();
    std::unique_ptr<storage::TorrentStorage> storage = start_glue::take_storage(*taken.torrent, id);
    taken.storage = std::move(storage);
    if (!*taken.storage) {
        taken.storage = taken.torrent->shared().storage_factory->create(taken.torrent->shared().output_folder);
    }
    return taken;
}

asio::awaitable<base::Status> SessionImpl::delete_torrent(TorrentIdOrHash torrent, bool delete_files) {
    auto found = id_of(torrent);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    // Stopped: the torrent stays stored, so its files stay too.
    if (m_persistence && m_persistence->closed()) {
        co_return base::fail("the session has stopped");
    }
    const TorrentId id = *found;
    // A removal is recorded before anything goes, so that a crash half way
    // through the session folder's files or the data leaves it to the next start
    // to finish.
    std::optional<swarmkeep_bencode::Id20> recorded;
    if (m_persistence) {
        if (const auto going = get(TorrentIdOrHash(id))) {
            session_persistence::OperationRecord op;
            op.kind = session_persistence::OperationRecord::Kind::removal;
            op.id = id;
            op.info_hash = going->info_hash();
            op.from = going->shared().output_folder;
            op.delete_files = delete_files;
            if (auto begun = co_await m_persistence->begin_operation(std::move(op)); begun) {
                recorded = going->info_hash();
            } else {
                // The removal goes on as it did without the record.
                log::warn(k_target, "{} id={}", begun.error().chain(), id);
            }
        }
    }
    auto taken = take_from_table(id);
    if (!taken) {
        if (recorded) {
            (void)co_await m_persistence->end_operation(*recorded, false);
        }
        co_return std::unexpected(std::move(taken.error()));
    }
    // The stored record; the .torrent file stays while the removal's record needs its file list.
    if (m_persistence) {
        auto gone = recorded ? co_await m_persistence->remove_record(id) : co_await m_persistence->remove_torrent(id);
        if (!gone) {
            log::error(k_target, "error deleting torrent from persistence database: {} id={}", gone.error().chain(),
                       id);
        } else {
            log::debug(k_target, "deleted torrent from persistence database id={}", id);
        }
    }
    // The files.
    if (delete_files) {
        if (!taken->storage) {
            co_return base::fail(
                base::Error("torrent deleted, but could not delete files", std::move(taken->storage.error())));
        }
        log::debug(k_target, "will delete files");
        const std::filesystem::path& folder = taken->torrent->shared().output_folder;
        if (recorded) {
            crash_seam("removing files");
        }
        co_await delete_data(taken->metadata, **taken->storage, folder, id);
    } else {
        log::debug(k_target, "not deleting files");
        if (recorded) {
            crash_seam("forgetting");
        }
    }
    // With the record go the torrent's .torrent file and bitfield.
    if (recorded) {
        if (auto ended = co_await m_persistence->end_operation(*recorded, true); !ended) {
            log::warn(k_target, "{} id={}", ended.error().chain(), id);
        }
    }
    log::info(k_target, "deleted torrent id={}", id);
    co_return base::Status{};
}

asio::awaitable<void> SessionImpl::delete_data(const std::shared_ptr<const TorrentMetadata>& metadata,
                                               const storage::TorrentStorage& storage,
                                               const std::filesystem::path& folder, TorrentId id) {
    if (metadata) {
        const auto& files = metadata->files();
        auto job = [&files, &storage] { delete_torrent_files(files, storage); };
        co_await m_spawner.spawn_blocking(std::move(job));
    }
    // The folder goes only when it is the torrent's own, named after it: a torrent
    // of one file (or of several put straight into a folder) lies in a folder the
    // user chose, which stays even once empty.
    const auto name = metadata ? metadata->name() : std::nullopt;
    const bool own = metadata && metadata->has_own_folder() && name && !name->empty() &&
                     folder.filename() == std::filesystem::path(*name);
    if (own && !same_folder(folder, m_output_folder)) {
        if (auto r = storage.remove_directory_if_empty({}); !r) {
            log::warn(k_target, "error removing {}: {} id={}", folder.string(), r.error().chain(), id);
        }
    }
}

asio::awaitable<base::Status> SessionImpl::take_out_for_readd(TorrentId id) {
    auto taken = take_from_table(id);
    if (!taken) {
        co_return std::unexpected(std::move(taken.error()));
    }
    const auto hash = taken->torrent->info_hash();
    taken->torrent.reset();
    // The record and the .torrent file stay until the torrent is back: a crash
    // meanwhile leaves them to the next start. The bitfield goes, so that the
    // torrent put back checks the data it finds.
    if (const auto factory = m_link->bitfield_factory) {
        if (auto removed = co_await factory->remove_bitfield(TorrentIdOrHash(hash)); !removed) {
            const base::Error* os = removed.error().find(base::ErrorKind::system);
            if (os == nullptr || os->code() != ENOENT) {
                log::warn(k_target, "error removing the bitfield of a torrent taken out: {} id={}",
                          removed.error().chain(), id);
            }
        }
    }
    co_return base::Status{};
}

asio::awaitable<void> SessionImpl::stop() {
    // Whatever still reaches this session from now on leaves the session folder
    // alone: the next session on it (a rebuild's) works from what it holds now.
    if (m_persistence) {
        m_persistence->close();
    }
    for (const auto& [id, handle] : torrents()) {
        trackers_stopping(*handle);
        if (auto paused = handle->pause(); !paused) {
            log::debug(k_target, "error pausing torrent: {}", paused.error().chain());
        }
    }
    // Each pause handed its torrent's newest have bits to the bitfield's writer; a
    // session started next on the same folder (a rebuild, the next run) reads
    // them, so they are on disk before this one is done.
    if (const auto factory = m_link ? m_link->bitfield_factory : nullptr) {
        if (!co_await factory->settle(k_settle_bound)) {
            log::warn(k_target, "not every bitfield was written before the session stopped");
        }
    }
    // The stopped announces need the session's sockets, and a dead tracker must not
    // hold up the exit.
    co_await m_announce_events->drain(stop_announce_bound);
    m_token.cancel();
    co_await sleep_for(std::chrono::seconds(1));
}

// ---------------------------------------------------------------- adding

asio::awaitable<base::Result<AddOutcome>> SessionImpl::add_torrent(AddSource source, std::optional<AddParams> given) {
    AddParams params = given ? std::move(*given) : AddParams{};
    PreparedAdd prepared;
    if (const auto* url = std::get_if<AddUrl>(&source)) {
        auto kind = classify_add_url(url->text);
        if (!kind) {
            co_return std::unexpected(std::move(kind.error()));
        }
        if (*kind == UrlKind::Magnet) {
            auto magnet = prepare_magnet(url->text, params);
            if (!magnet) {
                co_return std::unexpected(std::move(magnet.error()));
            }
            prepared = std::move(*magnet);
        } else {
            swarmkeep_http::Request request(url->text, k_max_torrent_file_bytes);
            auto response = co_await m_http_client->get(std::move(request));
            if (!response) {
                co_return base::fail(base::Error("error downloading torrent metadata", std::move(response.error())));
            }
            if (response->status < 200 || response->status > 299) {
                co_return base::fail("GET " + url->text + " returned " + swarmkeep_http::status_text(response->status));
            }
            auto bytes =
                std::make_shared<const swarmkeep_bencode::ByteBuffer>(swarmkeep_bencode::to_buffer(response->body));
            source = AddTorrentFileBytes{std::move(bytes)};
        }
    }
    if (auto* file = std::get_if<AddTorrentFileBytes>(&source)) {
        auto read = prepare_torrent_file(*file, params);
        // The caller's reading (a file list as long as the torrent's) is done with;
        // the rest of the add need not hold it.
        file->metainfo.reset();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        m_registries->set_tiers(read->file_info_hash, std::move(read->tiers));
        prepared = std::move(read->prepared);
    }
    if (auto overridden = apply_overrides(prepared, params); !overridden) {
        co_return std::unexpected(std::move(overridden.error()));
    }
    co_return co_await internal_add(std::move(params), std::move(prepared));
}

asio::awaitable<base::Result<AddOutcome>> SessionImpl::internal_add(AddParams params, PreparedAdd prepared) {
    // 1. Metadata and the peer source.
    std::shared_ptr<const TorrentMetadata> metadata = prepared.metadata;
    std::optional<PeerRx> peer_rx;
    std::vector<SocketAddr> seen_peers;
    if (!metadata) {
        MagnetRequest request;
        request.info_hash = prepared.info_hash;
        request.trackers = prepared.trackers;
        request.paused = params.paused;
        request.list_only = params.list_only;
        request.initial_peers = params.initial_peers;
        if (params.force_tracker_interval) {
            request.force_interval = *params.force_tracker_interval;
        }
        request.peer_options = params.peer_opts;
        request.hook = params.v2_magnet_hook;
        const auto sources = peer_source_context();
        const auto fetch = metadata_fetch_context();
        auto resolved = co_await resolve_magnet(sources, fetch, std::move(request));
        if (!resolved) {
            co_return std::unexpected(std::move(resolved.error()));
        }
        metadata = resolved->metadata;
        peer_rx = std::move(resolved->peer_source);
        seen_peers = std::move(resolved->seen_peers);
    } else if (!params.paused && !params.list_only) {
        std::optional<std::chrono::nanoseconds> interval;
        if (params.force_tracker_interval) {
            interval = *params.force_tracker_interval;
        }
        peer_rx = make_peer_rx_for_info_hash(peer_source_context(), prepared.info_hash, prepared.trackers, true,
                                             interval, params.initial_peers.value_or(std::vector<SocketAddr>{}),
                                             metadata->info().is_private);
    }

    // 3-4. Files and folder.
    auto only_files = select_only_files(*metadata, params.only_files, params.only_files_regex, params.list_only);
    if (!only_files) {
        co_return std::unexpected(std::move(only_files.error()));
    }
    auto name = default_sub_folder_name(*metadata, prepared.name);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    auto output_folder = choose_output_folder(m_output_folder, params, *name);
    if (!output_folder) {
        co_return std::unexpected(std::move(output_folder.error()));
    }

    // 5. List only.
    if (params.list_only) {
        co_return AddOutcome(
            ListedOnly{prepared.info_hash, metadata, *only_files, *output_folder, std::move(seen_peers)});
    }

    // 6-7. Storage factory and id.
    std::shared_ptr<const storage::StorageFactory> factory = params.storage_factory;
    if (!factory && params.create_check) {
        // The torrent's own: it checks each file of this folder before creating it.
        factory = std::make_shared<const storage::filesystem::FilesystemStorageFactory>(
            storage::filesystem::FilePool::process(), params.create_check, *output_folder);
    } else if (!factory) {
        // One for every torrent that brings none of its own: it holds nothing of theirs.
        static const auto k_files = std::make_shared<const storage::filesystem::FilesystemStorageFactory>();
        factory = k_files;
    }
    // 6b. Where the files go, and what already lies there; a torrent the
    // session holds already is told so below, without its data read again.
    bool held = false;
    {
        std::shared_lock lock(m_db_lock);
        held = m_by_info_hash.contains(prepared.info_hash);
    }
    if (!held && (params.placement_check || params.refuse_unverified_files)) {
        auto checked = co_await m_spawner.spawn_blocking([&]() -> base::Status {
            if (params.placement_check) {
                if (auto placed = params.placement_check(*output_folder, metadata->files()); !placed) {
                    return placed;
                }
            }
            if (params.refuse_unverified_files) {
                return verify_existing_files(*metadata, *output_folder, *factory, params.piece_hash_provider.get());
            }
            return {};
        });
        if (!checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
    }
    TorrentId id = 0;
    if (params.preferred_id) {
        id = *params.preferred_id;
    } else if (m_persistence) {
        auto allocated = co_await m_persistence->allocate_id();
        if (!allocated) {
            co_return std::unexpected(std::move(allocated.error()));
        }
        id = *allocated;
    } else {
        id = m_next_id.fetch_add(1, std::memory_order_acq_rel);
    }

    // 8. One permit of the blocking work for the length of the add.
    co_await m_spawner.semaphore().acquire();
    const PermitGuard permit(&m_spawner.semaphore());

    // 9-10. Duplicate check and creation under the table's write lock.
    std::shared_ptr<ManagedTorrent> handle;
    {
        std::unique_lock lock(m_db_lock);
        if (const auto same = m_by_info_hash.find(prepared.info_hash); same != m_by_info_hash.end()) {
            if (const auto it = m_db.find(same->second); it != m_db.end()) {
                co_return AddOutcome(AlreadyPresent{it->first, TorrentHandle(it->second)});
            }
        }
        if (const auto it = m_db.find(id); it != m_db.end()) {
            co_return AddOutcome(AlreadyPresent{it->first, TorrentHandle(it->second)});
        }
        auto shared = std::make_shared<ManagedTorrentShared>();
        shared->id = id;
        shared->info_hash = prepared.info_hash;
        shared->name = prepared.name;
        shared->output_folder = *output_folder;
        shared->trackers = SharedTrackers(std::set<std::string>(prepared.trackers.begin(), prepared.trackers.end()));
        shared->storage_factory = factory;
        shared->piece_hash_provider = params.piece_hash_provider;
        shared->v2_hashes = params.v2_hashes;
        shared->padded_tail = params.padded_tail;
        shared->session = m_link;
        if (m_registries) {
            shared->tracker_status = m_registries->status_table(prepared.info_hash);
        }
        shared->spawner = m_spawner;
        start_glue::fill_torrent_options(*shared, params, *this);
        // A seed that waits for its first peer opens nothing before it wakes.
        const bool open_now = (!params.paused && !params.wait_for_first_peer) || params.check_when_paused;
        base::Result<std::unique_ptr<storage::TorrentStorage>> storage =
            open_now ? factory->create_and_init(*output_folder, metadata->files(), params.allow_overwrite)
                     : factory->create(*output_folder);
        if (!storage) {
            co_return std::unexpected(std::move(storage.error()));
        }
        if (params.already_stored && !open_now && m_link->read_stored_torrent) {
            // A restored torrent that neither checks nor opens its data now waits
            // without its piece hashes from the start (its stored file has them): the
            // whole metadata of a large collection would otherwise all be in memory
            // at once, and leave holes among what the torrents keep.
            if (auto slim = metadata->without_piece_hashes()) {  // none when it gains too little
                metadata = std::move(slim);
            }
        }
        auto initializing = std::make_shared<torrent_state::InitializingState>(shared, metadata, std::move(*storage),
                                                                               *only_files, false, !open_now);
        handle = ManagedTorrent::create(shared, metadata, torrent_state::TorrentState(std::move(initializing)),
                                        *only_files, params.paused);
        m_db.emplace(id, handle);
        m_by_info_hash.emplace(prepared.info_hash, id);
        m_link->torrent_changes.fetch_add(1, std::memory_order_acq_rel);
    }
    // Listed now, and neither stored nor started yet. A test's hold waits on a
    // blocking thread, not on the runtime that serves what it asks meanwhile.
    if (has_crash_seam()) {
        auto hold = [] { crash_seam("listed"); };
        co_await m_spawner.spawn_blocking(std::move(hold));
    }

    // 11. The session folder.
    if (m_persistence && !params.already_stored) {
        auto stored = co_await m_persistence->put_torrent(id, *handle);
        if (!stored) {
            std::unique_lock lock(m_db_lock);
            m_db.erase(id);
            m_by_info_hash.erase(prepared.info_hash);
            m_link->torrent_changes.fetch_add(1, std::memory_order_acq_rel);
            co_return std::unexpected(std::move(stored.error()));
        }
    }

    // 12. Start.
    auto started = fault_seam("start")
                       ? base::Result<StartOutcome>(base::fail("the start failed at a test's seam"))
                       : start_glue::start(handle, std::move(peer_rx), params.paused, params.wait_for_first_peer);
    if (!started) {
        base::Error failed("error starting torrent", std::move(started.error()));
        // Refused whole: listed and stored, it would come back at the next start
        // though its caller heard it failed. Its folder is left as it is: the add
        // has written nothing (a file appears at its first write), so what lies
        // there is the user's.
        if (auto removed = co_await delete_torrent(TorrentIdOrHash(id), false); !removed && get(TorrentIdOrHash(id))) {
            // It stays (the session is stopping): then it is an add, which the next
            // start starts.
            log::warn(k_target, "{}; kept as added: {} id={}", failed.chain(), removed.error().chain(), id);
            co_return AddOutcome(AddedTorrent{id, TorrentHandle(handle)});
        }
        co_return base::fail(std::move(failed));
    }
    if (const auto torrent_name = metadata->name()) {
        // A restore says once how many came back: a line each would flood the
        // console of a large collection and slow its start.
        log::log(params.already_stored ? log::Level::debug : log::Level::info, k_target, "added torrent name={}",
                 *torrent_name);
    }
    co_return AddOutcome(AddedTorrent{id, TorrentHandle(handle)});
}

// ---------------------------------------------------------------- restore

namespace {

// How many restored torrents are being added at once. Enough to keep every worker
// busy; a bound so that what one add uses only in passing (its metainfo bytes, the
// parse, the start's first steps) is freed before the next ones take memory, and
// the blocks the torrents keep are not spread among thousands of freed ones.
constexpr std::size_t k_restore_in_flight = 128;
// Once full, the restore waits until this many are left: a wake for each torrent
// that ends would hand the restore between threads once a torrent.
constexpr std::size_t k_restore_refill = k_restore_in_flight / 2;
// How many torrents' held first work is handed on at a time, and how many trips
// through the runtime and the blocking pool each share gets before the next: its
// initialization reads the bitfield on the pool and goes on from there.
constexpr std::size_t k_held_share = 32;
constexpr int k_held_share_rounds = 3;

// How long after a restore its passing work (the torrents' first reads of their
// bitfields, the first rounds of the tasks they started) is mostly over.
constexpr std::chrono::seconds k_restore_settles{3};

// Hands on the torrents' held first work, then the memory the restore's passing
// work freed back to the system. glibc keeps the pages of freed blocks that lie
// between lasting ones, and the restore of a large collection frees its steps
// between the torrents it keeps; the one call gives back the whole pages among them.
asio::awaitable<void> return_restore_memory(spawn_utils::BlockingRunner runner, asio::any_io_executor executor,
                                            std::vector<std::move_only_function<void()>> held) {
    // The torrents' held first work, a share at a time: each share's first steps,
    // its trips to the blocking pool and their continuations before the next share.
    for (std::size_t next = 0; next < held.size();) {
        for (const std::size_t end = std::min(held.size(), next + k_held_share); next < end; ++next) {
            held[next]();
            held[next] = nullptr;
        }
        // Its first steps, then a trip behind the bitfield reads they queued on the
        // pool, then the steps those reads resume.
        co_await asio::post(executor, asio::use_awaitable);
        co_await runner.spawn_blocking([] {});
        for (int round = 0; round < k_held_share_rounds; ++round) {
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
    held.clear();
    held.shrink_to_fit();
    co_await sleep_for(k_restore_settles);
    co_await runner.spawn_blocking([] { swarmkeep::base::trim_freed_memory(); });
}

struct RestoreState {
    explicit RestoreState(const asio::any_io_executor& executor) : wake(executor) {}
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> added{0};
    detail::Notify wake;
};

asio::awaitable<void> restore_one(std::shared_ptr<SessionImpl> session, RestoredAdd add,
                                  swarmkeep_bencode::Id20 info_hash_v1, std::shared_ptr<RestoreState> state,
                                  const RestoreHook* hook) {
    const std::string info_hash = info_hash_v1.to_hex();
    try {
        // The application's per-torrent hooks, which the store does not keep. Here,
        // not in the restore's loop: the hook reads the metainfo, and the loop,
        // which hands out every torrent in turn, would do it for all of them alone.
        const auto* bytes = std::get_if<AddTorrentFileBytes>(&add.source);
        if (hook != nullptr && *hook && bytes != nullptr && bytes->bytes) {
            (*hook)(info_hash_v1, *bytes->bytes, add.params);
        }
        auto added = co_await session->add_torrent(std::move(add.source), std::move(add.params));
        if (!added) {
            log::error(k_target, "error adding torrent to session: {} info_hash={}", added.error().chain(), info_hash);
        } else if (state) {
            state->added.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (const std::exception& e) {
        log::error(k_target, "error adding torrent to session: {} info_hash={}", e.what(), info_hash);
    }
    // Only the last one, and the one that leaves room for the next share, wake the
    // restore: a wake per torrent is a hand-off between threads for each of thousands.
    if (state) {
        const std::size_t before = state->pending.fetch_sub(1, std::memory_order_acq_rel);
        if (before == 1 || before == k_restore_refill + 1) {
            state->wake.notify();
        }
    }
}

}  // namespace

asio::awaitable<base::Status> SessionImpl::restore() {
    auto stream = co_await m_persistence->read_all_torrents();
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<RestoreState>(executor);
    // Held by the loop until every add it counted has ended.
    state->pending.store(1, std::memory_order_release);
    const RestoreHook* hook = m_restore_hook ? &m_restore_hook : nullptr;
    {
        const std::lock_guard guard(m_link->held_work->lock);
        m_link->held_work->held.emplace();
    }
    for (;;) {
        auto next = co_await stream->next();
        if (!next) {
            break;
        }
        auto& [id, record] = *next;
        if (m_persistence->operation_elsewhere(id)) {
            // Out of the session for an operation another session of this process
            // runs: that one puts it back.
            continue;
        }
        // One record that cannot be brought back costs only that torrent.
        if (!record) {
            log::error(k_target, "error adding torrent to session: {} id={}", record.error().chain(), id);
            continue;
        }
        auto add = restored_add_request(id, *record);
        if (!add) {
            log::error(k_target, "error adding torrent to session: {} id={}", add.error().chain(), id);
            continue;
        }
        if (m_check_at_restore.contains(id)) {
            // Put back after a crash: its data is checked now, as the put-back would have.
            add->params.wait_for_first_peer = false;
            add->params.check_when_paused = true;
        }
        const swarmkeep_bencode::Id20 hash = record->info_hash;
        if (std::holds_alternative<AddUrl>(add->source)) {
            // A magnet waits for peers to send its metadata: the start does not wait
            // for it, and the session's token ends it.
            runtime::spawn_task(m_link->executor, m_token, k_target, "add_torrent",
                                restore_one(shared_from_this(), std::move(*add), hash, nullptr, hook));
            continue;
        }
        // The loop's own count is one of the pending.
        if (state->pending.load(std::memory_order_acquire) > k_restore_in_flight) {
            while (state->pending.load(std::memory_order_acquire) > k_restore_refill) {
                co_await state->wake.wait();
            }
        }
        state->pending.fetch_add(1, std::memory_order_acq_rel);
        // Runs to its end: the start waits for every one of these to count down. On
        // the session's own executor: spawn_task gives each its strand, and one over
        // the restore's strand would pass every step through both. Posted, not
        // started here: a task started here runs its add on this thread up to its
        // first wait, and the loop would then parse and set up every torrent in
        // turn while the other threads wait for work.
        asio::post(m_link->executor, [self = shared_from_this(), add = std::move(*add), hash, state, hook]() mutable {
            const auto on = self->m_link->executor;
            runtime::spawn_task(on, runtime::CancellationToken{}, k_target, "restore_torrent",
                                restore_one(std::move(self), std::move(add), hash, state, hook));
        });
    }
    if (state->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        while (state->pending.load(std::memory_order_acquire) > 0) {
            co_await state->wake.wait();
        }
    }
    std::vector<std::move_only_function<void()>> held;
    {
        const std::lock_guard guard(m_link->held_work->lock);
        held = std::move(*m_link->held_work->held);
        m_link->held_work->held.reset();
    }
    if (const std::size_t added = state->added.load(std::memory_order_relaxed); added > 0) {
        log::info(k_target, "restored {} torrent(s) from the session folder", added);
    }
    if (!held.empty() || state->added.load(std::memory_order_relaxed) > 0) {
        runtime::spawn_task(m_link->executor, m_token, k_target, "return_restore_memory",
                            return_restore_memory(m_spawner, m_link->executor, std::move(held)));
    }
    co_return base::Status{};
}

}  // namespace swarmkeep::session
