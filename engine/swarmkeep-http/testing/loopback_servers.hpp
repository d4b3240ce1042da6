// Small servers on 127.0.0.1 for tests: an HTTP/1.1 server whose answers a test
// scripts per request, and a SOCKS5 proxy with optional user/password login. Each
// runs on a thread and io_context of its own, on a port the kernel picks, and
// stops when destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace swarmkeep_http::testing {

struct HttpRequestRecord {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    // The address the request came from ("127.0.0.1").
    std::string from;

    // The first header of that name (ASCII case ignored), or nullopt.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // False: no Content-Length; the body ends when the server closes.
    bool content_length = true;
    // Never answer; keep the connection until the client closes it.
    bool hang = false;
    // Close after this many body bytes (the Content-Length still announces all of it).
    std::optional<std::size_t> cut_after;

    static HttpReply with(int status, std::string body);
    static HttpReply ok(std::string body) { return with(200, std::move(body)); }
    static HttpReply redirect(std::string location);
    static HttpReply streamed(std::string body);  // no Content-Length
    static HttpReply cut(std::string body, std::size_t keep);
    static HttpReply hanging();
};

class LoopbackHttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    // "http://127.0.0.1:PORT" followed by path_and_query.
    [[nodiscard]] std::string url(std::string_view path_and_query) const;

    [[nodiscard]] std::vector<HttpRequestRecord> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    // Blocks until at least n requests came in (false when the bound passed first).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
    // Blocks until the client closed at least n connections that were left unanswered.
    bool wait_for_abandoned(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
};

class LoopbackSocksServer {
public:
    // With credentials, only user/password login (RFC 1929) with exactly these is accepted.
    explicit LoopbackSocksServer(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
    ~LoopbackSocksServer();
    LoopbackSocksServer(const LoopbackSocksServer&) = delete;
    LoopbackSocksServer& operator=(const LoopbackSocksServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    // Targets of the CONNECT requests as "host:port"; a host name stays a name.
    [[nodiscard]] std::vector<std::string> targets() const;
    // Whether some client failed the login.
    [[nodiscard]] bool saw_bad_login() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
};

}  // namespace swarmkeep_http::testing
