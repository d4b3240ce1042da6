// The running node: the UDP socket, both routing tables, the peer store, and
// the coroutines that answer queries, run lookups, bootstrap, keep the tables
// fresh and write the state file. Everything here runs on one strand; only the
// statistics (atomics) and the immutable address and id are read from outside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "search_channel.hpp"
#include "state_writer.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dht/detail/krpc.hpp"
#include "swarmkeep/dht/detail/lookup.hpp"
#include "swarmkeep/dht/detail/peer_store.hpp"
#include "swarmkeep/dht/detail/rate_limiter.hpp"
#include "swarmkeep/dht/detail/routing_table.hpp"
#include "swarmkeep/dht/detail/state_file.hpp"
#include "swarmkeep/dht/detail/tokens.hpp"
#include "swarmkeep/dht/dht.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"

namespace swarmkeep_dht::detail {

// Peers put into one get_peers answer at most, so that it stays well inside one datagram.
inline constexpr std::size_t max_values_v4 = 50;
inline constexpr std::size_t max_values_v6 = 30;
// Nodes that queried us and wait for our verifying ping, at most.
inline constexpr std::size_t max_verifying = 32;

// A bootstrap text split into host and port.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
// "host:port", "a.b.c.d:port" or "[v6]:port"; nullopt when malformed or port 0.
[[nodiscard]] std::optional<HostPort> parse_host_port(std::string_view text);

class Node : public std::enable_shared_from_this<Node> {
public:
    struct Options {
        SocketAddr listen;
        NodeId id;
        std::vector<HostPort> bootstrap;
        std::optional<swarmkeep_dualstack_sockets::BindDevice> bind_device;
        std::optional<swarmkeep::runtime::CancellationToken> cancellation_token;
        DhtTuning tuning;
    };

    static swarmkeep::base::Result<std::shared_ptr<Node>> create(const boost::asio::any_io_executor& executor,
                                                                 Options options);
    ~Node();

    // Before start(): nodes from a state file, added as questionable.
    void add_loaded_nodes(const std::vector<NodeInfo>& nodes);
    // Before start(): write the state file every interval and when stopping.
    void enable_persistence(std::filesystem::path path, std::chrono::milliseconds interval);
    void start();
    void stop();
    // Stops on the strand and returns once done (socket closed, state written).
    [[nodiscard]] boost::asio::awaitable<swarmkeep::base::Status> shutdown();

    // Starts a search at once; it runs until the returned stream is dropped or the node stops.
    [[nodiscard]] SearchStream start_search(const NodeId& info_hash, std::optional<std::uint16_t> announce_port);
    [[nodiscard]] DhtStats stats() const;
    [[nodiscard]] const SocketAddr& local_addr() const noexcept { return m_local; }
    [[nodiscard]] const NodeId& id() const noexcept { return m_id; }
    [[nodiscard]] const std::optional<std::filesystem::path>& state_path() const noexcept { return m_state_path; }
    [[nodiscard]] boost::asio::awaitable<swarmkeep::base::Status> save_state();

private:
    struct Pending {
        SocketAddr to;
        boost::asio::steady_timer timer;
        std::optional<Message> reply;
    };
    struct Reply {
        SocketAddr from;
        std::optional<Message> message;
    };

    Node(const boost::asio::any_io_executor& executor, swarmkeep_dualstack_sockets::UdpSocket socket, Options options);

    [[nodiscard]] RoutingTable* table_for(Family family) noexcept;
    [[nodiscard]] const std::vector<Family>& families() const noexcept { return m_families; }

    // Datagram handling (strand, synchronous).
    void handle_datagram(ByteView datagram, const SocketAddr& from);
    void handle_query(const Query& query, const SocketAddr& from, TimePoint now);
    void handle_reply(const std::string& tid, Message message, const SocketAddr& from, TimePoint now);
    void fill_nodes(Response& response, const NodeId& target, const Query& query, Family from_family);
    bool send_now(const ByteBuffer& bytes, const SocketAddr& to);
    void verify_later(const NodeInfo& node);
    void publish_stats();

    // Coroutines (strand).
    boost::asio::awaitable<void> receive_loop();
    boost::asio::awaitable<std::optional<Message>> query(SocketAddr to, Query query);
    boost::asio::awaitable<std::vector<std::pair<NodeInfo, std::string>>> run_lookup(Method method, NodeId target,
                                                                                     Family family,
                                                                                     std::vector<SocketAddr> seeds,
                                                                                     SearchChannel* sink);
    boost::asio::awaitable<void> announce_to(const std::vector<std::pair<NodeInfo, std::string>>& nodes,
                                             NodeId info_hash, std::uint16_t port);
    boost::asio::awaitable<void> search_loop(std::shared_ptr<SearchChannel> search, NodeId info_hash,
                                             std::optional<std::uint16_t> port);
    boost::asio::awaitable<std::vector<SocketAddr>> resolve_bootstrap();
    boost::asio::awaitable<void> bootstrap_loop();
    boost::asio::awaitable<void> refresh_bucket(Family family, std::size_t index);
    boost::asio::awaitable<void> ping(NodeInfo node);
    boost::asio::awaitable<void> maintenance_loop();
    boost::asio::awaitable<void> persistence_loop();
    // Sleeps on the timer; false when the node stopped meanwhile (or the timer was cancelled).
    boost::asio::awaitable<bool> sleep(boost::asio::steady_timer& timer, std::chrono::milliseconds duration);

    void offer_peers(SearchChannel& search, const std::vector<SocketAddr>& peers);
    void do_stop();
    [[nodiscard]] std::string new_tid();
    [[nodiscard]] StateFile snapshot() const;
    // Waits (bounded) until the writer has written the ticket.
    boost::asio::awaitable<swarmkeep::base::Status> written(std::uint64_t ticket);
    void spawn(boost::asio::awaitable<void> task);

    boost::asio::strand<boost::asio::any_io_executor> m_strand;
    swarmkeep_dualstack_sockets::UdpSocket m_socket;
    const SocketAddr m_local;
    const NodeId m_id;
    // The address families this socket can reach, fixed by its bind.
    std::vector<Family> m_families;
    std::vector<HostPort> m_bootstrap;
    DhtTuning m_tuning;
    std::optional<swarmkeep::runtime::CancellationToken> m_token;
    swarmkeep::runtime::CancellationToken::Registration m_cancel_registration;

    RoutingTable m_table_v4;
    RoutingTable m_table_v6;
    PeerStore m_peers;
    TokenIssuer m_tokens;
    RateLimiter m_limiter;
    std::unordered_map<std::string, std::shared_ptr<Pending>> m_pending;
    std::unordered_set<SocketAddr> m_verifying;
    std::set<boost::asio::steady_timer*> m_sleeping;
    std::vector<std::weak_ptr<SearchChannel>> m_searches;
    bool m_started = false;
    bool m_stopped = false;
    bool m_bootstrapping = false;
    bool m_refreshing = false;

    std::optional<std::filesystem::path> m_state_path;
    std::chrono::milliseconds m_dump_interval{0};
    std::unique_ptr<StateWriter> m_writer;

    std::atomic<std::size_t> m_stat_v4{0};
    std::atomic<std::size_t> m_stat_v6{0};
    std::atomic<std::size_t> m_stat_hashes{0};
    std::atomic<std::size_t> m_stat_peers{0};
    std::atomic<std::size_t> m_stat_pending{0};
};

}  // namespace swarmkeep_dht::detail
