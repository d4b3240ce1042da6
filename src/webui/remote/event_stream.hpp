// The event stream: GET /api/events keeps its answer open and sends the web
// remote's whole state once a second as Server-Sent Events, so the page
// authenticates once instead of polling.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "webui/server/app.hpp"
#include "webui/server/body_channel.hpp"

namespace webui {

// Frames waiting for a slow client, beyond the one the feed may always place.
inline constexpr std::size_t k_event_frames = 4;

// The handler: starts a feed on the worker and answers 200 with
// "text/event-stream", "Cache-Control: no-store", "X-Accel-Buffering: no" and
// the feed's frames as the chunked body.
boost::asio::awaitable<Response> get_events(RequestContext& ctx);

// One connection's feed: counts itself in EVENT_CLIENTS, then sends "data: " +
// the snapshot + "\n\n" at once and after every second, each snapshot built on
// the blocking pool; it ends when the client is gone, a snapshot fails or the
// server stops.
boost::asio::awaitable<void> event_feed(BodySender sender, std::shared_ptr<const AppState> state,
                                        boost::asio::thread_pool* blocking_pool);

}  // namespace webui
