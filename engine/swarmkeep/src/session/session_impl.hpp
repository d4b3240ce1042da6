// The engine's own session object behind the public session: the torrent table,
// the listeners' tasks, the DHT node, the IP lists, the statistics and the session
// folder's store. Destroying it cancels every task it started.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "limits.hpp"
#include "session/add_steps.hpp"
#include "session/incoming_check.hpp"
#include "session/peer_sources.hpp"
#include "session/resolve_magnet.hpp"
#include "session/stats_snapshot.hpp"
#include "session_stats.hpp"
#include "spawn_utils.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/ip_ranges.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/session/options.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_id.hpp"

namespace swarmkeep {
class ManagedTorrent;
class TorrentMetadata;
struct SessionLink;
}  // namespace swarmkeep

namespace swarmkeep::storage {
class TorrentStorage;
}  // namespace swarmkeep::storage

namespace swarmkeep::runtime {
class Runtime;
}  // namespace swarmkeep::runtime

namespace swarmkeep::stream_connect {
class StreamConnector;
}  // namespace swarmkeep::stream_connect

namespace swarmkeep::listen {
struct ListenResult;
}  // namespace swarmkeep::listen

namespace swarmkeep_utp {
class UtpSocket;
}  // namespace swarmkeep_utp

namespace swarmkeep::session_persistence {
class SessionPersistenceStore;
struct OperationRecord;
}  // namespace swarmkeep::session_persistence

namespace swarmkeep::session {

// The session's torrents in id order in one array: the service and the front ends
// walk all of them every second, which over a tree is a walk of scattered nodes.
// Ids grow with every add, so an add appends in all but a race of two adds.
class TorrentTable {
public:
    using Entry = std::pair<TorrentId, std::shared_ptr<ManagedTorrent>>;
    using const_iterator = std::vector<Entry>::const_iterator;

    [[nodiscard]] const_iterator begin() const noexcept { return m_entries.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return m_entries.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_entries.size(); }
    [[nodiscard]] const_iterator find(TorrentId id) const noexcept {
        const auto it = lower_bound(id);
        return it != m_entries.end() && it->first == id ? it : m_entries.end();
    }
    void emplace(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) {
        const auto it = lower_bound(id);
        if (it == m_entries.end() || it->first != id) {
            m_entries.emplace(it, id, std::move(torrent));
        }
    }
    void erase(const_iterator it) { m_entries.erase(it); }
    void erase(TorrentId id) {
        if (const auto it = find(id); it != m_entries.end()) {
            m_entries.erase(it);
        }
    }

private:
    [[nodiscard]] const_iterator lower_bound(TorrentId id) const noexcept {
        return std::ranges::lower_bound(m_entries, id, {}, &Entry::first);
    }

    std::vector<Entry> m_entries;
};

// Longest the stop of a session waits for its torrents' stopped announces.
inline constexpr std::chrono::milliseconds stop_announce_bound{2500};

class SessionImpl final : public IncomingCheckSession, public std::enable_shared_from_this<SessionImpl> {
public:
    // Starts an engine session: peer id, listeners, DHT, session folder, outgoing
    // connections, IP lists, UDP tracker client, accept loops, the restore of the
    // stored torrents and the speed estimator, in that order. rt: the runtime whose
    // workers run the session and whose blocking pool runs its file work; it must
    // outlive the session.
    static boost::asio::awaitable<base::Result<std::shared_ptr<SessionImpl>>> create(
        runtime::Runtime& rt, std::filesystem::path output_folder, SessionOptions options);
    ~SessionImpl() override;
    SessionImpl(const SessionImpl&) = delete;
    SessionImpl& operator=(const SessionImpl&) = delete;

    // Adding: a magnet link, a bare v1 hash, a .torrent URL or .torrent bytes.
    boost::asio::awaitable<base::Result<AddOutcome>> add_torrent(AddSource source, std::optional<AddParams> params);

    // Torrent operations; each store update after a successful operation is only
    // logged when it fails.
    boost::asio::awaitable<base::Status> pause(std::shared_ptr<ManagedTorrent> handle);
    boost::asio::awaitable<base::Status> unpause(std::shared_ptr<ManagedTorrent> handle);
    boost::asio::awaitable<std::vector<base::Status>> pause_each(std::vector<std::shared_ptr<ManagedTorrent>> handles);
    boost::asio::awaitable<std::vector<base::Status>> unpause_each(
        std::vector<std::shared_ptr<ManagedTorrent>> handles);
    boost::asio::awaitable<base::Status> update_only_files(std::shared_ptr<ManagedTorrent> handle,
                                                           std::set<std::size_t> only_files);
    // Errors: "no such torrent in db", "torrent with id N did not exist", "torrent
    // deleted, but could not delete files".
    boost::asio::awaitable<base::Status> delete_torrent(TorrentIdOrHash torrent, bool delete_files);
    // The first step of a re-add: out of the table and paused, its bitfield
    // dropped, its stored record and .torrent file kept until it is back.
    boost::asio::awaitable<base::Status> take_out_for_readd(TorrentId id);
    // Error: "no such torrent in db".
    [[nodiscard]] base::Result<TorrentId> id_of(const TorrentIdOrHash& torrent) const;
    [[nodiscard]] const std::shared_ptr<session_persistence::SessionPersistenceStore>& persistence() const noexcept {
        return m_persistence;
    }
    // What the start finished of the operations the last run left under way: the
    // torrents whose removal it completed.
    [[nodiscard]] const std::vector<swarmkeep_bencode::Id20>& removed_at_start() const noexcept {
        return m_removed_at_start;
    }
    boost::asio::awaitable<void> try_update_persistence_metadata(std::shared_ptr<ManagedTorrent> handle);
    // The same for many, with one write of the session folder.
    boost::asio::awaitable<void> try_update_persistence_metadata(
        const std::vector<std::shared_ptr<ManagedTorrent>>& handles);
    // Pauses every torrent, waits up to stop_announce_bound for the stopped announces
    // to the trackers, cancels every task of the session and waits a second.
    boost::asio::awaitable<void> stop();

    // Lookups.
    [[nodiscard]] std::shared_ptr<ManagedTorrent> get(const TorrentIdOrHash& torrent) const;
    // Every torrent with its id, in id order.
    [[nodiscard]] std::vector<std::pair<TorrentId, std::shared_ptr<ManagedTorrent>>> torrents() const;
    [[nodiscard]] SessionStatsSnapshot stats_snapshot() const;
    [[nodiscard]] const std::shared_ptr<session_stats::SessionStats>& stats() const noexcept { return m_stats; }

    // The hashes the torrent's trackers know it by: its v1 hash and, for a hybrid
    // torrent, the first 20 bytes of its v2 hash.
    [[nodiscard]] static std::vector<swarmkeep_bencode::Id20> announce_hashes(const ManagedTorrent& torrent);
    // Tells the torrent's running tracker starts that it stops (before it is paused
    // or removed) or that its download finished.
    void trackers_stopping(const ManagedTorrent& torrent) const;
    void trackers_finished(TorrentId id) const;

    // The torrent's peer stream from every applicable source; none when none applies.
    [[nodiscard]] std::optional<PeerRx> make_peer_rx(const ManagedTorrent& torrent, bool announce) const;

    // The session's own parts, for the torrent service's views.
    [[nodiscard]] const PeerId& peer_id_bytes() const noexcept { return m_peer_id; }
    [[nodiscard]] std::optional<SocketAddr> listen_addr() const noexcept { return m_listen_addr; }
    [[nodiscard]] std::optional<std::uint16_t> announce_port() const noexcept { return m_announce_port; }
    [[nodiscard]] const std::shared_ptr<swarmkeep_dht::Dht>& dht() const noexcept { return m_dht; }
    [[nodiscard]] limits::Limits& ratelimits() noexcept { return *m_ratelimits; }
    [[nodiscard]] const limits::Limits& ratelimits() const noexcept { return *m_ratelimits; }
    [[nodiscard]] const std::shared_ptr<TrackerRegistries>& tracker_registries() const noexcept { return m_registries; }
    [[nodiscard]] const std::filesystem::path& default_output_folder() const noexcept { return m_output_folder; }
    [[nodiscard]] const runtime::CancellationToken& cancellation_token() const noexcept { return m_token; }
    [[nodiscard]] const std::shared_ptr<SessionLink>& link() const noexcept { return m_link; }
    [[nodiscard]] std::optional<std::size_t> default_peer_limit() const noexcept { return m_default_peer_limit; }
    [[nodiscard]] const peer_connection::PeerConnectionOptions& peer_options() const noexcept { return m_peer_opts; }
    [[nodiscard]] bool disable_pex() const noexcept { return m_disable_pex; }
    [[nodiscard]] bool anonymous_mode() const noexcept { return m_anonymous_mode; }

    // IncomingCheckSession
    [[nodiscard]] std::optional<std::chrono::nanoseconds> read_write_timeout() const override;
    [[nodiscard]] const ip_ranges::IpRanges& block_list() const override { return *m_blocklist; }
    [[nodiscard]] const ip_ranges::IpRanges* allow_list() const override { return m_allowlist.get(); }
    void count_blocked_incoming_connection() override;
    [[nodiscard]] std::shared_ptr<const IncomingStreamTransform> incoming_transform() const override {
        return m_incoming_transform;
    }
    [[nodiscard]] std::vector<InfoHash20> collect_info_hashes() const override;
    [[nodiscard]] std::shared_ptr<IncomingTorrent> find_torrent(const InfoHash20& info_hash) const override;
    [[nodiscard]] std::array<std::byte, 20> peer_id() const override { return m_peer_id; }
    [[nodiscard]] IncomingCheckGate& incoming_check_gate() override { return m_check_gate; }

    struct Parts;

private:
    explicit SessionImpl(Parts parts);

    boost::asio::awaitable<base::Result<AddOutcome>> internal_add(AddParams params, PreparedAdd prepared);
    boost::asio::awaitable<base::Status> restore();
    // Finishes the operations the last run left under way, before the restore (see
    // finish_interrupted.cpp).
    boost::asio::awaitable<void> finish_interrupted(
        const std::function<std::filesystem::path(const InterruptedReadd&)>& finish_readd);
    boost::asio::awaitable<void> finish_removal(const session_persistence::OperationRecord& op);
    boost::asio::awaitable<void> finish_readd(
        const session_persistence::OperationRecord& op,
        const std::function<std::filesystem::path(const InterruptedReadd&)>& finish);
    struct TakenFromTable {
        std::shared_ptr<ManagedTorrent> torrent;
        std::shared_ptr<const TorrentMetadata> metadata;
        base::Result<std::unique_ptr<storage::TorrentStorage>> storage = base::fail("no storage");
    };
    // Tells the trackers, takes the torrent out of the table, pauses it and gets
    // hold of its storage. Error: "torrent with id N did not exist".
    base::Result<TakenFromTable> take_from_table(TorrentId id);
    // Deletes the files and the folders they leave empty, and the output folder
    // unless it is the session's default one.
    boost::asio::awaitable<void> delete_data(const std::shared_ptr<const TorrentMetadata>& metadata,
                                             const storage::TorrentStorage& storage,
                                             const std::filesystem::path& folder, TorrentId id);
    [[nodiscard]] PeerSourceContext peer_source_context() const;
    [[nodiscard]] MetadataFetchContext metadata_fetch_context() const;
    void spawn_listener_tasks(listen::ListenResult listeners);
    static base::Result<std::shared_ptr<LocalDiscovery>> start_local_discovery(
        const boost::asio::any_io_executor& executor, const runtime::CancellationToken& token,
        const swarmkeep_dualstack_sockets::BindDevice* device,
        const std::optional<swarmkeep_dualstack_sockets::IpAddr>& local_ip);
    static boost::asio::awaitable<void> speed_estimator(std::weak_ptr<SessionImpl> weak,
                                                        runtime::CancellationToken token);

    runtime::Runtime* m_rt;
    PeerId m_peer_id{};
    peer_connection::PeerConnectionOptions m_peer_opts;
    std::optional<std::size_t> m_default_peer_limit;
    std::filesystem::path m_output_folder;
    // Shared with the live torrents, which check the peers they dial.
    std::shared_ptr<const ip_ranges::IpRanges> m_blocklist;
    std::shared_ptr<const ip_ranges::IpRanges> m_allowlist;
    std::string m_user_agent;
    std::optional<SocketAddr> m_listen_addr;
    std::optional<swarmkeep_dualstack_sockets::BindDevice> m_bind_device;
    // Held for the session's life; closed by its token (see ListenResult).
    std::shared_ptr<swarmkeep_utp::UtpSocket> m_utp_refuser;
    spawn_utils::BlockingRunner m_spawner;
    std::shared_ptr<const stream_connect::StreamConnector> m_connector;
    std::optional<swarmkeep_http::HttpClient> m_http_client;
    std::shared_ptr<swarmkeep_tracker_comms::tracker_comms_udp::UdpTrackerClient> m_udp_tracker_client;
    // Spreads the torrents' announces to each tracker (see AnnounceSchedule).
    std::shared_ptr<swarmkeep_tracker_comms::AnnounceSchedule> m_announce_schedule =
        std::make_shared<swarmkeep_tracker_comms::AnnounceSchedule>();
    // Where the torrents' trackers wait between announces (see AnnounceQueue).
    std::shared_ptr<swarmkeep_tracker_comms::AnnounceQueue> m_announce_queue;
    // The torrents' completed and stopped announces (see AnnounceEvents).
    std::shared_ptr<swarmkeep_tracker_comms::AnnounceEvents> m_announce_events;
    // What the torrents' trackers report, one source for all of them; made at the
    // first peer source context (it holds the session weakly).
    mutable std::once_flag m_announce_stats_made;
    mutable std::shared_ptr<const swarmkeep_tracker_comms::AnnounceStatsSource> m_announce_stats;
    runtime::CancellationToken m_token;
    std::vector<std::string> m_trackers;
    std::shared_ptr<spawn_utils::AsyncSemaphore> m_init_semaphore;
    std::shared_ptr<session_stats::SessionStats> m_stats;
    mutable std::shared_mutex m_db_lock;
    TorrentTable m_db;
    // The ids of m_db by v1 info hash, kept with it under m_db_lock: lookups by hash
    // are frequent (every front end refresh, every incoming peer) and the table may
    // hold thousands of torrents.
    std::unordered_map<swarmkeep_bencode::Id20, TorrentId> m_by_info_hash;
    std::atomic<TorrentId> m_next_id{0};
    std::shared_ptr<swarmkeep_dht::Dht> m_dht;
    std::shared_ptr<const IncomingStreamTransform> m_incoming_transform;
    RestoreHook m_restore_hook;
    // Set before the restore by finish_interrupted: the torrents it put back, which
    // the restore checks at once, and those whose removal it completed.
    std::set<TorrentId> m_check_at_restore;
    std::vector<swarmkeep_bencode::Id20> m_removed_at_start;
    std::shared_ptr<session_persistence::SessionPersistenceStore> m_persistence;
    std::shared_ptr<LocalDiscovery> m_lsd;
    std::shared_ptr<limits::Limits> m_ratelimits;  // shared with the live torrents
    std::shared_ptr<TrackerRegistries> m_registries;
    std::optional<std::uint16_t> m_announce_port;
    bool m_disable_trackers = false;
    bool m_ipv4_only = false;
    bool m_disable_pex = false;
    bool m_anonymous_mode = false;
    IncomingCheckGate m_check_gate;
    std::shared_ptr<SessionLink> m_link;
    runtime::CancellationToken::DropGuard m_cancellation_guard;
};

}  // namespace swarmkeep::session
