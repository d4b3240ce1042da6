// One uTP connection on an injected clock: the handshake and ids of BEP 29,
// ordered delivery under loss and reordering, 16-bit wrap-around, fast
// retransmission on duplicate and selective acks, a whole window lost at once,
// tail loss probes and their answers, timeouts with backoff, both windows,
// Nagle, the close in order, refused handshakes, resets and hostile packets.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "swarmkeep/utp/connection.hpp"
#include "swarmkeep/utp/seq.hpp"

namespace swarmkeep_utp {
namespace {

using namespace std::chrono_literals;

std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) {
        b = static_cast<std::byte>(rng());
    }
    return out;
}

// Records every packet a connection sends.
class Capture : public PacketSink {
public:
    void send_packet(std::span<const std::byte> header, std::span<const std::byte> payload) override {
        std::vector<std::byte> d(header.begin(), header.end());
        d.insert(d.end(), payload.begin(), payload.end());
        packets.push_back(std::move(d));
    }
    [[nodiscard]] Packet at(std::size_t i) const { return *decode_packet(packets.at(i)); }
    [[nodiscard]] std::size_t count(PacketType type) const {
        return static_cast<std::size_t>(std::count_if(
            packets.begin(), packets.end(), [&](const auto& d) { return decode_packet(d)->header.type == type; }));
    }
    std::vector<std::vector<std::byte>> packets;
};

// Two connections over a simulated path: fixed one-way delay, optional jitter,
// and a drop rule. Each side's application writes its data as space frees and
// reads everything that arrives.
class Link {
public:
    explicit Link(ConnectionOptions a_opts = {}, ConnectionOptions b_opts = {}, std::uint16_t b_first_seq = 1000)
        : m_b_opts(b_opts), m_b_first_seq(b_first_seq), a(Connection::connect(100, a_opts, now)) {}

    TimePoint now = TimePoint{} + 1000s;
    Duration delay = 10ms;
    Duration jitter = 0ms;
    // Direction 0 is a to b. True drops the packet.
    std::function<bool(int, const Packet&)> drop;
    bool b_reads = true;

    ConnectionOptions m_b_opts;
    std::uint16_t m_b_first_seq;
    Connection a;
    std::optional<Connection> b;
    std::vector<std::byte> a_out, b_out;  // what each application sends
    std::size_t a_written = 0, b_written = 0;
    std::vector<std::byte> a_in, b_in;  // what each application received
    std::vector<std::pair<int, std::vector<std::byte>>> wire_log;
    std::function<void()> after_flush;
    // How often a's timers came due: probes and timeouts.
    std::size_t a_timer_firings = 0;

    bool run(const std::function<bool()>& done, Duration limit = 600s) {
        const TimePoint end = now + limit;
        for (;;) {
            applications();
            flush();
            if (after_flush) {
                after_flush();
            }
            if (done()) {
                return true;
            }
            std::optional<TimePoint> next;
            auto consider = [&](std::optional<TimePoint> t) {
                if (t && (!next || *t < *next)) {
                    next = t;
                }
            };
            if (!m_wire.empty()) {
                consider(m_wire.begin()->first);
            }
            consider(a.deadline());
            if (b) {
                consider(b->deadline());
            }
            if (!next || *next > end) {
                return done();
            }
            now = std::max(now, *next);
            deliver();
            if (a.deadline() && *a.deadline() <= now) {
                ++a_timer_firings;
                a.on_timer(now);
            }
            if (b && b->deadline() && *b->deadline() <= now) {
                b->on_timer(now);
            }
        }
    }

private:
    class Wire : public PacketSink {
    public:
        Wire(Link& link, int dir) : m_link(link), m_dir(dir) {}
        void send_packet(std::span<const std::byte> header, std::span<const std::byte> payload) override {
            std::vector<std::byte> d(header.begin(), header.end());
            d.insert(d.end(), payload.begin(), payload.end());
            m_link.wire_log.emplace_back(m_dir, d);
            const Packet p = *decode_packet(d);
            if (m_link.drop && m_link.drop(m_dir, p)) {
                return;
            }
            Duration extra{0};
            if (m_link.jitter.count() > 0) {
                extra = Duration(m_link.m_rng() % static_cast<std::uint64_t>(m_link.jitter.count()));
            }
            m_link.m_wire.emplace(m_link.now + m_link.delay + extra, std::make_pair(m_dir, std::move(d)));
        }

    private:
        Link& m_link;
        int m_dir;
    };

    void applications() {
        a_written += a.write(std::span(a_out).subspan(a_written));
        if (b) {
            b_written += b->write(std::span(b_out).subspan(b_written));
        }
        std::array<std::byte, 4096> buf;
        while (std::size_t n = a.read(buf)) {
            a_in.insert(a_in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        while (b && b_reads) {
            const std::size_t n = b->read(buf);
            if (n == 0) {
                break;
            }
            b_in.insert(b_in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }

    void flush() {
        Wire to_b(*this, 0);
        a.flush(now, to_b);
        if (b) {
            Wire to_a(*this, 1);
            b->flush(now, to_a);
        }
    }

    void deliver() {
        while (!m_wire.empty() && m_wire.begin()->first <= now) {
            auto [dir, bytes] = std::move(m_wire.begin()->second);
            m_wire.erase(m_wire.begin());
            const Packet p = *decode_packet(bytes);
            if (dir == 1) {
                a.on_packet(p, now);
            } else if (b) {
                b->on_packet(p, now);
            } else if (p.header.type == PacketType::syn) {
                b = Connection::accept(p, m_b_first_seq, m_b_opts, now);
            }
        }
    }

    std::multimap<TimePoint, std::pair<int, std::vector<std::byte>>> m_wire;
    std::mt19937_64 m_rng{7};
};

TEST(Connection, HandshakeFollowsBep29) {
    Link link;
    link.a_out = random_bytes(10, 1);
    ASSERT_TRUE(link.run([&] { return link.b_in.size() == 10; }));
    const auto& log = link.wire_log;
    ASSERT_GE(log.size(), 3u);
    const Packet syn = *decode_packet(log[0].second);
    EXPECT_EQ(log[0].first, 0);
    EXPECT_EQ(syn.header.type, PacketType::syn);
    EXPECT_EQ(syn.header.connection_id, 100) << "the SYN carries the id the initiator receives on";
    EXPECT_EQ(syn.header.seq_nr, 1);
    const Packet syn_ack = *decode_packet(log[1].second);
    EXPECT_EQ(log[1].first, 1);
    EXPECT_EQ(syn_ack.header.type, PacketType::state);
    EXPECT_EQ(syn_ack.header.connection_id, 100);
    EXPECT_EQ(syn_ack.header.ack_nr, 1);
    EXPECT_EQ(syn_ack.header.seq_nr, 1000);
    const Packet data = *decode_packet(log[2].second);
    EXPECT_EQ(data.header.type, PacketType::data);
    EXPECT_EQ(data.header.connection_id, 101) << "after the SYN the initiator sends on id + 1";
    EXPECT_EQ(data.header.seq_nr, 2);
    EXPECT_EQ(data.header.ack_nr, 999) << "an ST_STATE takes no sequence number";
    EXPECT_EQ(link.b->recv_id(), 101);
    EXPECT_EQ(link.b->send_id(), 100);
    EXPECT_EQ(link.a.recv_id(), 100);
    EXPECT_EQ(link.a.send_id(), 101);
}

struct PathCase {
    std::string name;
    unsigned loss_percent;
    Duration jitter;
    std::uint16_t b_first_seq;
};

class TransferOverPath : public testing::TestWithParam<PathCase> {};

TEST_P(TransferOverPath, DeliversEveryByteBothWays) {
    Link link({}, {}, GetParam().b_first_seq);
    link.jitter = GetParam().jitter;
    std::mt19937 rng(42);
    const unsigned loss = GetParam().loss_percent;
    link.drop = [&](int, const Packet&) { return loss > 0 && rng() % 100 < loss; };
    link.a_out = random_bytes(1u << 20, 2);
    link.b_out = random_bytes((1u << 20) + 777, 3);
    ASSERT_TRUE(link.run([&] {
        return link.b_in.size() == link.a_out.size() && link.a_in.size() == link.b_out.size();
    })) << "b got "
        << link.b_in.size() << ", a got " << link.a_in.size();
    EXPECT_EQ(link.b_in, link.a_out);
    EXPECT_EQ(link.a_in, link.b_out);
    if (loss > 0) {
        EXPECT_GT(link.a.stats().retransmissions, 0u);
    }
    if (GetParam().b_first_seq > 65000) {
        EXPECT_LT(link.b->next_seq(), GetParam().b_first_seq) << "b's sequence numbers wrapped past 65535";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, TransferOverPath,
                         testing::Values(PathCase{"clean", 0, 0ms, 1000}, PathCase{"one_percent_loss", 1, 0ms, 1000},
                                         PathCase{"five_percent_loss_reordered", 5, 15ms, 1000},
                                         PathCase{"sequence_wraps", 2, 0ms, 65300}),
                         [](const auto& c) { return c.param.name; });

// A connected initiator driven by hand: SYN out, SYN-ACK in.
struct Manual {
    explicit Manual(ConnectionOptions o = {}) : c(Connection::connect(100, o, now)) {
        c.flush(now, out);
        now += 100ms;
        c.on_packet(state(1, 1u << 20), now);
    }

    Packet state(std::uint16_t ack, std::uint32_t wnd, std::vector<std::byte> sack = {}) {
        Header h;
        h.type = PacketType::state;
        h.connection_id = 100;
        h.seq_nr = 5000;
        h.ack_nr = ack;
        h.wnd_size = wnd;
        h.timestamp_us = timestamp_us(now);
        std::array<std::byte, max_header_len> buf{};
        const std::size_t n = encode_header(h, sack, buf);
        keep.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        return *decode_packet(keep.back());
    }

    std::vector<Packet> sent_since(std::size_t mark) const {
        std::vector<Packet> out_packets;
        for (std::size_t i = mark; i < out.packets.size(); ++i) {
            out_packets.push_back(out.at(i));
        }
        return out_packets;
    }

    TimePoint now = TimePoint{} + 1000s;
    Capture out;
    Connection c;
    std::deque<std::vector<std::byte>> keep;
};

TEST(Connection, ThreeDuplicateAcksResendTheOldestPacket) {
    Manual m;
    ASSERT_TRUE(m.c.connected());
    const auto data = random_bytes(2400, 4);
    ASSERT_EQ(m.c.write(data), data.size());
    m.c.flush(m.now, m.out);
    const std::size_t mark = m.out.packets.size();
    ASSERT_EQ(m.out.at(mark - 1).header.seq_nr, 3);
    for (int i = 0; i < 2; ++i) {
        m.c.on_packet(m.state(1, 1u << 20), m.now);
        m.c.flush(m.now, m.out);
    }
    EXPECT_EQ(m.out.packets.size(), mark) << "two duplicate acks are not enough";
    m.c.on_packet(m.state(1, 1u << 20), m.now);
    m.c.flush(m.now, m.out);
    const auto resent = m.sent_since(mark);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].header.type, PacketType::data);
    EXPECT_EQ(resent[0].header.seq_nr, 2);
    EXPECT_EQ(m.c.stats().fast_retransmissions, 1u);
}

TEST(Connection, ThreeSelectivelyAckedLaterPacketsResendTheHole) {
    Link link;
    int data_seen = 0;
    std::optional<std::uint16_t> dropped;
    link.drop = [&](int dir, const Packet& p) {
        if (dir == 0 && p.header.type == PacketType::data && ++data_seen == 30) {
            dropped = p.header.seq_nr;
            return true;
        }
        return false;
    };
    link.a_out = random_bytes(300'000, 5);
    ASSERT_TRUE(link.run([&] { return link.b_in.size() == link.a_out.size(); }));
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(link.b_in, link.a_out);
    EXPECT_EQ(link.a.stats().timeouts, 0u) << "the hole is found from acks, not by waiting";
    EXPECT_EQ(link.a.stats().retransmissions, 1u) << "only the lost packet goes again";
    EXPECT_GE(link.a.stats().fast_retransmissions, 1u);
}

// A receiver whose socket buffer overflowed loses a whole window at once, so
// nothing after the hole arrives to be acked selectively; and like libtorrent
// it ignores (but acks) packets far ahead of its last in-order one, so a probe
// of the newest packet shows nothing either. The ack that answers the probe
// sends the front of the hole again; once that is acked, every packet sent
// before it and still unacknowledged is lost too and all go again at once.
// Before, each lost packet took two probes and the duplicate acks they drew.
TEST(Connection, AWholeWindowLostInABurstIsResentAfterTheFirstHoleIsAcked) {
    ConnectionOptions near_reorder;
    near_reorder.max_reorder = 16;
    Link link({}, near_reorder);
    link.delay = 1ms;
    int data_seen = 0;
    std::optional<TimePoint> burst_start;
    std::set<std::uint16_t> sent_once, dropped;
    link.drop = [&](int dir, const Packet& p) {
        if (dir != 0 || p.header.type != PacketType::data || !sent_once.insert(p.header.seq_nr).second) {
            return false;
        }
        if (++data_seen == 200) {
            burst_start = link.now;
        }
        // Every first sending for two round trips: all that the window let out.
        if (burst_start && link.now < *burst_start + 4ms) {
            dropped.insert(p.header.seq_nr);
            return true;
        }
        return false;
    };
    link.a_out = random_bytes(1'000'000, 12);
    ASSERT_TRUE(link.run([&] { return link.b_in.size() == link.a_out.size(); }));
    EXPECT_EQ(link.b_in, link.a_out);
    ASSERT_GE(dropped.size(), 40u);
    EXPECT_EQ(link.a.stats().timeouts, 0u);
    EXPECT_EQ(link.a_timer_firings, 1u) << dropped.size() << " dropped, " << link.a.stats().probes << " probes";
    EXPECT_LE(link.a.stats().retransmissions, dropped.size() + 10);
}

TEST(Connection, RetransmitsOnTimeoutWithDoublingIntervalsThenGivesUp) {
    Manual m;  // one round trip of 100 ms measured: the timeout is at its 500 ms floor
    EXPECT_EQ(m.c.rtt().rto(), 500ms);
    const auto data = random_bytes(100, 6);
    m.c.write(data);
    m.c.flush(m.now, m.out);
    const TimePoint sent = m.now;
    std::vector<Duration> gaps;
    std::vector<Duration> probes;  // after the first sending
    TimePoint last = sent;
    while (m.c.state() != ConnState::closed) {
        ASSERT_TRUE(m.c.deadline().has_value());
        m.now = *m.c.deadline();
        const auto before = m.c.stats();
        m.c.on_timer(m.now);
        const std::size_t mark = m.out.packets.size();
        m.c.flush(m.now, m.out);
        for (const auto& p : m.sent_since(mark)) {
            if (p.header.type != PacketType::data) {
                continue;
            }
            EXPECT_EQ(p.header.seq_nr, 2);
            if (m.c.stats().probes > before.probes) {
                probes.push_back(m.now - sent);
            } else {
                gaps.push_back(m.now - last);
                last = m.now;
            }
        }
    }
    const std::vector<Duration> expected{500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms};
    EXPECT_EQ(gaps, expected);
    // One probe after two round trips of silence; none once the timeouts run.
    EXPECT_EQ(probes, std::vector<Duration>{200ms});
    EXPECT_EQ(m.c.error(), std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(m.out.at(m.out.packets.size() - 1).header.type, PacketType::reset);
}

// A peer that stops reading until its next datagram comes (libtorrent's UDP
// socket does so now and then) is woken by a probe, the newest packet sent
// again, after two round trips of silence: long before the 500 ms timeout,
// which would also set the window back to one packet.
TEST(Connection, ASilentPeerIsProbedAfterTwoRoundTripsWithoutATimeout) {
    Manual m;  // one round trip of 100 ms measured
    ASSERT_EQ(m.c.write(random_bytes(2400, 9)), 2400u);
    m.c.flush(m.now, m.out);
    const TimePoint sent = m.now;
    const std::size_t mark = m.out.packets.size();
    ASSERT_EQ(m.out.at(mark - 1).header.seq_nr, 3);
    ASSERT_TRUE(m.c.deadline().has_value());
    m.now = *m.c.deadline();
    EXPECT_EQ(m.now - sent, 200ms);
    m.c.on_timer(m.now);
    m.c.flush(m.now, m.out);
    const auto probe = m.sent_since(mark);
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].header.type, PacketType::data);
    EXPECT_EQ(probe[0].header.seq_nr, 3);
    EXPECT_EQ(m.c.stats().probes, 1u);
    EXPECT_EQ(m.c.bytes_in_flight(), 2400u);
    // Nothing more until the timeout, unless the peer answers.
    ASSERT_TRUE(m.c.deadline().has_value());
    EXPECT_EQ(*m.c.deadline() - sent, 500ms);
    m.now += 1ms;
    m.c.on_packet(m.state(3, 1u << 20), m.now);
    EXPECT_EQ(m.c.bytes_in_flight(), 0u);
    EXPECT_EQ(m.c.stats().timeouts, 0u);
}

// The answer to a probe that still misses the oldest packet sends that packet
// again at once (a peer that ignores packets far ahead would answer every
// probe so); when the probe was the oldest packet itself, nothing goes twice.
TEST(Connection, AProbesAnswerMissingTheOldestPacketResendsIt) {
    for (const std::size_t packets : {2u, 1u}) {
        SCOPED_TRACE(packets);
        Manual m;
        ASSERT_EQ(m.c.write(random_bytes(packets * 1200, 10)), packets * 1200);
        m.c.flush(m.now, m.out);
        ASSERT_TRUE(m.c.deadline().has_value());
        m.now = *m.c.deadline();
        m.c.on_timer(m.now);
        m.c.flush(m.now, m.out);
        ASSERT_EQ(m.c.stats().probes, 1u);
        const std::size_t mark = m.out.packets.size();
        m.now += 1ms;
        m.c.on_packet(m.state(1, 1u << 20), m.now);
        m.c.flush(m.now, m.out);
        const auto resent = m.sent_since(mark);
        if (packets == 1) {
            EXPECT_TRUE(resent.empty());
        } else {
            ASSERT_EQ(resent.size(), 1u);
            EXPECT_EQ(resent[0].header.type, PacketType::data);
            EXPECT_EQ(resent[0].header.seq_nr, 2);
        }
        EXPECT_EQ(m.c.stats().timeouts, 0u);
    }
}

// A loss found while the window is full goes again at once: after the window
// is halved it holds less than is still in flight, and a peer that has acked
// everything it got would have nothing more to say until the timeout.
TEST(Connection, ALossFoundInAFullWindowIsResentAtOnce) {
    Manual m;
    ASSERT_EQ(m.c.write(random_bytes(200 * 1200, 8)), 200u * 1200);
    // Slow start: each round trip of acks doubles the window.
    for (int round = 0; round < 3; ++round) {
        m.c.flush(m.now, m.out);
        m.now += 100ms;
        m.c.on_packet(m.state(static_cast<std::uint16_t>(m.c.next_seq() - 1), 1u << 20), m.now);
    }
    const auto acked_to = static_cast<std::uint16_t>(m.c.next_seq() - 1);
    m.c.flush(m.now, m.out);
    ASSERT_GE(seq_distance(acked_to, m.c.next_seq()), 13) << "at least twelve packets in flight";
    // The oldest is missing; the three after it arrived.
    std::vector<std::byte> sack(4, std::byte{0});
    for (std::size_t i = 0; i < 3; ++i) {
        set_sack_bit(sack, i);
    }
    m.now += 100ms;
    m.c.on_packet(m.state(acked_to, 1u << 20, sack), m.now);
    const std::size_t mark = m.out.packets.size();
    m.c.flush(m.now, m.out);
    const auto resent = m.sent_since(mark);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].header.type, PacketType::data);
    EXPECT_EQ(resent[0].header.seq_nr, static_cast<std::uint16_t>(acked_to + 1));
    EXPECT_EQ(m.c.stats().window_cuts, 1u);
}

TEST(Connection, NeverSendsMoreThanThePeerWindowAndResumesOnWindowUpdate) {
    ConnectionOptions small;
    small.recv_buffer = 16 * 1024;
    Link link({}, small);
    link.b_reads = false;
    link.a_out = random_bytes(200'000, 7);
    std::size_t worst_overshoot = 0;
    link.after_flush = [&] {
        if (link.b && link.a.connected()) {
            const std::size_t allowed = std::max<std::size_t>(link.a.peer_window(), ConnectionOptions{}.packet_size);
            if (link.a.bytes_in_flight() > allowed) {
                worst_overshoot = std::max(worst_overshoot, link.a.bytes_in_flight() - allowed);
            }
        }
    };
    // Without a reader, b's buffer fills and a stops.
    EXPECT_FALSE(link.run([&] { return link.b && link.b->readable() >= link.a_out.size(); }, 30s));
    ASSERT_TRUE(link.b.has_value());
    EXPECT_LE(link.b->readable(), small.recv_buffer + 4 * ConnectionOptions{}.packet_size) << "bounded by the window";
    EXPECT_EQ(worst_overshoot, 0u);
    link.b_reads = true;
    ASSERT_TRUE(link.run([&] { return link.b_in.size() == link.a_out.size(); }));
    EXPECT_EQ(link.b_in, link.a_out);
}

TEST(Connection, CoalescesSmallWritesWhileDataIsUnacknowledged) {
    Manual m;
    const auto first = random_bytes(10, 8);
    m.c.write(first);
    m.c.flush(m.now, m.out);
    const std::size_t mark = m.out.packets.size();
    ASSERT_EQ(m.out.at(mark - 1).payload.size(), 10u) << "nothing in flight: a short packet goes at once";
    for (int i = 0; i < 5; ++i) {
        m.c.write(random_bytes(10, 9 + i));
        m.c.flush(m.now, m.out);
    }
    EXPECT_EQ(m.out.packets.size(), mark) << "held back while the first is unacknowledged";
    m.c.on_packet(m.state(2, 1u << 20), m.now);
    m.c.flush(m.now, m.out);
    const auto sent = m.sent_since(mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.size(), 50u);
}

TEST(Connection, ClosesInOrderFromBothSides) {
    Link link;
    link.a_out = random_bytes(50'000, 10);
    link.b_out = random_bytes(20'000, 11);
    std::mt19937 rng(3);
    link.drop = [&](int, const Packet&) { return rng() % 100 < 3; };
    ASSERT_TRUE(link.run([&] { return link.b_in.size() == link.a_out.size(); }));
    link.a.shutdown_write();
    ASSERT_TRUE(link.run([&] { return link.b->eof(); }));
    EXPECT_FALSE(link.a.eof());
    link.b->shutdown_write();
    ASSERT_TRUE(link.run(
        [&] { return link.a.eof() && link.a.state() == ConnState::closed && link.b->state() == ConnState::closed; }));
    EXPECT_EQ(link.a_in, link.b_out);
    EXPECT_FALSE(link.a.error());
    EXPECT_FALSE(link.b->error());
    EXPECT_EQ(link.a.write(random_bytes(1, 12)), 0u);
    link.a.release(link.now);
    link.b->release(link.now);
    ASSERT_TRUE(link.run([&] { return link.a.finished(link.now) && link.b->finished(link.now); }));
}

struct ResetCase {
    std::string name;
    bool connected_first;
    std::errc error;
};

class ResetEnds : public testing::TestWithParam<ResetCase> {};

TEST_P(ResetEnds, TheConnection) {
    TimePoint now = TimePoint{} + 5s;
    Capture out;
    Connection c = Connection::connect(7, {}, now);
    c.flush(now, out);
    auto packet = [&](PacketType type, std::uint16_t ack) {
        Header h;
        h.type = type;
        h.connection_id = 7;
        h.seq_nr = 300;
        h.ack_nr = ack;
        h.wnd_size = 1u << 20;
        std::array<std::byte, header_len> buf{};
        encode_header(h, {}, buf);
        out.packets.emplace_back(buf.begin(), buf.end());
        return *decode_packet(out.packets.back());
    };
    if (GetParam().connected_first) {
        c.on_packet(packet(PacketType::state, 1), now);
        ASSERT_TRUE(c.connected());
    }
    c.on_packet(packet(PacketType::reset, 0), now);
    EXPECT_EQ(c.state(), ConnState::closed);
    EXPECT_EQ(c.error(), std::make_error_code(GetParam().error));
    EXPECT_EQ(c.write(random_bytes(1, 1)), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, ResetEnds,
                         testing::Values(ResetCase{"while_connecting", false, std::errc::connection_refused},
                                         ResetCase{"while_connected", true, std::errc::connection_reset}),
                         [](const auto& c) { return c.param.name; });

// A FIN in place of the SYN-ACK (libtorrent turning a connection away) or a
// reset refuses the connection: it never counts as connected, the data written
// meanwhile never goes out, and a FIN is answered by a reset on our send id so
// that the peer forgets its side at once.
struct RefusalCase {
    std::string name;
    PacketType answer;
    std::vector<PacketType> sent_after;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedHandshake : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedHandshake, EndsTheConnectionUnconnectedAndSendsNoData) {
    TimePoint now = TimePoint{} + 5s;
    Capture out;
    Connection c = Connection::connect(7, {}, now);
    ASSERT_EQ(c.write(random_bytes(68, 2)), 68u);
    c.flush(now, out);
    ASSERT_EQ(out.packets.size(), 1u);
    Header h;
    h.type = GetParam().answer;
    h.connection_id = 7;
    h.seq_nr = 1505;
    h.ack_nr = 1;
    h.wnd_size = 1u << 20;
    std::array<std::byte, header_len> buf{};
    encode_header(h, {}, buf);
    now += 1ms;
    c.on_packet(*decode_packet(buf), now);
    EXPECT_EQ(c.state(), ConnState::closed);
    EXPECT_EQ(c.error(), std::make_error_code(std::errc::connection_refused));
    EXPECT_FALSE(c.eof());
    EXPECT_EQ(c.write(random_bytes(1, 3)), 0u);
    c.release(now);
    c.flush(now, out);
    for (int i = 0; i < 10 && c.deadline(); ++i) {
        now = *c.deadline();
        c.on_timer(now);
        c.flush(now, out);
    }
    std::vector<PacketType> sent_after;
    for (std::size_t i = 1; i < out.packets.size(); ++i) {
        sent_after.push_back(out.at(i).header.type);
        EXPECT_EQ(out.at(i).header.connection_id, 8);
    }
    EXPECT_EQ(sent_after, GetParam().sent_after);
    EXPECT_TRUE(c.finished(now));
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedHandshake,
                         testing::Values(RefusalCase{"fin", PacketType::fin, {PacketType::reset}},
                                         RefusalCase{"reset", PacketType::reset, {}}),
                         [](const auto& c) { return c.param.name; });

// A peer that sent its FIN and then answers nothing more (libtorrent forgets a
// closed connection without a reset) is given up after two retransmission
// timeouts, where a silent peer that never closed gets seven.
TEST(Connection, GivesUpSoonOnAPeerThatClosedAndFellSilent) {
    Manual m;
    Header h;
    h.type = PacketType::fin;
    h.connection_id = 100;
    h.seq_nr = 5000;
    h.ack_nr = 1;
    h.wnd_size = 1u << 20;
    std::array<std::byte, header_len> buf{};
    encode_header(h, {}, buf);
    m.c.on_packet(*decode_packet(buf), m.now);
    ASSERT_TRUE(m.c.eof());
    ASSERT_EQ(m.c.write(random_bytes(100, 7)), 100u);
    m.c.release(m.now);
    m.c.flush(m.now, m.out);
    const TimePoint sent = m.now;
    std::vector<Duration> gaps;
    TimePoint last = sent;
    while (m.c.state() != ConnState::closed) {
        ASSERT_TRUE(m.c.deadline().has_value());
        m.now = *m.c.deadline();
        m.c.on_timer(m.now);
        const std::size_t mark = m.out.packets.size();
        m.c.flush(m.now, m.out);
        for (const auto& p : m.sent_since(mark)) {
            if (p.header.type == PacketType::data) {
                gaps.push_back(m.now - last);
                last = m.now;
            }
        }
    }
    EXPECT_EQ(gaps, (std::vector<Duration>{500ms, 1000ms}));
    EXPECT_EQ(m.now - sent, 3500ms);
    EXPECT_EQ(m.c.error(), std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(m.out.at(m.out.packets.size() - 1).header.type, PacketType::reset);
}

TEST(Connection, IgnoresAnAckForPacketsNeverSent) {
    Manual m;
    m.c.write(random_bytes(100, 13));
    m.c.flush(m.now, m.out);
    ASSERT_EQ(m.c.bytes_in_flight(), 100u);
    m.c.on_packet(m.state(60, 5), m.now);
    EXPECT_EQ(m.c.bytes_in_flight(), 100u);
    EXPECT_EQ(m.c.peer_window(), 1u << 20) << "the whole forged packet is dropped";
    m.c.on_packet(m.state(2, 1u << 20), m.now);
    EXPECT_EQ(m.c.bytes_in_flight(), 0u);
}

// An accepted connection fed by hand.
struct Accepted {
    explicit Accepted(ConnectionOptions o = {}) : c(make(o)) {
        c.flush(now, out);
        c.on_packet(data(2, {std::byte{1}}), now);  // confirms the handshake
    }
    Connection make(const ConnectionOptions& o) {
        Header h;
        h.type = PacketType::syn;
        h.connection_id = 500;
        h.seq_nr = 1;
        h.wnd_size = 1u << 20;
        return Connection::accept(keep_packet(h, {}), 2000, o, now);
    }
    Packet keep_packet(const Header& h, std::vector<std::byte> payload) {
        std::array<std::byte, header_len> buf{};
        encode_header(h, {}, buf);
        std::vector<std::byte> d(buf.begin(), buf.end());
        d.insert(d.end(), payload.begin(), payload.end());
        keep.push_back(std::move(d));
        return *decode_packet(keep.back());
    }
    Packet data(std::uint16_t seq, std::vector<std::byte> payload) {
        Header h;
        h.type = PacketType::data;
        h.connection_id = 501;
        h.seq_nr = seq;
        h.ack_nr = 1999;
        h.wnd_size = 1u << 20;
        return keep_packet(h, std::move(payload));
    }
    TimePoint now = TimePoint{} + 1000s;
    Capture out;
    std::deque<std::vector<std::byte>> keep;
    Connection c;
};

TEST(Connection, DropsDataBeyondTheReorderWindowAndReacksDuplicates) {
    Accepted s;
    ASSERT_TRUE(s.c.connected());
    ASSERT_EQ(s.c.readable(), 1u);
    const std::uint32_t window = s.c.advertised_window();
    s.c.on_packet(s.data(static_cast<std::uint16_t>(3 + ConnectionOptions{}.max_reorder), random_bytes(1000, 1)),
                  s.now);
    EXPECT_EQ(s.c.advertised_window(), window) << "nothing held for a packet that far ahead";
    s.c.flush(s.now, s.out);
    const std::size_t mark = s.out.packets.size();
    s.c.on_packet(s.data(2, {std::byte{1}}), s.now);  // a duplicate: its ack was lost
    s.c.flush(s.now, s.out);
    ASSERT_EQ(s.out.packets.size(), mark + 1);
    EXPECT_EQ(s.out.at(mark).header.type, PacketType::state);
    EXPECT_EQ(s.out.at(mark).header.ack_nr, 2);
    EXPECT_EQ(s.c.readable(), 1u);
}

TEST(Connection, ConnectRetriesTheSynThenTimesOut) {
    TimePoint now = TimePoint{} + 1000s;
    const TimePoint start = now;
    Capture out;
    Connection c = Connection::connect(9, {}, now);
    c.flush(now, out);
    std::vector<Duration> syn_times{0s};
    while (c.state() != ConnState::closed) {
        now = *c.deadline();
        c.on_timer(now);
        const std::size_t before = out.packets.size();
        c.flush(now, out);
        if (out.packets.size() > before) {
            syn_times.push_back(now - start);
        }
    }
    const std::vector<Duration> expected{0s, 1s, 3s, 7s};
    EXPECT_EQ(syn_times, expected);
    EXPECT_EQ(now - start, ConnectionOptions{}.connect_timeout);
    EXPECT_EQ(c.error(), std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(out.count(PacketType::syn), out.packets.size()) << "no reset for a peer that never answered";
}

TEST(Connection, HalfOpenSendsOneSynAckAndExpiresSilently) {
    TimePoint now = TimePoint{} + 1000s;
    Capture out;
    Header h;
    h.type = PacketType::syn;
    h.connection_id = 42;
    h.seq_nr = 1;
    std::array<std::byte, header_len> buf{};
    encode_header(h, {}, buf);
    Connection c = Connection::accept(*decode_packet(buf), 77, {}, now);
    c.flush(now, out);
    while (c.state() != ConnState::closed) {
        ASSERT_TRUE(c.deadline().has_value());
        now = *c.deadline();
        c.on_timer(now);
        c.flush(now, out);
    }
    EXPECT_EQ(out.packets.size(), 1u) << "a spoofed SYN costs one reply of the same size, nothing more";
    EXPECT_EQ(now - (TimePoint{} + 1000s), ConnectionOptions{}.half_open_timeout);
}

}  // namespace
// A peer scripted to answer as widely used uTP stacks do: one ST_STATE for every
// data packet, acking the last packet in order with a selective ack for the
// packets after it, and data of its own (acks riding on it, no selective ack) in
// between. Packets from us are lost by a rule on their first sending only. The
// selective ack is 4 bytes as BEP 29 has it, or of any other length as libtorrent
// sends them (5, 7, 13, 27 bytes...).
struct SackPeerCase {
    std::string name;
    std::function<bool(std::size_t)> lost;  // by the index of our data packet on the wire
    // Whether the selective acks show every hole (runs of losses up to their 32 packets).
    bool found_from_acks;
    std::size_t sack_len = 4;  // bytes of every selective ack the peer sends
};

void PrintTo(const SackPeerCase& c, std::ostream* os) { *os << c.name; }

class SelectiveAckPeer : public testing::TestWithParam<SackPeerCase> {};

TEST_P(SelectiveAckPeer, NeverResendsAckedDataAndKeepsTakingPackets) {
    constexpr std::uint16_t peer_first_seq = 40000;
    constexpr Duration one_way = 5ms;
    TimePoint now = TimePoint{} + 1000s;
    Connection a = Connection::connect(100, {}, now);
    const auto ours = random_bytes(3u << 20, 21);  // far more than the send buffer and the reorder window
    const auto theirs = random_bytes(300'000, 22);
    std::size_t ours_written = 0;
    std::vector<std::byte> peer_got;  // in order
    std::vector<std::byte> ours_got;  // what a read of the peer's data
    std::map<std::uint16_t, std::vector<std::byte>> peer_reorder;
    std::uint16_t peer_ack = 1;  // our SYN
    bool peer_connected = false;
    // The peer's own data: packets by sequence number until we ack them.
    std::map<std::uint16_t, std::vector<std::byte>> peer_unacked;
    std::uint16_t peer_seq = peer_first_seq;
    std::size_t theirs_sent = 0;
    TimePoint peer_resend_at = now;
    // What the peer's packets that reached us have acknowledged so far.
    std::uint16_t known_ack = 1;
    std::set<std::uint16_t> known_sacked;
    std::set<std::uint16_t> sent_once;
    std::size_t data_on_wire = 0;
    std::size_t peer_receipts = 0;
    std::size_t acked_resends = 0;
    std::size_t refused = 0;  // the peer's datagrams our decoder would not take
    std::multimap<TimePoint, std::vector<std::byte>> to_peer, to_us;
    std::deque<std::vector<std::byte>> keep;

    auto peer_send = [&](PacketType type, std::uint16_t seq, std::span<const std::byte> payload, bool with_sack) {
        Header h;
        h.type = type;
        h.connection_id = 100;
        h.seq_nr = seq;
        h.ack_nr = peer_ack;
        h.wnd_size = 1u << 20;
        h.timestamp_us = timestamp_us(now);
        std::vector<std::byte> sack;
        if (with_sack && !peer_reorder.empty()) {
            sack.assign(GetParam().sack_len, std::byte{0});
            for (std::size_t i = 0; i < sack.size() * 8; ++i) {
                if (peer_reorder.contains(static_cast<std::uint16_t>(peer_ack + 2 + i))) {
                    set_sack_bit(sack, i);
                }
            }
        }
        std::array<std::byte, header_len + 2 + 255> buf{};
        const std::size_t n = encode_header(h, sack, buf);
        std::vector<std::byte> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        d.insert(d.end(), payload.begin(), payload.end());
        to_us.emplace(now + one_way, std::move(d));
    };
    auto peer_receive = [&](const Packet& p) {
        const Header& h = p.header;
        if (h.type == PacketType::syn) {
            peer_connected = true;
            peer_send(PacketType::state, peer_seq, {}, false);
            return;
        }
        while (!peer_unacked.empty() && seq_less_equal(peer_unacked.begin()->first, h.ack_nr) &&
               seq_distance(peer_unacked.begin()->first, h.ack_nr) < 0x8000) {
            peer_unacked.erase(peer_unacked.begin());
        }
        if (h.type != PacketType::data) {
            return;
        }
        const std::uint16_t d = seq_distance(peer_ack, h.seq_nr);
        if (d == 1) {
            peer_got.insert(peer_got.end(), p.payload.begin(), p.payload.end());
            peer_ack = h.seq_nr;
            for (auto it = peer_reorder.find(static_cast<std::uint16_t>(peer_ack + 1)); it != peer_reorder.end();
                 it = peer_reorder.find(static_cast<std::uint16_t>(peer_ack + 1))) {
                peer_got.insert(peer_got.end(), it->second.begin(), it->second.end());
                peer_ack = it->first;
                peer_reorder.erase(it);
            }
        } else if (d > 1 && d < 1024) {
            peer_reorder.emplace(h.seq_nr, std::vector<std::byte>(p.payload.begin(), p.payload.end()));
        }
        peer_send(PacketType::state, peer_seq, {}, true);
        // Some data of its own now and then, as a leecher's requests are.
        if (theirs_sent < theirs.size() && ++peer_receipts % 8 == 0) {
            const std::size_t n = std::min<std::size_t>(1000, theirs.size() - theirs_sent);
            const auto chunk = std::span(theirs).subspan(theirs_sent, n);
            peer_unacked.emplace(peer_seq, std::vector<std::byte>(chunk.begin(), chunk.end()));
            peer_send(PacketType::data, peer_seq, chunk, false);
            peer_seq = static_cast<std::uint16_t>(peer_seq + 1);
            theirs_sent += n;
        }
    };
    class ToPeer : public PacketSink {
    public:
        explicit ToPeer(std::function<void(std::vector<std::byte>)> f) : m_f(std::move(f)) {}
        void send_packet(std::span<const std::byte> header, std::span<const std::byte> payload) override {
            std::vector<std::byte> d(header.begin(), header.end());
            d.insert(d.end(), payload.begin(), payload.end());
            m_f(std::move(d));
        }

    private:
        std::function<void(std::vector<std::byte>)> m_f;
    };
    ToPeer sink([&](std::vector<std::byte> d) {
        const Packet p = *decode_packet(d);
        if (p.header.type == PacketType::data) {
            const std::uint16_t seq = p.header.seq_nr;
            if (!sent_once.insert(seq).second) {
                // A resend: the peer must not have said it has this one.
                if (seq_less_equal(seq, known_ack) || known_sacked.contains(seq)) {
                    ++acked_resends;
                }
            } else if (GetParam().lost(data_on_wire++)) {
                return;
            }
        }
        to_peer.emplace(now + one_way, std::move(d));
    });

    const TimePoint end = now + 120s;
    auto done = [&] { return peer_got.size() == ours.size() && ours_got.size() == theirs.size(); };
    while (!done() && now < end && a.error() == std::error_code{}) {
        ours_written += a.write(std::span(ours).subspan(ours_written));
        std::array<std::byte, 4096> buf;
        while (std::size_t n = a.read(buf)) {
            ours_got.insert(ours_got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        a.flush(now, sink);
        std::optional<TimePoint> next = a.deadline();
        for (const auto* q : {&to_peer, &to_us}) {
            if (!q->empty() && (!next || q->begin()->first < *next)) {
                next = q->begin()->first;
            }
        }
        if (peer_connected && !peer_unacked.empty() && (!next || peer_resend_at < *next)) {
            next = peer_resend_at;
        }
        if (!next) {
            break;
        }
        now = std::max(now, *next);
        while (!to_peer.empty() && to_peer.begin()->first <= now) {
            keep.push_back(std::move(to_peer.begin()->second));
            to_peer.erase(to_peer.begin());
            peer_receive(*decode_packet(keep.back()));
        }
        while (!to_us.empty() && to_us.begin()->first <= now) {
            keep.push_back(std::move(to_us.begin()->second));
            to_us.erase(to_us.begin());
            const auto decoded = decode_packet(keep.back());
            if (!decoded) {
                ++refused;  // the endpoint hands such a datagram on as foreign
                continue;
            }
            const Packet& p = *decoded;
            if (p.header.type != PacketType::syn && a.connected()) {
                if (seq_less(known_ack, p.header.ack_nr)) {
                    known_ack = p.header.ack_nr;
                }
                for (std::size_t i = 0; i < p.sack.size() * 8; ++i) {
                    if (sack_bit(p.sack, i)) {
                        known_sacked.insert(static_cast<std::uint16_t>(p.header.ack_nr + 2 + i));
                    }
                }
            }
            a.on_packet(p, now);
        }
        if (peer_connected && now >= peer_resend_at) {
            // The peer's own retransmission timer: everything we have not acked.
            for (const auto& [seq, payload] : peer_unacked) {
                peer_send(PacketType::data, seq, payload, false);
            }
            peer_resend_at = now + 300ms;
        }
        if (a.deadline() && *a.deadline() <= now) {
            a.on_timer(now);
        }
        while (keep.size() > 4096) {
            keep.pop_front();
        }
    }
    EXPECT_EQ(refused, 0u) << "the peer's packets were refused";
    EXPECT_EQ(a.error(), std::error_code{}) << a.error().message();
    ASSERT_EQ(peer_got.size(), ours.size()) << "the transfer stalled";
    EXPECT_EQ(peer_got, ours);
    EXPECT_EQ(ours_got, theirs) << "the peer's own packets were not all taken in";
    EXPECT_EQ(acked_resends, 0u) << "data the peer had acknowledged went again";
    if (GetParam().found_from_acks) {
        EXPECT_EQ(a.stats().timeouts, 0u) << "losses are found from the selective acks, not by waiting";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, SelectiveAckPeer,
    testing::Values(SackPeerCase{"none", [](std::size_t) { return false; }, true},
                    SackPeerCase{"single", [](std::size_t i) { return i % 97 == 50; }, true},
                    SackPeerCase{"bursts", [](std::size_t i) { return i % 400 >= 200 && i % 400 < 208; }, true},
                    SackPeerCase{"longer_than_the_selective_ack", [](std::size_t i) { return i >= 1500 && i < 1540; },
                                 false},
                    SackPeerCase{"single_mask_of_1_byte", [](std::size_t i) { return i % 97 == 50; }, true, 1},
                    SackPeerCase{"single_mask_of_5_bytes", [](std::size_t i) { return i % 97 == 50; }, true, 5},
                    SackPeerCase{"single_mask_of_7_bytes", [](std::size_t i) { return i % 97 == 50; }, true, 7},
                    SackPeerCase{"bursts_mask_of_13_bytes",
                                 [](std::size_t i) { return i % 400 >= 200 && i % 400 < 208; }, true, 13},
                    SackPeerCase{"bursts_mask_of_27_bytes",
                                 [](std::size_t i) { return i % 400 >= 200 && i % 400 < 208; }, true, 27}),
    [](const auto& c) { return c.param.name; });

}  // namespace swarmkeep_utp
