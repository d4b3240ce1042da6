// Adding a torrent for a route that acknowledges the add only once it is
// stored: the service's checks and database writes run as a blocking job, and
// the handler then waits for the engine's part without holding a thread of the
// blocking pool, which the engine needs itself to store the torrent.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "webui/app.hpp"

namespace webui {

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

// A `late` for a route that answers a timed-out add as failed: what is stored
// after that answer is removed again (its files kept), since the client was
// told nothing was added and may well add it again. `target` and `api` name
// the route in the log.
[[nodiscard]] LateAdd take_back_late_add(const RequestContext& ctx, std::string_view target, std::string_view api);

}  // namespace webui
