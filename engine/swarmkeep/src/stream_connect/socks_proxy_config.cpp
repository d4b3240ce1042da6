// Reading the proxy URL.
#include "stream_connect/socks_proxy_config.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace swarmkeep::stream_connect {

base::Result<SocksProxyConfig> SocksProxyConfig::parse(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        return base::fail(base::Error("invalid proxy URL", base::Error(parsed.error().message())));
    }
    const boost::urls::url_view& url = *parsed;

    std::string scheme(url.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (scheme != "socks5" && scheme != "socks5h") {
        return base::fail("unsupported proxy URL scheme \"" + scheme + "\"");
    }
    if (!url.has_authority() || url.encoded_host().empty()) {
        return base::fail("missing host");
    }
    const std::string_view port_text = url.port();
    if (!url.has_port() || port_text.empty()) {
        return base::fail("missing port");
    }
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) {
        return base::fail(base::Error("invalid proxy URL", base::Error("invalid port number")));
    }

    SocksProxyConfig config;
    config.host = std::string(url.encoded_host());
    config.port = port;
    if (url.has_password() && !url.encoded_password().empty()) {
        config.credentials =
            SocksProxyCredentials{std::string(url.encoded_user()), std::string(url.encoded_password())};
    }
    return config;
}

}  // namespace swarmkeep::stream_connect
