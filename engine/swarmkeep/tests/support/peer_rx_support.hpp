// Reading a peer stream from a test thread with a bound on every wait, and a
// local service discovery stand-in that records what it is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/peer_sources.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace peer_rx_test {

struct Next {
    enum class Kind { item, ended, timeout } kind = Kind::timeout;
    swarmkeep::session::PeerRecord record;
};

// The stream's next record within the bound.
Next next_within(swarmkeep::runtime::Runtime& rt, swarmkeep::session::PeerRx& stream,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));

// Reads until the stream ends or stays silent for `quiet`; what came, in order.
std::vector<swarmkeep::session::PeerRecord> drain(swarmkeep::runtime::Runtime& rt, swarmkeep::session::PeerRx& stream,
                                                  std::chrono::milliseconds quiet, bool* ended = nullptr);

// Yields its addresses for each announce; with `hold_open` each stream then stays
// open until dropped. Records every call and whether each stream's producer ended.
class FakeLsd final : public swarmkeep::session::LocalDiscovery {
public:
    struct Call {
        swarmkeep_bencode::Id20 info_hash;
        std::optional<std::uint16_t> port;
    };

    FakeLsd(std::vector<swarmkeep_dualstack_sockets::SocketAddr> peers, bool hold_open)
        : m_peers(std::move(peers)), m_hold_open(hold_open) {}

    swarmkeep::session::AddrStream announce(const swarmkeep_bencode::Id20& info_hash,
                                            std::optional<std::uint16_t> port) override;

    [[nodiscard]] std::vector<Call> calls() const;
    // Producers that have returned (after the stream was dropped, for held ones).
    [[nodiscard]] std::size_t producers_ended() const { return m_ended->load(); }

private:
    std::vector<swarmkeep_dualstack_sockets::SocketAddr> m_peers;
    bool m_hold_open;
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::shared_ptr<std::atomic<std::size_t>> m_ended = std::make_shared<std::atomic<std::size_t>>(0);
};

swarmkeep_dualstack_sockets::SocketAddr loopback(std::uint16_t port);

// Polls until check() holds, at most `limit`.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit);

}  // namespace peer_rx_test
