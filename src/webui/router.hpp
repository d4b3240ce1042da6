// The web interface's router: routes are pairs of a method and a path pattern,
// tried in the order they were added; a "{name}" segment matches any one
// non-empty path segment and hands it to the handler, percent-decoded. A
// method matches only itself, so HEAD reaches a route only where HEAD was
// added.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webui/http.hpp"

namespace webui {

class RequestContext;

// A route's handler. It runs on the server worker that read the request and
// must not block it: blocking work goes through RequestContext::blocking.
using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

using PathParams = std::vector<std::pair<std::string, std::string>>;

class Router {
public:
    // Adds a route. The pattern begins with "/"; segments in braces are
    // parameters.
    void add(std::string_view method, std::string_view pattern, Handler handler);

    // Routes added through a scope get its prefix ("/api") in front of their pattern.
    class Scope {
    public:
        Scope& add(std::string_view method, std::string_view pattern, Handler handler);

    private:
        friend class Router;
        Scope(Router& router, std::string prefix) : m_router(router), m_prefix(std::move(prefix)) {}
        Router& m_router;
        std::string m_prefix;
    };
    [[nodiscard]] Scope scope(std::string prefix) { return Scope(*this, std::move(prefix)); }

    struct Match {
        const Handler* handler = nullptr;
        PathParams params;
    };
    // The first route whose method and pattern match the request; none when no
    // route does (also when only another method's route has the path).
    [[nodiscard]] std::optional<Match> match(std::string_view method, std::string_view path) const;

    [[nodiscard]] std::size_t size() const noexcept { return m_routes.size(); }

private:
    struct Segment {
        std::string text;
        bool parameter = false;
    };
    struct Route {
        std::string method;
        std::vector<Segment> segments;
        Handler handler;
    };
    std::vector<Route> m_routes;
};

}  // namespace webui
