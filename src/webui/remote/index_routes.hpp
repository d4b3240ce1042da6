// The two routes outside "/api": the page itself and the program icon.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "webui/server/app.hpp"

namespace webui {

// The value of the page's Content-Security-Policy: nothing from other origins,
// no forms sent anywhere, no framing.
inline constexpr std::string_view k_page_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

// GET /: the page in the language of the client's settings (read anew on every
// request, so a new language shows on the next reload).
boost::asio::awaitable<Response> get_index(RequestContext& ctx);

// GET /favicon.ico: the program icon as "image/png", cacheable for a day.
boost::asio::awaitable<Response> get_favicon(RequestContext& ctx);

}  // namespace webui
