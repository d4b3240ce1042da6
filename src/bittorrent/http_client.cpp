// Reading the proxy settings into the HTTP client's options.
#include "bittorrent/http_client.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/version.hpp"

namespace bittorrent::session {

namespace settings = core::settings;

namespace {

// RFC 3986 userinfo with everything but the unreserved characters escaped.
std::string percent_encoded(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

std::string user_agent() { return fmt::format("Ferrowisp/{}", core::version); }

std::optional<std::string> proxy_url(const core::Configuration& config) {
    const std::int64_t type = settings::libtorrent::proxy_type.get(config);
    if (type < 1 || type > 3) {
        return std::nullopt;
    }
    std::string host = settings::libtorrent::proxy_host.get(config);
    const std::int64_t port = settings::libtorrent::proxy_port.get(config);
    if (host.empty() || port == 0) {
        return std::nullopt;
    }
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    std::string login;
    if (type == 3) {
        login = percent_encoded(settings::libtorrent::proxy_username.get(config)) + ":" +
                percent_encoded(settings::libtorrent::proxy_password.get(config)) + "@";
    }
    return fmt::format("socks5h://{}{}:{}", login, host, port);
}

swarmkeep::base::Result<swarmkeep_http::HttpClient> build_http_client(const core::Configuration& config,
                                                                      const boost::asio::any_io_executor& executor) {
    swarmkeep_http::ClientOptions options;
    options.user_agent = user_agent();
    options.proxy_url = proxy_url(config);
    // No limits of the program's own: zero leaves connecting to libcurl's default
    // and turns off the idle limit.
    options.connect_timeout = std::chrono::milliseconds(0);
    options.idle_timeout = std::chrono::seconds(0);
    return swarmkeep_http::HttpClient::create(executor, std::move(options));
}

}  // namespace bittorrent::session
