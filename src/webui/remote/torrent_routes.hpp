// The web remote's routes over the whole client and over one torrent: the
// status, the torrent list and the error list; adding and inspecting; pause,
// resume, queue, re-announce, remove and the magnet link; the share limits and
// the alternative speed switch.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "webui/server/app.hpp"

namespace webui {

// GET /api/session: the status record.
boost::asio::awaitable<Response> get_session(RequestContext& ctx);
// GET /api/torrents: one row per torrent, in the service's order.
boost::asio::awaitable<Response> get_torrents(RequestContext& ctx);
// GET /api/errors: {"errors":[...]}, drained.
boost::asio::awaitable<Response> get_errors(RequestContext& ctx);

// POST /api/torrents: 202 {"count":N,"status":"accepted"} once every torrent
// of the batch was handed to the service.
boost::asio::awaitable<Response> add_torrents(RequestContext& ctx);
// POST /api/torrents/inspect: each .torrent's name, total size and files.
boost::asio::awaitable<Response> inspect_torrents(RequestContext& ctx);

// The one-torrent changes, each 204 once the service knows the torrent.
boost::asio::awaitable<Response> delete_torrent(RequestContext& ctx);
boost::asio::awaitable<Response> pause_torrent(RequestContext& ctx);
boost::asio::awaitable<Response> resume_torrent(RequestContext& ctx);
boost::asio::awaitable<Response> queue_torrent(RequestContext& ctx);
boost::asio::awaitable<Response> reannounce_torrent(RequestContext& ctx);
// GET /api/torrents/{hash}/magnet: {"magnet":...} for the row listed under
// exactly that text.
boost::asio::awaitable<Response> get_magnet(RequestContext& ctx);

// POST /api/torrents/{hash}/limits and POST /api/speed/alt: 204, or 500 when
// the value could not be stored.
boost::asio::awaitable<Response> set_limits(RequestContext& ctx);
boost::asio::awaitable<Response> set_alt_speed(RequestContext& ctx);

}  // namespace webui
