// The uTP connection state machine: handshake, ordered delivery with selective
// acks, retransmission, LEDBAT windows and the two-sided FIN close.
#include "swarmkeep/utp/connection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "swarmkeep/utp/seq.hpp"

namespace swarmkeep_utp {

namespace {

// Bytes a peer may overshoot our window by (one packet sent into a window smaller
// than a packet is allowed) before we drop its data.
constexpr std::size_t window_slack = 4096;
// The most packets kept in flight, whatever the windows say.
constexpr std::size_t hard_inflight_cap = 16384;
// Retransmission timeouts without an answer that a peer whose FIN came is given.
constexpr unsigned closed_peer_max_timeouts = 2;
// The shortest silence before a tail loss probe, whatever the round trip.
constexpr Duration min_probe_timeout = std::chrono::milliseconds(10);
// The least time a packet must have been sent before a resent one that arrived
// for it to count as lost (a round trip above that).
constexpr Duration min_reorder_window = std::chrono::milliseconds(1);

std::chrono::microseconds since(TimePoint earlier, TimePoint now) {
    return std::chrono::duration_cast<std::chrono::microseconds>(now - earlier);
}

}  // namespace

Connection::Connection(const ConnectionOptions& options, TimePoint now) : m_opts(options), m_cc(options.packet_size) {
    // max_reorder must be a power of two for the slot index; round up if not.
    std::size_t r = 2;
    while (r < m_opts.max_reorder && r < 32768) {
        r *= 2;
    }
    m_opts.max_reorder = r;
    m_handshake_deadline = now;
}

Connection Connection::connect(std::uint16_t recv_id, const ConnectionOptions& options, TimePoint now) {
    Connection c(options, now);
    c.m_state = ConnState::syn_sent;
    c.m_initiator = true;
    c.m_recv_id = recv_id;
    c.m_send_id = static_cast<std::uint16_t>(recv_id + 1);
    // The SYN takes sequence number 1; data starts at 2.
    c.m_seq_nr = 2;
    c.m_acked_nr = 1;
    c.m_syn_due = true;
    c.m_handshake_deadline = now + options.connect_timeout;
    return c;
}

Connection Connection::accept(const Packet& syn, std::uint16_t initial_seq, const ConnectionOptions& options,
                              TimePoint now) {
    Connection c(options, now);
    c.m_state = ConnState::syn_recv;
    c.m_initiator = false;
    c.m_send_id = syn.header.connection_id;
    c.m_recv_id = static_cast<std::uint16_t>(syn.header.connection_id + 1);
    c.m_ack_nr = syn.header.seq_nr;
    c.m_seq_nr = initial_seq;
    c.m_acked_nr = static_cast<std::uint16_t>(initial_seq - 1);
    c.m_peer_wnd = syn.header.wnd_size;
    c.m_reply_micro = timestamp_us(now) - syn.header.timestamp_us;
    c.m_syn_due = true;  // the SYN-ACK
    c.m_handshake_deadline = now + options.half_open_timeout;
    return c;
}

std::uint32_t Connection::advertised_window() const noexcept {
    if (m_read_closed) {
        return static_cast<std::uint32_t>(m_opts.recv_buffer);
    }
    const std::size_t held = m_inbox.size() + m_reorder_bytes;
    return held >= m_opts.recv_buffer ? 0 : static_cast<std::uint32_t>(m_opts.recv_buffer - held);
}

std::size_t Connection::writable() const noexcept {
    if (m_write_shutdown || m_state == ConnState::closed) {
        return 0;
    }
    const std::size_t used = m_unsent.size() + m_inflight_bytes;
    return used >= m_opts.send_buffer ? 0 : m_opts.send_buffer - used;
}

std::size_t Connection::write(std::span<const std::byte> bytes) {
    const std::size_t n = std::min(bytes.size(), writable());
    m_unsent.push(bytes.first(n));
    return n;
}

std::size_t Connection::read(std::span<std::byte> out) {
    const std::uint32_t before = m_last_adv_wnd;
    const std::size_t n = m_inbox.read(out);
    if (n > 0 && m_state == ConnState::connected) {
        // Tell a sender that our full buffer held back that there is room again.
        const std::uint32_t now_wnd = advertised_window();
        if ((before < m_opts.packet_size && now_wnd >= m_opts.packet_size) ||
            now_wnd >= before + m_opts.recv_buffer / 4) {
            m_ack_due = true;
        }
    }
    return n;
}

void Connection::shutdown_write() noexcept { m_write_shutdown = true; }

void Connection::close_read() noexcept {
    if (!m_read_closed) {
        m_read_closed = true;
        m_inbox.clear();
        m_ack_due = m_state == ConnState::connected;
    }
}

void Connection::release(TimePoint now) {
    if (m_released) {
        return;
    }
    m_released = true;
    close_read();
    shutdown_write();
    if (m_state == ConnState::syn_sent || m_state == ConnState::syn_recv) {
        // Nothing was exchanged yet; a late SYN-ACK finds no connection and is reset.
        m_state = ConnState::closed;
        m_error = std::make_error_code(std::errc::connection_aborted);
        return;
    }
    if (m_state == ConnState::connected) {
        m_close_deadline = now + m_opts.close_timeout;
    }
}

void Connection::abort() {
    if (m_state == ConnState::closed) {
        return;
    }
    fail(std::make_error_code(std::errc::connection_aborted), m_state != ConnState::syn_sent);
}

void Connection::fail(std::error_code error, bool send_reset) {
    m_state = ConnState::closed;
    if (!m_error) {
        m_error = error;
    }
    m_reset_due = send_reset;
    m_rto_deadline.reset();
    m_linger_until.reset();
    m_close_deadline.reset();
    m_unsent.clear();
}

bool Connection::finished(TimePoint now) const noexcept {
    if (m_state != ConnState::closed || !m_released || m_reset_due) {
        return false;
    }
    return !m_linger_until || now >= *m_linger_until;
}

std::optional<TimePoint> Connection::deadline() const noexcept {
    std::optional<TimePoint> d;
    auto consider = [&](const std::optional<TimePoint>& t) {
        if (t && (!d || *t < *d)) {
            d = t;
        }
    };
    switch (m_state) {
    case ConnState::syn_sent:
        consider(m_syn_retransmit_at);
        consider(m_handshake_deadline);
        break;
    case ConnState::syn_recv:
        consider(m_handshake_deadline);
        break;
    case ConnState::connected:
        consider(m_rto_deadline);
        consider(m_probe_deadline);
        consider(m_close_deadline);
        break;
    case ConnState::closed:
        consider(m_linger_until);
        break;
    }
    return d;
}

void Connection::on_timer(TimePoint now) {
    switch (m_state) {
    case ConnState::syn_sent:
        if (now >= m_handshake_deadline) {
            fail(std::make_error_code(std::errc::timed_out), false);
            return;
        }
        if (m_syn_retransmit_at && now >= *m_syn_retransmit_at) {
            m_syn_due = true;
            m_syn_retransmit_at.reset();
        }
        return;
    case ConnState::syn_recv:
        if (now >= m_handshake_deadline) {
            // Never confirmed: forget it without a word (it may have been spoofed).
            fail(std::make_error_code(std::errc::timed_out), false);
        }
        return;
    case ConnState::closed:
        if (m_linger_until && now >= *m_linger_until) {
            m_linger_until.reset();
        }
        return;
    case ConnState::connected:
        break;
    }
    if (m_close_deadline && now >= *m_close_deadline) {
        fail(std::make_error_code(std::errc::timed_out), true);
        return;
    }
    if (m_probe_deadline && now >= *m_probe_deadline) {
        m_probe_deadline.reset();
        m_probe_due = true;
    }
    if (!m_rto_deadline || now < *m_rto_deadline) {
        return;
    }
    // A peer that closed its side and then answers nothing has let go of the
    // connection (libtorrent forgets it without a reset): give up soon.
    const unsigned allowed =
        m_eof_reached ? std::min(m_opts.max_timeouts, closed_peer_max_timeouts) : m_opts.max_timeouts;
    if (m_unanswered_timeouts >= allowed) {
        fail(std::make_error_code(std::errc::timed_out), true);
        return;
    }
    ++m_unanswered_timeouts;
    ++m_backoff;
    ++m_stats.timeouts;
    // Everything unacknowledged is presumed lost; the window restarts at one packet.
    for (OutPacket& pk : m_inflight) {
        if (!pk.acked) {
            pk.need_resend = true;
            pk.counted = false;
            pk.timed_out = true;
        }
    }
    m_cur_window = 0;
    m_dup_acks = 0;
    m_fast_resend_due = false;
    m_probe_due = false;
    m_probe_deadline.reset();
    m_cc.on_timeout();
    m_loss_recovery = true;
    m_loss_seq = static_cast<std::uint16_t>(m_seq_nr - 1);
    m_rto_deadline = now + m_rtt.backed_off_rto(m_backoff);
}

void Connection::on_packet(const Packet& p, TimePoint now) {
    const Header& h = p.header;
    if (m_state == ConnState::closed) {
        // A closed-in-order connection lingers to re-ack retransmissions of the FIN.
        if (m_linger_until && (h.type == PacketType::fin || h.type == PacketType::data)) {
            m_ack_due = true;
        }
        return;
    }
    if (h.type == PacketType::reset) {
        if (m_state == ConnState::syn_sent) {
            fail(std::make_error_code(std::errc::connection_refused), false);
        } else {
            fail(std::make_error_code(std::errc::connection_reset), false);
        }
        return;
    }
    if (h.type == PacketType::syn) {
        // A repeated SYN: our SYN-ACK was lost. Say it again.
        if (!m_initiator) {
            if (m_state == ConnState::syn_recv) {
                m_syn_due = true;
            } else {
                m_ack_due = true;
            }
        }
        return;
    }

    if (m_state == ConnState::syn_sent) {
        if (h.type == PacketType::fin) {
            // A FIN in place of the SYN-ACK: the peer took the connection and closed
            // it at once, as libtorrent does with one it turns away. Nothing can be
            // sent on it; the reset lets the peer forget it now.
            fail(std::make_error_code(std::errc::connection_refused), true);
            return;
        }
        // The SYN-ACK (or, when it was lost, the first data packet) acks our SYN.
        if (h.ack_nr != 1) {
            return;
        }
        m_state = ConnState::connected;
        m_syn_retransmit_at.reset();
        m_syn_due = false;
        m_ack_nr = static_cast<std::uint16_t>(h.seq_nr - 1);
        if (m_syn_transmissions == 1) {
            m_rtt.add_sample(since(m_syn_sent_at, now));
        }
    } else if (m_state == ConnState::syn_recv) {
        const std::uint16_t nothing_sent = static_cast<std::uint16_t>(m_seq_nr - 1);
        if (h.ack_nr == m_seq_nr) {
            // The initiator counted our SYN-ACK as a sequence number of its own;
            // follow it, or its first ack would look like one for unsent data.
            m_seq_nr = static_cast<std::uint16_t>(m_seq_nr + 1);
            m_acked_nr = static_cast<std::uint16_t>(m_acked_nr + 1);
        } else if (h.ack_nr != nothing_sent) {
            return;
        }
        m_state = ConnState::connected;
        m_syn_due = false;
    }

    // Connected from here on. An ack for a packet we never sent is forged or broken.
    const std::uint16_t last_sent = static_cast<std::uint16_t>(m_seq_nr - 1);
    if (seq_less(last_sent, h.ack_nr)) {
        return;
    }
    m_unanswered_timeouts = 0;
    m_peer_wnd = h.wnd_size;
    m_reply_micro = timestamp_us(now) - h.timestamp_us;
    if (h.timestamp_difference_us != 0) {
        m_cc.on_delay_sample(h.timestamp_difference_us, now);
    }
    process_ack(p, now);
    if (h.type == PacketType::data || h.type == PacketType::fin) {
        process_ordered(p);
    }
    // The peer is heard: a probe is due only after a new silence.
    m_probe_due = false;
    m_probed = false;
    m_probe_deadline.reset();
    arm_probe(now);
    check_closed(now);
}

void Connection::arm_probe(TimePoint now) {
    const auto srtt = m_rtt.srtt();
    if (m_probe_deadline || m_probed || m_inflight.empty() || !srtt || m_state != ConnState::connected) {
        return;
    }
    // Shorter than the retransmission timeout, or there is nothing to probe.
    const Duration pto = std::max<Duration>(2 * *srtt, min_probe_timeout);
    if (pto < m_rtt.backed_off_rto(m_backoff)) {
        m_probe_deadline = now + pto;
    }
}

void Connection::acked(OutPacket& pk, TimePoint now, std::size_t& bytes) {
    if (pk.acked) {
        return;
    }
    pk.acked = true;
    // A selective ack may come after a timeout or a loss marked the packet for
    // sending again: the peer has it, so it never goes again.
    pk.need_resend = false;
    bytes += pk.payload.size();
    if (pk.counted) {
        m_cur_window -= pk.payload.size();
        pk.counted = false;
    }
    if (pk.transmissions == 1 && !pk.timed_out) {
        m_rtt.add_sample(since(pk.sent_at, now));
    }
    if (pk.send_order > m_delivered_order) {
        m_delivered_order = pk.send_order;
        m_delivered_sent_at = pk.sent_at;
        m_delivered_is_resend = pk.transmissions > 1;
        if (m_delivered_is_resend) {
            m_delivered_resend = true;
        }
    }
}

void Connection::process_ack(const Packet& p, TimePoint now) {
    const Header& h = p.header;
    const bool window_limited = m_cwnd_limited || m_cur_window + m_opts.packet_size >= m_cc.window();
    std::size_t bytes = 0;
    bool progress = false;
    while (!m_inflight.empty() && seq_less_equal(m_inflight.front().seq, h.ack_nr)) {
        OutPacket& pk = m_inflight.front();
        acked(pk, now, bytes);
        if (pk.fin) {
            m_fin_acked = true;
        }
        m_acked_nr = pk.seq;
        m_inflight_bytes -= pk.payload.size();
        m_inflight.pop_front();
        progress = true;
    }
    if (!p.sack.empty() && !m_inflight.empty()) {
        const std::uint16_t first = m_inflight.front().seq;
        // Bit i names ack_nr + 2 + i; only bits up to our last sent packet can
        // name anything, however long the mask.
        const std::size_t named = seq_distance(h.ack_nr, m_seq_nr);
        const std::size_t bits = std::min(p.sack.size() * 8, named >= 2 ? named - 2 : 0);
        for (std::size_t i = 0; i < bits; ++i) {
            if (!sack_bit(p.sack, i)) {
                continue;
            }
            const std::uint16_t seq = static_cast<std::uint16_t>(h.ack_nr + 2 + i);
            const std::uint16_t offset = seq_distance(first, seq);
            if (offset < m_inflight.size()) {
                acked(m_inflight[offset], now, bytes);
            }
        }
    }
    if (progress) {
        m_dup_acks = 0;
        m_backoff = 0;
        m_rto_deadline.reset();
        if (m_loss_recovery && !seq_less(m_acked_nr, m_loss_seq)) {
            m_loss_recovery = false;
        }
    } else if (h.type == PacketType::state && !m_inflight.empty() && h.ack_nr == m_acked_nr) {
        OutPacket& front = m_inflight.front();
        // The answer to a probe, sent after two round trips of silence, that still
        // misses the oldest packet sent before it: no reordering explains that. A
        // peer that ignores packets far ahead of its last in-order one (libtorrent
        // does) has nothing else to say, however often it is probed.
        const bool probe_answered = m_probed && front.send_order < m_probe_order;
        if ((++m_dup_acks == 3 || probe_answered) && !front.acked && !front.need_resend) {
            m_stats.fast_retransmissions++;
            mark_lost(front);
        }
    }
    // A cumulative ack can show a hole too: when it takes a packet that was sent
    // again, whatever came after it and was last sent before that resend is
    // missing (with no selective ack to say so when the whole window was lost).
    if (!p.sack.empty() || std::exchange(m_delivered_resend, false)) {
        detect_losses();
    }
    if (m_inflight.empty()) {
        m_rto_deadline.reset();
    } else if (!m_rto_deadline) {
        m_rto_deadline = now + m_rtt.backed_off_rto(m_backoff);
    }
    if (bytes > 0) {
        m_cc.on_ack(bytes, window_limited);
        m_cwnd_limited = false;
    }
}

void Connection::mark_lost(OutPacket& pk) {
    if (pk.acked || pk.need_resend) {
        return;
    }
    pk.need_resend = true;
    if (pk.counted) {
        m_cur_window -= pk.payload.size();
        pk.counted = false;
    }
    // One window cut per window of data, as TCP does.
    if (!m_loss_recovery || seq_less(m_loss_seq, pk.seq)) {
        m_cc.on_loss();
        ++m_stats.window_cuts;
        m_loss_recovery = true;
        m_loss_seq = static_cast<std::uint16_t>(m_seq_nr - 1);
        // After the cut the window may hold less than is in flight; were the lost
        // packet to wait for room, the peer might have nothing left to ack.
        m_fast_resend_due = true;
    }
}

Duration Connection::reorder_window() const noexcept {
    const auto srtt = m_rtt.srtt();
    return srtt ? std::max<Duration>(*srtt, min_reorder_window) : min_reorder_window;
}

void Connection::detect_losses() {
    // A packet is lost when three packets sent after it were selectively acked,
    // or when a packet sent again a round trip or more after it arrived: a path
    // may reorder neighbours, not packets sent that far apart. (A resent packet
    // goes when acks of later ones came, so what was sent before it is that old.)
    const Duration reorder = reorder_window();
    std::array<std::uint64_t, 3> top{};  // largest send orders among acked packets so far, descending
    std::size_t count = 0;
    for (auto it = m_inflight.rbegin(); it != m_inflight.rend(); ++it) {
        OutPacket& pk = *it;
        if (pk.acked) {
            std::uint64_t v = pk.send_order;
            for (auto& t : top) {
                if (v > t) {
                    std::swap(v, t);
                }
            }
            ++count;
            continue;
        }
        if (pk.transmissions == 0 || pk.need_resend || pk.send_order >= m_delivered_order) {
            continue;
        }
        if ((count >= 3 && top[2] > pk.send_order) ||
            (m_delivered_is_resend && m_delivered_sent_at - pk.sent_at >= reorder)) {
            if (&pk == &m_inflight.front()) {
                m_stats.fast_retransmissions++;
            }
            mark_lost(pk);
        }
    }
}

void Connection::process_ordered(const Packet& p) {
    const Header& h = p.header;
    const bool fin = h.type == PacketType::fin;
    m_ack_due = true;
    if (fin && !m_eof_seq) {
        m_eof_seq = h.seq_nr;
    }
    if (m_eof_seq && seq_less(*m_eof_seq, h.seq_nr)) {
        return;  // nothing comes after the FIN
    }
    const std::uint16_t d = seq_distance(m_ack_nr, h.seq_nr);
    if (d == 0 || d >= 0x8000) {
        return;  // a duplicate; the ack we send tells the peer
    }
    if (d >= m_opts.max_reorder) {
        return;  // too far ahead to hold
    }
    const std::size_t held = m_inbox.size() + m_reorder_bytes;
    const bool fits = m_read_closed || held + p.payload.size() <= m_opts.recv_buffer + window_slack;
    if (d == 1) {
        if (!fits) {
            return;
        }
        deliver(p.payload);
        m_ack_nr = h.seq_nr;
        while (m_reorder_count > 0) {
            Slot& s = slot(static_cast<std::uint16_t>(m_ack_nr + 1));
            if (!s.present) {
                break;
            }
            m_reorder_bytes -= s.data.size();
            --m_reorder_count;
            s.present = false;
            deliver(s.data);
            s.data.clear();
            m_ack_nr = static_cast<std::uint16_t>(m_ack_nr + 1);
        }
    } else {
        if (m_reorder.empty()) {
            m_reorder.resize(m_opts.max_reorder);
        }
        Slot& s = slot(h.seq_nr);
        if (s.present || !fits) {
            return;
        }
        s.present = true;
        s.fin = fin;
        if (m_read_closed) {
            s.data.clear();
        } else {
            s.data.assign(p.payload.begin(), p.payload.end());
        }
        m_reorder_bytes += s.data.size();
        ++m_reorder_count;
    }
    if (m_eof_seq && m_ack_nr == *m_eof_seq) {
        m_eof_reached = true;
    }
}

void Connection::deliver(std::span<const std::byte> payload) {
    if (!m_read_closed) {
        m_inbox.push(payload);
    }
}

void Connection::check_closed(TimePoint now) {
    if (m_state == ConnState::connected && m_fin_acked && m_eof_reached) {
        m_state = ConnState::closed;
        m_rto_deadline.reset();
        m_close_deadline.reset();
        m_linger_until = now + m_opts.linger;
    }
}

bool Connection::can_send(std::size_t size) const noexcept {
    if (m_inflight.size() >= std::min(m_opts.max_reorder, hard_inflight_cap)) {
        return false;
    }
    const std::size_t window = std::min<std::size_t>(m_cc.window(), m_peer_wnd);
    // One packet may always be out, so that a window below a packet (or zero)
    // still gets probed.
    return m_cur_window == 0 || m_cur_window + size <= window;
}

Header Connection::make_header(PacketType type, std::uint16_t seq, TimePoint now) const noexcept {
    Header h;
    h.type = type;
    h.connection_id = type == PacketType::syn ? m_recv_id : m_send_id;
    h.timestamp_us = timestamp_us(now);
    h.timestamp_difference_us = m_reply_micro;
    h.wnd_size = advertised_window();
    h.seq_nr = seq;
    h.ack_nr = m_ack_nr;
    return h;
}

std::size_t Connection::build_sack(std::span<std::byte> out) const noexcept {
    if (m_reorder_count == 0) {
        return 0;
    }
    std::size_t last = 0;
    bool any = false;
    const std::size_t bits = std::min(out.size() * 8, m_opts.max_reorder - 2);
    for (std::size_t i = 0; i < bits; ++i) {
        const std::uint16_t seq = static_cast<std::uint16_t>(m_ack_nr + 2 + i);
        if (m_reorder[seq & (m_reorder.size() - 1)].present) {
            last = i;
            any = true;
        }
    }
    if (!any) {
        return 0;
    }
    const std::size_t len = std::min(out.size(), (last / 32 + 1) * 4);
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len), std::byte{0});
    for (std::size_t i = 0; i <= last && i < len * 8; ++i) {
        const std::uint16_t seq = static_cast<std::uint16_t>(m_ack_nr + 2 + i);
        if (m_reorder[seq & (m_reorder.size() - 1)].present) {
            set_sack_bit(out.first(len), i);
        }
    }
    return len;
}

void Connection::send_control(PacketType type, std::uint16_t seq, TimePoint now, PacketSink& sink) {
    std::array<std::byte, max_header_len> buf;
    std::array<std::byte, max_sent_sack_len> sack;
    const std::size_t sack_len = type == PacketType::state ? build_sack(sack) : 0;
    const Header h = make_header(type, seq, now);
    const std::size_t n = encode_header(h, std::span(sack).first(sack_len), buf);
    sink.send_packet(std::span(buf).first(n), {});
    ++m_stats.packets_sent;
    m_last_adv_wnd = h.wnd_size;
}

void Connection::transmit(OutPacket& pk, TimePoint now, PacketSink& sink) {
    std::array<std::byte, max_header_len> buf;
    std::array<std::byte, max_sent_sack_len> sack;
    const std::size_t sack_len = build_sack(sack);
    const Header h = make_header(pk.fin ? PacketType::fin : PacketType::data, pk.seq, now);
    const std::size_t n = encode_header(h, std::span(sack).first(sack_len), buf);
    sink.send_packet(std::span(buf).first(n), pk.payload);
    if (pk.transmissions > 0) {
        ++m_stats.retransmissions;
    }
    ++m_stats.packets_sent;
    ++pk.transmissions;
    pk.sent_at = now;
    pk.send_order = ++m_send_counter;
    pk.need_resend = false;
    if (!pk.counted) {
        pk.counted = true;
        m_cur_window += pk.payload.size();
    }
    m_ack_due = false;
    m_last_adv_wnd = h.wnd_size;
    if (!m_rto_deadline) {
        m_rto_deadline = now + m_rtt.backed_off_rto(m_backoff);
    }
    arm_probe(now);
}

void Connection::flush(TimePoint now, PacketSink& sink) {
    switch (m_state) {
    case ConnState::closed:
        if (m_reset_due) {
            m_reset_due = false;
            send_control(PacketType::reset, m_seq_nr, now, sink);
        } else if (m_ack_due && m_linger_until) {
            m_ack_due = false;
            send_control(PacketType::state, m_seq_nr, now, sink);
        }
        return;
    case ConnState::syn_sent:
        if (m_syn_due) {
            m_syn_due = false;
            send_control(PacketType::syn, 1, now, sink);
            ++m_syn_transmissions;
            m_syn_sent_at = now;
            m_syn_retransmit_at = now + m_rtt.backed_off_rto(m_syn_transmissions - 1);
        }
        return;
    case ConnState::syn_recv:
        if (m_syn_due) {
            m_syn_due = false;
            send_control(PacketType::state, m_seq_nr, now, sink);
        }
        return;
    case ConnState::connected:
        break;
    }
    bool blocked = false;
    bool force = std::exchange(m_fast_resend_due, false);
    for (OutPacket& pk : m_inflight) {
        if (!pk.need_resend) {
            continue;
        }
        if (!can_send(pk.payload.size()) && !force) {
            blocked = true;
            break;
        }
        force = false;
        transmit(pk, now, sink);
    }
    if (std::exchange(m_probe_due, false)) {
        // The newest packet the peer has not acknowledged, sent again whatever the
        // window: its ack shows what is missing, or wakes a peer that stopped
        // reading until the next datagram.
        for (auto it = m_inflight.rbegin(); it != m_inflight.rend(); ++it) {
            if (!it->acked) {
                ++m_stats.probes;
                m_probed = true;
                transmit(*it, now, sink);
                m_probe_order = it->send_order;
                break;
            }
        }
    }
    while (!blocked && !m_unsent.empty()) {
        const std::size_t n = std::min(m_unsent.size(), m_opts.packet_size);
        // Hold a short packet back while data is unacknowledged, so that small
        // writes coalesce (Nagle); a closing writer sends it at once.
        if (n < m_opts.packet_size && !m_inflight.empty() && !m_write_shutdown) {
            break;
        }
        if (!can_send(n)) {
            m_cwnd_limited = m_cur_window + n > m_cc.window();
            break;
        }
        OutPacket pk;
        pk.seq = m_seq_nr;
        pk.payload.resize(n);
        m_unsent.read(pk.payload);
        m_seq_nr = static_cast<std::uint16_t>(m_seq_nr + 1);
        m_inflight_bytes += n;
        m_inflight.push_back(std::move(pk));
        transmit(m_inflight.back(), now, sink);
    }
    if (!blocked && m_write_shutdown && m_unsent.empty() && !m_fin_sent && can_send(0)) {
        OutPacket pk;
        pk.seq = m_seq_nr;
        pk.fin = true;
        m_seq_nr = static_cast<std::uint16_t>(m_seq_nr + 1);
        m_fin_sent = true;
        m_inflight.push_back(std::move(pk));
        transmit(m_inflight.back(), now, sink);
    }
    if (m_ack_due) {
        m_ack_due = false;
        send_control(PacketType::state, m_seq_nr, now, sink);
    }
}

}  // namespace swarmkeep_utp
