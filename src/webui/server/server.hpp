// The web interface's HTTP(S) server: it builds the state one run shares,
// binds the listening sockets and serves connections on two worker threads of
// its own, each with its own copy of the application. One coroutine per
// connection, with a deadline on every wait: the request head must arrive within
// the request time-out, an idle connection is closed after the keep-alive time,
// an unfinished TLS handshake after the handshake time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/app_error.hpp"
#include "webui/server/app.hpp"
#include "webui/server/handle.hpp"
#include "webui/server/tls.hpp"
#include "webui/server/web_settings.hpp"

namespace boost::asio {
class io_context;
}

namespace webui {

// The server's fixed tuning. Tests shorten the times; the program never does.
struct ServerTuning {
    std::size_t workers = 2;
    // A worker at this many connections (or, with TLS, this many handshakes in
    // progress) takes no new ones until one ends.
    std::size_t connections_per_worker = 256;
    std::size_t tls_handshakes_per_worker = 64;
    // What one client (client_key) may hold at once, so that a single address
    // cannot take every slot: a browser uses up to six connections and an event
    // stream per page, a tool like Sonarr a few, so these leave a wide margin
    // while a flood from one address gets an eighth of the server. A connection
    // over a cap is closed as soon as it is accepted.
    std::size_t connections_per_client = 64;
    std::size_t tls_handshakes_per_client = 16;
    // Every loopback address is one client (tests switch this off to have
    // several clients on one machine).
    bool loopback_is_one_client = true;
    std::chrono::milliseconds tls_handshake_timeout{3000};
    // How long a client may take to send a request's head (slow-header guard).
    std::chrono::milliseconds request_timeout{5000};
    // How long one write of an answer may wait for a client that stopped
    // reading, and how long a closing connection is given.
    std::chrono::milliseconds disconnect_timeout{5000};
    // An idle connection is closed when no new request starts within this time.
    std::chrono::milliseconds keep_alive{30000};
    // After an answer that refuses the client (the authentication layer's, a
    // 401, 403, 421 or 429, or any answer to a request that did not
    // authenticate, such as a 405 of the login path or a failed compatibility
    // login), the next request must begin within this time, and
    // a second refusal in a row closes the connection: a stranger's connections
    // do not stay to hold slots.
    std::chrono::milliseconds refused_keep_alive{2000};
    // How long a request body may take to arrive once its head is in. A body
    // of a path with a small limit of its own (the login) gets the request
    // time-out instead.
    std::chrono::milliseconds body_timeout{60000};
    // On a graceful stop, requests in progress get this long.
    std::chrono::milliseconds shutdown_timeout{5000};
    std::size_t body_limit = k_body_limit;
    int backlog_plain = 1024;
    int backlog_tls = 2048;
    // Threads of the pool that checks passwords.
    std::size_t auth_threads = 2;
    // Threads of the pool that runs the handlers' blocking jobs.
    std::size_t job_threads = 4;
    // How long an add of either API waits for its torrents to be stored before
    // it answers that it failed (and takes back what lands later).
    std::chrono::milliseconds add_store_bound{30000};
    // The most torrents one add of either API takes; a larger batch is refused
    // before anything is read or added, so that every add is answered well
    // within the bound above and leaves the server answering meanwhile.
    std::size_t add_batch_limit = 1000;
    // Keys the failed-login book holds before it folds them into prefixes.
    std::size_t failed_login_keys = 8192;
};

// The client an address belongs to for the per-client caps: every loopback
// address is one client "loopback" (when `loopback_is_one`; the server then
// tells local clients apart by the user owning the socket, "local user {uid}",
// when the kernel says), an IPv4-mapped IPv6 address
// is its IPv4 address, and other IPv6 addresses count by their /64 prefix, the
// block one host normally gets.
[[nodiscard]] std::string client_key(const boost::asio::ip::address& address, bool loopback_is_one = true);

struct RunningServer {
    WebServerHandle handle;
    // Resolves when the server has stopped; an error when it stopped because of one.
    std::shared_future<core::Status> done;
};

struct ServeInputs {
    std::string listen_address;  // "127.0.0.1:8443", "::1:8443", "localhost:8443"
    std::shared_ptr<bittorrent::session::Session> session;
    std::shared_ptr<const core::configuration::Configuration> config;
    std::shared_ptr<const core::Profile> profile;
    std::shared_ptr<const auth::Credentials> credentials;
    tls::ServerConfigPtr tls;  // null: plain HTTP
    WebSettings settings;
    // Replaces the failed-login book's clock (tests only).
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Routes added after the application's own (tests only).
    std::function<void(Router&)> extra_routes;
    // Ready once the thread that runs `io` has let go of everything (empty:
    // the caller does not say); the stop waits for it a moment, so that the
    // thread's OpenSSL state is freed before the process may exit.
    std::shared_future<void> io_thread_ended;
};

// Subscribes to the service's events, publishes a new stream-token table,
// builds the application environment, binds every address the listen address
// resolves to (a literal socket address as it is, else host and port split at
// the last ":") and starts the workers. The accept loops run on `io` (the web
// interface's own thread), which must be run by the caller. Errors: "cannot bind
// the web interface to {address}" (with " (TLS)" when TLS is on), caused by the
// resolver's or the last socket's error; nothing is left running then.
core::Result<RunningServer> serve(boost::asio::io_context& io, ServeInputs inputs, ServerTuning tuning = {});

}  // namespace webui
