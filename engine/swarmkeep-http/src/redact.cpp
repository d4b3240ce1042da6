// Redaction of secrets in URLs shown to people.
#include "swarmkeep/http/redact.hpp"

#include <algorithm>

namespace swarmkeep_http {

std::string redact_url(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    std::size_t pos = 0;
    if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        pos = scheme_end + 3;
        out.append(url.substr(0, pos));
        const std::size_t authority_end = std::min(url.find_first_of("/?#", pos), url.size());
        const std::string_view authority = url.substr(pos, authority_end - pos);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            out.append("***");
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        pos = authority_end;
    }
    const std::size_t query = url.find('?', pos);
    if (query == std::string_view::npos) {
        out.append(url.substr(pos));
        return out;
    }
    out.append(url.substr(pos, query + 1 - pos));
    const std::size_t fragment = url.find('#', query);
    if (query + 1 < url.size() && fragment != query + 1) {
        out.append("***");
    }
    if (fragment != std::string_view::npos) {
        out.append(url.substr(fragment));
    }
    return out;
}

}  // namespace swarmkeep_http
