// Identifier text forms and digests against published vectors (FIPS 180, RFC 4648).
#include "swarmkeep/bencode/id.hpp"

#include <string>

#include <gtest/gtest.h>

#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace {

using namespace swarmkeep_bencode;

TEST(Sha, PublishedVectors) {
    EXPECT_EQ(sha1(as_bytes("")).to_hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1(as_bytes("abc")).to_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256(as_bytes("abc")).to_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256(as_bytes("")).to_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha, IncrementalEqualsOneShotAndRestarts) {
    const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha1 h1;
    Sha256 h256;
    for (std::size_t i = 0; i < msg.size(); i += 7) {
        h1.update(as_bytes(std::string_view(msg).substr(i, 7)));
        h256.update(as_bytes(std::string_view(msg).substr(i, 7)));
    }
    EXPECT_EQ(h1.finish().to_hex(), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(h256.finish().to_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // After finish() the hasher starts a new message.
    h1.update(as_bytes("abc"));
    EXPECT_EQ(h1.finish().to_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Id, HexRoundTripInLowerCase) {
    auto id = Id20::from_hex("C12FE1C06BBA254A9DC9F519B335AA7C1367A88A");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_hex(), "c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
    EXPECT_EQ(id->bytes()[0], std::byte{0xc1});
}

TEST(Id, BadHexIsRefused) {
    for (const char* text : {"", "c12fe1c06bba254a9dc9f519b335aa7c1367a88", "c12fe1c06bba254a9dc9f519b335aa7c1367a88a0",
                             "g12fe1c06bba254a9dc9f519b335aa7c1367a88a"}) {
        auto id = Id20::from_hex(text);
        ASSERT_FALSE(id.has_value()) << text;
        EXPECT_EQ(errc_of(id.error()), Errc::invalid_hash);
    }
    EXPECT_FALSE(Id32::from_hex("c12fe1c06bba254a9dc9f519b335aa7c1367a88a").has_value());
}

TEST(Id, Base32BothWays) {
    // Values from RFC 4648 base32 (computed with an independent implementation).
    auto id = id20_from_base32("YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_hex(), "c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
    auto lower = id20_from_base32("aaaqeayeaudaocajbifqydiob4ibceqt");
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(lower->to_hex(), "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(to_base32(*lower), "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT");
}

TEST(Id, BadBase32IsRefused) {
    for (const char* text : {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE", "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE1",
                             "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPK==", "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEKA"}) {
        EXPECT_FALSE(id20_from_base32(text).has_value()) << text;
    }
}

TEST(Id, OrderedAndZero) {
    const Id20 zero;
    EXPECT_TRUE(zero.is_zero());
    auto a = *Id20::from_hex("0000000000000000000000000000000000000001");
    auto b = *Id20::from_hex("0000000000000000000000000000000000000002");
    EXPECT_LT(a, b);
    EXPECT_FALSE(Id20::from_bytes(a.bytes().first(19)).has_value());
    EXPECT_EQ(*Id20::from_bytes(a.bytes()), a);
}

}  // namespace
