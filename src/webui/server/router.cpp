// Route matching.
#include "webui/server/router.hpp"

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

template <class Segment>
std::vector<Segment> pattern_of(std::string_view pattern) {
    std::vector<Segment> out;
    for (const std::string_view seg : segments_of(pattern)) {
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            out.push_back(Segment{std::string(seg.substr(1, seg.size() - 2)), true});
        } else {
            out.push_back(Segment{std::string(seg), false});
        }
    }
    return out;
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
    m_routes.push_back(Route{std::string(method), pattern_of<Segment>(pattern), std::move(handler)});
}

Router::Scope& Router::Scope::add(std::string_view method, std::string_view pattern, Handler handler) {
    m_router.add(method, m_prefix + std::string(pattern), std::move(handler));
    return *this;
}

void Router::limit_body(std::string_view pattern, std::size_t limit) {
    m_limits.push_back(Limit{pattern_of<Segment>(pattern), limit});
}

Router::Scope& Router::Scope::limit_body(std::string_view pattern, std::size_t limit) {
    m_router.limit_body(m_prefix + std::string(pattern), limit);
    return *this;
}

std::optional<std::size_t> Router::body_limit(std::string_view path) const {
    const auto parts = segments_of(path);
    for (const Limit& limit : m_limits) {
        if (limit.segments.size() != parts.size()) {
            continue;
        }
        bool ok = true;
        for (std::size_t n = 0; n < parts.size() && ok; ++n) {
            const Segment& seg = limit.segments[n];
            ok = seg.parameter ? !parts[n].empty() : seg.text == parts[n];
        }
        if (ok) {
            return limit.bytes;
        }
    }
    return std::nullopt;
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
