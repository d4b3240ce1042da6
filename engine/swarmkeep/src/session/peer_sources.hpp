// The peer sources of one torrent: the DHT search, the local service discovery
// announce, the tracker client and the caller's initial peers, merged into the one
// stream of (address, origin) records that a torrent consumes. Dropping the stream
// stops every source it started.
//
// Also the two per-info-hash registries the tracker side shares with the views
// (tracker tiers, tracker status tables) and the statistics source the tracker
// client asks before each announce.
//
// The builder reads what it needs of the engine session from a PeerSourceContext,
// which the session fills; nothing here holds the session itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peer_origin.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/runtime/item_stream.hpp"
#include "swarmkeep/tracker/announce_events.hpp"
#include "swarmkeep/tracker/announce_queue.hpp"
#include "swarmkeep/tracker/announce_schedule.hpp"
#include "swarmkeep/tracker/records.hpp"

namespace swarmkeep_dht {
class Dht;
}
namespace swarmkeep_tracker_comms::tracker_comms_udp {
class UdpTrackerClient;
}

namespace swarmkeep::session {

using swarmkeep_bencode::Id20;
using swarmkeep_dualstack_sockets::SocketAddr;

// One address of a peer stream and the source that produced it.
struct PeerRecord {
    SocketAddr addr;
    PeerOrigin origin = PeerOrigin::Dht;
};

// The torrent's merged stream of peer records.
using PeerRx = runtime::ItemStream<PeerRecord>;
// What one source yields: plain addresses.
using AddrStream = runtime::ItemStream<SocketAddr>;

// Records queued before the sources wait for the torrent to take some.
inline constexpr std::size_t peer_rx_capacity = 64;
// Port given to trackers when the session has no announce port.
inline constexpr std::uint16_t default_tracker_port = 4240;

// Local service discovery as the peer sources use it: per info hash, a stream of
// the peers found on the local network that, with a port, also announces it.
// Dropping the stream stops the announces.
class LocalDiscovery {
public:
    virtual ~LocalDiscovery() = default;
    [[nodiscard]] virtual AddrStream announce(const Id20& info_hash, std::optional<std::uint16_t> port) = 0;
};

// Tracker tiers (info hash -> tiers of URLs) and tracker status tables (info hash
// -> shared table), each behind its own lock. The status registry's lock is never
// held while a table's own lock is taken. Any thread.
class TrackerRegistries {
public:
    using Tiers = std::vector<std::vector<std::string>>;

    // Replaces the tiers of a torrent; an empty list removes the entry.
    void set_tiers(const Id20& info_hash, Tiers tiers);
    // A copy of the registered tiers, or an empty list.
    [[nodiscard]] Tiers tracker_tiers_of(const Id20& info_hash) const;

    // The hash's status table, created empty and registered on first use; later
    // calls share it. Entries are never removed.
    [[nodiscard]] std::shared_ptr<swarmkeep_tracker_comms::TrackerStatusTable> status_table(const Id20& info_hash);
    // A copy of the hash's table as (URL, status) pairs; empty for an unknown hash.
    [[nodiscard]] std::vector<std::pair<std::string, swarmkeep_tracker_comms::TrackerStatus>> tracker_status_snapshot(
        const Id20& info_hash) const;
    [[nodiscard]] swarmkeep_tracker_comms::SwarmCounts tracker_swarm_counts(const Id20& info_hash) const;

private:
    // The hash's table, or none.
    [[nodiscard]] std::shared_ptr<swarmkeep_tracker_comms::TrackerStatusTable> table_of(const Id20& info_hash) const;

    mutable std::mutex m_tiers_mutex;
    // Equal lists are held once: a collection from one tracker names the same
    // tiers for every torrent.
    std::unordered_map<Id20, std::shared_ptr<const Tiers>> m_tiers;
    std::shared_ptr<const Tiers> m_last_tiers;
    mutable std::shared_mutex m_status_mutex;
    // Hashed: the torrent list looks up every torrent once a second.
    std::unordered_map<Id20, std::shared_ptr<swarmkeep_tracker_comms::TrackerStatusTable>> m_status;
};

// The tier list of a torrent from its metainfo announce-list and the add-time
// trackers: entries that are not UTF-8 URLs are skipped, tiers left empty dropped;
// see the add parameters `trackers`, `replace_trackers` and `tracker_tiers`.
[[nodiscard]] TrackerRegistries::Tiers compute_tracker_tiers(
    const std::vector<std::vector<swarmkeep_bencode::ByteBuffer>>& announce_list,
    const std::optional<std::vector<std::string>>& trackers, bool replace_trackers,
    const std::optional<std::vector<std::vector<std::string>>>& tracker_tiers);

// The session's answer for one info hash: the torrent's transfer totals and its
// announce state code, or none when no torrent of the session has that v1 hash.
using AnnounceStatsLookup = std::function<std::optional<swarmkeep_tracker_comms::AnnounceStats>(const Id20&)>;

// The tracker client's statistics source, one for every torrent of a session. Never
// fails: a hash the lookup does not know gets zeros with state 0.
class TrackerStatsProvider final : public swarmkeep_tracker_comms::AnnounceStatsSource {
public:
    explicit TrackerStatsProvider(AnnounceStatsLookup lookup) : m_lookup(std::move(lookup)) {}
    [[nodiscard]] swarmkeep_tracker_comms::AnnounceStats snapshot(const Id20& info_hash) const override;

private:
    AnnounceStatsLookup m_lookup;
};

// What the peer sources take from the engine session.
struct PeerSourceContext {
    std::shared_ptr<swarmkeep_dht::Dht> dht;  // none: the DHT is off
    std::shared_ptr<LocalDiscovery> lsd;      // none: local service discovery is off
    bool disable_trackers = false;
    std::vector<std::string> trackers;  // added to every public torrent
    std::optional<std::uint16_t> announce_port;
    Id20 peer_id;
    std::optional<swarmkeep_http::HttpClient> http_client;  // none: no HTTP trackers
    std::shared_ptr<swarmkeep_tracker_comms::tracker_comms_udp::UdpTrackerClient> udp_tracker_client;
    // Shared by the session's torrents; none: every announce goes when its loop says.
    std::shared_ptr<swarmkeep_tracker_comms::AnnounceSchedule> announce_schedule;
    // The session's queue of waiting announces; none: each tracker loops on its own.
    std::shared_ptr<swarmkeep_tracker_comms::AnnounceQueue> announce_queue;
    // The session's completed and stopped announces; none: trackers hear neither.
    std::shared_ptr<swarmkeep_tracker_comms::AnnounceEvents> announce_events;
    std::shared_ptr<TrackerRegistries> registries;  // required
    // Shared by the session's torrents; none: every announce reports zeros.
    std::shared_ptr<const swarmkeep_tracker_comms::AnnounceStatsSource> announce_stats;
    // Every source also stops when this is cancelled (the session's token).
    std::optional<runtime::CancellationToken> cancellation_token;
};

// The peer stream of one info hash, or none when there is no source at all.
// announce: whether the DHT and local service discovery announce our port.
// is_private: neither the DHT nor local service discovery is asked, only the first
// tracker is used (with a warning when there were more) and the session's trackers
// are not added. Synchronous: every source is set up before it returns; the
// sources start working when the stream is first polled.
[[nodiscard]] std::optional<PeerRx> make_peer_rx_for_info_hash(const PeerSourceContext& ctx, const Id20& info_hash,
                                                               std::vector<std::string> tracker_urls, bool announce,
                                                               std::optional<std::chrono::nanoseconds> force_interval,
                                                               std::vector<SocketAddr> initial_peers, bool is_private);

// What the peer stream of a torrent takes from the torrent.
struct TorrentPeerSourceInfo {
    Id20 info_hash_v1;
    std::optional<swarmkeep_bencode::Id32> info_hash_v2;  // a hybrid torrent's second hash
    bool is_private = false;                              // false while metadata is unresolved
    std::vector<std::string> trackers;
    std::vector<SocketAddr> initial_peers;
    std::optional<std::chrono::nanoseconds> force_interval;
};

// The torrent's stream: one for its v1 hash and, for a hybrid torrent, one for the
// first 20 bytes of its v2 hash (no initial peers there), merged.
[[nodiscard]] std::optional<PeerRx> make_peer_rx(const PeerSourceContext& ctx, const TorrentPeerSourceInfo& torrent,
                                                 bool announce);

// Merges the present streams into one that ends when all of them have ended;
// none when none is present. Dropping it drops every input.
[[nodiscard]] std::optional<PeerRx> merge_peer_streams(std::vector<PeerRx> streams,
                                                       std::optional<runtime::CancellationToken> parent = std::nullopt);

// A stream that yields each address in order with the origin given, then ends.
[[nodiscard]] PeerRx peer_rx_from_list(std::vector<SocketAddr> addrs, PeerOrigin origin);
// A stream that yields each record in order, then ends.
[[nodiscard]] PeerRx peer_rx_from_records(std::vector<PeerRecord> records);

// Tags every address of a source with its origin as it is taken, without a stream
// or task of its own: the source alone decides when it ends.
[[nodiscard]] PeerRx tag_addresses(AddrStream source, PeerOrigin origin);

// Tags every address of a source with its origin through a stream of its own, whose
// forwarder also ends with parent.
[[nodiscard]] PeerRx tag_stream(AddrStream source, PeerOrigin origin,
                                std::optional<runtime::CancellationToken> parent = std::nullopt);

}  // namespace swarmkeep::session
