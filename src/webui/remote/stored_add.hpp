// Adding a torrent for a route that acknowledges the add only once it is
// stored: the service's checks and database writes run as a blocking job, and
// the handler then waits for the engine's part without holding a thread of the
// blocking pool, which the engine needs itself to store the torrent.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "webui/server/app.hpp"

namespace webui {

// Adds one torrent and waits until the service has stored or refused it, at
// most until `deadline`: the outcome, none when the deadline passed first, or
// the blocking pool's failure reply. When none, the route answers that the add
// failed, and a torrent that lands afterwards is removed again (its files
// kept) unless a later add of it was acknowledged meanwhile; an add that finds
// the torrent being removed that way also gives none (see LateAdds).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<bittorrent::session::StoredAdd>, Response>>
add_when_stored(const RequestContext& ctx, bittorrent::session::TorrentSource source,
                bittorrent::session::AddTorrentOptions options, std::chrono::steady_clock::time_point deadline,
                std::string_view log_target, std::string_view api);

}  // namespace webui
