// The loopback HTTP and SOCKS5 servers of the tests.
#include "loopback_servers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace swarmkeep_http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using tok_t = decltype(asio::as_tuple(asio::use_awaitable));
constexpr tok_t tok = asio::as_tuple(asio::use_awaitable);

namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view reason_of(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// One thread running one io_context until the owner stops it.
struct ServerThread {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    std::uint16_t listen() {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        return acceptor.local_endpoint().port();
    }
    void run() {
        thread = std::thread([this] { io.run(); });
    }
    void stop() {
        io.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace

HttpReply HttpReply::with(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::redirect(std::string location) {
    HttpReply r;
    r.status = 302;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

HttpReply HttpReply::streamed(std::string body) {
    HttpReply r = ok(std::move(body));
    r.content_length = false;
    return r;
}

HttpReply HttpReply::cut(std::string body, std::size_t keep) {
    HttpReply r = ok(std::move(body));
    r.cut_after = keep;
    return r;
}

HttpReply HttpReply::hanging() {
    HttpReply r;
    r.hang = true;
    return r;
}

std::optional<std::string> HttpRequestRecord::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequal(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

struct LoopbackHttpServer::Impl {
    Handler handler;
    ServerThread server;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<HttpRequestRecord> requests;
    std::size_t abandoned = 0;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await server.acceptor.async_accept(tok);
            if (ec) {
                co_return;
            }
            asio::co_spawn(server.io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        asio::streambuf buffer(64 * 1024);
        auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", tok);
        if (ec) {
            co_return;
        }
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
        HttpRequestRecord record = parse(head);
        boost::system::error_code peer_ec;
        record.from = socket.remote_endpoint(peer_ec).address().to_string();
        {
            std::lock_guard lock(mutex);
            requests.push_back(record);
        }
        changed.notify_all();
        HttpReply reply = handler(record);
        if (reply.hang) {
            std::array<char, 256> sink{};
            for (;;) {
                auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), tok);
                if (rec) {
                    break;
                }
            }
            {
                std::lock_guard lock(mutex);
                ++abandoned;
            }
            changed.notify_all();
            co_return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) +
                          "\r\nConnection: close\r\n";
        for (const auto& [k, v] : reply.headers) {
            out += k + ": " + v + "\r\n";
        }
        if (reply.content_length) {
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        out += "\r\n";
        out += reply.cut_after ? reply.body.substr(0, *reply.cut_after) : reply.body;
        co_await asio::async_write(socket, asio::buffer(out), tok);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    static HttpRequestRecord parse(const std::string& head) {
        HttpRequestRecord r;
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const std::size_t sp1 = first.find(' ');
        const std::size_t sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < head.size()) {
            const std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos || end == pos) {
                break;
            }
            const std::string line = head.substr(pos, end - pos);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                r.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = end + 2;
        }
        return r;
    }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : m_impl(std::make_shared<Impl>()) {
    m_impl->handler = std::move(handler);
    m_port = m_impl->server.listen();
    asio::co_spawn(m_impl->server.io, m_impl->accept_loop(), asio::detached);
    m_impl->server.run();
}

LoopbackHttpServer::~LoopbackHttpServer() { m_impl->server.stop(); }

std::string LoopbackHttpServer::url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path_and_query);
}

std::vector<HttpRequestRecord> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t LoopbackHttpServer::request_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests.size();
}

bool LoopbackHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, bound, [&] { return m_impl->requests.size() >= n; });
}

bool LoopbackHttpServer::wait_for_abandoned(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, bound, [&] { return m_impl->abandoned >= n; });
}

struct LoopbackSocksServer::Impl {
    std::optional<std::pair<std::string, std::string>> credentials;
    ServerThread server;
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    bool bad_login = false;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await server.acceptor.async_accept(tok);
            if (ec) {
                co_return;
            }
            asio::co_spawn(server.io, serve(std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<bool> read_exact(tcp::socket& s, void* data, std::size_t n) {
        auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), tok);
        co_return !ec && got == n;
    }

    asio::awaitable<void> serve(tcp::socket client) {
        std::array<std::uint8_t, 2> greet{};
        if (!co_await read_exact(client, greet.data(), 2) || greet[0] != 5) {
            co_return;
        }
        std::vector<std::uint8_t> methods(greet[1]);
        if (!co_await read_exact(client, methods.data(), methods.size())) {
            co_return;
        }
        const std::uint8_t want = credentials ? 2 : 0;
        const bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
        std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(offered ? want : 0xFF)};
        co_await asio::async_write(client, asio::buffer(choice), tok);
        if (!offered) {
            co_return;
        }
        if (credentials) {
            std::array<std::uint8_t, 2> head{};
            if (!co_await read_exact(client, head.data(), 2)) {
                co_return;
            }
            std::string user(head[1], '\0');
            std::uint8_t plen = 0;
            if (!co_await read_exact(client, user.data(), user.size()) || !co_await read_exact(client, &plen, 1)) {
                co_return;
            }
            std::string pass(plen, '\0');
            if (!co_await read_exact(client, pass.data(), pass.size())) {
                co_return;
            }
            const bool good = user == credentials->first && pass == credentials->second;
            if (!good) {
                // Recorded before the answer goes out: the client may be checked as soon as it reads it.
                std::lock_guard lock(mutex);
                bad_login = true;
            }
            std::array<std::uint8_t, 2> status{1, static_cast<std::uint8_t>(good ? 0 : 1)};
            co_await asio::async_write(client, asio::buffer(status), tok);
            if (!good) {
                co_return;
            }
        }
        std::array<std::uint8_t, 4> req{};
        if (!co_await read_exact(client, req.data(), 4) || req[1] != 1) {
            co_return;
        }
        std::string host;
        if (req[3] == 1) {
            std::array<std::uint8_t, 4> a{};
            if (!co_await read_exact(client, a.data(), 4)) {
                co_return;
            }
            host = asio::ip::make_address_v4(a).to_string();
        } else if (req[3] == 3) {
            std::uint8_t len = 0;
            if (!co_await read_exact(client, &len, 1)) {
                co_return;
            }
            host.resize(len);
            if (!co_await read_exact(client, host.data(), len)) {
                co_return;
            }
        } else {
            co_return;  // IPv6 targets are not needed by the tests
        }
        std::array<std::uint8_t, 2> port_bytes{};
        if (!co_await read_exact(client, port_bytes.data(), 2)) {
            co_return;
        }
        const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
        {
            std::lock_guard lock(mutex);
            targets.push_back(host + ":" + std::to_string(port));
        }
        // Only loopback targets: the tests never reach anywhere else.
        const std::string ip = (host == "localhost") ? "127.0.0.1" : host;
        boost::system::error_code aec;
        const auto address = asio::ip::make_address(ip, aec);
        std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        tcp::socket upstream(server.io);
        if (aec || !address.is_loopback()) {
            reply[1] = 2;  // connection not allowed
            co_await asio::async_write(client, asio::buffer(reply), tok);
            co_return;
        }
        auto [cec] = co_await upstream.async_connect(tcp::endpoint(address, port), tok);
        if (cec) {
            reply[1] = 5;  // connection refused
            co_await asio::async_write(client, asio::buffer(reply), tok);
            co_return;
        }
        co_await asio::async_write(client, asio::buffer(reply), tok);
        auto a = std::make_shared<tcp::socket>(std::move(client));
        auto b = std::make_shared<tcp::socket>(std::move(upstream));
        asio::co_spawn(server.io, relay(a, b), asio::detached);
        asio::co_spawn(server.io, relay(b, a), asio::detached);
    }

    static asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        std::array<char, 8192> buf{};
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), tok);
            if (ec) {
                break;
            }
            auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), tok);
            if (wec) {
                break;
            }
        }
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }
};

LoopbackSocksServer::LoopbackSocksServer(std::optional<std::pair<std::string, std::string>> credentials)
    : m_impl(std::make_shared<Impl>()) {
    m_impl->credentials = std::move(credentials);
    m_port = m_impl->server.listen();
    asio::co_spawn(m_impl->server.io, m_impl->accept_loop(), asio::detached);
    m_impl->server.run();
}

LoopbackSocksServer::~LoopbackSocksServer() { m_impl->server.stop(); }

std::vector<std::string> LoopbackSocksServer::targets() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->targets;
}

bool LoopbackSocksServer::saw_bad_login() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->bad_login;
}

}  // namespace swarmkeep_http::testing
