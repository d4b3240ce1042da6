// A scripted peer on a plain blocking socket to 127.0.0.1, for tests that play
// the other side of the wire byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "support/conn_support.hpp"

namespace conn_test {

class RawPeer {
public:
    // Each read waits at most `read_limit` for its first byte. A receive buffer
    // (set before connecting, so that the window offered stays that small) makes
    // the other side's writes wait for our reads.
    RawPeer(std::uint16_t port, std::chrono::milliseconds read_limit, std::optional<int> receive_buffer = std::nullopt)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(read_limit).count();
        timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (receive_buffer) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
        }
        // Each send goes out at once, as a client's requests do, not held back
        // until the last one is acknowledged.
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawPeer() { ::close(m_fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }
    // The other side ended the stream or reset it.
    [[nodiscard]] bool closed() const { return m_closed; }

    bool send(const Bytes& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly n bytes; none when nothing came within the read limit, or when the
    // stream ended or failed (then closed()). Once a first byte came, the rest
    // may take ten seconds.
    std::optional<Bytes> read_exact(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        std::optional<std::chrono::steady_clock::time_point> rest_until;
        while (got < n) {
            const ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
                if (!rest_until) {
                    rest_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                }
                continue;
            }
            const bool waited_out = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            if (!waited_out) {
                m_closed = true;
                return std::nullopt;
            }
            if (!rest_until || std::chrono::steady_clock::now() > *rest_until) {
                return std::nullopt;
            }
        }
        return out;
    }
    // The body of the next frame after its length prefix (empty for a keep-alive);
    // none as read_exact.
    std::optional<Bytes> read_frame() {
        const auto head = read_exact(4);
        if (!head) {
            return std::nullopt;
        }
        std::uint32_t len = 0;
        for (const auto b : *head) {
            len = (len << 8) | std::to_integer<std::uint32_t>(b);
        }
        if (len == 0) {
            return Bytes{};
        }
        return read_exact(len);
    }

private:
    int m_fd;
    bool m_connected = false;
    bool m_closed = false;
};

}  // namespace conn_test
