// The program's HTTP client as the settings configure it: the product's user
// agent on every request and, when the settings name one, a SOCKS5 proxy through
// which every request goes with names resolved by the proxy. Used by the geo-IP
// loader, the update check, web seeds and torrent URLs.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/configuration.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/http/http_client.hpp"

namespace bittorrent::session {

// "Ferrowisp/" followed by the version.
[[nodiscard]] std::string user_agent();

// "socks5h://host:port" when `libtorrent.proxy_type` is 1, 2 or 3, the host is
// set and the port is not 0; type 3 adds "user:password@" before the host (both
// percent-encoded, so that any character of theirs stays inside the login). An
// IPv6 host is put in brackets. None: direct connections.
[[nodiscard]] std::optional<std::string> proxy_url(const core::Configuration& config);

// The client, running on the executor. Only the HTTP client's own limits apply
// (none of its own here). Error: the HTTP client's, when it refuses the proxy
// address.
[[nodiscard]] swarmkeep::base::Result<swarmkeep_http::HttpClient> build_http_client(
    const core::Configuration& config, const boost::asio::any_io_executor& executor);

}  // namespace bittorrent::session
