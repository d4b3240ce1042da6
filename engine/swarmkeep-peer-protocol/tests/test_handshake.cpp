// The 68-byte BitTorrent handshake (BEP 3) and its reserved bits (BEP 6, 10, 52).
#include "swarmkeep/peer_protocol/handshake.hpp"

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"

namespace pp = swarmkeep_peer_protocol;
using pp::Handshake;
using pp::MessageDeserializeError;
using test_bytes::Bytes;
using test_bytes::cat;
using test_bytes::hex;
using test_bytes::str;
using test_bytes::view;

namespace {

// A handshake as BEP 3 lays it out, with hash 0x01.. and peer id "-XX0001-...".
Bytes wire(std::string_view reserved_hex, std::string_view pstr = "BitTorrent protocol", std::uint8_t len = 19) {
    return cat(
        {Bytes{std::byte{len}}, str(pstr), hex(reserved_hex), test_bytes::filled(20, 1), str("-XX0001-abcdefghijkl")});
}

TEST(Handshake, DecodesTheWireForm) {
    const Bytes w = wire("00 00 00 00 00 10 00 05");
    auto d = Handshake::deserialize(view(w));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->len, 68u);
    EXPECT_EQ(d->value.reserved, 0x100005u);
    EXPECT_TRUE(d->value.supports_extension_protocol());
    EXPECT_TRUE(d->value.supports_fast_extension());
    EXPECT_FALSE(d->value.supports_v2());
    EXPECT_TRUE(std::equal(d->value.info_hash.begin(), d->value.info_hash.end(), w.begin() + 28));
    EXPECT_TRUE(std::equal(d->value.peer_id.begin(), d->value.peer_id.end(), w.begin() + 48));
}

TEST(Handshake, WritesReservedBigEndian) {
    Handshake h;
    h.reserved = 0x100014;
    std::array<std::byte, 68> out{};
    EXPECT_EQ(h.serialize(out), 68u);
    EXPECT_EQ(out[0], std::byte{19});
    EXPECT_EQ(test_bytes::to_hex(std::span(out).subspan(1, 19)), test_bytes::to_hex(str("BitTorrent protocol")));
    EXPECT_EQ(test_bytes::to_hex(std::span(out).subspan(20, 8)), "00 00 00 00 00 10 00 14");
    EXPECT_TRUE(h.supports_v2());
}

TEST(Handshake, RoundTripsEveryField) {
    Handshake h;
    h.reserved = 0xfedcba9876543210;
    for (std::size_t i = 0; i < 20; ++i) {
        h.info_hash[i] = std::byte(static_cast<unsigned char>(0xa0 + i));
        h.peer_id[i] = std::byte(static_cast<unsigned char>(i * 3));
    }
    std::array<std::byte, 68> out{};
    h.serialize(out);
    auto d = Handshake::deserialize(out);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->value, h);
}

TEST(Handshake, IgnoresTheBytesThatFollow) {
    const Bytes w = cat({wire("00 00 00 00 00 10 00 04"), hex("00 00 00 01 02")});
    auto d = Handshake::deserialize(view(w));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->len, 68u);
}

struct BadCase {
    std::string name;
    Bytes input;
    std::string text;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class HandshakeErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(HandshakeErrorTest, RefusesWithTheText) {
    const auto& c = GetParam();
    auto d = Handshake::deserialize(view(c.input));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().to_string(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeErrorTest,
    testing::Values(BadCase{"empty", {}, "not enough data (msgid=None): expected at least 68 more bytes"},
                    BadCase{"sixty_seven_bytes", Bytes(67, std::byte{19}),
                            "not enough data (msgid=None): expected at least 1 more bytes"},
                    // Nothing is inspected before all 68 bytes are there.
                    BadCase{"ten_bytes_wrong_first", Bytes(10, std::byte{20}),
                            "not enough data (msgid=None): expected at least 58 more bytes"},
                    BadCase{"length_20", wire("0000000000000000", "BitTorrent protocol", 20),
                            "pstr should be 19 bytes long but got 20"},
                    BadCase{"other_case", wire("0000000000000000", "BitTorrent Protocol"),
                            "pstr doesn't match \"BitTorrent protocol\""}),
    [](const testing::TestParamInfo<BadCase>& param_info) { return param_info.param.name; });

TEST(Handshake, NotEnoughDataCarriesTheCountAndNoId) {
    auto d = Handshake::deserialize(view(Bytes(10)));
    ASSERT_FALSE(d.has_value());
    const auto* e = d.error().get_if<MessageDeserializeError::NotEnoughData>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->needed, 58u);
    EXPECT_FALSE(e->msg_id.has_value());
}

}  // namespace
