// The two steps of a re-add on the engine's own session and torrent objects.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/session/readd.hpp"

namespace swarmkeep {
class ManagedTorrent;
}  // namespace swarmkeep

namespace swarmkeep::session {

class SessionImpl;

// Step 1: records the re-add as planned, then takes the torrent out keeping its
// files (errors: snapshot; remove, also when the record cannot be written).
boost::asio::awaitable<std::expected<TakenOut, ReaddError>> take_out(SessionImpl& session,
                                                                     std::shared_ptr<ManagedTorrent> handle,
                                                                     const ReaddRequest& planned);
// Step 2: adds it back under its old id, then removes the re-add's record (error:
// add; the record then stays, for the next start to put the torrent back).
boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> put_back(SessionImpl& session,
                                                                                            TakenOut taken,
                                                                                            ReaddRequest request);
// The same from a source and parameters the caller prepared (its id is set here).
boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> put_back(SessionImpl& session,
                                                                                            TakenOut taken,
                                                                                            AddSource source,
                                                                                            AddParams params);

// Both steps. Runs on the session's executor. The torrent's files are never touched.
boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> readd_torrent(
    SessionImpl& session, std::shared_ptr<ManagedTorrent> handle, ReaddRequest request);

// The add parameters of a re-add (exposed for tests).
[[nodiscard]] AddParams readd_params(const ReaddRequest& request, std::optional<TorrentId> id);

}  // namespace swarmkeep::session
