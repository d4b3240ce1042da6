// The routes that show and edit one torrent's peer sources, its location,
// name and tags: peers and trackers, adding, editing and removing a tracker,
// pointing the torrent at its data, renaming it (and its own folder), and
// reading and replacing its tags.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webui/server/app.hpp"

namespace webui {

// GET /api/torrents/{hash}/peers
boost::asio::awaitable<Response> get_peers(RequestContext& ctx);
// GET /api/torrents/{hash}/trackers
boost::asio::awaitable<Response> get_trackers(RequestContext& ctx);
// POST /api/torrents/{hash}/trackers {"url", "tier"}: 204, or 400 "not a usable
// tracker URL for that torrent" (an unknown torrent included).
boost::asio::awaitable<Response> add_tracker(RequestContext& ctx);
// POST /api/torrents/{hash}/trackers/edit {"url", "from"}: as add_tracker;
// 400 "`from` is required when editing a tracker" without "from".
boost::asio::awaitable<Response> edit_tracker(RequestContext& ctx);
// POST /api/torrents/{hash}/trackers/remove {"url"}: 204 whether or not it was listed.
boost::asio::awaitable<Response> remove_tracker(RequestContext& ctx);

// POST /api/torrents/{hash}/location {"path"}: 204; 400 "path must be absolute".
boost::asio::awaitable<Response> set_location(RequestContext& ctx);
// GET /api/torrents/{hash}/rename: {"folder": whether it has a folder of its own}.
boost::asio::awaitable<Response> get_rename(RequestContext& ctx);
// POST /api/torrents/{hash}/rename {"name", "folder"}: {"folder_error": null or
// why the folder kept its name}; the display name is stored either way.
boost::asio::awaitable<Response> rename_torrent(RequestContext& ctx);

// GET /api/torrents/{hash}/tags: every tag, the torrent's and its share limits.
boost::asio::awaitable<Response> get_tags(RequestContext& ctx);
// POST /api/torrents/{hash}/tags {"tags": [...]}: 204 once the torrent carries
// exactly those tags; 500 when the database refused a step.
boost::asio::awaitable<Response> set_tags(RequestContext& ctx);

// The requested tag names: each trimmed, blanks dropped, order and repeats kept.
[[nodiscard]] std::vector<std::string> normalised_tags(const std::vector<std::string>& names);

}  // namespace webui
