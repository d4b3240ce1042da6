// ut_pex bodies (BEP 11): compact IPv4 and IPv6 peer lists with their flags.
#include "swarmkeep/peer_protocol/ut_pex.hpp"

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"

namespace pp = swarmkeep_peer_protocol;
using pp::UtPex;
using pp::UtPexPeer;
using test_bytes::Bytes;
using test_bytes::cat;
using test_bytes::hex;
using test_bytes::str;
using test_bytes::view;

namespace {

// These tests serialize peer exchange messages to compare them with literal bencode, and parse
// bodies to check the peers they expand to. A message holds optional views of packed lists, and
// added_peers and dropped_peers turn them into peers on request, IPv4 before IPv6. A packed record
// is 6 bytes for IPv4 and 18 for IPv6, the last two being the port in big-endian order, so 1ae1
// reads as 6881. The buffers behind the views must outlive their use.
std::string text_of(std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A serialize error is reported as a test failure, and the empty string returned then fails the
// caller's comparison too.
std::string write(const UtPex& pex) {
    Bytes out(500);
    auto n = pex.serialize(out);
    if (!n) {
        ADD_FAILURE() << n.error().chain();
        return {};
    }
    return text_of(std::span(out).first(*n));
}

TEST(UtPex, EmptyIsAnEmptyDictionary) { EXPECT_EQ(write(UtPex{}), "de"); }

// The expected text reads as the 8-byte key dropped6 followed by 18:, the length of one IPv6
// record.
TEST(UtPex, OnlyPresentKeysAreWritten) {
    const Bytes v6 = hex("20010db8000000000000000000000001 1ae1");
    UtPex pex;
    pex.dropped6 = view(v6);
    EXPECT_EQ(write(pex), "d8:dropped618:" + text_of(v6) + "e");
}

// The fields are set out of order to show that the output order is fixed by the writer. Bencode
// sorts keys as raw bytes, and "." (0x2e) sorts before "6" (0x36), so added.f comes before added6.
TEST(UtPex, KeysComeOutInByteOrder) {
    const Bytes a = hex("0a000001 1ae1");
    const Bytes f = hex("02");
    const Bytes a6 = hex("00000000000000000000000000000001 0050");
    UtPex pex;
    pex.dropped = view(a);
    pex.added6_f = view(f);
    pex.added6 = view(a6);
    pex.added_f = view(f);
    pex.added = view(a);
    pex.dropped6 = view(a6);
    EXPECT_EQ(write(pex), "d5:added6:" + text_of(a) + "7:added.f1:" + text_of(f) + "6:added618:" + text_of(a6) +
                              "8:added6.f1:" + text_of(f) + "7:dropped6:" + text_of(a) + "8:dropped618:" + text_of(a6) +
                              "e");
}

// One flag byte serves two peers: the first takes 2 and the second, having none, falls back to 0.
// The flags also arrive ahead of the list they describe, so pairing must wait until both keys are
// read.
TEST(UtPex, ReadsTwoPeersAndTheirFlagsByPosition) {
    const Bytes body =
        cat({str("d7:added.f1:"), hex("02"), str("5:added12:"), hex("0a000001 1ae1 c0a80102 0050"), str("e")});
    auto pex = UtPex::deserialize(view(body));
    ASSERT_TRUE(pex.has_value()) << pex.error().chain();
    const auto peers = pex->added_peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].to_string(), "10.0.0.1:6881;flags=2");
    EXPECT_EQ(peers[1].to_string(), "192.168.1.2:80");
    EXPECT_EQ(peers[1].flags, 0);
    EXPECT_TRUE(pex->dropped_peers().empty());
}

// Each family has its own flag list. The single byte 0x10 belongs to the first IPv6 peer, although
// that peer is second in the combined result, and the IPv4 peer stays at 0.
TEST(UtPex, AddedIpv4ThenIpv6) {
    const Bytes body = cat({str("d5:added6:"), hex("7f000001 1ae2"), str("6:added618:"),
                            hex("00000000000000000000000000000001 1ae3"), str("8:added6.f1:"), hex("10"), str("e")});
    auto pex = UtPex::deserialize(view(body));
    ASSERT_TRUE(pex.has_value()) << pex.error().chain();
    const auto peers = pex->added_peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].to_string(), "127.0.0.1:6882");
    EXPECT_EQ(peers[1].to_string(), "[::1]:6883;flags=16");
}

TEST(UtPex, DroppedPeersHaveNoFlags) {
    const Bytes body = cat({str("d7:dropped6:"), hex("0a000001 1ae1"), str("8:dropped618:"),
                            hex("20010db8000000000000000000000005 0001"), str("e")});
    auto pex = UtPex::deserialize(view(body));
    ASSERT_TRUE(pex.has_value()) << pex.error().chain();
    const auto peers = pex->dropped_peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], (UtPexPeer{{pp::Ipv4Addr{{10, 0, 0, 1}}, 6881}, 0}));
    EXPECT_EQ(peers[1].to_string(), "[2001:db8::5]:1");
}

// A list that is present but empty stays distinct from an absent one, yet both give no peers.
TEST(UtPex, EmptyListsHoldNoPeers) {
    auto pex = UtPex::deserialize(view(str("d5:added0:7:added.f0:e")));
    ASSERT_TRUE(pex.has_value());
    EXPECT_TRUE(pex->added.has_value());
    EXPECT_TRUE(pex->added_peers().empty());
}

// The unknown value is a list, so the reader has to skip it to its matching end before it can find
// the next key.
TEST(UtPex, UnknownKeysAreSkipped) {
    auto pex = UtPex::deserialize(view(str("d1:xli1ee5:added0:e")));
    ASSERT_TRUE(pex.has_value()) << pex.error().chain();
}

// The unnamed namespace keeps this type apart from the BadCase of the metadata tests when both are
// linked into one program.
struct BadCase {
    std::string name;
    Bytes body;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class UtPexErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(UtPexErrorTest, RefusesTheWholeMessage) { EXPECT_FALSE(UtPex::deserialize(view(GetParam().body)).has_value()); }

// A list whose length is not a multiple of its record size spoils the whole message: 7 and 5 are
// not multiples of 6, nor 19 of 18. A repeated key is refused even when both values are the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtPexErrorTest,
    testing::Values(BadCase{"added_seven_bytes", str("d5:added7:abcdefge")},
                    BadCase{"dropped_five_bytes", str("d7:dropped5:abcdee")},
                    BadCase{"dropped6_nineteen", cat({str("d8:dropped619:"), Bytes(19), str("e")})},
                    BadCase{"added_not_bytes", str("d5:addedi1ee")},
                    BadCase{"repeated_key", str("d5:added0:5:added0:e")}, BadCase{"not_a_dict", str("le")}),
    [](const testing::TestParamInfo<BadCase>& param_info) { return param_info.param.name; });

// Flags of zero are left out of the text rather than shown as flags=0.
TEST(UtPexPeer, Display) {
    EXPECT_EQ((UtPexPeer{{pp::Ipv4Addr{{10, 0, 0, 1}}, 6881}, 2}).to_string(), "10.0.0.1:6881;flags=2");
    EXPECT_EQ((UtPexPeer{{pp::Ipv4Addr{{10, 0, 0, 1}}, 6881}, 0}).to_string(), "10.0.0.1:6881");
}

}  // namespace
