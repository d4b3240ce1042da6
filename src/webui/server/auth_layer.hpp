// The authentication layer: every request passes it before the router. It
// turns away requests for host names that are not this server's, lets a file
// stream through on a stream token, refuses cross-site writes, lets the
// compatibility API's sessions and login through, refuses locked-out
// addresses, and otherwise wants HTTP Basic credentials of the web account.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webui/server/auth.hpp"
#include "webui/server/http.hpp"
#include "webui/server/tls.hpp"

namespace webui {
struct AppEnvironment;
struct AppState;
}  // namespace webui

namespace webui::auth {

inline constexpr std::string_view k_auth_target = "ferrowisp_gui::webui::auth";

// A GET or HEAD of "/api/torrents/{hash}/files/{index}/stream" whose query has a
// "token" of hexadecimal digits that the state's stream-token table holds for
// that torrent and file and that was used less than 30 minutes ago (the use
// renews it; an older one is dropped).
[[nodiscard]] bool stream_token_allows(const Request& request, const AppState* state);

// A request that may change something (not GET, HEAD or OPTIONS) whose Origin
// is "null" or names another host than the request's Host (ASCII case ignored,
// ports as written). Without an Origin, a Referer naming another host counts
// the same. A request with neither is not cross-site.
[[nodiscard]] bool is_cross_site(const Request& request);

// The request's client address: the peer's IP address, or "unknown".
[[nodiscard]] std::string client_address(const Request& request);
// What the failed-login book counts the request under (through book_key): the
// connection's client when the server named it (a local user), else its address.
[[nodiscard]] std::string client_of(const Request& request);

// Every Host header and the authority of an absolute request target name this
// server (is_own_host with `names`); a Host value that is not visible ASCII
// does not. A request with neither passes.
[[nodiscard]] bool names_this_server(const Request& request, const std::vector<std::string>& names);

// The names besides IP literals and "localhost" that the server answers to: the
// machine's host name (and its first label), the name it was told to listen on
// when that is no IP literal, and the DNS names of the TLS certificate (its
// subject alternative names, else its common name).
[[nodiscard]] std::vector<std::string> own_host_names(const tls::ServerConfigPtr& tls, std::string_view listen_address);

// 401 with WWW-Authenticate: Basic realm="Ferrowisp" and no body.
[[nodiscard]] Response challenge();
// 403 "cross-site requests cannot change anything here", no Content-Type.
[[nodiscard]] Response cross_site_refusal();
// 429 "too many failed attempts" with Retry-After: the seconds left rounded up, at least 1.
[[nodiscard]] Response too_many_attempts(std::chrono::seconds left);
// 421 with a plain-text note on which names the server answers to.
[[nodiscard]] Response misdirected();

// The compatibility login's whole check, as the Basic path makes it: banned
// while the client has to wait, unless it verified this very pair within the
// last minutes, which is accepted at once; otherwise it waits (without a
// thread) for its address's try, verifies in the client's turn on the
// environment's check queue and books the outcome: accepted, or rejected with
// the warning "rejected a qBittorrent API login from {}". No lock is held while
// it waits. Throws when the check cannot run, or (operation_aborted) when the
// caller is cancelled while it waits.
// `address` is for the log, `client` (client_of) for the book.
[[nodiscard]] boost::asio::awaitable<LoginOutcome> check_login(const AppEnvironment& env, std::string address,
                                                               std::string client, std::string username,
                                                               std::string password);

// The layer: none when the request may go on to the router, else the answer.
// Password checks run on the environment's check queue; the coroutine itself runs
// on the worker that read the request. A request let through on a session, a
// stream token or a verified password is marked authenticated.
[[nodiscard]] boost::asio::awaitable<std::optional<Response>> middleware(Request& request, const AppEnvironment& env);

}  // namespace webui::auth
