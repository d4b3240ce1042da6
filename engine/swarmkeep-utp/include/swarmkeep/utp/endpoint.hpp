// All uTP connections of one UDP port, without I/O: it recognises uTP datagrams,
// matches them to connections by sender address and connection id, answers
// SYNs within its limits, replies to strays with ST_RESET at a bounded rate and
// keeps the connections' timers. The socket driver feeds it datagrams and timer
// ticks and calls flush afterwards; every datagram goes out through a DatagramSink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/utp/clock.hpp"
#include "swarmkeep/utp/connection.hpp"
#include "swarmkeep/utp/packet.hpp"

namespace swarmkeep_utp {

using swarmkeep_dualstack_sockets::SocketAddr;

class DatagramSink {
public:
    virtual void send_datagram(const SocketAddr& to, std::span<const std::byte> header,
                               std::span<const std::byte> payload) = 0;

protected:
    ~DatagramSink() = default;
};

struct EndpointOptions {
    ConnectionOptions connection;
    // Connections of every kind at once (each holds up to its two buffers).
    std::size_t max_connections = 2048;
    // Incoming connections that answered no packet after our SYN-ACK yet.
    std::size_t max_half_open = 64;
    // Confirmed incoming connections waiting for accept.
    std::size_t accept_backlog = 128;
    bool accept_incoming = true;
    // ST_RESET replies to datagrams of unknown connections and refused SYNs.
    double resets_per_second = 20.0;
    double reset_burst = 20.0;
};

// Identifies a connection for the lifetime of the endpoint (never reused).
using ConnectionHandle = std::uint64_t;

class Endpoint {
public:
    struct Stats {
        std::uint64_t datagrams = 0;          // uTP datagrams handled
        std::uint64_t foreign_datagrams = 0;  // datagrams that were not uTP
        std::uint64_t refused_datagrams = 0;  // of those, uTP headers with broken extensions
        std::uint64_t strays = 0;             // uTP datagrams of no known connection
        std::uint64_t refused_syns = 0;
        std::uint64_t resets_sent = 0;        // replies to strays and refused SYNs
        std::uint64_t resets_suppressed = 0;  // ones the rate limit held back
    };

    Endpoint(EndpointOptions options, std::uint64_t seed);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // False when the datagram is not a well-formed uTP packet (nothing happens then).
    bool handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from, TimePoint now);
    // The same, with the decoder's reason when it is not.
    std::expected<void, DecodeError> take_datagram(std::span<const std::byte> datagram, const SocketAddr& from,
                                                   TimePoint now);
    // A new outgoing connection, its SYN sent by the next flush; none when the
    // connection limit is reached or no connection id is free for that peer.
    std::optional<ConnectionHandle> connect(const SocketAddr& to, TimePoint now);
    // The oldest confirmed incoming connection not yet taken; the caller owns it
    // from now on (and releases it when done).
    std::optional<ConnectionHandle> pop_accepted();

    // Null once the endpoint has forgotten the connection.
    [[nodiscard]] Connection* find(ConnectionHandle handle) noexcept;
    [[nodiscard]] std::optional<SocketAddr> remote(ConnectionHandle handle) const;
    // The owner lets go of a connection: it closes in order and is forgotten.
    void release(ConnectionHandle handle, TimePoint now);
    // The owner read or wrote: the connection has something to flush.
    void mark_dirty(ConnectionHandle handle);
    // Aborts every connection (each gets ST_RESET on the next flush).
    void abort_all();

    void on_timer(TimePoint now);
    // Sends what every touched connection has due, queued resets included, and
    // settles their bookkeeping (accept queue, timers, forgetting finished ones).
    void flush(TimePoint now, DatagramSink& sink);
    [[nodiscard]] std::optional<TimePoint> next_deadline() const;
    // Connections touched since the last call (some may be forgotten by now).
    std::vector<ConnectionHandle> take_changed();

    [[nodiscard]] std::size_t connection_count() const noexcept { return m_entries.size(); }
    [[nodiscard]] std::size_t half_open_count() const noexcept { return m_half_open; }
    [[nodiscard]] const Stats& stats() const noexcept { return m_stats; }

private:
    struct Key {
        SocketAddr addr;
        std::uint16_t recv_id;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Entry;

    // The connection options for a peer: IPv6 peers get packets that an IPv6 path
    // of the minimum MTU carries whole.
    [[nodiscard]] ConnectionOptions options_for(const SocketAddr& peer) const;
    Entry* lookup(const Key& key) noexcept;
    Entry* lookup_reset_target(const SocketAddr& from, std::uint16_t id) noexcept;
    void touch(Entry& e);
    void queue_reset(const SocketAddr& to, const Header& cause, TimePoint now);
    void settle(Entry& e, TimePoint now);
    void schedule(Entry& e);
    void forget(ConnectionHandle handle);

    EndpointOptions m_opts;
    std::mt19937_64 m_rng;
    ConnectionHandle m_next_handle = 1;
    std::unordered_map<ConnectionHandle, std::unique_ptr<Entry>> m_entries;
    std::unordered_map<Key, ConnectionHandle, KeyHash> m_by_key;
    std::deque<ConnectionHandle> m_accept_queue;
    std::set<std::pair<TimePoint, ConnectionHandle>> m_timers;
    std::vector<ConnectionHandle> m_dirty;
    std::vector<ConnectionHandle> m_changed;
    std::vector<std::pair<SocketAddr, Header>> m_pending_resets;
    std::size_t m_half_open = 0;
    double m_reset_tokens;
    std::optional<TimePoint> m_reset_refill;
    Stats m_stats;
};

}  // namespace swarmkeep_utp
