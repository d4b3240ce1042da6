// One uTP connection as a state machine without I/O: packets and timer ticks go
// in together with the current time, datagrams come out through a PacketSink, and
// the application side reads and writes bytes. The endpoint matches datagrams to
// connections and the socket driver turns state changes into completed reads,
// writes, connects and accepts.
//
// Sequence numbers count packets and wrap at 2^16. ST_STATE packets carry the next
// sequence number the sender will use and take none; so an initiator that gets
// the SYN-ACK with seq_nr S expects the first data packet to be S.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "swarmkeep/utp/clock.hpp"
#include "swarmkeep/utp/detail/byte_queue.hpp"
#include "swarmkeep/utp/ledbat.hpp"
#include "swarmkeep/utp/packet.hpp"
#include "swarmkeep/utp/rtt.hpp"

namespace swarmkeep_utp {

// Where a connection's packets go: header bytes then payload, as one datagram.
class PacketSink {
public:
    virtual void send_packet(std::span<const std::byte> header, std::span<const std::byte> payload) = 0;

protected:
    ~PacketSink() = default;
};

struct ConnectionOptions {
    // Payload bytes per data packet. With the longest header we send (a full
    // selective ack) a datagram is 1254 bytes, far inside Ethernet's 1500; the
    // endpoint sends smaller packets to IPv6 peers (ipv6_packet_size).
    std::size_t packet_size = 1200;
    // Bytes held for the application: unread in-order data plus reordered packets.
    // The advertised window is what is left of it.
    std::size_t recv_buffer = 1u << 20;
    // Bytes written by the application and not yet acknowledged.
    std::size_t send_buffer = 1u << 20;
    // Packets past ack_nr + 1 that are kept out of order; also the most packets
    // in flight. A power of two.
    std::size_t max_reorder = 1024;
    // Longest wait for the SYN-ACK of an outgoing connection.
    Duration connect_timeout = std::chrono::seconds(10);
    // Longest wait of an accepted connection for the initiator's first packet
    // after our SYN-ACK (until then it is half-open and sends nothing on its own).
    Duration half_open_timeout = std::chrono::seconds(10);
    // Consecutive retransmission timeouts without a packet from the peer before the
    // connection is given up (with backoff from 500 ms that is about a minute);
    // at most two once the peer's FIN has come.
    unsigned max_timeouts = 7;
    // After both sides' FINs, how long the connection stays to re-ack a late FIN.
    Duration linger = std::chrono::seconds(5);
    // After the application let go, longest wait for the close to complete.
    Duration close_timeout = std::chrono::seconds(30);
};

enum class ConnState : std::uint8_t {
    syn_sent,   // outgoing, waiting for the SYN-ACK (a RESET or FIN instead refuses it)
    syn_recv,   // incoming, SYN-ACK sent, waiting for the initiator's first packet
    connected,  // data flows (one or both FINs may be under way)
    closed,     // done: closed in order, reset, timed out or aborted
};

class Connection {
public:
    struct Stats {
        std::uint64_t packets_sent = 0;
        std::uint64_t retransmissions = 0;
        std::uint64_t timeouts = 0;
        std::uint64_t fast_retransmissions = 0;
        std::uint64_t probes = 0;       // tail loss probes
        std::uint64_t window_cuts = 0;  // loss events (at most one per window of data)
    };

    // An outgoing connection: we receive on recv_id and send on recv_id + 1. The
    // SYN goes out on the first flush.
    static Connection connect(std::uint16_t recv_id, const ConnectionOptions& options, TimePoint now);
    // An incoming connection from a peer's SYN: we send on its connection id and
    // receive on id + 1; initial_seq is our first sequence number. The SYN-ACK goes
    // out on the first flush.
    static Connection accept(const Packet& syn, std::uint16_t initial_seq, const ConnectionOptions& options,
                             TimePoint now);

    // A packet the endpoint matched to this connection.
    void on_packet(const Packet& packet, TimePoint now);
    // Runs the timers that are due at now.
    void on_timer(TimePoint now);
    // Sends what is due: the SYN or SYN-ACK, retransmissions, new data and the
    // FIN within both windows, a reset, and a pending ack.
    void flush(TimePoint now, PacketSink& sink);
    // The earliest time on_timer has something to do.
    [[nodiscard]] std::optional<TimePoint> deadline() const noexcept;

    // Application side. write takes what fits into the send buffer (0 when it is
    // full, after shutdown_write or once closed).
    std::size_t write(std::span<const std::byte> bytes);
    [[nodiscard]] std::size_t writable() const noexcept;
    std::size_t read(std::span<std::byte> out);
    [[nodiscard]] std::size_t readable() const noexcept { return m_inbox.size(); }
    // The peer's FIN and everything before it arrived and every byte was read.
    [[nodiscard]] bool eof() const noexcept { return m_eof_reached && m_inbox.empty(); }
    // Sends a FIN after the queued data.
    void shutdown_write() noexcept;
    [[nodiscard]] bool write_shut_down() const noexcept { return m_write_shutdown; }
    // Data that arrives from now on is acknowledged and dropped.
    void close_read() noexcept;
    // The application holds neither half any more: close in order, then go.
    void release(TimePoint now);
    // Ends the connection at once with ST_RESET.
    void abort();

    [[nodiscard]] ConnState state() const noexcept { return m_state; }
    [[nodiscard]] bool connected() const noexcept { return m_state == ConnState::connected; }
    // Why the connection ended, when it did not end in order.
    [[nodiscard]] std::error_code error() const noexcept { return m_error; }
    // Whether the endpoint may forget this connection.
    [[nodiscard]] bool finished(TimePoint now) const noexcept;
    [[nodiscard]] bool released() const noexcept { return m_released; }

    [[nodiscard]] std::uint16_t recv_id() const noexcept { return m_recv_id; }
    [[nodiscard]] std::uint16_t send_id() const noexcept { return m_send_id; }
    [[nodiscard]] bool initiator() const noexcept { return m_initiator; }

    // Introspection for tests and statistics.
    [[nodiscard]] std::size_t bytes_in_flight() const noexcept { return m_cur_window; }
    [[nodiscard]] std::uint32_t peer_window() const noexcept { return m_peer_wnd; }
    [[nodiscard]] std::uint32_t advertised_window() const noexcept;
    [[nodiscard]] const RttEstimator& rtt() const noexcept { return m_rtt; }
    [[nodiscard]] const Stats& stats() const noexcept { return m_stats; }
    [[nodiscard]] std::uint16_t next_seq() const noexcept { return m_seq_nr; }
    [[nodiscard]] std::uint16_t ack_nr() const noexcept { return m_ack_nr; }

private:
    struct OutPacket {
        std::uint16_t seq = 0;
        bool fin = false;
        std::vector<std::byte> payload;
        TimePoint sent_at{};
        std::uint64_t send_order = 0;
        std::uint32_t transmissions = 0;
        bool acked = false;        // selectively acked
        bool need_resend = false;  // presumed lost
        bool counted = false;      // counted in m_cur_window
        bool timed_out = false;    // in flight at a timeout: its ack gives no RTT sample
    };
    struct Slot {
        bool present = false;
        bool fin = false;
        std::vector<std::byte> data;
    };

    Connection(const ConnectionOptions& options, TimePoint now);

    void process_ack(const Packet& p, TimePoint now);
    void process_ordered(const Packet& p);
    void deliver(std::span<const std::byte> payload);
    void acked(OutPacket& pk, TimePoint now, std::size_t& bytes);
    void mark_lost(OutPacket& pk);
    void detect_losses();
    [[nodiscard]] Duration reorder_window() const noexcept;
    void arm_probe(TimePoint now);
    void fail(std::error_code error, bool send_reset);
    void check_closed(TimePoint now);
    [[nodiscard]] bool can_send(std::size_t size) const noexcept;
    void transmit(OutPacket& pk, TimePoint now, PacketSink& sink);
    void send_control(PacketType type, std::uint16_t seq, TimePoint now, PacketSink& sink);
    [[nodiscard]] std::size_t build_sack(std::span<std::byte> out) const noexcept;
    [[nodiscard]] Header make_header(PacketType type, std::uint16_t seq, TimePoint now) const noexcept;
    [[nodiscard]] Slot& slot(std::uint16_t seq) noexcept { return m_reorder[seq & (m_reorder.size() - 1)]; }

    ConnectionOptions m_opts;
    ConnState m_state = ConnState::closed;
    bool m_initiator = false;
    std::uint16_t m_recv_id = 0;
    std::uint16_t m_send_id = 0;
    std::error_code m_error;

    // Send side.
    std::uint16_t m_seq_nr = 1;        // next sequence number to send
    std::uint16_t m_acked_nr = 0;      // every packet up to this one is acknowledged
    std::deque<OutPacket> m_inflight;  // m_acked_nr + 1 .. m_seq_nr - 1
    std::size_t m_inflight_bytes = 0;
    detail::ByteQueue m_unsent;
    bool m_write_shutdown = false;
    bool m_fin_sent = false;
    bool m_fin_acked = false;
    std::size_t m_cur_window = 0;
    std::uint32_t m_peer_wnd = 0;
    Ledbat m_cc;
    RttEstimator m_rtt;
    unsigned m_backoff = 0;
    unsigned m_unanswered_timeouts = 0;
    std::optional<TimePoint> m_rto_deadline;
    unsigned m_dup_acks = 0;
    bool m_loss_recovery = false;
    // The last sending of the most recently sent packet the peer has: when it was
    // a resend, packets sent well before it and still unacknowledged are lost.
    std::uint64_t m_delivered_order = 0;
    TimePoint m_delivered_sent_at{};
    bool m_delivered_is_resend = false;  // that packet was sent more than once
    bool m_delivered_resend = false;     // an ack newly took a packet sent more than once
    std::uint16_t m_loss_seq = 0;        // no further window cut for losses up to here
    std::uint64_t m_send_counter = 0;
    bool m_cwnd_limited = false;
    // The first packet of a loss event goes again at once, whatever the window.
    bool m_fast_resend_due = false;
    // A tail loss probe: when the peer has been silent for about two round trips
    // with data in flight, the newest unacknowledged packet goes again once.
    std::optional<TimePoint> m_probe_deadline;
    bool m_probe_due = false;
    bool m_probed = false;            // since the peer was last heard
    std::uint64_t m_probe_order = 0;  // the probe's send order

    // Handshake.
    bool m_syn_due = false;
    unsigned m_syn_transmissions = 0;
    TimePoint m_syn_sent_at{};
    std::optional<TimePoint> m_syn_retransmit_at;
    TimePoint m_handshake_deadline{};

    // Receive side.
    std::uint16_t m_ack_nr = 0;  // last packet received in order
    detail::ByteQueue m_inbox;
    std::vector<Slot> m_reorder;  // allocated on the first out-of-order packet
    std::size_t m_reorder_bytes = 0;
    std::size_t m_reorder_count = 0;
    std::optional<std::uint16_t> m_eof_seq;
    bool m_eof_reached = false;
    bool m_read_closed = false;
    std::uint32_t m_reply_micro = 0;
    bool m_ack_due = false;
    std::uint32_t m_last_adv_wnd = 0;

    // Teardown.
    bool m_released = false;
    bool m_reset_due = false;
    std::optional<TimePoint> m_close_deadline;
    std::optional<TimePoint> m_linger_until;

    Stats m_stats;
};

}  // namespace swarmkeep_utp
