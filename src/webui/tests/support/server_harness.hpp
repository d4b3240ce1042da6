// A web server on loopback for one test (its accept loop on a thread of the
// test's own) and a small blocking HTTP client over a plain socket that can
// send a request piece by piece and read answers with a bound on every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/app_env.hpp"
#include "webui/server/server.hpp"

namespace webui_test {

class TestServer {
public:
    TestServer(webui::ServeInputs inputs, webui::ServerTuning tuning = {}) {
        auto running = webui::serve(m_io, std::move(inputs), tuning);
        if (!running) {
            throw std::runtime_error(running.error().chain());
        }
        m_running.emplace(std::move(*running));
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~TestServer() {
        stop();
        m_thread.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void stop() { m_running->handle.stop(); }
    [[nodiscard]] std::uint16_t port() const { return m_running->handle.port(); }
    [[nodiscard]] const webui::WebServerHandle& handle() const { return m_running->handle; }

private:
    boost::asio::io_context m_io;
    std::optional<webui::RunningServer> m_running;
    std::thread m_thread;
};

// Inputs for a plain server on 127.0.0.1 with a kernel-chosen port, the admin
// account and no torrent service.
inline webui::ServeInputs plain_inputs(std::function<void(webui::Router&)> routes = {}) {
    webui::ServeInputs in;
    in.listen_address = "127.0.0.1:0";
    in.credentials = std::make_shared<webui::auth::Credentials>("admin", admin_hash());
    in.extra_routes = std::move(routes);
    return in;
}

struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        std::string lower_head;
        for (const char c : head) {
            lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string key = "\r\n";
        for (const char c : name) {
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        key += ": ";
        const auto at = lower_head.find(key);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const auto start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

class Client {
public:
    // `from`: the local address to connect from (another loopback address such
    // as 127.0.0.2, or an IPv6 one of OwnNetwork's), else the system's choice.
    explicit Client(std::uint16_t port, const char* address = "127.0.0.1", const char* from = nullptr) {
        const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc = -1;
        if (from != nullptr) {
            sockaddr_storage local{};
            socklen_t length = 0;
            if (v6) {
                // OwnNetwork routes its addresses to loopback without assigning them.
                const int yes = 1;
                ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_FREEBIND, &yes, sizeof yes);
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
                in6->sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, from, &in6->sin6_addr);
                length = sizeof(sockaddr_in6);
            } else {
                auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
                in4->sin_family = AF_INET;
                ::inet_pton(AF_INET, from, &in4->sin_addr);
                length = sizeof(sockaddr_in);
            }
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
                ::close(m_fd);
                throw std::runtime_error("cannot bind the test client");
            }
        }
        if (v6) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &sa.sin6_addr);
            rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &sa.sin_addr);
            rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        if (rc != 0) {
            ::close(m_fd);
            throw std::runtime_error("cannot connect to the test server");
        }
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // False when the server has closed the connection (the write fails).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits at most `limit` for more bytes; false on time-out; `closed` set at EOF or reset.
    bool fill(std::chrono::milliseconds limit) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        m_buffer.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Whether the server closes the connection within the limit (bytes it sends first are kept).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!closed && std::chrono::steady_clock::now() < until) {
            fill(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        }
        return closed;
    }

    // One answer (Content-Length or chunked body; HEAD answers have none), or
    // none when it does not arrive in time.
    std::optional<Answer> answer(std::chrono::milliseconds limit = std::chrono::seconds(10), bool head = false) {
        const auto until = std::chrono::steady_clock::now() + limit;
        const auto wait_for = [&](auto ready) {
            while (!ready()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0 || closed || !fill(left)) {
                    if (!ready()) {
                        return false;
                    }
                }
            }
            return true;
        };
        for (;;) {
            if (!wait_for([&] { return m_buffer.find("\r\n\r\n") != std::string::npos; })) {
                return std::nullopt;
            }
            const auto end = m_buffer.find("\r\n\r\n");
            Answer a;
            a.head = m_buffer.substr(0, end);
            a.status = std::stoi(a.head.substr(9, 3));
            m_buffer.erase(0, end + 4);
            if (a.status == 100) {
                continue;  // an interim answer
            }
            if (head || a.status == 204 || a.status == 304) {
                return a;
            }
            if (const auto length = a.header("Content-Length")) {
                const std::size_t n = std::stoul(*length);
                if (!wait_for([&] { return m_buffer.size() >= n; })) {
                    return std::nullopt;
                }
                a.body = m_buffer.substr(0, n);
                m_buffer.erase(0, n);
                return a;
            }
            if (a.header("Transfer-Encoding") == "chunked") {
                for (;;) {
                    if (!wait_for([&] { return m_buffer.find("\r\n") != std::string::npos; })) {
                        return std::nullopt;
                    }
                    const auto line_end = m_buffer.find("\r\n");
                    const std::size_t n = std::stoul(m_buffer.substr(0, line_end), nullptr, 16);
                    if (!wait_for([&] { return m_buffer.size() >= line_end + 2 + n + 2; })) {
                        return std::nullopt;
                    }
                    a.body += m_buffer.substr(line_end + 2, n);
                    m_buffer.erase(0, line_end + 2 + n + 2);
                    if (n == 0) {
                        return a;
                    }
                }
            }
            wait_for([] { return false; });
            a.body = std::move(m_buffer);
            m_buffer.clear();
            return a;
        }
    }

    // The head of a streamed answer (its body is left for chunk()).
    std::optional<Answer> head(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (m_buffer.find("\r\n\r\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed || !fill(left)) {
                return std::nullopt;
            }
        }
        const auto end = m_buffer.find("\r\n\r\n");
        Answer a;
        a.head = m_buffer.substr(0, end);
        a.status = std::stoi(a.head.substr(9, 3));
        m_buffer.erase(0, end + 4);
        return a;
    }

    // The next chunk of a chunked body; none on time-out or at the end.
    std::optional<std::string> chunk(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto line_end = m_buffer.find("\r\n");
            if (line_end != std::string::npos) {
                const std::size_t n = std::stoul(m_buffer.substr(0, line_end), nullptr, 16);
                if (m_buffer.size() >= line_end + 2 + n + 2) {
                    std::string data = m_buffer.substr(line_end + 2, n);
                    m_buffer.erase(0, line_end + 2 + n + 2);
                    if (n == 0) {
                        return std::nullopt;
                    }
                    return data;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed || !fill(left)) {
                return std::nullopt;
            }
        }
    }

    // The bytes received so far and not yet taken by answer().
    std::string& pending() { return m_buffer; }
    bool closed = false;

private:
    int m_fd = -1;
    std::string m_buffer;
};

// A GET with Basic credentials of the admin account (or none).
inline std::string get(const std::string& target, const std::string& password = "s3cret-pass",
                       const std::string& extra = "") {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!password.empty()) {
        request += "Authorization: " + basic("admin", password) + "\r\n";
    }
    return request + extra + "\r\n";
}

}  // namespace webui_test
