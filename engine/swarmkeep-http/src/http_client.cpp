// The HTTP client's handle, its requests as Asio operations, and proxy checks.
#include "swarmkeep/http/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "detail/engine.hpp"

namespace swarmkeep_http {

namespace asio = boost::asio;
using swarmkeep::base::ErrorKind;

namespace detail {

// What every copy of an HttpClient shares; the last one to go lets the engine close
// its connection pool once the requests in flight are done.
struct ClientHandle {
    explicit ClientHandle(std::shared_ptr<Engine> e) : engine(std::move(e)) {}
    ~ClientHandle() {
        asio::post(engine->strand(), [e = engine] { e->client_gone(); });
    }
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;
    std::shared_ptr<Engine> engine;

    struct ConnectFailure {
        std::chrono::steady_clock::time_point at;
        Error error;
        // When one caller was let through to try again after the memory passed; until
        // its outcome is noted the others take the failure.
        std::optional<std::chrono::steady_clock::time_point> probe_since;
    };
    std::mutex failures_mutex;
    // By "scheme://host:port". Entries older than connect_failure_memory, and with no
    // attempt of theirs under way, are pruned whenever the map has doubled since the
    // last pruning, so it holds about the hosts failing at the moment at a constant
    // cost per failure.
    std::unordered_map<std::string, ConnectFailure> failures;
    std::size_t prune_at = 64;
};

}  // namespace detail

namespace {

Error proxy_error(std::string message) {
    return Error(std::move(message), ErrorKind::http, static_cast<int>(Errc::invalid_proxy));
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

swarmkeep::base::Status check_proxy_url(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url) {
        return std::unexpected(proxy_error("invalid proxy URL"));
    }
    const std::string scheme = lower(url->scheme());
    if (scheme != "socks5" && scheme != "socks5h") {
        return std::unexpected(
            proxy_error(fmt::format("unsupported proxy URL scheme \"{}\"", std::string(url->scheme()))));
    }
    if (url->encoded_host().empty()) {
        return std::unexpected(proxy_error("missing host"));
    }
    if (!url->has_port() || url->port().empty()) {
        return std::unexpected(proxy_error("missing port"));
    }
    return {};
}

// "scheme://host:port" of a URL, lower-cased, with the scheme's port when it has
// none; none when the URL cannot be read.
std::optional<std::string> parse_endpoint(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url || url->encoded_host().empty()) {
        return std::nullopt;
    }
    const std::string scheme = lower(url->scheme());
    std::string port(url->port());
    if (port.empty()) {
        port = scheme == "https" ? "443" : "80";
    }
    return scheme + "://" + lower(url->encoded_host()) + ":" + port;
}

std::optional<std::string> endpoint_of(std::string_view text) {
    // The torrents of a large collection ask about the same few tracker URLs, each
    // several times an announce: the thread keeps its last answer.
    thread_local std::string last_text;
    thread_local std::optional<std::string> last_endpoint;
    if (text.empty() || text != last_text) {
        last_endpoint = parse_endpoint(text);
        last_text = std::string(text);
    }
    return last_endpoint;
}

template <class Token>
auto async_get(std::shared_ptr<detail::Engine> engine, Request request, Token&& token) {
    return asio::async_initiate<Token, void(Result<Response>)>(
        [](auto handler, std::shared_ptr<detail::Engine> eng, Request req) {
            auto transfer = std::make_shared<detail::Transfer>(std::move(req));
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto work = asio::make_work_guard(asio::get_associated_executor(handler, eng->strand()));
            transfer->complete = [h = std::move(handler), w = std::move(work)](Result<Response> result) mutable {
                auto ex = w.get_executor();
                asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
            };
            if (slot.is_connected()) {
                // Runs on the cancelling thread; the transfer is only touched on the strand.
                // Weak: the slot lives with the awaiting coroutine, which the engine owns
                // while the request runs.
                slot.assign([weak = std::weak_ptr<detail::Transfer>(transfer),
                             weak_engine = std::weak_ptr<detail::Engine>(eng)](asio::cancellation_type) {
                    auto e = weak_engine.lock();
                    if (!e) {
                        return;
                    }
                    asio::post(e->strand(), [weak, weak_engine] {
                        auto t = weak.lock();
                        auto en = weak_engine.lock();
                        if (t && en) {
                            en->cancel(t);
                        }
                    });
                });
            }
            asio::post(eng->strand(), [eng, transfer] { eng->start(transfer); });
        },
        token, std::move(engine), std::move(request));
}

}  // namespace

Errc errc_of(const Error& error) noexcept {
    const Error* e = error.find(ErrorKind::http);
    return e == nullptr ? Errc::none : static_cast<Errc>(e->code());
}

Result<HttpClient> HttpClient::create(const asio::any_io_executor& executor, ClientOptions options) {
    static std::once_flag global_init;
    static CURLcode init_result = CURLE_OK;
    std::call_once(global_init, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_result != CURLE_OK) {
        return std::unexpected(Error(curl_easy_strerror(init_result), ErrorKind::http, static_cast<int>(Errc::setup))
                                   .context("cannot initialise libcurl"));
    }
    if (options.proxy_url) {
        if (auto ok = check_proxy_url(*options.proxy_url); !ok) {
            return std::unexpected(ok.error());
        }
    }
    auto engine = std::make_shared<detail::Engine>(executor, std::move(options));
    if (!engine->ok()) {
        return std::unexpected(
            Error("cannot create a libcurl multi handle", ErrorKind::http, static_cast<int>(Errc::setup)));
    }
    asio::use_service<detail::EngineRegistry>(asio::query(executor, asio::execution::context)).add(engine);
    return HttpClient(std::make_shared<detail::ClientHandle>(std::move(engine)));
}

namespace {

// Takes its own reference, so the client stays open until the request is done even
// when the HttpClient that made the request is gone before it is awaited.
asio::awaitable<Result<Response>> run_get(std::shared_ptr<detail::ClientHandle> handle, Request request) {
    co_return co_await async_get(handle->engine, std::move(request), asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<Response>> HttpClient::get(Request request) const {
    return run_get(m_handle, std::move(request));
}

const ClientOptions& HttpClient::options() const noexcept { return m_handle->engine->options(); }

namespace {

bool probe_under_way(const detail::ClientHandle::ConnectFailure& failure, std::chrono::steady_clock::time_point now) {
    return failure.probe_since && now >= *failure.probe_since && now - *failure.probe_since < connect_probe_bound;
}

}  // namespace

void HttpClient::note_connect_failure(std::string_view url, const Error& error,
                                      std::chrono::steady_clock::time_point now) const {
    if (errc_of(error) != Errc::connect) {
        // The host was reached: whoever waited on an attempt may try for itself.
        note_reached(url);
        return;
    }
    auto endpoint = endpoint_of(url);
    if (!endpoint) {
        return;
    }
    const std::lock_guard lock(m_handle->failures_mutex);
    auto& failures = m_handle->failures;
    if (failures.size() >= m_handle->prune_at) {
        std::erase_if(failures, [&](const auto& item) {
            return now - item.second.at >= connect_failure_memory && !probe_under_way(item.second, now);
        });
        m_handle->prune_at = std::max<std::size_t>(64, failures.size() * 2);
    }
    failures.insert_or_assign(std::move(*endpoint), detail::ClientHandle::ConnectFailure{now, error, std::nullopt});
}

void HttpClient::note_reached(std::string_view url) const {
    auto endpoint = endpoint_of(url);
    if (!endpoint) {
        return;
    }
    const std::lock_guard lock(m_handle->failures_mutex);
    m_handle->failures.erase(*endpoint);
}

std::optional<Error> HttpClient::recent_connect_failure(std::string_view url,
                                                        std::chrono::steady_clock::time_point now) const {
    auto endpoint = endpoint_of(url);
    if (!endpoint) {
        return std::nullopt;
    }
    const std::lock_guard lock(m_handle->failures_mutex);
    const auto it = m_handle->failures.find(*endpoint);
    if (it == m_handle->failures.end()) {
        return std::nullopt;
    }
    auto& failure = it->second;
    // A time before the failure is a clock the caller moved back: not recent either.
    if (now < failure.at) {
        return std::nullopt;
    }
    if (now - failure.at < connect_failure_memory || probe_under_way(failure, now)) {
        return failure.error;
    }
    // Past the memory: this caller tries again, and the others wait for what it finds.
    failure.probe_since = now;
    return std::nullopt;
}

}  // namespace swarmkeep_http
