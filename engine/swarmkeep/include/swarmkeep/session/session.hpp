// The engine session as front ends see it: one per running engine, made from its
// options. It holds the torrent table, the listeners, the DHT node, the IP lists,
// the statistics and the session folder's store; torrents are reached through
// opaque handles and every view is a plain value. Destroying the last reference
// cancels every task the session started.
//
// Every awaitable runs on the runtime the session was created on; the other
// members may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/byte_rates.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/moved_torrent.hpp"
#include "swarmkeep/session/add_torrent.hpp"
#include "swarmkeep/session/options.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/session/stats_snapshot.hpp"
#include "swarmkeep/torrent_handle.hpp"
#include "swarmkeep/torrent_id.hpp"
#include "swarmkeep/tracker/records.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::runtime {
class Runtime;
}  // namespace swarmkeep::runtime

namespace swarmkeep::session {

class SessionImpl;

// The engine's version in peer ids and the default user agent.
inline constexpr std::string_view k_engine_user_agent = "swarmkeep 9.1.0";
// "-sK9100-" followed by 12 random bytes.
[[nodiscard]] PeerId generate_peer_id();

// What became of a connection handed to the session as if it had been accepted.
enum class IncomingAdmission : std::uint8_t { Admitted, AlreadyActive, LimitReached };

class Session final {
public:
    // Starts an engine session: peer id, listeners, DHT, session folder, outgoing
    // connections, IP lists, UDP tracker client, accept loops, the restore of the
    // stored torrents and the speed estimator, in that order. rt: the runtime whose
    // workers run the session and whose blocking pool runs its file work; it must
    // outlive the session.
    static boost::asio::awaitable<base::Result<std::shared_ptr<Session>>> create(runtime::Runtime& rt,
                                                                                 std::filesystem::path output_folder,
                                                                                 SessionOptions options);
    // For the engine, which wraps its own session object.
    explicit Session(std::shared_ptr<SessionImpl> impl) noexcept;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Adding: a magnet link, a bare v1 hash, a .torrent URL or .torrent bytes.
    boost::asio::awaitable<base::Result<AddOutcome>> add_torrent(AddSource source, std::optional<AddParams> params);

    // Torrent operations. Pause errors: "torrent is already paused", "can't pause
    // torrent in error state"; delete errors: "no such torrent in db", "torrent with
    // id N did not exist", "torrent deleted, but could not delete files".
    boost::asio::awaitable<base::Status> pause(TorrentHandle torrent);
    boost::asio::awaitable<base::Status> unpause(TorrentHandle torrent);
    // The same for many torrents, each result in the torrents' order: the session
    // folder is written once for all of them (and is on disk when they return),
    // not once each.
    boost::asio::awaitable<std::vector<base::Status>> pause_each(std::vector<TorrentHandle> torrents);
    boost::asio::awaitable<std::vector<base::Status>> unpause_each(std::vector<TorrentHandle> torrents);
    boost::asio::awaitable<base::Status> update_only_files(TorrentHandle torrent, std::set<std::size_t> only_files);
    // With delete_files the removal is recorded in the session folder first, so
    // that a start after a crash part way finishes deleting the files.
    boost::asio::awaitable<base::Status> delete_torrent(TorrentIdOrHash torrent, bool delete_files);
    // Pauses every torrent, cancels every task of the session and waits a second.
    boost::asio::awaitable<void> stop();

    // Re-adding a torrent from its own metainfo under its old id: both steps, or
    // each on its own (a caller moving data does its work between them). The
    // torrent's files are never touched. The take-out records the re-add as
    // planned in the session folder before the torrent leaves, and the put-back
    // removes that record once the torrent is back; a start that finds one puts
    // the torrent back first (see SessionPersistenceConfig::finish_readd). A
    // put-back that fails leaves it there, for the next start.
    boost::asio::awaitable<std::expected<TorrentHandle, ReaddError>> readd_torrent(TorrentHandle torrent,
                                                                                   ReaddRequest request);
    boost::asio::awaitable<std::expected<TakenOut, ReaddError>> take_out(TorrentHandle torrent, ReaddRequest planned);
    boost::asio::awaitable<std::expected<TorrentHandle, ReaddError>> put_back(TakenOut taken, ReaddRequest request);
    // The same from a source and parameters the caller prepared; the torrent keeps its id.
    boost::asio::awaitable<std::expected<TorrentHandle, ReaddError>> put_back(TakenOut taken, AddSource source,
                                                                              AddParams params);
    // Blocking (a look at the session folder). When the session folder first
    // stored the torrent, which a re-add keeps; none without a session folder.
    [[nodiscard]] std::optional<std::chrono::sys_seconds> stored_since(const swarmkeep_bencode::Id20& info_hash) const;
    // The torrents whose removal with their data this session's start completed: a
    // crash had cut it short.
    [[nodiscard]] std::vector<swarmkeep_bencode::Id20> removed_at_start() const;

    // Runs a connection the application made (a web seed's pipe) through the
    // session's incoming check, as if it had been accepted from addr, and admits it
    // to its torrent's live state. Errors: the check's.
    boost::asio::awaitable<base::Result<IncomingAdmission>> accept_incoming(
        swarmkeep_dualstack_sockets::SocketAddr addr, vectored_traits::VectoredHalves halves, ConnectionKind kind);

    // Lookups: an empty handle when the session does not hold the torrent.
    [[nodiscard]] TorrentHandle get(const TorrentIdOrHash& torrent) const;
    // Every torrent with its id, in id order.
    [[nodiscard]] std::vector<std::pair<TorrentId, TorrentHandle>> torrents() const;
    // Grows whenever a torrent is added or removed or the state_version of one of
    // them grows: read before a pass over torrents(), an unchanged value says that
    // none of them changed what its state_version covers.
    [[nodiscard]] std::uint64_t torrents_version() const noexcept;
    // Grows whenever one of its torrents enters the error state (0 while none ever
    // did): a look for failed torrents finds none while it is 0.
    [[nodiscard]] std::uint64_t torrent_errors() const noexcept;
    // Grows whenever torrents_version does or a tracker's seeder or leecher count
    // changes (of any session in the process): read before a pass over torrents(),
    // an unchanged value says that no torrent's status_version moved.
    [[nodiscard]] std::uint64_t status_version() const noexcept;
    [[nodiscard]] SessionStatsSnapshot stats_snapshot() const;
    // The live torrents whose payload counters grew since the last call, into `out`
    // (its earlier content dropped); a torrent that counted while the call ran may
    // be named again by the next one, or twice. For one caller at a time: each call
    // starts the next round. A caller that keeps `out` from call to call allocates
    // nothing once it has grown.
    void take_moved(std::vector<MovedTorrent>& out) const;

    // The tracker tiers the session announces the torrent to; empty when none.
    [[nodiscard]] TrackerTiers tracker_tiers_of(const swarmkeep_bencode::Id20& info_hash) const;
    // Each tracker's last answer for the torrent, as (URL, status) pairs.
    [[nodiscard]] std::vector<std::pair<std::string, swarmkeep_tracker_comms::TrackerStatus>> tracker_statuses(
        const swarmkeep_bencode::Id20& info_hash) const;
    // The largest seeder and leecher counts its trackers reported (zero when none).
    [[nodiscard]] swarmkeep_tracker_comms::SwarmCounts tracker_swarm_counts(
        const swarmkeep_bencode::Id20& info_hash) const;

    // The DHT node's routing table size; none when the session runs no node.
    [[nodiscard]] std::optional<std::size_t> dht_node_count() const;
    // Replaces the session-wide download and upload limits (0: none).
    void set_rate_limits(limits::ByteRates rates);
    [[nodiscard]] limits::ByteRates rate_limits() const;
    [[nodiscard]] std::optional<swarmkeep_dualstack_sockets::SocketAddr> listen_addr() const;
    [[nodiscard]] std::optional<std::uint16_t> announce_port() const;
    [[nodiscard]] PeerId peer_id() const;
    [[nodiscard]] std::filesystem::path default_output_folder() const;

    // The engine's own object: complete only inside the engine, opaque elsewhere.
    [[nodiscard]] const std::shared_ptr<SessionImpl>& impl() const noexcept { return m_impl; }

private:
    std::shared_ptr<SessionImpl> m_impl;
};

}  // namespace swarmkeep::session
