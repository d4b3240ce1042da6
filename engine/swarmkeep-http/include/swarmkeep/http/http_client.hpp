// The program's HTTP client: GET requests over HTTP and HTTPS, awaited from a
// coroutine. One client serves many requests at once (libcurl's multi interface,
// driven by the runtime's executor; no thread of its own, none blocked per request).
//
// Every request carries the client's user agent, may go through its SOCKS5 proxy,
// follows a bounded number of redirects (HTTP and HTTPS only), has its body capped
// by the caller, and ends when the awaiting coroutine is cancelled. A response of
// any status is a success: callers decide which statuses they accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"

namespace swarmkeep_http {

using swarmkeep::base::Error;
using swarmkeep::base::Result;

// The code() of an Error of kind http made by this client.
enum class Errc : int {
    none = 0,
    invalid_url = 1,     // the URL cannot be read or its scheme is not http/https
    invalid_proxy,       // the proxy URL was refused when the client was built
    setup,               // the transfer could not be set up
    connect,             // resolving, connecting or the proxy handshake failed
    tls,                 // the TLS handshake or the certificate check failed
    timeout,             // a time limit ran out
    too_many_redirects,  // more redirects than the client follows
    body_too_large,      // the body is longer than the request's cap
    transfer,            // the exchange broke off or the answer was not HTTP
    cancelled,           // the awaiting coroutine was cancelled
};

// The client's code in an error chain (Errc::none when none is there).
[[nodiscard]] Errc errc_of(const Error& error) noexcept;

struct ClientOptions {
    // Sent as User-Agent with every request.
    std::string user_agent;
    // "socks5://host:port" or "socks5h://host:port" (names resolved by the proxy),
    // optionally with "user:password@" before the host. Unset: direct connections
    // (proxy variables of the environment are ignored).
    std::optional<std::string> proxy_url;
    // Redirects followed per request; one more fails with too_many_redirects.
    unsigned max_redirects = 10;
    // Limit on resolving and connecting (proxy handshake included); zero: libcurl's
    // own limit (300 s).
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A transfer that receives nothing for this long fails (zero: no limit).
    std::chrono::seconds idle_timeout{60};
    // An IP address (IPv4 dotted or IPv6 text) every connection leaves from, and whose
    // family alone is used to reach a host. Unset: the system chooses.
    std::optional<std::string> local_address;
    // A PEM file of the certificate authorities trusted in place of the system's
    // (a test's own server). Unset: the system's. Certificates are checked either way.
    std::optional<std::string> trusted_certificates;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    // max_body_bytes is required: a longer body fails with body_too_large.
    Request(std::string url_text, std::size_t max_body) : url(std::move(url_text)), max_body_bytes(max_body) {}

    std::string url;
    std::size_t max_body_bytes;
    // Added to the request as given (no User-Agent here: the client sets it).
    std::vector<Header> headers;
    // Limit on the whole request, redirects included; unset: only the client's limits.
    std::optional<std::chrono::milliseconds> timeout;
    // When set, an answer with any other final status is not read past its headers:
    // the response carries that status and an empty body (the body cap then does
    // not apply), so a caller that wanted a partial answer never downloads a whole file.
    std::optional<int> expected_status;
};

struct Response {
    int status = 0;
    std::string body;
    // The URL that answered (differs from the request's after redirects).
    std::string url;
};

namespace detail {
struct ClientHandle;
}

// How long a connection failure is given back by recent_connect_failure.
inline constexpr std::chrono::seconds connect_failure_memory{1};
// How long the others wait for the one caller let through after that memory to note
// its outcome (it may have been cancelled and never note one).
inline constexpr std::chrono::seconds connect_probe_bound{30};

// A shared handle: copies use one connection pool. Thread-safe; requests may be
// awaited from any executor. A request in flight keeps the client alive. The client
// and its requests must not outlive the io_context of the executor it was made with.
class HttpClient {
public:
    // Fails (invalid_proxy, "invalid proxy URL" ...) when the proxy URL is refused.
    static Result<HttpClient> create(const boost::asio::any_io_executor& executor, ClientOptions options);

    // Sends one GET and reads the whole body. Errors name no URL (URLs may carry
    // secrets): "error sending request", "error reading response body", "request
    // timed out", "too many redirects", "response body exceeds N bytes", "request
    // cancelled", "invalid URL", "unsupported URL scheme", with libcurl's detail as
    // the cause where it has one.
    [[nodiscard]] boost::asio::awaitable<Result<Response>> get(Request request) const;

    [[nodiscard]] const ClientOptions& options() const noexcept;

    // Copies of one client are equal.
    friend bool operator==(const HttpClient&, const HttpClient&) = default;

    // Connection failures shared by every copy of the client, so that the many
    // callers of one unreachable host do not each have to find out (thousands of
    // torrents on one tracker that refuses them): note_connect_failure keeps an
    // error whose code is Errc::connect for the URL's scheme, host and port, and
    // recent_connect_failure gives it back for any URL of the same ones until
    // connect_failure_memory has passed. After that, the first caller to ask is told
    // to try (nothing given back) and the others keep getting the failure until that
    // caller's outcome is noted, or connect_probe_bound has passed: callers that ask
    // at the same moment do not all try at once. An outcome other than a connect
    // failure (note_reached, or note_connect_failure with another error) forgets the
    // host's failure. Times are the caller's own clock; URLs that cannot be read are
    // not kept.
    void note_connect_failure(std::string_view url, const Error& error,
                              std::chrono::steady_clock::time_point now) const;
    void note_reached(std::string_view url) const;
    [[nodiscard]] std::optional<Error> recent_connect_failure(std::string_view url,
                                                              std::chrono::steady_clock::time_point now) const;

private:
    explicit HttpClient(std::shared_ptr<detail::ClientHandle> handle) : m_handle(std::move(handle)) {}
    std::shared_ptr<detail::ClientHandle> m_handle;
};

}  // namespace swarmkeep_http
