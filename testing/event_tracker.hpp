// A scripted tracker on 127.0.0.1 that speaks HTTP (BEP 3) and UDP (BEP 15) on
// ports of its own and records every announce it gets: the protocol, the event
// and the bytes left. Every announce is answered with one peer, 127.0.0.1:peer_port
// (none with port 0), and an interval of half an hour. For tests that must see
// which events a client sends, which opentracker does not tell. Runs on a thread
// of its own until destroyed. Header-only, shared by every test folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tracker_test {

class EventTracker {
public:
    struct Announce {
        bool udp = false;
        // "started", "completed", "stopped" or "" (none), for both protocols.
        std::string event;
        std::uint64_t left = 0;
        // The info hash as 20 raw bytes.
        std::string info_hash;
    };

    explicit EventTracker(std::uint16_t peer_port = 0) : m_peer_port(peer_port) {
        m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_tcp_port = bind_loopback(m_tcp);
        m_udp_port = bind_loopback(m_udp);
        ::listen(m_tcp, 16);
        m_thread = std::thread([this] { serve(); });
    }
    ~EventTracker() {
        m_stop = true;
        m_thread.join();
        ::close(m_tcp);
        ::close(m_udp);
    }
    EventTracker(const EventTracker&) = delete;
    EventTracker& operator=(const EventTracker&) = delete;

    [[nodiscard]] std::string http_url() const {
        return "http://127.0.0.1:" + std::to_string(m_tcp_port) + "/announce";
    }
    [[nodiscard]] std::string udp_url() const { return "udp://127.0.0.1:" + std::to_string(m_udp_port) + "/announce"; }

    void set_peer_port(std::uint16_t port) { m_peer_port = port; }
    // While silent, announces are recorded but never answered (a tracker gone dead).
    void set_silent(bool silent) { m_silent = silent; }

    [[nodiscard]] std::vector<Announce> announces() const {
        const std::lock_guard lock(m_mutex);
        return m_announces;
    }
    // The events of one protocol in the order they came, "" for an announce without one.
    [[nodiscard]] std::vector<std::string> events(bool udp) const {
        std::vector<std::string> out;
        for (const auto& a : announces()) {
            if (a.udp == udp) {
                out.push_back(a.event);
            }
        }
        return out;
    }

private:
    static std::uint16_t bind_loopback(int fd) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void record(Announce a) {
        const std::lock_guard lock(m_mutex);
        m_announces.push_back(std::move(a));
    }

    [[nodiscard]] std::string compact_peer() const {
        const std::uint16_t port = m_peer_port;
        if (port == 0) {
            return {};
        }
        return {'\x7f', '\x00', '\x00', '\x01', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    }

    void serve() {
        while (!m_stop) {
            std::array<pollfd, 2> p{pollfd{m_tcp, POLLIN, 0}, pollfd{m_udp, POLLIN, 0}};
            if (::poll(p.data(), p.size(), 100) <= 0) {
                continue;
            }
            if ((p[0].revents & POLLIN) != 0) {
                serve_http();
            }
            if ((p[1].revents & POLLIN) != 0) {
                serve_udp();
            }
        }
    }

    // The value of key in the query of an HTTP request line, percent-decoded.
    static std::string query_value(const std::string& line, const std::string& key) {
        const std::string needle = key + "=";
        std::size_t at = line.find("?" + needle);
        if (at == std::string::npos) {
            at = line.find("&" + needle);
        }
        if (at == std::string::npos) {
            return {};
        }
        at += needle.size() + 1;
        std::string out;
        for (; at < line.size() && line[at] != '&' && line[at] != ' '; ++at) {
            if (line[at] == '%' && at + 2 < line.size()) {
                out.push_back(static_cast<char>(std::stoi(line.substr(at + 1, 2), nullptr, 16)));
                at += 2;
            } else {
                out.push_back(line[at]);
            }
        }
        return out;
    }

    void serve_http() {
        const int c = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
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
        const std::string line = request.substr(0, request.find("\r\n"));
        Announce a;
        a.event = query_value(line, "event");
        const std::string left = query_value(line, "left");
        a.left = left.empty() ? 0 : std::stoull(left);
        a.info_hash = query_value(line, "info_hash");
        record(std::move(a));
        if (!m_silent) {
            const std::string peers = compact_peer();
            const std::string body = "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }

    static std::uint32_t be32(const unsigned char* p) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    static std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
    static void put32(std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    }

    void serve_udp() {
        std::array<unsigned char, 2048> buf{};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(m_udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 16) {
            return;
        }
        const std::uint32_t action = be32(buf.data() + 8);
        const std::uint32_t tid = be32(buf.data() + 12);
        std::string reply;
        if (action == 0) {
            put32(reply, 0);
            put32(reply, tid);
            put32(reply, 0x01020304);
            put32(reply, 0x05060708);
        } else if (action == 1 && n >= 98) {
            static constexpr std::array<const char*, 4> names{"", "completed", "started", "stopped"};
            const std::uint32_t code = be32(buf.data() + 80);
            Announce a;
            a.udp = true;
            a.event = code < names.size() ? names[code] : "unknown";
            a.left = be64(buf.data() + 64);
            a.info_hash.assign(reinterpret_cast<const char*>(buf.data() + 16), 20);
            record(std::move(a));
            put32(reply, 1);
            put32(reply, tid);
            put32(reply, 1800);
            put32(reply, 0);
            put32(reply, 1);
            reply += compact_peer();
        } else {
            return;
        }
        if (!m_silent) {
            (void)::sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }

    int m_tcp = -1;
    int m_udp = -1;
    std::uint16_t m_tcp_port = 0;
    std::uint16_t m_udp_port = 0;
    std::atomic<std::uint16_t> m_peer_port;
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Announce> m_announces;
    std::thread m_thread;
};

}  // namespace tracker_test
