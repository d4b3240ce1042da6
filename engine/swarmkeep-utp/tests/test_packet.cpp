// The uTP header codec against the layout of BEP 29, and its refusal of
// malformed datagrams.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "swarmkeep/utp/packet.hpp"
#include "swarmkeep/utp/seq.hpp"

namespace swarmkeep_utp {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// A header laid out field by field as BEP 29 draws it.
std::vector<std::byte> sample_header(int type_ver, int extension) {
    return bytes({type_ver, extension, 0x12, 0x34,    // connection_id
                  0x01,     0x02,      0x03, 0x04,    // timestamp_microseconds
                  0x05,     0x06,      0x07, 0x08,    // timestamp_difference_microseconds
                  0x00,     0x10,      0x00, 0x00,    // wnd_size
                  0xab,     0xcd,      0x01, 0x02});  // seq_nr, ack_nr
}

TEST(Packet, DecodesEveryFieldBigEndian) {
    auto d = sample_header(0x01, 0);
    d.push_back(std::byte{'h'});
    d.push_back(std::byte{'i'});
    const auto p = decode_packet(d);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->header.type, PacketType::data);
    EXPECT_EQ(p->header.connection_id, 0x1234);
    EXPECT_EQ(p->header.timestamp_us, 0x01020304u);
    EXPECT_EQ(p->header.timestamp_difference_us, 0x05060708u);
    EXPECT_EQ(p->header.wnd_size, 0x00100000u);
    EXPECT_EQ(p->header.seq_nr, 0xabcd);
    EXPECT_EQ(p->header.ack_nr, 0x0102);
    EXPECT_TRUE(p->sack.empty());
    ASSERT_EQ(p->payload.size(), 2u);
    EXPECT_EQ(p->payload[0], std::byte{'h'});
}

TEST(Packet, TypeIsTheHighNibbleVersionTheLow) {
    const std::array<std::pair<int, PacketType>, 5> cases{{{0x01, PacketType::data},
                                                           {0x11, PacketType::fin},
                                                           {0x21, PacketType::state},
                                                           {0x31, PacketType::reset},
                                                           {0x41, PacketType::syn}}};
    for (const auto& [byte, type] : cases) {
        const auto p = decode_packet(sample_header(byte, 0));
        ASSERT_TRUE(p.has_value()) << byte;
        EXPECT_EQ(p->header.type, type);
    }
}

TEST(Packet, SelectiveAckIsViewedAndUnknownExtensionsSkipped) {
    auto d = sample_header(0x21, 2);                // first extension: an unknown one (2)
    for (int b : {1, 4, 0xaa, 0xbb, 0xcc, 0xdd}) {  // next = selective ack, len 4, data
        d.push_back(static_cast<std::byte>(b));
    }
    for (int b : {0, 4, 0x01, 0x80, 0x00, 0x00, 0x78}) {  // end of chain, len 4, mask, payload
        d.push_back(static_cast<std::byte>(b));
    }
    const auto p = decode_packet(d);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->sack.size(), 4u);
    EXPECT_EQ(p->sack[0], std::byte{0x01});
    EXPECT_EQ(p->sack[1], std::byte{0x80});
    ASSERT_EQ(p->payload.size(), 1u);
    EXPECT_EQ(p->payload[0], std::byte{'x'});
}

struct BadCase {
    std::string name;
    std::vector<std::byte> datagram;
    DecodeError error;
};

std::vector<std::byte> with(std::vector<std::byte> head, std::initializer_list<int> tail) {
    for (int b : tail) {
        head.push_back(static_cast<std::byte>(b));
    }
    return head;
}

std::vector<std::byte> long_chain() {
    auto d = sample_header(0x01, 2);
    for (int i = 0; i < 9; ++i) {
        d = with(d, {i == 8 ? 0 : 2, 0});
    }
    return d;
}

class PacketRejects : public testing::TestWithParam<BadCase> {};

TEST_P(PacketRejects, WithItsReason) {
    const auto p = decode_packet(GetParam().datagram);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), GetParam().error);
    EXPECT_FALSE(looks_like_utp(GetParam().datagram));
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, PacketRejects,
    testing::Values(
        BadCase{"nineteen_bytes", std::vector<std::byte>(19, std::byte{0x01}), DecodeError::too_short},
        BadCase{"empty", {}, DecodeError::too_short},
        BadCase{"version_0", sample_header(0x00, 0), DecodeError::bad_version},
        BadCase{"version_2", sample_header(0x12, 0), DecodeError::bad_version},
        BadCase{"type_5", sample_header(0x51, 0), DecodeError::bad_type},
        BadCase{"type_15", sample_header(0xf1, 0), DecodeError::bad_type},
        BadCase{"extension_without_its_two_bytes", sample_header(0x21, 1), DecodeError::truncated_extension},
        BadCase{"extension_longer_than_datagram", with(sample_header(0x21, 1), {0, 8, 1, 2, 3, 4}),
                DecodeError::truncated_extension},
        BadCase{"unknown_extension_too_long", with(sample_header(0x21, 9), {0, 200}), DecodeError::truncated_extension},
        BadCase{"selective_ack_of_zero_bytes", with(sample_header(0x21, 1), {0, 0}), DecodeError::bad_selective_ack},
        BadCase{"selective_ack_past_the_datagram", with(sample_header(0x21, 1), {0, 5, 1, 2, 3, 4}),
                DecodeError::truncated_extension},
        BadCase{"two_selective_acks", with(sample_header(0x21, 1), {1, 4, 0, 0, 0, 1, 0, 4, 0, 0, 0, 1}),
                DecodeError::duplicate_selective_ack},
        BadCase{"chain_of_nine", long_chain(), DecodeError::too_many_extensions}),
    [](const auto& c) { return c.param.name; });

// Widely used stacks send selective acks of any length, not only multiples of 4
// bytes: each mask is taken whole, with every bit of its last byte, and the
// payload starts right after it.
class OddSelectiveAck : public testing::TestWithParam<std::size_t> {};

TEST_P(OddSelectiveAck, IsTakenWithEveryBitItHolds) {
    const std::size_t len = GetParam();
    auto d = sample_header(0x01, 1);
    d.push_back(std::byte{0});
    d.push_back(static_cast<std::byte>(len));
    std::vector<std::byte> mask(len, std::byte{0});
    set_sack_bit(mask, 0);
    set_sack_bit(mask, len * 8 - 1);  // the last packet the mask can name
    d.insert(d.end(), mask.begin(), mask.end());
    d.push_back(std::byte{'p'});
    const auto p = decode_packet(d);
    ASSERT_TRUE(p.has_value()) << describe(p.error());
    ASSERT_EQ(p->sack.size(), len);
    EXPECT_TRUE(sack_bit(p->sack, 0));
    EXPECT_TRUE(sack_bit(p->sack, len * 8 - 1));
    EXPECT_FALSE(sack_bit(p->sack, len * 8)) << "no bit past the mask";
    ASSERT_EQ(p->payload.size(), 1u);
    EXPECT_EQ(p->payload[0], std::byte{'p'});
}

INSTANTIATE_TEST_SUITE_P(Lengths, OddSelectiveAck, testing::Values(1, 3, 5, 7, 13, 14, 17, 21, 26, 27, 255),
                         [](const auto& c) { return std::to_string(c.param) + "_bytes"; });

TEST(Packet, OtherProtocolsOnTheSamePortAreNotUtp) {
    const std::string dht = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
    EXPECT_FALSE(looks_like_utp(std::as_bytes(std::span(dht))));
    // A UDP tracker connect response: action 0, transaction id, connection id.
    const auto tracker = bytes({0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_FALSE(looks_like_utp(tracker));
}

TEST(Packet, SelectiveAckBitsMapAsTheDiagramShows) {
    // Byte 0 covers ack_nr + 2 .. + 9 from its least significant bit up; byte 1
    // starts at ack_nr + 10.
    std::array<std::byte, 4> mask{};
    set_sack_bit(mask, 0);   // ack_nr + 2
    set_sack_bit(mask, 7);   // ack_nr + 9
    set_sack_bit(mask, 8);   // ack_nr + 10
    set_sack_bit(mask, 31);  // ack_nr + 33
    EXPECT_EQ(mask[0], std::byte{0x81});
    EXPECT_EQ(mask[1], std::byte{0x01});
    EXPECT_EQ(mask[2], std::byte{0x00});
    EXPECT_EQ(mask[3], std::byte{0x80});
    EXPECT_TRUE(sack_bit(mask, 31));
    EXPECT_FALSE(sack_bit(mask, 30));
    EXPECT_FALSE(sack_bit(mask, 32));  // past the mask
}

TEST(Packet, EncodedHeaderDecodesToItself) {
    Header h;
    h.type = PacketType::state;
    h.connection_id = 0xfffe;
    h.timestamp_us = 0xdeadbeef;
    h.timestamp_difference_us = 7;
    h.wnd_size = 65536;
    h.seq_nr = 65535;
    h.ack_nr = 0;
    const auto sack = bytes({0x05, 0, 0, 0x80});
    std::array<std::byte, max_header_len> buf{};
    const std::size_t n = encode_header(h, sack, buf);
    ASSERT_EQ(n, header_len + 2 + 4);
    EXPECT_EQ(buf[0], std::byte{0x21});
    EXPECT_EQ(buf[1], std::byte{extension_selective_ack});
    const auto p = decode_packet(std::span(buf).first(n));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->header, h);
    EXPECT_TRUE(std::equal(p->sack.begin(), p->sack.end(), sack.begin(), sack.end()));
    EXPECT_TRUE(p->payload.empty());
}

struct SeqCase {
    std::string name;
    std::uint16_t a;
    std::uint16_t b;
    bool less;
};

class SeqOrder : public testing::TestWithParam<SeqCase> {};

TEST_P(SeqOrder, WrapsAtSixteenBits) { EXPECT_EQ(seq_less(GetParam().a, GetParam().b), GetParam().less); }

INSTANTIATE_TEST_SUITE_P(Cases, SeqOrder,
                         testing::Values(SeqCase{"plain", 1, 2, true}, SeqCase{"equal", 7, 7, false},
                                         SeqCase{"backwards", 2, 1, false}, SeqCase{"across_wrap", 65535, 0, true},
                                         SeqCase{"far_across_wrap", 65000, 100, true},
                                         SeqCase{"wrap_backwards", 0, 65535, false},
                                         SeqCase{"half_space_is_not_ahead", 0, 32768, false},
                                         SeqCase{"just_under_half", 0, 32767, true}),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace swarmkeep_utp
