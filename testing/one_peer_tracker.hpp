// An HTTP tracker on 127.0.0.1 that answers every announce with one peer,
// 127.0.0.1:peer_port, for tests whose other side (aria2c, say) must find us
// through a tracker. Runs on a thread of its own until destroyed. Header-only,
// shared by every test folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tracker_test {

class OnePeerTracker {
public:
    explicit OnePeerTracker(std::uint16_t peer_port) : m_peer_port(peer_port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~OnePeerTracker() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    OnePeerTracker(const OnePeerTracker&) = delete;
    OnePeerTracker& operator=(const OnePeerTracker&) = delete;

    // The peer handed out from the next announce on (a seeder started again on
    // another port); none with port 0.
    void set_peer_port(std::uint16_t peer_port) { m_peer_port = peer_port; }
    // The swarm's seeder and leecher counts the answers give from the next announce
    // on; none until set.
    void set_counts(std::uint32_t seeders, std::uint32_t leechers) {
        m_seeders = seeders;
        m_leechers = leechers;
        m_counted = true;
    }
    // While held, an announce is counted and its answer waits.
    void set_held(bool held) { m_held = held; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/announce"; }
    [[nodiscard]] int announces() const { return m_announces; }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            std::string request;
            char buf[2048];
            for (int i = 0; i < 50 && request.find("\r\n\r\n") == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 100) <= 0) {
                    continue;
                }
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buf, static_cast<std::size_t>(n));
            }
            ++m_announces;
            while (m_held && !m_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::uint16_t peer_port = m_peer_port;
            const std::string peers = {
                '\x7f', '\x00', '\x00', '\x01', static_cast<char>(peer_port >> 8), static_cast<char>(peer_port & 0xff)};
            const std::string counts = m_counted ? "8:completei" + std::to_string(m_seeders.load()) +
                                                       "e10:incompletei" + std::to_string(m_leechers.load()) + "e"
                                                 : std::string();
            const std::string body =
                "d" + counts + "8:intervali1800e5:peers" + (peer_port == 0 ? std::string("0:") : "6:" + peers) + "e";
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<std::uint16_t> m_peer_port;
    std::atomic<std::uint32_t> m_seeders{0};
    std::atomic<std::uint32_t> m_leechers{0};
    std::atomic<bool> m_counted{false};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_announces{0};
    std::thread m_thread;
};

}  // namespace tracker_test
