// Magnet links: the examples of BEP 9 and BEP 52, every refusal, and the writer.
#include "swarmkeep/bencode/magnet.hpp"

#include <string>

#include <gtest/gtest.h>

#include "swarmkeep/bencode/errc.hpp"

namespace {

using namespace swarmkeep_bencode;

const std::string hash_hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";

TEST(Magnet, BepNineFormWithPercentDecoding) {
    auto m = parse_magnet("magnet:?xt=urn:btih:" + hash_hex +
                          "&dn=Linux+ISO%20%C3%A9&tr=udp%3A%2F%2F127.0.0.1%3A6969%2Fannounce"
                          "&tr=http://127.0.0.1:8000/a?x=1+2&tr=udp%3A%2F%2F127.0.0.1%3A6969%2Fannounce"
                          "&ws=http%3A%2F%2F127.0.0.1%2Fseed%2F&x.pe=127.0.0.1:6881&x.pe=[::1]:6882"
                          "&x.pe=%5B%3A%3A1%5D%3A6883&kt=ignored");
    ASSERT_TRUE(m.has_value()) << m.error().chain();
    ASSERT_TRUE(m->info_hash_v1.has_value());
    EXPECT_EQ(m->info_hash_v1->to_hex(), hash_hex);
    EXPECT_FALSE(m->info_hash_v2.has_value());
    EXPECT_EQ(m->name, "Linux ISO \xc3\xa9");
    ASSERT_EQ(m->trackers.size(), 3u);
    EXPECT_EQ(m->trackers[0], "udp://127.0.0.1:6969/announce");
    EXPECT_EQ(m->trackers[1], "http://127.0.0.1:8000/a?x=1+2");  // "+" is literal outside "dn"
    EXPECT_EQ(m->trackers[2], m->trackers[0]);                   // duplicates kept
    ASSERT_EQ(m->web_seeds.size(), 1u);
    EXPECT_EQ(m->web_seeds[0], "http://127.0.0.1/seed/");
    ASSERT_EQ(m->peers.size(), 3u);
    EXPECT_EQ(m->peers[0], (PeerAddress{"127.0.0.1", 6881}));
    EXPECT_EQ(m->peers[1], (PeerAddress{"::1", 6882}));
    EXPECT_EQ(m->peers[2], (PeerAddress{"::1", 6883}));
    EXPECT_FALSE(m->select_only.has_value());
}

TEST(Magnet, BepFiftyTwoV2Example) {
    auto m = parse_magnet(
        "magnet:?xt=urn:btmh:1220caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e"
        "&dn=bittorrent-v2-test");
    ASSERT_TRUE(m.has_value()) << m.error().chain();
    EXPECT_FALSE(m->info_hash_v1.has_value());
    ASSERT_TRUE(m->info_hash_v2.has_value());
    EXPECT_EQ(m->info_hash_v2->to_hex(), "caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e");
    EXPECT_EQ(m->name, "bittorrent-v2-test");
}

TEST(Magnet, BepFiftyTwoHybridExample) {
    auto m = parse_magnet(
        "magnet:?xt=urn:btih:631a31dd0a46257d5078c0dee4e66e26f73e42ac"
        "&xt=urn:btmh:1220d8dd32ac93357c368556af3ac1d95c9d76bd0dff6fa9833ecdac3d53134efabb"
        "&dn=bittorrent-v1-v2-hybrid-test");
    ASSERT_TRUE(m.has_value()) << m.error().chain();
    EXPECT_EQ(m->info_hash_v1->to_hex(), "631a31dd0a46257d5078c0dee4e66e26f73e42ac");
    EXPECT_EQ(m->info_hash_v2->to_hex(), "d8dd32ac93357c368556af3ac1d95c9d76bd0dff6fa9833ecdac3d53134efabb");
}

TEST(Magnet, Base32NumberedTopicsAndFirstHashWins) {
    auto m = parse_magnet(
        "magnet:?xt.1=urn:sha1:YNCKHTQCWBTRNJIV4WNAE52SJUQCZO5C"
        "&xt.2=URN:BTIH:yex6dqdlxisuvhoj6um3gnnkpqjwpkek"
        "&xt=urn:btih:0000000000000000000000000000000000000000");
    ASSERT_TRUE(m.has_value()) << m.error().chain();
    EXPECT_EQ(m->info_hash_v1->to_hex(), hash_hex);
}

TEST(Magnet, BareHexInfoHashIsALinkWithOnlyThatHash) {
    auto m = parse_magnet("C12FE1C06BBA254A9DC9F519B335AA7C1367a88a");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->info_hash_v1->to_hex(), hash_hex);
    EXPECT_TRUE(m->trackers.empty());
    EXPECT_FALSE(m->name.has_value());
}

TEST(Magnet, SelectOnlyListsAndRanges) {
    auto m = parse_magnet("magnet:?xt=urn:btih:" + hash_hex + "&so=0,2,4-6,x,9-8,7&so=12");
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->select_only.has_value());
    EXPECT_EQ(*m->select_only, (std::vector<std::uint32_t>{0, 2, 4, 5, 6, 7, 12}));

    auto huge = parse_magnet("magnet:?xt=urn:btih:" + hash_hex + "&so=0-4294967295");
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->select_only->size(), max_select_only);

    auto junk = parse_magnet("magnet:?xt=urn:btih:" + hash_hex + "&so=a,b");
    ASSERT_TRUE(junk.has_value());
    EXPECT_FALSE(junk->select_only.has_value());
}

TEST(Magnet, UnreadablePeersAreSkipped) {
    auto m = parse_magnet("magnet:?xt=urn:btih:" + hash_hex +
                          "&x.pe=nohost&x.pe=::1:80&x.pe=127.0.0.1:0&x.pe=127.0.0.1:65536&x.pe=[127.0.0.1]:5"
                          "&x.pe=:80&x.pe=[::1]&x.pe=localhost:65535");
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->peers.size(), 1u);
    EXPECT_EQ(m->peers[0], (PeerAddress{"localhost", 65535}));
}

TEST(Magnet, InvalidUtf8NameIsReplaced) {
    auto m = parse_magnet("magnet:?xt=urn:btih:" + hash_hex + "&dn=a%FFb%C3");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->name,
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
}

struct BadLink {
    const char* name;
    std::string text;
    std::string message;  // outermost message
    std::string chain;
};

class RefusedLink : public testing::TestWithParam<BadLink> {};

TEST_P(RefusedLink, FailsWithTheParserMessage) {
    auto m = parse_magnet(GetParam().text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), GetParam().message);
    EXPECT_EQ(m.error().chain(), GetParam().chain);
    EXPECT_EQ(errc_of(m.error()), m.error().cause() ? errc_of(*m.error().cause()) : Errc::invalid_magnet);
}

INSTANTIATE_TEST_SUITE_P(
    Magnet, RefusedLink,
    testing::Values(
        BadLink{"Empty", "", "magnet link must be a valid URL", "magnet link must be a valid URL"},
        BadLink{"ThirtyNineHexDigits", hash_hex.substr(1), "magnet link must be a valid URL",
                "magnet link must be a valid URL"},
        BadLink{"BadScheme", "1x:?xt=urn:btih:" + hash_hex, "magnet link must be a valid URL",
                "magnet link must be a valid URL"},
        BadLink{"ControlCharacter", "magnet:?xt=urn:btih:" + hash_hex + "\n", "magnet link must be a valid URL",
                "magnet link must be a valid URL"},
        BadLink{"BadPercentEscape", "magnet:?xt=urn:btih:" + hash_hex + "&dn=%zz", "magnet link must be a valid URL",
                "magnet link must be a valid URL"},
        BadLink{"OtherScheme", "http://127.0.0.1/x.torrent", "expected scheme magnet", "expected scheme magnet"},
        BadLink{"UpperCaseScheme", "MAGNET:?xt=urn:btih:" + hash_hex, "expected scheme magnet",
                "expected scheme magnet"},
        BadLink{"NoQuery", "magnet:xt=urn:btih:" + hash_hex, "did not find infohash", "did not find infohash"},
        BadLink{"NoTopic", "magnet:?dn=x&tr=udp://127.0.0.1:1", "did not find infohash", "did not find infohash"},
        BadLink{"OtherUrnOnly", "magnet:?xt=urn:sha1:YNCKHTQCWBTRNJIV4WNAE52SJUQCZO5C",
                "expected xt to start with btih or btmh", "expected xt to start with btih or btmh"},
        BadLink{"ShortHexHash", "magnet:?xt=urn:btih:123", "did not find infohash",
                "did not find infohash: invalid hex sha1 hash \"123\""},
        BadLink{"BadBase32Hash", "magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE1", "did not find infohash",
                "did not find infohash: invalid base32 sha1 hash \"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE1\""},
        BadLink{"OtherMultihash",
                "magnet:?xt=urn:btmh:1114caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e",
                "did not find infohash",
                "did not find infohash: unsupported multihash "
                "\"1114caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a...\""},
        BadLink{"MultihashNotHex",
                "magnet:?xt=urn:btmh:1220zaf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e",
                "did not find infohash",
                "did not find infohash: invalid hex sha256 hash "
                "\"zaf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e\""}),
    [](const testing::TestParamInfo<BadLink>& p) { return std::string(p.param.name); });

TEST(MagnetWriter, ExactTextAndRoundTrip) {
    Magnet m;
    m.info_hash_v1 = *Id20::from_hex(hash_hex);
    m.name = "a b/\xc3\xbc";
    m.trackers = {"udp://127.0.0.1:6969/announce", "http://127.0.0.1/a?b=c&d"};
    m.peers = {{"::1", 6881}, {"127.0.0.1", 80}};
    m.select_only = std::vector<std::uint32_t>{1, 3};
    const std::string text = to_magnet_link(m);
    EXPECT_EQ(text, "magnet:?xt=urn:btih:" + hash_hex +
                        "&dn=a%20b%2F%C3%BC&tr=udp%3A%2F%2F127.0.0.1%3A6969%2Fannounce"
                        "&tr=http%3A%2F%2F127.0.0.1%2Fa%3Fb%3Dc%26d&x.pe=%5B%3A%3A1%5D%3A6881"
                        "&x.pe=127.0.0.1%3A80&so=1,3");
    auto back = parse_magnet(text);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    EXPECT_EQ(back->info_hash_v1, m.info_hash_v1);
    EXPECT_EQ(back->name, m.name);
    EXPECT_EQ(back->trackers, m.trackers);
    EXPECT_EQ(back->peers, m.peers);
    EXPECT_EQ(back->select_only, m.select_only);
}

TEST(MagnetWriter, V2TopicAsMultihash) {
    Magnet m;
    m.info_hash_v2 = *Id32::from_hex("caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e");
    EXPECT_EQ(to_magnet_link(m),
              "magnet:?xt=urn:btmh:1220caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e");
}

}  // namespace
