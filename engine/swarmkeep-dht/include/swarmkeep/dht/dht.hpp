// The engine's DHT node (BEP 5, with BEP 32 for IPv6): link the CMake target
// swarmkeep_dht. A node answers KRPC queries on one UDP socket, keeps a routing
// table per address family, and runs peer searches that announce our port.
//
//   auto dht = Dht::create(executor, config);              // a plain node
//   auto dht = co_await Dht::create_persistent(executor, config, persistence);
//   PeerStream peers = (*dht)->get_peers(info_hash, port);  // searches until dropped
//   while (auto peer = co_await peers.next()) { ... }
//   (*dht)->stats().routing_table_size                      // the node count shown to users
//
// The node runs on its own strand of the executor; every member function may be
// called from any thread. It stops when its cancellation token is cancelled, when
// stop() is called, or when the last Dht handle is released.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dht/node_id.hpp"
#include "swarmkeep/dht/peer_stream.hpp"
#include "swarmkeep/dht/tuning.hpp"
#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/runtime/cancellation.hpp"

namespace swarmkeep_dht {

namespace detail {
class Node;
}

// The public routers a node bootstraps from when the caller names none.
inline constexpr std::array<std::string_view, 4> default_bootstrap_nodes{
    "dht.transmissionbt.com:6881",
    "router.bittorrent.com:6881",
    "router.utorrent.com:6881",
    "dht.libtorrent.org:25401",
};

// How often a persistent node writes its state file when the caller gives no interval.
inline constexpr std::chrono::seconds default_dump_interval{60};

struct DhtStats {
    // Nodes in the IPv4 and IPv6 routing tables together: the node count users see.
    std::size_t routing_table_size = 0;
    std::size_t ipv4_nodes = 0;
    std::size_t ipv6_nodes = 0;
    // Announces other peers made to us.
    std::size_t stored_info_hashes = 0;
    std::size_t stored_peers = 0;
    // Our queries waiting for an answer.
    std::size_t outstanding_queries = 0;
};

struct DhtConfig {
    // "host:port" or "[v6]:port" texts; host names are resolved in the background
    // when bootstrapping. Unset: default_bootstrap_nodes. An empty list bootstraps
    // from nothing (the node then only learns of nodes that contact it).
    std::optional<std::vector<std::string>> bootstrap_addrs;
    // UDP port; unset means any free port (a persistent node: the one it had).
    std::optional<std::uint16_t> port;
    // Bind 0.0.0.0 instead of the dual-stack [::].
    bool ipv4_only = false;
    // The exact address to bind, in place of the choice that port and ipv4_only make.
    std::optional<SocketAddr> listen_addr;
    // Without listen_addr: the address to bind in place of the unspecified one, the
    // port chosen as above (a persistent node keeps its port).
    std::optional<IpAddr> listen_ip;
    // Unset: random (a persistent node: the one it had).
    std::optional<NodeId> node_id;
    // The node stops when this is cancelled.
    std::optional<swarmkeep::runtime::CancellationToken> cancellation_token;
    // Pins the socket to one interface.
    std::optional<swarmkeep_dualstack_sockets::BindDevice> bind_device;
    DhtTuning tuning;
};

struct PersistentDhtConfig {
    // Unset: the per-user default (XDG data folder, swarmkeep/dht.json).
    std::optional<std::filesystem::path> config_filename;
    // Unset: default_dump_interval.
    std::optional<std::chrono::milliseconds> dump_interval;
};

class Dht {
public:
    // A node that keeps nothing across runs. Errors: an invalid bootstrap text, the
    // socket cannot be bound ("error binding DHT socket to [::]:6881: ...").
    static swarmkeep::base::Result<std::shared_ptr<Dht>> create(const boost::asio::any_io_executor& executor,
                                                                DhtConfig config);

    // A node that loads its address, id and routing table from the state file and
    // writes them back every dump interval and when it stops. A missing file starts
    // afresh; an unreadable or invalid one is an error, as are those of create().
    static boost::asio::awaitable<swarmkeep::base::Result<std::shared_ptr<Dht>>> create_persistent(
        boost::asio::any_io_executor executor, DhtConfig config, PersistentDhtConfig persistence);

    ~Dht();
    Dht(const Dht&) = delete;
    Dht& operator=(const Dht&) = delete;

    // Starts a search for peers of the info hash that repeats until the stream is
    // dropped; with a port, each round also announces that port (BEP 5
    // announce_peer) to the closest nodes that gave us a token. Each address is
    // yielded once.
    [[nodiscard]] PeerStream get_peers(const NodeId& info_hash, std::optional<std::uint16_t> announce_port);

    [[nodiscard]] DhtStats stats() const;
    [[nodiscard]] const SocketAddr& listen_addr() const noexcept;
    [[nodiscard]] const NodeId& id() const noexcept;
    // The state file of a persistent node.
    [[nodiscard]] const std::optional<std::filesystem::path>& state_file() const noexcept;

    // Stops the node: the socket closes, searches end. A persistent node writes its
    // state file one last time. Idempotent; returns at once, the node stops on its
    // strand soon after.
    void stop();

    // Stops the node and completes once its socket is closed (its port is free
    // again) and, for a persistent node, its state file has been written.
    [[nodiscard]] boost::asio::awaitable<swarmkeep::base::Status> shutdown();

    // Writes the state file now (persistent nodes; a plain node has nothing to write).
    [[nodiscard]] boost::asio::awaitable<swarmkeep::base::Status> save_state();

    explicit Dht(std::shared_ptr<detail::Node> node);

private:
    std::shared_ptr<detail::Node> m_node;
};

}  // namespace swarmkeep_dht
