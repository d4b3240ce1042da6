// Adding a torrent for a route that acknowledges the add only once it is
// stored: the service's checks and database writes run as a blocking job, and
// the handler then waits for the engine's part without holding a thread of the
// blocking pool, which the engine needs itself to store the torrent.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "webui/server/app.hpp"

namespace webui {

// How long a batch waits for its adds to be stored before it answers without them.
inline constexpr std::chrono::seconds k_add_store_bound{30};

// What becomes of an outcome that comes after the deadline: called exactly once
// in its place, on one of the service's threads (so it must not block).
using LateAdd = std::function<void(bittorrent::session::StoredAdd)>;

// Adds one torrent and waits until the service has stored or refused it, at
// most until `deadline`: the outcome, none when the deadline passed first (the
// add goes on by itself, and `late`, when given, gets its outcome), or the
// blocking pool's failure reply. Either the caller gets the outcome or `late`
// does, never both.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<bittorrent::session::StoredAdd>, Response>>
add_when_stored(const RequestContext& ctx, bittorrent::session::TorrentSource source,
                bittorrent::session::AddTorrentOptions options, std::chrono::steady_clock::time_point deadline,
                LateAdd late = {});

}  // namespace webui
