// Adding a torrent for a route that acknowledges the add only once it is
// stored: the service's checks and database writes run as a blocking job, and
// the handler then waits for the engine's part without holding a thread of the
// blocking pool, which the engine needs itself to store the torrent.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "webui/app.hpp"

namespace webui {

// How long a batch waits for its adds to be stored before it answers without them.
inline constexpr std::chrono::seconds k_add_store_bound{30};

// Adds one torrent and waits until the service has stored or refused it, at
// most until `deadline`: the outcome, none when the deadline passed first (the
// add goes on by itself), or the blocking pool's failure reply.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<bittorrent::session::StoredAdd>, Response>>
add_when_stored(const RequestContext& ctx, bittorrent::session::TorrentSource source,
                bittorrent::session::AddTorrentOptions options, std::chrono::steady_clock::time_point deadline);

}  // namespace webui
