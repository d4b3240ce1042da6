// Adding torrents for a route that acknowledges an add only once it is stored:
// the service's checks and database writes run as one blocking job for the
// whole batch, and the handler then waits for the engine's part without holding
// a thread of any pool, since the engine needs its own pool to store them.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "webui/server/app.hpp"

namespace webui {

// Adds the torrents, in order, and waits until the service has stored or
// refused each, at most until `deadline`: the outcome of each, in order, none
// for one whose deadline passed first; or the blocking pool's failure reply.
// A route answers that an add with none failed, and a torrent that lands
// afterwards is removed again (its files kept, by a task of the service that
// nothing waits for) unless a later add of it was acknowledged meanwhile; an
// add that finds the torrent being removed that way also gives none (see
// LateAdds).
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::vector<std::optional<bittorrent::session::StoredAdd>>, Response>>
add_when_stored(
    const RequestContext& ctx,
    std::vector<std::pair<bittorrent::session::TorrentSource, bittorrent::session::AddTorrentOptions>> torrents,
    std::chrono::steady_clock::time_point deadline, std::string_view log_target, std::string_view api);

}  // namespace webui
