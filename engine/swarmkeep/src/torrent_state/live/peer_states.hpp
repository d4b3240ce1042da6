// A live torrent's table of the peer addresses it knows: where each came from,
// what the engine does with it (queued, connecting, live, dead, not needed) and,
// while connected, the connection's per-peer record. Every state change goes
// through set_state, which keeps the torrent's and the session's peer counters
// equal to the entries they count.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "peer_connection/writer_queue.hpp"
#include "session_stats.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/peer_source.hpp"
#include "torrent_state/live/notifier.hpp"
#include "torrent_state/live/piece_selection.hpp"

namespace swarmkeep::torrent_state::live {

using PeerSource = swarmkeep::PeerSource;

// Counts of the table's entries by state; `seen` and `steals` only grow. The
// session's record has the same shape, so every table updates both alike.
using PeerCounters = session_stats::PeerCounters;

// One peer's transfer and connection counters, shared by its table entry and its
// connections.
struct PeerCountersAtomic {
    std::atomic<std::uint32_t> outgoing_connections{0};
    std::atomic<std::uint64_t> total_connect_time_ms{0};
    std::atomic<std::uint32_t> incoming_connections{0};
    std::atomic<std::uint32_t> errors{0};
    std::atomic<std::uint64_t> fetched_bytes{0};
    std::atomic<std::uint32_t> fetched_chunks{0};
    std::atomic<std::uint64_t> downloaded_and_checked_bytes{0};
    std::atomic<std::uint32_t> downloaded_and_checked_pieces{0};
    std::atomic<std::uint64_t> total_piece_download_ms{0};
    std::atomic<std::uint64_t> uploaded_bytes{0};
    std::atomic<std::uint32_t> pieces_stolen_by_us{0};
    std::atomic<std::uint32_t> pieces_lost_to_others{0};
};

// The reconnection back-off: 10 s first, six times longer each step up to an hour,
// each delay lengthened by a random fraction of itself, 86400 s in all.
class Backoff {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr Duration first_delay = std::chrono::seconds(10);
    static constexpr Duration max_base_delay = std::chrono::seconds(3600);
    static constexpr Duration total_budget = std::chrono::seconds(86400);
    static constexpr float growth = 6.0F;

    Backoff();
    // With a seed of its own generator (tests).
    explicit Backoff(std::uint64_t seed) : m_rng(seed) {}

    // The next delay, or none once the budget is spent.
    std::optional<Duration> next();
    // As next(), with the random fraction given (in [0, 1)).
    std::optional<Duration> next_with_fraction(float fraction);
    [[nodiscard]] Duration remaining() const noexcept { return m_remaining; }
    [[nodiscard]] bool exhausted() const noexcept { return m_exhausted; }

private:
    float draw_fraction();

    std::optional<Duration> m_previous;
    Duration m_remaining = total_budget;
    bool m_exhausted = false;
    std::uint64_t m_rng;
};

struct PeerStats {
    Backoff backoff;
    std::shared_ptr<PeerCountersAtomic> counters = std::make_shared<PeerCountersAtomic>();
};

namespace peer_state {
struct Queued {};
struct Connecting {
    peer_connection::WriterQueueSender tx;
};
struct Dead {};
struct NotNeeded {};
}  // namespace peer_state

// Queued, Connecting, Live, Dead, NotNeeded, in this order.
using PeerState =
    std::variant<peer_state::Queued, peer_state::Connecting, LivePeerState, peer_state::Dead, peer_state::NotNeeded>;

// "queued", "connecting", "live", "dead", "not_needed".
[[nodiscard]] std::string_view peer_state_name(const PeerState& state) noexcept;

struct Peer {
    PeerStats stats;
    PeerState state;
    SocketAddr addr;
    std::optional<SocketAddr> outgoing_addr;
    PeerSource source = PeerSource::Tracker;
};

// A new LivePeerState with its notifier and writer sender wired.
[[nodiscard]] LivePeerState make_live_peer_state(const std::array<std::byte, 20>& peer_id,
                                                 peer_connection::WriterQueueSender tx, bool peer_interested,
                                                 ConnectionKind kind);

// What with_peer and with_live give back: the callable's result, monostate for void.
template <class R>
using PeerResult = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

class PeerStates {
public:
    explicit PeerStates(std::shared_ptr<PeerCounters> session_counters);
    ~PeerStates();
    PeerStates(const PeerStates&) = delete;
    PeerStates& operator=(const PeerStates&) = delete;

    // Runs f(Peer&) with the entry held; none when the address has no entry.
    template <class F>
    auto with_peer(const SocketAddr& addr, F&& f) -> PeerResult<decltype(f(std::declval<Peer&>()))> {
        std::lock_guard lock(m_mutex);
        const auto it = m_states.find(addr);
        if (it == m_states.end()) {
            return std::nullopt;
        }
        if constexpr (std::is_void_v<decltype(f(it->second))>) {
            f(it->second);
            return std::optional<std::monostate>(std::monostate{});
        } else {
            return f(it->second);
        }
    }
    // f(LivePeerState&, Peer&) for a live entry; none otherwise.
    template <class F>
    auto with_live(const SocketAddr& addr, F&& f)
        -> PeerResult<decltype(f(std::declval<LivePeerState&>(), std::declval<Peer&>()))> {
        std::lock_guard lock(m_mutex);
        const auto it = m_states.find(addr);
        if (it == m_states.end()) {
            return std::nullopt;
        }
        auto* live = std::get_if<LivePeerState>(&it->second.state);
        if (live == nullptr) {
            return std::nullopt;
        }
        if constexpr (std::is_void_v<decltype(f(*live, it->second))>) {
            f(*live, it->second);
            return std::optional<std::monostate>(std::monostate{});
        } else {
            return f(*live, it->second);
        }
    }
    // f(Peer&) on every entry, the table held throughout.
    template <class F>
    void for_each(F&& f) {
        std::lock_guard lock(m_mutex);
        for (auto& [addr, peer] : m_states) {
            f(peer);
        }
    }

    // The only way a state changes; the caller holds the entry (inside with_peer).
    PeerState set_state(Peer& peer, PeerState state);
    // Takes the state, leaving Queued.
    PeerState take_state(Peer& peer) { return set_state(peer, peer_state::Queued{}); }

    // A new Queued entry for an address not in the table: the address, or none.
    std::optional<SocketAddr> add_if_not_seen(const SocketAddr& addr, PeerSource source);
    // Queued or NotNeeded becomes Connecting with a new writer queue; none otherwise.
    std::optional<std::pair<peer_connection::WriterQueueReceiver, peer_connection::WriterQueueSender>> start_connecting(
        const SocketAddr& addr, const boost::asio::any_io_executor& executor);
    // Connecting becomes Live (peer interested false); false for any other state.
    bool connecting_to_live(const SocketAddr& addr, const std::array<std::byte, 20>& peer_id, ConnectionKind kind);
    enum class IncomingEntry { Live, AlreadyActive, AddressFull };
    // For incoming admission: AlreadyActive when the peer is already Connecting or
    // Live, AddressFull when its address already holds max_at_address Connecting or
    // Live entries (nothing changes either way); else it is Live now (a new entry
    // when there was none). The count and the change share one lock, so that
    // admissions from one address running at once cannot all pass the count.
    // counters receives the entry's counters unless the address is full.
    IncomingEntry incoming_to_live(const SocketAddr& addr, const std::array<std::byte, 20>& peer_id,
                                   peer_connection::WriterQueueSender tx, ConnectionKind kind,
                                   std::size_t max_at_address, std::shared_ptr<PeerCountersAtomic>& counters);
    // The removed entry, or none.
    std::optional<Peer> remove(const SocketAddr& addr);
    // The addresses to dial again for the entries set aside as not needed. An entry
    // whose connectable address differs from its own gets a Queued entry of its own
    // for that address, so that the dial finds an entry.
    std::vector<SocketAddr> requeue_not_needed();
    // Replaces the live peer's bits and recomputes `seeder`, moving the seeder counters.
    void set_bitfield(const SocketAddr& addr, Bitfield bits, std::uint32_t piece_count);
    // Sets one bit (making an all-zero set first); false when out of range.
    bool on_have(const SocketAddr& addr, std::uint32_t piece, std::uint32_t piece_count);
    void reset_backoff(const SocketAddr& addr);
    [[nodiscard]] std::shared_ptr<PeerCountersAtomic> counters_of(const SocketAddr& addr);

    [[nodiscard]] const PeerCounters& counters() const noexcept { return m_counters; }
    // Notified whenever an entry becomes live, so that the torrent's periodic work
    // can rest while it has no live peer.
    [[nodiscard]] const std::shared_ptr<Notifier>& became_live() const noexcept { return m_became_live; }
    PeerCounters& counters_mut() noexcept { return m_counters; }
    [[nodiscard]] const std::shared_ptr<PeerCounters>& session_counters() const noexcept { return m_session; }
    // Runs f on every entry, under the table's lock.
    template <class F>
    void for_each_const(F&& f) const {
        std::lock_guard lock(m_mutex);
        for (const auto& [addr, peer] : m_states) {
            f(peer);
        }
    }
    // Hands the connectable addresses of the live peers to f under the table's lock.
    void with_connectable(const std::function<void(const std::unordered_set<SocketAddr>&)>& f) const;
    [[nodiscard]] std::size_t size() const;

private:
    void count_state(const PeerState& state, int delta);
    void set_seeder(LivePeerState& live, bool seeder);

    mutable std::mutex m_mutex;
    std::unordered_map<SocketAddr, Peer> m_states;
    std::unordered_set<SocketAddr> m_connectable;
    PeerCounters m_counters;
    std::shared_ptr<Notifier> m_became_live = std::make_shared<Notifier>();
    std::shared_ptr<PeerCounters> m_session;
};

}  // namespace swarmkeep::torrent_state::live
