// The web interface's router: routes are pairs of a method and a path pattern,
// tried in the order they were added; a "{name}" segment matches any one
// non-empty path segment and hands it to the handler, percent-decoded. A
// method matches only itself, so HEAD reaches a route only where HEAD was
// added.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webui/server/http.hpp"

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
        Scope& limit_body(std::string_view pattern, std::size_t limit);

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

    // Gives requests to the pattern's paths, whatever their method, a body limit
    // the server applies itself before it reads the body: for paths that the
    // authentication layer lets strangers reach (the compatibility login). Over
    // the limit the server answers 413 without running the handler, and the
    // whole body must arrive within the request time-out.
    void limit_body(std::string_view pattern, std::size_t limit);
    // The limit of the first limited pattern the path matches; none when no
    // pattern does (the route then gets the application's general limit).
    [[nodiscard]] std::optional<std::size_t> body_limit(std::string_view path) const;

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
    struct Limit {
        std::vector<Segment> segments;
        std::size_t bytes = 0;
    };
    std::vector<Route> m_routes;
    std::vector<Limit> m_limits;
};

}  // namespace webui
