// The SOCKS5 proxy setting, given as a URL ("socks5://user:pass@host:1080"),
// read once when the engine session starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "swarmkeep/base/error.hpp"

namespace swarmkeep::stream_connect {

struct SocksProxyCredentials {
    std::string username;  // as written in the URL (percent escapes kept)
    std::string password;

    friend bool operator==(const SocksProxyCredentials&, const SocksProxyCredentials&) = default;
};

struct SocksProxyConfig {
    std::string host;  // as written in the URL
    std::uint16_t port = 0;
    // Only when the URL carries a password.
    std::optional<SocksProxyCredentials> credentials;

    // Errors: "invalid proxy URL" (the parser's reason as cause), "unsupported proxy
    // URL scheme "{}"" for anything but socks5 and socks5h, "missing host",
    // "missing port".
    static base::Result<SocksProxyConfig> parse(std::string_view url);

    friend bool operator==(const SocksProxyConfig&, const SocksProxyConfig&) = default;
};

}  // namespace swarmkeep::stream_connect
