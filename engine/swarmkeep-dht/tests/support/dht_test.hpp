// Helpers of the DHT tests: temporary folders, a bare KRPC socket that plays a
// hostile or simple peer, bounded polling, and node configurations on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "temp_dir.hpp"

#include "swarmkeep/dht/dht.hpp"

namespace dht_test {

using swarmkeep_dht::SocketAddr;

using TempDir = fw_test::TempDir;

// A plain UDP socket on a loopback address, port from the kernel.
class RawSocket {
public:
    explicit RawSocket(const std::string& ip = "127.0.0.1");
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    [[nodiscard]] SocketAddr local() const noexcept { return m_local; }
    void send(std::string_view datagram, const SocketAddr& to) const;
    // The next datagram within the bound, with its sender.
    [[nodiscard]] std::optional<std::pair<std::string, SocketAddr>> receive(std::chrono::milliseconds bound) const;
    // Everything that arrives within the bound.
    [[nodiscard]] std::vector<std::string> drain(std::chrono::milliseconds bound) const;

private:
    int m_fd = -1;
    SocketAddr m_local;
};

// Polls the condition until it holds or the bound passes; the last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound);

// A plain node on ip:0 that bootstraps from the given nodes, with the timings of
// a quick test network.
[[nodiscard]] swarmkeep_dht::DhtConfig loopback_config(const std::string& ip, std::vector<std::string> bootstrap);

// A ping query with the given transaction id and a fixed id.
[[nodiscard]] std::string ping_query(std::string_view tid);

// The 20 bytes of a hex id.
[[nodiscard]] swarmkeep_dht::NodeId id_from_hex(std::string_view hex);

}  // namespace dht_test

namespace swarmkeep::runtime {
class Runtime;
}

namespace dht_test {

// The stream's next peer within the bound (nullopt: none came, or the stream ended).
[[nodiscard]] std::optional<SocketAddr> next_peer(swarmkeep::runtime::Runtime& rt, swarmkeep_dht::PeerStream& stream,
                                                  std::chrono::milliseconds bound);

}  // namespace dht_test
