// The plugin routes: the installed plugins and their state, the file
// context-menu items of running plugins, switching a plugin on or off, a
// plugin window's contents and the hand-over of a user's action to the plugin
// host. No route runs plugin code or waits for a plugin.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "webui/server/app.hpp"

namespace webui {

// GET /api/plugins
boost::asio::awaitable<Response> get_plugins(RequestContext& ctx);
// GET /api/plugins/file-menu
boost::asio::awaitable<Response> get_plugin_file_menu(RequestContext& ctx);
// POST /api/plugins/{name}/enabled {"enabled": bool}: 204, or 404 "no such plugin".
boost::asio::awaitable<Response> set_plugin_enabled(RequestContext& ctx);
// GET /api/plugins/{name}: the window, or 404 "no such plugin, or it has no window".
boost::asio::awaitable<Response> get_plugin_window(RequestContext& ctx);
// POST /api/plugins/{name}/event: 202 once queued; 400 for an event that is
// not one or that the plugin does not offer; 404 for a plugin without a UI.
boost::asio::awaitable<Response> post_plugin_event(RequestContext& ctx);

}  // namespace webui
