// The page and the icon routes.
#include "webui/remote/index_routes.hpp"

#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "webui/remote/page.hpp"
#include "webui/remote/page_assets.hpp"
#include "webui/remote/remote.hpp"

namespace webui {

boost::asio::awaitable<Response> get_index(RequestContext& ctx) {
    const i18n::Translations translations = user_language(ctx.state());
    Response response;
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.headers.set("Content-Security-Policy", k_page_policy);
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("Referrer-Policy", "no-referrer");
    response.body = index_page(page_template(), translations);
    co_return response;
}

boost::asio::awaitable<Response> get_favicon(RequestContext&) {
    Response response;
    response.headers.set("Content-Type", "image/png");
    response.headers.set("Cache-Control", "public, max-age=86400");
    response.body = std::string(favicon_png());
    co_return response;
}

}  // namespace webui
