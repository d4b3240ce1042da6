// Route matching.
#include "webui/router.hpp"

namespace webui {

namespace {

// "/a/b/" gives "a", "b", "" (the empty last segment keeps a trailing slash apart).
std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) {
            return out;
        }
        start = slash + 1;
    }
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
    Route route{std::string(method), {}, std::move(handler)};
    for (const std::string_view seg : segments_of(pattern)) {
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            route.segments.push_back(Segment{std::string(seg.substr(1, seg.size() - 2)), true});
        } else {
            route.segments.push_back(Segment{std::string(seg), false});
        }
    }
    m_routes.push_back(std::move(route));
}

Router::Scope& Router::Scope::add(std::string_view method, std::string_view pattern, Handler handler) {
    m_router.add(method, m_prefix + std::string(pattern), std::move(handler));
    return *this;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
    const auto parts = segments_of(path);
    for (const Route& route : m_routes) {
        if (route.method != method || route.segments.size() != parts.size()) {
            continue;
        }
        Match m;
        m.handler = &route.handler;
        bool ok = true;
        for (std::size_t n = 0; n < parts.size() && ok; ++n) {
            const Segment& seg = route.segments[n];
            if (!seg.parameter) {
                ok = seg.text == parts[n];
                continue;
            }
            auto decoded = percent_decode(parts[n], false);
            ok = !parts[n].empty() && decoded.has_value();
            if (ok) {
                m.params.emplace_back(seg.text, std::move(*decoded));
            }
        }
        if (ok) {
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace webui
