// The folder picker's routes: where browsing starts, a folder's sub-folders,
// a new folder, and the free space where a torrent would be saved. Only a
// logged-in user reaches them (the authentication layer stands in front of every
// route), and every path is resolved through the file system before it is
// answered, so ".." and links never name a place the listing does not show.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "webui/server/app.hpp"

namespace webui {

// GET /api/fs/roots: {"downloads": the user's Downloads folder}.
boost::asio::awaitable<Response> fs_roots(RequestContext& ctx);
// GET /api/fs/list?path=P: the folder listing, or 400 with the reason.
boost::asio::awaitable<Response> fs_list(RequestContext& ctx);
// GET /api/fs/free[?path=P]: {"free": bytes or null}; without a path the
// default save folder is measured.
boost::asio::awaitable<Response> fs_free(RequestContext& ctx);
// POST /api/fs/mkdir {"path": P}: 201 with the new folder's listing, or 400.
boost::asio::awaitable<Response> fs_mkdir(RequestContext& ctx);

}  // namespace webui
