// A scripted UDP tracker on a loopback address: each datagram goes to a handler
// whose answers are sent back to the sender. Runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace tracker_test {

using Bytes = std::vector<std::byte>;
using swarmkeep_dualstack_sockets::SocketAddr;

struct Datagram {
    Bytes bytes;
    SocketAddr from;
};

// What a request datagram holds (BEP 15 offsets).
struct UdpRequest {
    std::uint64_t connection_id = 0;
    std::uint32_t action = 0;
    std::uint32_t tid = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t left = 0;
    std::uint64_t uploaded = 0;
    std::uint32_t event = 0;
    std::uint32_t key = 0;
    std::uint32_t num_want = 0;
    std::uint16_t port = 0;
};
[[nodiscard]] UdpRequest read_request(const Bytes& bytes);

[[nodiscard]] Bytes connect_reply(std::uint32_t tid, std::uint64_t connection_id);
[[nodiscard]] Bytes announce_reply(std::uint32_t tid, std::uint32_t interval, std::uint32_t leechers,
                                   std::uint32_t seeders, const std::string& peers);
[[nodiscard]] Bytes error_reply(std::uint32_t tid, const std::string& message);
[[nodiscard]] Bytes raw(std::string_view bytes);

class FakeUdpTracker {
public:
    using Handler = std::function<std::vector<Bytes>(const Datagram&)>;

    explicit FakeUdpTracker(Handler handler, std::string ip = "127.0.0.1");
    ~FakeUdpTracker();
    FakeUdpTracker(const FakeUdpTracker&) = delete;
    FakeUdpTracker& operator=(const FakeUdpTracker&) = delete;

    [[nodiscard]] const SocketAddr& addr() const noexcept { return m_addr; }
    [[nodiscard]] std::string url() const;  // "udp://ip:port/announce"
    [[nodiscard]] std::vector<Datagram> received() const;
    bool wait_for(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
    // Sends a datagram from this tracker's socket.
    void send(Bytes bytes, const SocketAddr& to);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    SocketAddr m_addr;
};

}  // namespace tracker_test
