// Starting, restarting and stopping the web interface: the settings are read
// anew, unsafe or incomplete ones are refused, the TLS material is prepared and
// the server runs on a thread of its own ("fw-webui"); start blocks until that
// thread reports that the server listens, or why it does not.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "webui/server/handle.hpp"
#include "webui/server/web_settings.hpp"

namespace core {
class Profile;
}
namespace core::configuration {
class Configuration;
}
namespace bittorrent::session {
class Session;
}

namespace webui {

// Start's three results: an error, no server (the web interface is off), or a
// server that listens.
using StartResult = core::Result<std::optional<WebServerHandle>>;

// The listen address text: the bind address, ":" and the port ("::1:8443", no brackets).
[[nodiscard]] std::string listen_address_text(const WebSettings& settings);

// The address to open in a browser: the scheme, "://", the bind address (in
// brackets when it is a bare IPv6 address, "[::1]"), ":" and the port.
[[nodiscard]] std::string listen_url(std::string_view scheme, const WebSettings& settings);

// Reads the web settings and, when the web interface is on, checks them in this
// order: a password hash in PHC form ("the web interface is enabled but has no
// password set ..."); without TLS a bind address of exactly "127.0.0.1",
// "localhost" or "::1" ("refusing to serve the web interface without TLS on
// ..."); the TLS material ("webui.tls_mode is 'custom' but ... are empty", or the
// TLS errors). Then starts the server thread and waits for it. Logs "web
// interface listening on {scheme}://{address}" and, for a self-signed
// certificate, its fingerprint.
StartResult start(const std::shared_ptr<bittorrent::session::Session>& session,
                  const std::shared_ptr<const core::configuration::Configuration>& config,
                  const std::shared_ptr<const core::Profile>& profile);

// Withdraws the stream-token table, stops the previous server (waiting for it)
// and starts again with the current settings.
StartResult restart(const std::optional<WebServerHandle>& previous,
                    const std::shared_ptr<bittorrent::session::Session>& session,
                    const std::shared_ptr<const core::configuration::Configuration>& config,
                    const std::shared_ptr<const core::Profile>& profile);

}  // namespace webui
