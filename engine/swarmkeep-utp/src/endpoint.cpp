// Connection table, SYN admission and stray handling of one uTP port.
#include "swarmkeep/utp/endpoint.hpp"

#include <algorithm>
#include <array>

namespace swarmkeep_utp {

struct Endpoint::Entry {
    Entry(Connection c, SocketAddr r, ConnectionHandle h, bool in)
        : conn(std::move(c)), remote(r), handle(h), incoming(in), half_open(in) {}

    Connection conn;
    SocketAddr remote;
    ConnectionHandle handle;
    bool incoming;
    bool half_open;
    bool queued = false;  // in the accept queue
    bool owned = false;   // handed to the owner (connect, or taken from the accept queue)
    bool dirty = false;
    bool changed = false;
    std::optional<TimePoint> scheduled;
};

namespace {

// Sends a connection's packets to its peer.
class ToPeer final : public PacketSink {
public:
    ToPeer(DatagramSink& sink, const SocketAddr& to) : m_sink(sink), m_to(to) {}
    void send_packet(std::span<const std::byte> header, std::span<const std::byte> payload) override {
        m_sink.send_datagram(m_to, header, payload);
    }

private:
    DatagramSink& m_sink;
    const SocketAddr& m_to;
};

}  // namespace

std::size_t Endpoint::KeyHash::operator()(const Key& k) const noexcept {
    return std::hash<SocketAddr>{}(k.addr) * 31 + k.recv_id;
}

Endpoint::Endpoint(EndpointOptions options, std::uint64_t seed)
    : m_opts(std::move(options)), m_rng(seed), m_reset_tokens(m_opts.reset_burst) {}

Endpoint::~Endpoint() = default;

Endpoint::Entry* Endpoint::lookup(const Key& key) noexcept {
    const auto it = m_by_key.find(key);
    if (it == m_by_key.end()) {
        return nullptr;
    }
    return m_entries.at(it->second).get();
}

Endpoint::Entry* Endpoint::lookup_reset_target(const SocketAddr& from, std::uint16_t id) noexcept {
    // A reset names our receive id, or (as some peers send it) our send id: the
    // receive id is then id - 1 for a connection we initiated, id + 1 otherwise.
    if (Entry* e = lookup(Key{from, id})) {
        return e;
    }
    if (Entry* e = lookup(Key{from, static_cast<std::uint16_t>(id - 1)}); e && e->conn.initiator()) {
        return e;
    }
    if (Entry* e = lookup(Key{from, static_cast<std::uint16_t>(id + 1)}); e && !e->conn.initiator()) {
        return e;
    }
    return nullptr;
}

void Endpoint::touch(Entry& e) {
    if (!e.dirty) {
        e.dirty = true;
        m_dirty.push_back(e.handle);
    }
    if (!e.changed) {
        e.changed = true;
        m_changed.push_back(e.handle);
    }
}

void Endpoint::queue_reset(const SocketAddr& to, const Header& cause, TimePoint now) {
    if (to.port() == 0) {
        return;
    }
    if (m_reset_refill) {
        const double elapsed = std::chrono::duration<double>(now - *m_reset_refill).count();
        m_reset_tokens =
            std::min(m_opts.reset_burst, m_reset_tokens + std::max(0.0, elapsed) * m_opts.resets_per_second);
    }
    m_reset_refill = now;
    if (m_reset_tokens < 1.0) {
        ++m_stats.resets_suppressed;
        return;
    }
    m_reset_tokens -= 1.0;
    Header h;
    h.type = PacketType::reset;
    h.connection_id = cause.connection_id;
    h.timestamp_us = timestamp_us(now);
    h.seq_nr = static_cast<std::uint16_t>(m_rng());
    h.ack_nr = cause.seq_nr;
    m_pending_resets.emplace_back(to, h);
}

ConnectionOptions Endpoint::options_for(const SocketAddr& peer) const {
    ConnectionOptions o = m_opts.connection;
    if (swarmkeep_dualstack_sockets::canonical_socket_addr(peer).is_v6()) {
        o.packet_size = std::min(o.packet_size, ipv6_packet_size);
    }
    return o;
}

bool Endpoint::handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from, TimePoint now) {
    return take_datagram(datagram, from, now).has_value();
}

std::expected<void, DecodeError> Endpoint::take_datagram(std::span<const std::byte> datagram, const SocketAddr& from,
                                                         TimePoint now) {
    const auto decoded = decode_packet(datagram);
    if (!decoded) {
        ++m_stats.foreign_datagrams;
        if (refused_utp_header(decoded.error())) {
            ++m_stats.refused_datagrams;
        }
        return std::unexpected(decoded.error());
    }
    ++m_stats.datagrams;
    const Packet& p = *decoded;
    const Header& h = p.header;
    if (h.type == PacketType::syn) {
        const Key key{from, static_cast<std::uint16_t>(h.connection_id + 1)};
        if (Entry* e = lookup(key)) {
            e->conn.on_packet(p, now);
            touch(*e);
            return {};
        }
        if (!m_opts.accept_incoming || from.port() == 0 || m_entries.size() >= m_opts.max_connections ||
            m_half_open >= m_opts.max_half_open || m_accept_queue.size() >= m_opts.accept_backlog) {
            ++m_stats.refused_syns;
            queue_reset(from, h, now);
            return {};
        }
        const auto seq = static_cast<std::uint16_t>(m_rng());
        const ConnectionHandle handle = m_next_handle++;
        auto entry = std::make_unique<Entry>(Connection::accept(p, seq, options_for(from), now), from, handle, true);
        Entry& e = *entry;
        m_entries.emplace(handle, std::move(entry));
        m_by_key.emplace(key, handle);
        ++m_half_open;
        touch(e);
        return {};
    }
    if (h.type == PacketType::reset) {
        // Never answered, so two endpoints cannot reset each other in a loop.
        if (Entry* e = lookup_reset_target(from, h.connection_id)) {
            e->conn.on_packet(p, now);
            touch(*e);
        } else {
            ++m_stats.strays;
        }
        return {};
    }
    if (Entry* e = lookup(Key{from, h.connection_id})) {
        e->conn.on_packet(p, now);
        touch(*e);
        return {};
    }
    ++m_stats.strays;
    queue_reset(from, h, now);
    return {};
}

std::optional<ConnectionHandle> Endpoint::connect(const SocketAddr& to, TimePoint now) {
    if (m_entries.size() >= m_opts.max_connections) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        const auto recv_id = static_cast<std::uint16_t>(m_rng());
        const Key key{to, recv_id};
        if (m_by_key.contains(key)) {
            continue;
        }
        const ConnectionHandle handle = m_next_handle++;
        auto entry = std::make_unique<Entry>(Connection::connect(recv_id, options_for(to), now), to, handle, false);
        entry->owned = true;
        Entry& e = *entry;
        m_entries.emplace(handle, std::move(entry));
        m_by_key.emplace(key, handle);
        touch(e);
        return handle;
    }
    return std::nullopt;
}

std::optional<ConnectionHandle> Endpoint::pop_accepted() {
    while (!m_accept_queue.empty()) {
        const ConnectionHandle handle = m_accept_queue.front();
        m_accept_queue.pop_front();
        const auto it = m_entries.find(handle);
        if (it == m_entries.end()) {
            continue;
        }
        Entry& e = *it->second;
        e.queued = false;
        if (e.conn.state() == ConnState::closed && e.conn.readable() == 0 && !e.conn.eof()) {
            // Reset or timed out while it waited: nobody wants it any more.
            e.conn.release(TimePoint{});
            touch(e);
            continue;
        }
        e.owned = true;
        return handle;
    }
    return std::nullopt;
}

Connection* Endpoint::find(ConnectionHandle handle) noexcept {
    const auto it = m_entries.find(handle);
    return it == m_entries.end() ? nullptr : &it->second->conn;
}

std::optional<SocketAddr> Endpoint::remote(ConnectionHandle handle) const {
    const auto it = m_entries.find(handle);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second->remote;
}

void Endpoint::release(ConnectionHandle handle, TimePoint now) {
    const auto it = m_entries.find(handle);
    if (it == m_entries.end()) {
        return;
    }
    it->second->conn.release(now);
    touch(*it->second);
}

void Endpoint::mark_dirty(ConnectionHandle handle) {
    const auto it = m_entries.find(handle);
    if (it != m_entries.end()) {
        touch(*it->second);
    }
}

void Endpoint::abort_all() {
    for (auto& [handle, e] : m_entries) {
        e->conn.abort();
        touch(*e);
    }
}

void Endpoint::on_timer(TimePoint now) {
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        const ConnectionHandle handle = m_timers.begin()->second;
        m_timers.erase(m_timers.begin());
        const auto it = m_entries.find(handle);
        if (it == m_entries.end()) {
            continue;
        }
        Entry& e = *it->second;
        e.scheduled.reset();
        e.conn.on_timer(now);
        touch(e);
    }
}

void Endpoint::schedule(Entry& e) {
    const std::optional<TimePoint> d = e.conn.deadline();
    if (d == e.scheduled) {
        return;
    }
    if (e.scheduled) {
        m_timers.erase({*e.scheduled, e.handle});
    }
    e.scheduled = d;
    if (d) {
        m_timers.emplace(*d, e.handle);
    }
}

void Endpoint::settle(Entry& e, TimePoint now) {
    Connection& c = e.conn;
    if (e.half_open && c.state() != ConnState::syn_recv) {
        e.half_open = false;
        --m_half_open;
        if (c.connected()) {
            if (m_accept_queue.size() < m_opts.accept_backlog) {
                e.queued = true;
                m_accept_queue.push_back(e.handle);
            } else {
                c.abort();
            }
        }
    }
    if (!e.owned && !e.queued && !c.released() && c.state() == ConnState::closed) {
        // An incoming connection that ended before anyone took it.
        c.release(now);
    }
}

void Endpoint::forget(ConnectionHandle handle) {
    const auto it = m_entries.find(handle);
    if (it == m_entries.end()) {
        return;
    }
    Entry& e = *it->second;
    if (e.scheduled) {
        m_timers.erase({*e.scheduled, handle});
    }
    if (e.half_open) {
        --m_half_open;
    }
    m_by_key.erase(Key{e.remote, e.conn.recv_id()});
    m_entries.erase(it);
}

void Endpoint::flush(TimePoint now, DatagramSink& sink) {
    for (const auto& [to, h] : m_pending_resets) {
        std::array<std::byte, header_len> buf;
        encode_header(h, {}, buf);
        sink.send_datagram(to, buf, {});
        ++m_stats.resets_sent;
    }
    m_pending_resets.clear();
    // Settling may touch an entry again (an abort needs its reset sent): loop.
    while (!m_dirty.empty()) {
        std::vector<ConnectionHandle> dirty;
        dirty.swap(m_dirty);
        for (const ConnectionHandle handle : dirty) {
            const auto it = m_entries.find(handle);
            if (it == m_entries.end()) {
                continue;
            }
            Entry& e = *it->second;
            e.dirty = false;
            settle(e, now);
            ToPeer to_peer(sink, e.remote);
            e.conn.flush(now, to_peer);
            if (e.conn.finished(now)) {
                if (!e.changed) {
                    e.changed = true;
                    m_changed.push_back(handle);
                }
                forget(handle);
                continue;
            }
            schedule(e);
        }
    }
}

std::optional<TimePoint> Endpoint::next_deadline() const {
    if (m_timers.empty()) {
        return std::nullopt;
    }
    return m_timers.begin()->first;
}

std::vector<ConnectionHandle> Endpoint::take_changed() {
    std::vector<ConnectionHandle> out;
    out.swap(m_changed);
    for (const ConnectionHandle handle : out) {
        const auto it = m_entries.find(handle);
        if (it != m_entries.end()) {
            it->second->changed = false;
        }
    }
    return out;
}

}  // namespace swarmkeep_utp
