// The per-port multiplexer without sockets: routing by address and connection
// id, SYN admission limits, bounded resets to strays, and resets that name
// either id.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "swarmkeep/utp/endpoint.hpp"

namespace swarmkeep_utp {
namespace {

using namespace std::chrono_literals;
using swarmkeep_dualstack_sockets::IpAddr;

SocketAddr addr(std::uint8_t last, std::uint16_t port) { return {IpAddr::v4({127, 0, 0, last}), port}; }

struct Sent {
    SocketAddr to;
    std::vector<std::byte> bytes;
    [[nodiscard]] Header header() const { return decode_packet(bytes)->header; }
};

class Recorder : public DatagramSink {
public:
    void send_datagram(const SocketAddr& to, std::span<const std::byte> header,
                       std::span<const std::byte> payload) override {
        std::vector<std::byte> d(header.begin(), header.end());
        d.insert(d.end(), payload.begin(), payload.end());
        sent.push_back({to, std::move(d)});
    }
    std::vector<Sent> take() {
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    std::vector<Sent> sent;
};

std::vector<std::byte> packet(PacketType type, std::uint16_t id, std::uint16_t seq, std::uint16_t ack,
                              std::vector<std::byte> payload = {}) {
    Header h;
    h.type = type;
    h.connection_id = id;
    h.seq_nr = seq;
    h.ack_nr = ack;
    h.wnd_size = 1u << 20;
    std::vector<std::byte> d(header_len);
    encode_header(h, {}, d);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

class EndpointTest : public testing::Test {
protected:
    TimePoint now = TimePoint{} + 1000s;
    Recorder out;
};

TEST_F(EndpointTest, DatagramsOfOtherProtocolsAreLeftToTheCaller) {
    Endpoint e({}, 1);
    const std::string dht = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
    EXPECT_FALSE(e.handle_datagram(std::as_bytes(std::span(dht)), addr(2, 6881), now));
    EXPECT_EQ(e.stats().foreign_datagrams, 1u);
    e.flush(now, out);
    EXPECT_TRUE(out.sent.empty());
}

TEST_F(EndpointTest, StraysAreResetAtABoundedRate) {
    EndpointOptions o;
    o.resets_per_second = 10;
    o.reset_burst = 10;
    Endpoint e(o, 1);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(e.handle_datagram(packet(PacketType::data, 77, 5, 9, {std::byte{1}}), addr(2, 6881), now));
    }
    e.flush(now, out);
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 10u) << "a burst of strays earns at most the burst of resets";
    EXPECT_EQ(sent[0].header().type, PacketType::reset);
    EXPECT_EQ(sent[0].header().connection_id, 77);
    EXPECT_EQ(sent[0].header().ack_nr, 5);
    EXPECT_EQ(sent[0].bytes.size(), header_len) << "never larger than what provoked it";
    EXPECT_EQ(sent[0].to, addr(2, 6881));
    now += 1s;
    for (int i = 0; i < 1000; ++i) {
        e.handle_datagram(packet(PacketType::data, 77, 5, 9, {std::byte{1}}), addr(2, 6881), now);
    }
    e.flush(now, out);
    EXPECT_EQ(out.take().size(), 10u);
    EXPECT_EQ(e.stats().resets_suppressed, 1980u);
}

TEST_F(EndpointTest, ResetsAreNeverAnswered) {
    Endpoint e({}, 1);
    EXPECT_TRUE(e.handle_datagram(packet(PacketType::reset, 77, 5, 9), addr(2, 6881), now));
    e.flush(now, out);
    EXPECT_TRUE(out.sent.empty());
}

TEST_F(EndpointTest, HalfOpenConnectionsAreLimitedAndExpire) {
    EndpointOptions o;
    o.max_half_open = 4;
    Endpoint e(o, 1);
    for (std::uint16_t id = 0; id < 10; ++id) {
        e.handle_datagram(packet(PacketType::syn, static_cast<std::uint16_t>(id * 2), 1, 0), addr(3, 5000), now);
    }
    e.flush(now, out);
    const auto sent = out.take();
    std::size_t syn_acks = 0;
    std::size_t resets = 0;
    for (const auto& s : sent) {
        syn_acks += s.header().type == PacketType::state;
        resets += s.header().type == PacketType::reset;
    }
    EXPECT_EQ(syn_acks, 4u);
    EXPECT_EQ(resets, 6u);
    EXPECT_EQ(e.half_open_count(), 4u);
    // They never confirm: they go without sending anything more.
    while (auto d = e.next_deadline()) {
        now = *d;
        e.on_timer(now);
        e.flush(now, out);
    }
    EXPECT_TRUE(out.sent.empty());
    EXPECT_EQ(e.connection_count(), 0u);
    EXPECT_EQ(e.half_open_count(), 0u);
}

TEST_F(EndpointTest, RepeatedSynGetsTheSameSynAck) {
    Endpoint e({}, 1);
    e.handle_datagram(packet(PacketType::syn, 300, 1, 0), addr(3, 5000), now);
    e.flush(now, out);
    e.handle_datagram(packet(PacketType::syn, 300, 1, 0), addr(3, 5000), now);
    e.flush(now, out);
    const auto sent = out.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), sent[1].bytes.size());
    EXPECT_EQ(sent[0].header().seq_nr, sent[1].header().seq_nr);
    EXPECT_EQ(sent[1].header().ack_nr, 1);
    EXPECT_EQ(e.connection_count(), 1u);
}

TEST_F(EndpointTest, ConfirmedConnectionsQueueForAcceptInOrder) {
    Endpoint e({}, 1);
    for (std::uint16_t id : {10, 20}) {
        e.handle_datagram(packet(PacketType::syn, id, 1, 0), addr(4, 7000), now);
    }
    e.flush(now, out);
    std::map<std::uint16_t, std::uint16_t> their_seq;
    for (const auto& s : out.take()) {
        their_seq[s.header().connection_id] = s.header().seq_nr;
    }
    EXPECT_FALSE(e.pop_accepted().has_value()) << "half-open connections are not offered";
    // Confirm the second first.
    for (std::uint16_t id : {20, 10}) {
        e.handle_datagram(packet(PacketType::data, static_cast<std::uint16_t>(id + 1), 2,
                                 static_cast<std::uint16_t>(their_seq[id] - 1), {std::byte{7}}),
                          addr(4, 7000), now);
        e.flush(now, out);
    }
    const auto first = e.pop_accepted();
    const auto second = e.pop_accepted();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(e.find(*first)->send_id(), 20);
    EXPECT_EQ(e.find(*second)->send_id(), 10);
    EXPECT_EQ(e.find(*first)->readable(), 1u);
    EXPECT_FALSE(e.pop_accepted().has_value());
}

TEST_F(EndpointTest, SameIdFromAnotherAddressIsAnotherConnection) {
    Endpoint e({}, 1);
    e.handle_datagram(packet(PacketType::syn, 10, 1, 0), addr(4, 7000), now);
    e.handle_datagram(packet(PacketType::syn, 10, 1, 0), addr(4, 7001), now);
    e.flush(now, out);
    EXPECT_EQ(e.connection_count(), 2u);
    // Data for the id from a third address is a stray.
    e.handle_datagram(packet(PacketType::data, 11, 2, 0, {std::byte{1}}), addr(5, 7000), now);
    EXPECT_EQ(e.stats().strays, 1u);
}

struct ResetIdCase {
    std::string name;
    int id_offset;  // from our connection's receive id
};

class ResetNaming : public testing::TestWithParam<ResetIdCase> {};

TEST_P(ResetNaming, FindsTheOutgoingConnection) {
    TimePoint now = TimePoint{} + 1000s;
    Recorder out;
    Endpoint e({}, 1);
    const auto h = e.connect(addr(6, 9000), now);
    ASSERT_TRUE(h.has_value());
    e.flush(now, out);
    const std::uint16_t recv_id = out.take().at(0).header().connection_id;
    e.handle_datagram(packet(PacketType::state, recv_id, 50, 1), addr(6, 9000), now);
    ASSERT_TRUE(e.find(*h)->connected());
    e.handle_datagram(packet(PacketType::reset, static_cast<std::uint16_t>(recv_id + GetParam().id_offset), 0, 0),
                      addr(6, 9000), now);
    EXPECT_EQ(e.find(*h)->error(), std::make_error_code(std::errc::connection_reset));
}

INSTANTIATE_TEST_SUITE_P(Ids, ResetNaming,
                         testing::Values(ResetIdCase{"our_receive_id", 0}, ResetIdCase{"our_send_id", 1}),
                         [](const auto& c) { return c.param.name; });

// Two endpoints exchange data both ways over a path that loses some data
// packets, so that data packets carry selective acks of growing length. To IPv6
// peers every datagram fits what an IPv6 path of the minimum MTU (1280) carries
// whole: 1232 bytes of UDP payload. IPv4 peers keep packets of 1200 bytes.
struct MtuCase {
    std::string name;
    SocketAddr a;
    SocketAddr b;
    std::size_t largest_datagram;
    std::size_t full_payload;  // 0: not checked
};

void PrintTo(const MtuCase& c, std::ostream* os) { *os << c.name; }

class PacketSizes : public testing::TestWithParam<MtuCase> {};

TEST_P(PacketSizes, EveryDatagramFitsThePath) {
    const MtuCase& c = GetParam();
    TimePoint now = TimePoint{} + 1000s;
    Endpoint a({}, 1);
    Endpoint b({}, 2);
    Recorder to_b;
    Recorder to_a;
    const auto ha = a.connect(c.b, now);
    ASSERT_TRUE(ha.has_value());
    std::optional<ConnectionHandle> hb;
    std::vector<std::byte> a_data(3'000'000, std::byte{0xa5});
    std::vector<std::byte> b_data(3'000'000, std::byte{0x5a});
    std::size_t a_written = 0;
    std::size_t b_written = 0;
    std::size_t a_got = 0;
    std::size_t b_got = 0;
    std::size_t data_packets = 0;
    std::size_t largest = 0;
    std::size_t longest_sack = 0;  // on a data packet
    std::size_t largest_payload = 0;
    auto pump = [&](Connection* conn, std::vector<std::byte>& data, std::size_t& written, std::size_t& got) {
        if (conn == nullptr || !conn->connected()) {
            return;
        }
        written += conn->write(std::span(data).subspan(written));
        std::array<std::byte, 16384> buf;
        while (std::size_t n = conn->read(buf)) {
            got += n;
        }
    };
    // 20 ms each way, so that many packets are in flight when one is lost.
    std::multimap<TimePoint, std::pair<bool, std::vector<std::byte>>> on_path;  // true: to b
    auto carry = [&](Recorder& from, bool to_b_side) {
        for (Sent& d : from.take()) {
            const auto p = decode_packet(d.bytes);
            ASSERT_TRUE(p.has_value());
            largest = std::max(largest, d.bytes.size());
            largest_payload = std::max(largest_payload, p->payload.size());
            if (p->header.type == PacketType::data) {
                longest_sack = std::max(longest_sack, p->sack.size());
            }
            // One data packet in 300 is lost, when the window has grown.
            if (p->header.type == PacketType::data && ++data_packets % 300 == 0) {
                continue;
            }
            on_path.emplace(now + 20ms, std::pair(to_b_side, std::move(d.bytes)));
        }
    };
    for (int step = 0; step < 600'000; ++step) {
        if (a_got == b_data.size() && b_got == a_data.size()) {
            break;
        }
        if (!hb) {
            hb = b.pop_accepted();
        }
        pump(a.find(*ha), a_data, a_written, a_got);
        a.mark_dirty(*ha);
        if (hb) {
            pump(b.find(*hb), b_data, b_written, b_got);
            b.mark_dirty(*hb);
        }
        a.flush(now, to_b);
        b.flush(now, to_a);
        carry(to_b, true);
        carry(to_a, false);
        now += 1ms;
        while (!on_path.empty() && on_path.begin()->first <= now) {
            const auto& [to_b_side, bytes] = on_path.begin()->second;
            if (to_b_side) {
                b.handle_datagram(bytes, c.a, now);
            } else {
                a.handle_datagram(bytes, c.b, now);
            }
            on_path.erase(on_path.begin());
        }
        a.on_timer(now);
        b.on_timer(now);
    }
    ASSERT_EQ(b_got, a_data.size());
    ASSERT_EQ(a_got, b_data.size());
    // Past 12 bytes of selective ack a full packet of 1200 bytes would not fit 1232.
    EXPECT_GT(longest_sack, 12u) << "the longest headers were never sent";
    EXPECT_LE(largest, c.largest_datagram);
    if (c.full_payload != 0) {
        EXPECT_EQ(largest_payload, c.full_payload);
    }
}

SocketAddr v6(std::uint8_t last, std::uint16_t port) {
    std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[15] = last;
    return {IpAddr::v6(bytes), port};
}

INSTANTIATE_TEST_SUITE_P(Families, PacketSizes,
                         testing::Values(MtuCase{"ipv6", v6(1, 6881), v6(2, 6882), 1280 - 40 - 8, 0},
                                         MtuCase{"ipv4", addr(1, 6881), addr(2, 6882), 1500 - 20 - 8, 1200}),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace swarmkeep_utp
