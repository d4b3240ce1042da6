// The web interface's application: the state every handler reads, the
// environment each server worker builds its application from, and the pipeline
// of a request: the authentication layer, then the router, with the
// "X-Content-Type-Options: nosniff" header added to every routed answer.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bittorrent/session_events.hpp"
#include "bittorrent/torrent_summary.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "webui/remote/late_adds.hpp"
#include "webui/server/http.hpp"
#include "webui/server/json_read.hpp"
#include "webui/server/router.hpp"

namespace boost::asio {
class thread_pool;
}
namespace core {
class Profile;
}
namespace core::configuration {
class Configuration;
}
namespace core::stream_links {
struct TokenStore;
}
namespace bittorrent::session {
class Session;
}
namespace webui::auth {
class Credentials;
class Attempts;
class CheckQueue;
}  // namespace webui::auth
namespace webui::qbt {
class Sids;
}

namespace webui {

// The largest request body the server reads: 8 MiB.
inline constexpr std::size_t k_body_limit = 8 * 1024 * 1024;

// The body limit of a login, which anyone may send before any check: a user
// name and a password in a form fit many times over, and a stranger's held
// logins cost the server little.
inline constexpr std::size_t k_login_body_limit = 16 * 1024;

// How the server reads a request's body.
struct BodyLimit {
    std::size_t bytes = k_body_limit;
    // Set by the router for the path: the server refuses a body over it itself
    // (413, the handler does not run) and wants it within the request time-out.
    // Otherwise the handler's reader answers a body that was not read whole.
    bool own = false;
};

// How many events wait in the web interface's subscription while no page
// reads; a newer one pushes out the oldest, and the next reader is told how
// many error messages it missed.
inline constexpr std::size_t k_waiting_events = 1000;

// The web interface's own subscription to the service's events. GET
// /api/errors and every event-stream frame drain it, so an error reaches one
// reader only.
struct SharedEvents {
    explicit SharedEvents(bittorrent::session::EventReceiver r) : receiver(std::move(r)) {}
    std::mutex lock;
    bittorrent::session::EventReceiver receiver;
    // Rendered messages that were drained for a reader that went away before
    // it got them; the next drain hands them out first.
    std::deque<std::string> returned;
};

// The last torrent list one of the web lists wrote, with where each row's text
// sits in it: a row the service hands out again unchanged (the same shared row)
// is copied from there instead of written again.
struct ListTexts {
    std::mutex lock;
    bittorrent::session::TorrentList rows;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length, by row
};

// What every handler and the authentication layer read; one per server start.
struct AppState {
    std::shared_ptr<bittorrent::session::Session> session;
    std::shared_ptr<const core::configuration::Configuration> config;
    std::shared_ptr<const core::Profile> profile;
    std::shared_ptr<SharedEvents> events;
    std::shared_ptr<core::stream_links::TokenStore> stream_tokens;
    // GET /api/torrents's and the event-stream frame's (their forms differ).
    std::shared_ptr<ListTexts> list_texts = std::make_shared<ListTexts>();
    std::shared_ptr<ListTexts> frame_texts = std::make_shared<ListTexts>();
    // Adds of either API answered as failed whose torrents may still land.
    std::shared_ptr<LateAdds> late_adds = std::make_shared<LateAdds>();
};

// The environment each worker's application is built from; every member is a
// shared handle, so all workers see one state, one account and one book.
struct AppEnvironment {
    std::shared_ptr<const AppState> state;
    std::shared_ptr<const auth::Credentials> credentials;
    std::shared_ptr<auth::Attempts> attempts;
    std::size_t json_limit = k_body_limit;
    // How long an add of either API waits for its torrents to be stored.
    std::chrono::milliseconds add_store_bound{30000};
    // The most torrents one add of either API takes (ServerTuning::add_batch_limit).
    std::size_t add_batch_limit = 1000;
    // Present exactly when the compatibility API is on.
    std::shared_ptr<qbt::Sids> session_ids;
    // Where password checks run: a pool of the server's own, so that a flood of
    // logins queues there, in turn by client, and never holds a worker or the
    // service's pool.
    std::shared_ptr<auth::CheckQueue> checks;
    // The names the server answers to besides IP literals and "localhost"
    // (auth::own_host_names); a request for any other is refused before
    // authentication.
    std::vector<std::string> host_names;
    // Where handlers' blocking jobs run: a pool of the server's own, so that no
    // job ever waits behind the engine's file work, nor holds a thread the engine
    // needs. A job never waits for the engine (block_on aborts in one): a
    // handler awaits the service's awaited commands instead (session_async.hpp).
    boost::asio::thread_pool* blocking_pool = nullptr;
    // Cancelled when the server stops: background tasks of requests (the event
    // feeds) end with it.
    swarmkeep::runtime::CancellationToken stopping;
    // Routes added after the application's own (tests add theirs here).
    std::function<void(Router&)> extra_routes;
};

// The answer when a blocking job cannot run or ends abnormally.
[[nodiscard]] Response blocking_pool_failure();

// One request on its way through a handler.
class RequestContext {
public:
    RequestContext(Request& request, const AppEnvironment& env, PathParams params,
                   boost::asio::any_io_executor executor)
        : m_request(request), m_env(env), m_params(std::move(params)), m_executor(std::move(executor)) {}

    [[nodiscard]] Request& request() noexcept { return m_request; }
    [[nodiscard]] const Request& request() const noexcept { return m_request; }
    [[nodiscard]] const AppEnvironment& env() const noexcept { return m_env; }
    [[nodiscard]] const AppState& state() const noexcept { return *m_env.state; }
    // The path parameter of that name; empty when the route has none.
    [[nodiscard]] std::string_view param(std::string_view name) const;
    // The worker's executor, for tasks that belong to this request.
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return m_executor; }

    // Runs fn on the blocking pool and resumes on the worker with its result;
    // the 500 answer of blocking_pool_failure() when fn throws or there is no pool.
    template <class F>
    boost::asio::awaitable<std::expected<std::invoke_result_t<F>, Response>> blocking(F fn) const;

private:
    Request& m_request;
    const AppEnvironment& m_env;
    PathParams m_params;
    boost::asio::any_io_executor m_executor;
};

// The request's JSON body, ready for a record reader, or its refusal: 400
// "Content type error" unless the media type's subtype is "json" or ends in
// "+json"; 413 "JSON payload (N bytes) is larger than allowed (limit: L bytes)"
// for a declared length over the limit, "JSON payload has exceeded limit (L
// bytes)" for a body that passed it while read; the read failure's status and
// "Error that occur during reading payload: " + what happened.
[[nodiscard]] std::expected<std::string_view, Response> json_body(const RequestContext& ctx);

// The body read into a record: 400 "Json deserialize error: " + the reader's
// message (with its place) when the text is no JSON or not the record.
template <class Reader>
auto read_json(const RequestContext& ctx, Reader reader)
    -> std::expected<typename std::invoke_result_t<Reader, const json::Value&>::value_type, Response> {
    auto text = json_body(ctx);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto value = json::parse(*text);
    if (!value) {
        return std::unexpected(text_response(400, "Json deserialize error: " + value.error().text()));
    }
    auto record = reader(*value);
    if (!record) {
        return std::unexpected(text_response(400, "Json deserialize error: " + record.error().text()));
    }
    return std::move(*record);
}

// One worker's copy of the application.
class App {
public:
    explicit App(AppEnvironment env);

    // The authentication layer on its own: the answer when it refuses the
    // request, none when the request may go on. The server calls it before it
    // reads a request's body. Marks the request authenticated when it is.
    [[nodiscard]] boost::asio::awaitable<std::optional<Response>> authenticate(Request& request) const;
    // The limit for the request's body, known from its head alone: the
    // router's own limit for the path, else the environment's JSON limit.
    [[nodiscard]] BodyLimit body_limit(const Request& request) const;
    // The router behind the default-header layer: unknown paths and methods get
    // 404 with an empty body.
    [[nodiscard]] boost::asio::awaitable<Response> respond(Request& request) const;
    // Both, as one request travels.
    [[nodiscard]] boost::asio::awaitable<Response> handle(Request& request) const;

    [[nodiscard]] const AppEnvironment& environment() const noexcept { return m_env; }
    [[nodiscard]] Router& router() noexcept { return m_router; }

private:
    AppEnvironment m_env;
    Router m_router;
};

// Builds a worker's application: the compatibility routes when the
// environment has session ids, then the web remote's routes.
[[nodiscard]] std::unique_ptr<App> app(const AppEnvironment& env);

// The web remote's routes, in the order of the route table.
void remote_routes(Router& router);

}  // namespace webui

#include "webui/server/detail/blocking.hpp"
