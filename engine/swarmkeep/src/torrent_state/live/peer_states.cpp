// The peer table, its counters and the reconnection back-off.
#include "torrent_state/live/peer_states.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::torrent_state::live {

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state::live";

__extension__ using U128 = unsigned __int128;

std::uint64_t wyrand(std::uint64_t& state) noexcept {
    state += 0xa0761d6478bd642fULL;
    const U128 t = static_cast<U128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
}

std::uint64_t thread_seed() {
    thread_local std::uint64_t state =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>()(std::this_thread::get_id());
    return wyrand(state);
}

// Seconds as a single-precision number back to a duration, saturating.
Backoff::Duration from_seconds(float seconds) noexcept {
    const double ns = std::round(static_cast<double>(seconds) * 1e9);
    if (!(ns < static_cast<double>(std::numeric_limits<Backoff::Duration::rep>::max()))) {
        return Backoff::Duration::max();
    }
    return Backoff::Duration(static_cast<Backoff::Duration::rep>(ns < 0 ? 0 : ns));
}

float to_seconds(Backoff::Duration d) noexcept { return static_cast<float>(std::chrono::duration<double>(d).count()); }

Backoff::Duration saturating_add(Backoff::Duration a, Backoff::Duration b) noexcept {
    if (a > Backoff::Duration::max() - b) {
        return Backoff::Duration::max();
    }
    return a + b;
}

bool all_set(const Bitfield& bits, std::uint32_t count) noexcept {
    if (bits.size() < count) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!bits.get(i)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Backoff::Backoff() : m_rng(thread_seed()) {}

float Backoff::draw_fraction() {
    for (;;) {
        const float f = static_cast<float>(wyrand(m_rng) >> 1) * 0x1p-63F;
        if (f < 1.0F) {
            return f;
        }
    }
}

std::optional<Backoff::Duration> Backoff::next() {
    if (m_exhausted) {
        return std::nullopt;
    }
    return next_with_fraction(draw_fraction());
}

std::optional<Backoff::Duration> Backoff::next_with_fraction(float fraction) {
    if (m_exhausted) {
        return std::nullopt;
    }
    Duration base;
    if (!m_previous) {
        base = std::min(first_delay, max_base_delay);
    } else if (*m_previous < max_base_delay) {
        base = std::min(from_seconds(to_seconds(*m_previous) * growth), max_base_delay);
    } else {
        base = max_base_delay;
    }
    const Duration delay = saturating_add(base, from_seconds(to_seconds(base) * fraction));
    if (delay > m_remaining) {
        m_exhausted = true;
        return std::nullopt;
    }
    m_remaining -= delay;
    m_previous = base;
    return delay;
}

std::string_view peer_state_name(const PeerState& state) noexcept {
    static constexpr std::array<std::string_view, 5> names{"queued", "connecting", "live", "dead", "not_needed"};
    return names.at(state.index());
}

LivePeerState make_live_peer_state(const std::array<std::byte, 20>& peer_id, peer_connection::WriterQueueSender tx,
                                   bool peer_interested, ConnectionKind kind) {
    LivePeerState live;
    live.peer_id = peer_id;
    live.peer_interested = peer_interested;
    live.connection_kind = kind;
    live.slots_notifier = std::make_shared<Notifier>();
    live.request_slots_changed = [n = live.slots_notifier] { n->notify_waiters(); };
    live.tx = [w = tx](std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
        return w.send(
            swarmkeep_peer_protocol::Message(swarmkeep_peer_protocol::Message::Cancel{{index, begin, length}}));
    };
    live.writer.emplace(std::move(tx));
    return live;
}

PeerStates::PeerStates(std::shared_ptr<PeerCounters> session_counters) : m_session(std::move(session_counters)) {
    if (!m_session) {
        m_session = std::make_shared<PeerCounters>();
    }
}

PeerStates::~PeerStates() {
    for (const auto& [addr, peer] : m_states) {
        count_state(peer.state, -1);
    }
}

void PeerStates::count_state(const PeerState& state, int delta) {
    const auto apply = [delta](std::atomic<std::uint32_t>& c) {
        if (delta > 0) {
            c.fetch_add(1, std::memory_order_relaxed);
        } else {
            c.fetch_sub(1, std::memory_order_relaxed);
        }
    };
    for (PeerCounters* c : {&m_counters, m_session.get()}) {
        switch (state.index()) {
        case 0:
            apply(c->queued);
            break;
        case 1:
            apply(c->connecting);
            break;
        case 2: {
            const auto& live = std::get<LivePeerState>(state);
            apply(c->live);
            switch (live.connection_kind) {
            case ConnectionKind::Tcp:
                apply(c->live_tcp);
                break;
            case ConnectionKind::Utp:
                apply(c->live_utp);
                break;
            case ConnectionKind::Socks:
                apply(c->live_socks);
                break;
            }
            if (live.seeder) {
                apply(c->seeders);
            }
            break;
        }
        case 3:
            apply(c->dead);
            break;
        default:
            apply(c->not_needed);
            break;
        }
    }
}

PeerState PeerStates::set_state(Peer& peer, PeerState state) {
    count_state(peer.state, -1);
    count_state(state, +1);
    if (peer.outgoing_addr) {
        if (std::holds_alternative<LivePeerState>(peer.state)) {
            m_connectable.erase(*peer.outgoing_addr);
        }
        if (std::holds_alternative<LivePeerState>(state) &&
            peer.stats.counters->outgoing_connections.load(std::memory_order_relaxed) != 0) {
            m_connectable.insert(*peer.outgoing_addr);
        }
    }
    std::swap(peer.state, state);
    return state;
}

std::optional<SocketAddr> PeerStates::add_if_not_seen(const SocketAddr& addr, PeerSource source) {
    std::lock_guard lock(m_mutex);
    if (m_states.contains(addr)) {
        return std::nullopt;
    }
    Peer peer{PeerStats{}, peer_state::Queued{}, addr, addr, source};
    count_state(peer.state, +1);
    m_counters.seen.fetch_add(1, std::memory_order_relaxed);
    m_session->seen.fetch_add(1, std::memory_order_relaxed);
    m_states.emplace(addr, std::move(peer));
    return addr;
}

std::optional<std::pair<peer_connection::WriterQueueReceiver, peer_connection::WriterQueueSender>>
PeerStates::start_connecting(const SocketAddr& addr, const boost::asio::any_io_executor& executor) {
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(addr);
    if (it == m_states.end()) {
        return std::nullopt;
    }
    auto& peer = it->second;
    if (!std::holds_alternative<peer_state::Queued>(peer.state) &&
        !std::holds_alternative<peer_state::NotNeeded>(peer.state)) {
        return std::nullopt;
    }
    auto [tx, rx] = peer_connection::make_writer_queue(executor);
    (void)set_state(peer, peer_state::Connecting{tx});
    return std::make_pair(std::move(rx), std::move(tx));
}

bool PeerStates::connecting_to_live(const SocketAddr& addr, const std::array<std::byte, 20>& peer_id,
                                    ConnectionKind kind) {
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_states.find(addr);
        if (it == m_states.end()) {
            return false;
        }
        auto& peer = it->second;
        auto* connecting = std::get_if<peer_state::Connecting>(&peer.state);
        if (connecting == nullptr) {
            return false;
        }
        auto tx = std::move(connecting->tx);
        (void)take_state(peer);
        (void)set_state(peer, make_live_peer_state(peer_id, std::move(tx), false, kind));
    }
    m_became_live->notify_waiters();
    return true;
}

PeerStates::IncomingEntry PeerStates::incoming_to_live(const SocketAddr& addr, const std::array<std::byte, 20>& peer_id,
                                                       peer_connection::WriterQueueSender tx, ConnectionKind kind,
                                                       std::size_t max_at_address,
                                                       std::shared_ptr<PeerCountersAtomic>& counters) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(addr);
        if (it != m_states.end() && (std::holds_alternative<peer_state::Connecting>(it->second.state) ||
                                     std::holds_alternative<LivePeerState>(it->second.state))) {
            counters = it->second.stats.counters;
            return IncomingEntry::AlreadyActive;
        }
        std::size_t at_address = 0;
        for (const auto& [other, peer] : m_states) {
            if (other.ip() == addr.ip() && (std::holds_alternative<peer_state::Connecting>(peer.state) ||
                                            std::holds_alternative<LivePeerState>(peer.state))) {
                ++at_address;
            }
        }
        if (at_address >= max_at_address) {
            return IncomingEntry::AddressFull;
        }
        if (it == m_states.end()) {
            m_counters.seen.fetch_add(1, std::memory_order_relaxed);
            Peer peer{PeerStats{}, make_live_peer_state(peer_id, std::move(tx), true, kind), addr, std::nullopt,
                      PeerSource::Incoming};
            count_state(peer.state, +1);
            counters = peer.stats.counters;
            m_states.emplace(addr, std::move(peer));
        } else {
            auto& peer = it->second;
            counters = peer.stats.counters;
            (void)take_state(peer);
            (void)set_state(peer, make_live_peer_state(peer_id, std::move(tx), true, kind));
        }
    }
    m_became_live->notify_waiters();
    return IncomingEntry::Live;
}

std::optional<Peer> PeerStates::remove(const SocketAddr& addr) {
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(addr);
    if (it == m_states.end()) {
        return std::nullopt;
    }
    Peer peer = std::move(it->second);
    m_states.erase(it);
    count_state(peer.state, -1);
    if (peer.outgoing_addr && std::holds_alternative<LivePeerState>(peer.state)) {
        m_connectable.erase(*peer.outgoing_addr);
    }
    return peer;
}

std::vector<SocketAddr> PeerStates::requeue_not_needed() {
    std::lock_guard lock(m_mutex);
    std::vector<SocketAddr> out;
    std::vector<std::pair<SocketAddr, PeerSource>> elsewhere;
    for (auto& [addr, peer] : m_states) {
        if (!std::holds_alternative<peer_state::NotNeeded>(peer.state) || !peer.outgoing_addr) {
            continue;
        }
        if (*peer.outgoing_addr == peer.addr) {
            (void)set_state(peer, peer_state::Queued{});
            out.push_back(peer.addr);
        } else {
            log::debug(k_target, "peer will by retried on different address peer={} outgoing_addr={}",
                       peer.addr.to_string(), peer.outgoing_addr->to_string());
            elsewhere.emplace_back(*peer.outgoing_addr, peer.source);
        }
    }
    for (const auto& [addr, source] : elsewhere) {
        auto it = m_states.find(addr);
        if (it == m_states.end()) {
            Peer peer{PeerStats{}, peer_state::Queued{}, addr, addr, source};
            count_state(peer.state, +1);
            m_counters.seen.fetch_add(1, std::memory_order_relaxed);
            m_session->seen.fetch_add(1, std::memory_order_relaxed);
            m_states.emplace(addr, std::move(peer));
            out.push_back(addr);
        } else if (std::holds_alternative<peer_state::NotNeeded>(it->second.state) ||
                   std::holds_alternative<peer_state::Queued>(it->second.state)) {
            // Queued or not needed: the dial will find it start-able.
            if (std::holds_alternative<peer_state::NotNeeded>(it->second.state)) {
                (void)set_state(it->second, peer_state::Queued{});
            }
            out.push_back(addr);
        }
    }
    return out;
}

void PeerStates::set_seeder(LivePeerState& live, bool seeder) {
    if (live.seeder == seeder) {
        return;
    }
    live.seeder = seeder;
    for (PeerCounters* c : {&m_counters, m_session.get()}) {
        if (seeder) {
            c->seeders.fetch_add(1, std::memory_order_relaxed);
        } else {
            c->seeders.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

void PeerStates::set_bitfield(const SocketAddr& addr, Bitfield bits, std::uint32_t piece_count) {
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(addr);
    if (it == m_states.end()) {
        return;
    }
    auto* live = std::get_if<LivePeerState>(&it->second.state);
    if (live == nullptr) {
        return;
    }
    live->bitfield = std::move(bits);
    set_seeder(*live, all_set(live->bitfield, piece_count));
}

bool PeerStates::on_have(const SocketAddr& addr, std::uint32_t piece, std::uint32_t piece_count) {
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(addr);
    if (it == m_states.end()) {
        return true;
    }
    auto* live = std::get_if<LivePeerState>(&it->second.state);
    if (live == nullptr) {
        return true;
    }
    if (live->bitfield.size() == 0) {
        live->bitfield = Bitfield(piece_count);
    }
    if (piece >= live->bitfield.size()) {
        return false;
    }
    live->bitfield.set(piece, true);
    set_seeder(*live, all_set(live->bitfield, piece_count));
    if (live->seeder) {
        log::debug(k_target, "peer has full torrent");
    }
    return true;
}

void PeerStates::reset_backoff(const SocketAddr& addr) {
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(addr);
    if (it != m_states.end()) {
        it->second.stats.backoff = Backoff();
    }
}

std::shared_ptr<PeerCountersAtomic> PeerStates::counters_of(const SocketAddr& addr) {
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(addr);
    return it == m_states.end() ? nullptr : it->second.stats.counters;
}

void PeerStates::with_connectable(const std::function<void(const std::unordered_set<SocketAddr>&)>& f) const {
    std::lock_guard lock(m_mutex);
    f(m_connectable);
}

std::size_t PeerStates::size() const {
    std::lock_guard lock(m_mutex);
    return m_states.size();
}

}  // namespace swarmkeep::torrent_state::live
