// Where the session hands a torrent over to its own machinery: starting it,
// admitting an incoming peer to its live state, the numbers its tracker client
// announces, taking its storage back on deletion, and the torrent options an add
// puts into its shared part. Also the session's optional network services.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "session/incoming_check.hpp"
#include "session/peer_sources.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/session/add_torrent.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"
#include "swarmkeep/tracker/records.hpp"
#include "torrent_shared.hpp"

namespace swarmkeep_dualstack_sockets {
class BindDevice;
}  // namespace swarmkeep_dualstack_sockets

namespace swarmkeep::session {
class SessionImpl;
}  // namespace swarmkeep::session

namespace swarmkeep::session::start_glue {

// A start that finds the torrent under way drops the peer stream.
base::Result<StartOutcome> start(const std::shared_ptr<ManagedTorrent>& torrent, std::optional<PeerRx> peer_rx,
                                 bool paused, bool until_first_peer = false);
// Starts the torrent not paused, and makes its peer stream only when that set it
// going: a stream starts tracker, DHT and local discovery work at once.
base::Result<StartOutcome> resume(const std::shared_ptr<ManagedTorrent>& torrent,
                                  const std::function<std::optional<PeerRx>()>& make_peer_rx);
void admit_incoming(CheckedIncoming checked);
[[nodiscard]] std::shared_ptr<IncomingTorrent> incoming_view(TorrentId id, std::shared_ptr<ManagedTorrent> torrent);
[[nodiscard]] swarmkeep_tracker_comms::AnnounceStats announce_stats(const ManagedTorrent& torrent);
// Empties the torrent's state and returns its storage when it had one.
[[nodiscard]] std::unique_ptr<storage::TorrentStorage> take_storage(ManagedTorrent& torrent, TorrentId id);
void fill_torrent_options(ManagedTorrentShared& shared, const AddParams& params, const SessionImpl& session);

// With a local address, discovery keeps to the interface that holds it.
[[nodiscard]] base::Result<std::shared_ptr<LocalDiscovery>> start_local_discovery(
    const boost::asio::any_io_executor& executor, const runtime::CancellationToken& token,
    const swarmkeep_dualstack_sockets::BindDevice* device,
    const std::optional<swarmkeep_dualstack_sockets::IpAddr>& local_ip);
void start_port_forwarder(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& blocking,
                          std::uint16_t port, const swarmkeep_dualstack_sockets::BindDevice* device,
                          const runtime::CancellationToken& token);

}  // namespace swarmkeep::session::start_glue
