// BitTorrent v2 metadata: magnet topics, info hashes, the info dictionary and
// file tree checks, the piece layout against hand-built Merkle trees, the v1
// view, piece verification and the answers to hash requests.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "bittorrent/merkle.hpp"
#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_hashes.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace {

namespace v2 = bittorrent::v2;
using bittorrent::Hash32;
using bittorrent::node_hash;
using bittorrent::torrent_create::merkle_root;
using BV = swarmkeep_bencode::BencodeValue;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::Id20;

// A hash of 32 equal bytes. Tests name hashes by a small number, and h(1) never equals h(2), which
// makes the expected trees easy to write down.
Hash32 h(std::uint8_t fill) {
    std::array<std::byte, 32> a;
    a.fill(std::byte{fill});
    return Hash32(a);
}

Hash32 sha256_of(std::span<const std::byte> bytes) { return swarmkeep_bencode::sha256(bytes); }

// Dictionary keys come out sorted whatever order they were given in. A test that needs unsorted
// keys therefore writes its bencode by hand.
ByteBuffer encode(const BV& v) { return *v.encode(); }

std::string text(const ByteBuffer& b) { return swarmkeep_bencode::to_string(b); }

// The generator's output is fixed by the C++ standard, so one seed gives the same bytes on every
// platform. Each byte is the low eight bits of one 64-bit number.
std::vector<std::byte> random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) {
        b = static_cast<std::byte>(rng());
    }
    return out;
}

// In a v2 file tree a file is a dictionary with an empty key that holds its attributes. Placed
// under "a", leaf(5, h(1)) describes a five-byte file a. Without a root the key is left out
// altogether, as for an empty file.
BV leaf(std::int64_t length, std::optional<Hash32> root) {
    BV::Dict attrs{{"length", BV(length)}};
    if (root) {
        attrs.emplace_back("pieces root", BV(root->bytes()));
    }
    return BV(BV::Dict{{"", BV(std::move(attrs))}});
}

// The default of 16384 is the smallest piece length v2 permits, so one piece is one block unless a
// test asks for more.
BV v2_info(BV file_tree, std::int64_t piece_length = 16384) {
    return BV(BV::Dict{{"meta version", BV(2)},
                       {"name", BV("t")},
                       {"piece length", BV(piece_length)},
                       {"file tree", std::move(file_tree)}});
}

// Raw hashes joined with no separator, 32 bytes each: three hashes give 96 bytes. This is the form
// of one value in the piece layers dictionary.
std::string layer_bytes(std::initializer_list<Hash32> hashes) {
    std::string out;
    for (const auto& x : hashes) {
        out += swarmkeep_bencode::as_text(x.bytes());
    }
    return out;
}

// A whole .torrent around an info dictionary and its piece layers.
ByteBuffer torrent(BV info, BV::Dict layers = {}) {
    BV::Dict top{{"info", std::move(info)}};
    // The layers sit beside the info dictionary, not in it, so they have no part in the info hash.
    // Without any, the key is absent rather than empty.
    if (!layers.empty()) {
        top.emplace_back("piece layers", BV(std::move(layers)));
    }
    return encode(BV(std::move(top)));
}

// --- magnets ---

constexpr std::string_view hash_hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
// The same 20 bytes as hash_hex: 32 characters of 5 bits each are 160 bits.
constexpr std::string_view hash_base32 = "yex6dqdlxisuvhoj6um3gnnkpqjwpkek";
constexpr std::string_view v2_hex = "caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e";

TEST(MagnetInfoHashes, HexInAnyCaseAndBase32GiveTheSameV1) {
    std::string upper(hash_hex);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const auto a = v2::magnet_info_hashes("magnet:?xt=urn:btih:" + upper);
    const auto b = v2::magnet_info_hashes("magnet:?xt=urn:btih:" + std::string(hash_base32));
    // Upper and lower case mixed within one hash.
    const auto c = v2::magnet_info_hashes("magnet:?xt=urn:btih:C12fe1c06bba254a9dc9f519b335aa7c1367A88A");
    ASSERT_TRUE(a.v1 && b.v1 && c.v1);
    EXPECT_EQ(a.v1->to_hex(), hash_hex);
    EXPECT_EQ(*a.v1, *b.v1);
    EXPECT_EQ(*a.v1, *c.v1);
    EXPECT_FALSE(a.v2);
}

// The two flags say whether a usable hash of that version is expected from the link; its value is
// not compared here.
struct MagnetCase {
    const char* name;
    std::string link;
    bool v1;
    bool v2;
};

class MagnetTopics : public ::testing::TestWithParam<MagnetCase> {};

TEST_P(MagnetTopics, ReadsOnlyValidTopics) {
    const auto got = v2::magnet_info_hashes(GetParam().link);
    EXPECT_EQ(got.v1.has_value(), GetParam().v1);
    EXPECT_EQ(got.v2.has_value(), GetParam().v2);
}

// In a btmh topic, 1220 announces a SHA-256 multihash of 0x20 = 32 bytes, while 1114 announces
// SHA-1 with 20 bytes and is no v2 hash. A 65th digit spoils the first form. Of numbered topics,
// xt.1 is read and xt.2 passed over. The padded base32 text has the right 32 characters but is
// refused for its "=". A bare hash is no magnet link.
INSTANTIATE_TEST_SUITE_P(
    Links, MagnetTopics,
    ::testing::Values(
        MagnetCase{"btmh_sha256", "magnet:?xt=urn:btmh:1220" + std::string(v2_hex), false, true},
        MagnetCase{"btmh_sha1_multihash", "magnet:?xt=urn:btmh:1114" + std::string(v2_hex).substr(0, 40), false, false},
        MagnetCase{"btmh_odd_digits", "magnet:?xt=urn:btmh:1220" + std::string(v2_hex) + "a", false, false},
        MagnetCase{"second_numbered_topic_ignored",
                   "magnet:?xt.1=urn:btih:" + std::string(hash_hex) + "&xt.2=urn:btmh:1220" + std::string(v2_hex), true,
                   false},
        MagnetCase{"no_prefix", std::string(hash_hex), false, false},
        MagnetCase{"short_btih", "magnet:?xt=urn:btih:abcd", false, false},
        MagnetCase{"base32_with_padding", "magnet:?xt=urn:btih:yex6dqdlxiskvhoj6um3gnnkpqjwpke=", false, false},
        MagnetCase{"hybrid", "magnet:?xt=urn:btih:" + std::string(hash_hex) + "&xt=urn:btmh:1220" + std::string(v2_hex),
                   true, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MagnetInfoHashes, LastValidTopicWins) {
    // Three btih topics: the second replaces the first, and the malformed third does not wipe out
    // what was found before it.
    const auto got = v2::magnet_info_hashes("magnet:?xt=urn:btih:" + std::string(hash_hex) +
                                            "&xt=urn:btih:0000000000000000000000000000000000000001&xt=urn:btih:zz");
    ASSERT_TRUE(got.v1);
    EXPECT_EQ(got.v1->to_hex(), "0000000000000000000000000000000000000001");
}

TEST(V1CompatibleMagnet, V2OnlyLinkBecomesATruncatedBtihKeepingDnAndTr) {
    // The first 40 of the 64 hex digits are kept, which are 20 bytes and fit a btih topic. The web
    // seed parameter is dropped. The name and the tracker are carried over in their encoded form,
    // so My+File keeps its plus sign.
    const std::string link = "magnet:?xt=urn:btmh:1220" + std::string(v2_hex) +
                             "&dn=My+File&ws=http%3A%2F%2Fseed&tr=udp%3A%2F%2Ftracker%3A80";
    EXPECT_EQ(v2::v1_compatible_magnet(link),
              "magnet:?xt=urn:btih:" + std::string(v2_hex).substr(0, 40) + "&dn=My+File&tr=udp%3A%2F%2Ftracker%3A80");
}

TEST(V1CompatibleMagnet, HybridLinkWithLowerCaseHashComesBackUnchanged) {
    const std::string link =
        "magnet:?xt=urn:btih:" + std::string(hash_hex) + "&xt=urn:btmh:1220" + std::string(v2_hex) + "&dn=x";
    // The v1 hash is already in the form the result would use, so the link is returned whole, with
    // its btmh topic.
    EXPECT_EQ(v2::v1_compatible_magnet(link), link);
    std::string upper = link;
    // The text before the hash, "magnet:?xt=urn:btih:", is 20 characters long, so positions 20 to
    // 59 are the 40 hex digits.
    for (std::size_t i = 20; i < 60; ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    // Now the link has to be rewritten: the hash comes out in lower case and the v2 topic is gone,
    // while the name stays.
    EXPECT_EQ(v2::v1_compatible_magnet(upper), "magnet:?xt=urn:btih:" + std::string(hash_hex) + "&dn=x");
}

TEST(V1CompatibleMagnet, TextWithoutAUsableHashComesBackUnchanged) {
    // A valid hash on its own is still not a link, so it is passed through untouched.
    EXPECT_EQ(v2::v1_compatible_magnet(hash_hex), hash_hex);
    EXPECT_EQ(v2::v1_compatible_magnet("magnet:?dn=nothing"), "magnet:?dn=nothing");
}

// --- info hashes ---

TEST(InfoHashes, FollowPiecesAndMetaVersion) {
    // The "pieces" key alone makes a torrent v1, even when its value is empty, and meta version 2
    // makes it v2. With both, each hash is taken over the same bytes of the whole dictionary.
    const auto hybrid = encode(BV(BV::Dict{{"meta version", BV(2)}, {"pieces", BV("")}, {"name", BV("x")}}));
    const auto got = v2::info_hashes(hybrid);
    ASSERT_TRUE(got.v1 && got.v2);
    EXPECT_EQ(*got.v1, swarmkeep_bencode::sha1(hybrid).to_hex());
    EXPECT_EQ(*got.v2, swarmkeep_bencode::sha256(hybrid).to_hex());

    // An unknown version gives no v2 hash but leaves the v1 hash alone. parse_v2_info, tested
    // below, treats the same version as an error.
    const auto v3 = v2::info_hashes(encode(BV(BV::Dict{{"meta version", BV(3)}, {"pieces", BV("")}})));
    EXPECT_TRUE(v3.v1);
    EXPECT_FALSE(v3.v2);
    const auto neither = v2::info_hashes(encode(BV(BV::Dict{{"name", BV("x")}})));
    EXPECT_FALSE(neither.v1 || neither.v2);
}

// --- the info dictionary ---

struct InfoCase {
    const char* name;
    std::string bytes;
    const char* error;  // null: not v2
};

std::string info_text(BV info) { return text(encode(info)); }

class ParseV2InfoErrors : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ParseV2InfoErrors, GivesTheMessageOrNothing) {
    const auto got = v2::parse_v2_info(swarmkeep_bencode::as_bytes(GetParam().bytes));
    // Two layers of result: the outer one tells whether parsing failed, the inner one whether the
    // torrent is v2. A null error expects success with nothing inside.
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_FALSE(got->has_value());
        return;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), GetParam().error);
}

// A tree with one small valid file, for cases whose fault lies elsewhere in the dictionary.
BV one_file_tree() { return BV(BV::Dict{{"a", leaf(5, h(1))}}); }

// The order of the checks shows here. Version 3 is reported although the piece length is missing
// too, and a missing piece length is reported although there is no file tree. A meta version that
// is not an integer counts as absent. Of the piece lengths, 4294967296 is 2^32, one more than 32
// bits hold; 8192 is a power of two but too small; 24576 is large enough but no power of two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseV2InfoErrors,
    ::testing::Values(
        InfoCase{"not_bencode", "d4:name", "info dictionary is not valid bencode"},
        InfoCase{"no_meta_version", info_text(BV(BV::Dict{{"name", BV("x")}})), nullptr},
        InfoCase{"meta_version_string", info_text(BV(BV::Dict{{"meta version", BV("2")}})), nullptr},
        InfoCase{"meta_version_3", info_text(BV(BV::Dict{{"meta version", BV(3)}})),
                 "unsupported meta version 3; only v2 is defined"},
        InfoCase{"no_piece_length", info_text(BV(BV::Dict{{"meta version", BV(2)}})),
                 "v2 torrent has no usable piece length"},
        InfoCase{"piece_length_too_big", info_text(v2_info(one_file_tree(), 4294967296LL)),
                 "v2 torrent has no usable piece length"},
        InfoCase{"piece_length_negative", info_text(v2_info(one_file_tree(), -16384)),
                 "v2 torrent has no usable piece length"},
        InfoCase{"piece_length_8192", info_text(v2_info(one_file_tree(), 8192)),
                 "invalid v2 piece length 8192: must be a power of two and at least 16384"},
        InfoCase{"piece_length_24576", info_text(v2_info(one_file_tree(), 24576)),
                 "invalid v2 piece length 24576: must be a power of two and at least 16384"},
        InfoCase{"no_file_tree", info_text(BV(BV::Dict{{"meta version", BV(2)}, {"piece length", BV(16384)}})),
                 "v2 torrent has no file tree"},
        InfoCase{"file_tree_list", info_text(v2_info(BV(BV::List{}))), "v2 torrent has no file tree"},
        InfoCase{"empty_file_tree", info_text(v2_info(BV(BV::Dict{}))), "v2 file tree contains no files"},
        InfoCase{"dot_dot", info_text(v2_info(BV(BV::Dict{{"..", BV(BV::Dict{{"a", leaf(5, h(1))}})}}))),
                 "v2 file tree has an illegal path component \"..\""},
        InfoCase{"dot", info_text(v2_info(BV(BV::Dict{{".", leaf(5, h(1))}}))),
                 "v2 file tree has an illegal path component \".\""},
        InfoCase{"slash", info_text(v2_info(BV(BV::Dict{{"a/b", leaf(5, h(1))}}))),
                 "v2 file tree has an illegal path component \"a/b\""},
        InfoCase{"backslash", info_text(v2_info(BV(BV::Dict{{"a\\b", leaf(5, h(1))}}))),
                 "v2 file tree has an illegal path component \"a\\\\b\""},
        InfoCase{"entry_not_dict", info_text(v2_info(BV(BV::Dict{{"a", BV(5)}}))),
                 "v2 file tree entry \"a\" is not a dictionary"},
        InfoCase{"no_length",
                 info_text(v2_info(BV(BV::Dict{{"d", BV(BV::Dict{{"a", BV(BV::Dict{{"", BV(BV::Dict{})}})}})}}))),
                 "v2 file d/a has no length"},
        InfoCase{"negative_length", info_text(v2_info(BV(BV::Dict{{"a", leaf(-1, h(1))}}))), "v2 file a has no length"},
        InfoCase{"short_root",
                 info_text(v2_info(BV(BV::Dict{
                     {"a", BV(BV::Dict{
                               {"", BV(BV::Dict{{"length", BV(5)}, {"pieces root", BV(std::string(31, 'x'))}})}})}}))),
                 "v2 file a has a malformed pieces root"},
        InfoCase{"no_root", info_text(v2_info(BV(BV::Dict{{"a", leaf(5, std::nullopt)}}))),
                 "v2 file a has no pieces root"},
        InfoCase{"file_without_name", info_text(v2_info(BV(BV::Dict{{"", BV(BV::Dict{{"length", BV(0)}})}}))),
                 "v2 file tree has a file without a name"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseV2Info, ReadsTheFieldsInFileTreeOrder) {
    // Deliberately given with b first, and with one file in a folder, to show both the order and
    // the path components.
    BV tree(BV::Dict{{"b", leaf(0, std::nullopt)}, {"a", BV(BV::Dict{{"x", leaf(5, h(1))}})}});
    // The byte 0xff is not valid UTF-8. It is read as the replacement character U+FFFD, whose
    // three bytes are EF BF BD.
    BV info(BV::Dict{{"meta version", BV(2)},
                     {"name", BV("bad\xff name")},
                     {"piece length", BV(32768)},
                     {"file tree", std::move(tree)},
                     {"private", BV(1)},
                     {"pieces", BV("")}});
    const auto bytes = encode(info);
    const auto got = v2::parse_v2_info(bytes);
    ASSERT_TRUE(got && *got);
    const v2::V2Info& i = **got;
    EXPECT_EQ(i.name, "bad\xEF\xBF\xBD name");
    EXPECT_EQ(i.piece_length, 32768u);
    ASSERT_EQ(i.files.size(), 2u);
    // The encoder sorted "a" before "b".
    EXPECT_EQ(i.files[0].components, (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(i.files[0].pieces_root, h(1));
    EXPECT_EQ(i.files[1].components, (std::vector<std::string>{"b"}));
    // A file of zero bytes has nothing to hash, so having no root is no error.
    EXPECT_FALSE(i.files[1].pieces_root);
    EXPECT_TRUE(i.has_v1);
    EXPECT_TRUE(i.is_private);
    // The hash covers the bytes exactly as they were passed in, and those bytes are kept for later
    // use.
    EXPECT_EQ(i.info_hash_v2, swarmkeep_bencode::sha256(bytes));
    EXPECT_EQ(i.info_bytes, bytes);
}

TEST(ParseV2Info, NameOtherThanAStringGivesTheDefault) {
    // The name is left out here, which is not an error.
    BV info(BV::Dict{{"meta version", BV(2)}, {"piece length", BV(16384)}, {"file tree", one_file_tree()}});
    const auto got = v2::parse_v2_info(encode(info));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->name, "(unnamed torrent)");
}

TEST(ParseFileTree, TreeWalkKeepsStoredOrder) {
    // Keys out of order, as another writer might store them.
    const std::string tree = "d1:zd0:d6:lengthi0eee1:ad0:d6:lengthi0eeee";
    // The walk uses this vector for the folder names on the way down to a file. It has to be empty
    // again at the end, which the last check confirms.
    std::vector<std::string> path;
    std::vector<v2::V2File> files;
    ASSERT_TRUE(v2::parse_file_tree(swarmkeep_bencode::as_bytes(tree), path, files));
    ASSERT_EQ(files.size(), 2u);
    // z stays ahead of a: the walk follows the stored order and does not sort.
    EXPECT_EQ(files[0].components, (std::vector<std::string>{"z"}));
    EXPECT_EQ(files[1].components, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(path.empty());
}

TEST(ParseFileTree, RootOfAnEmptyFileIsIgnored) {
    std::vector<std::string> path;
    std::vector<v2::V2File> files;
    // The file has length 0 and yet carries a root. The entry is accepted and the root dropped, so
    // later code sees the same as for an empty file without one.
    const auto tree = encode(BV(BV::Dict{{"e", leaf(0, h(3))}}));
    ASSERT_TRUE(v2::parse_file_tree(tree, path, files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].pieces_root);
}

// --- layout ---

v2::Result<v2::V2Meta> layout_of(BV file_tree, std::int64_t piece_length, BV::Dict layers = {}) {
    // Goes through a complete encoded .torrent and the public parser, so the layout tests cover
    // the reading of the layers as well as the layout.
    auto parsed = v2::parse_torrent_v2(torrent(v2_info(std::move(file_tree), piece_length), std::move(layers)));
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // EXPECT and not ASSERT, since ASSERT returns void and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(parsed->has_value());
    return std::move(**parsed);
}

TEST(BuildLayout, SixteenKiBFileFitsInOnePieceWithoutALayer) {
    // Exactly one block and exactly one piece. The file's root is then the hash of that piece, so
    // no layer entry is needed.
    const auto meta = layout_of(BV(BV::Dict{{"f", leaf(16384, h(1))}}), 16384);
    ASSERT_TRUE(meta) << meta.error().chain();
    ASSERT_EQ(meta->layout.pieces.size(), 1u);
    const auto& p = meta->layout.pieces[0];
    EXPECT_EQ(p.real_len, 16384u);
    EXPECT_EQ(p.hash, h(1));
    EXPECT_EQ(p.pad_blocks, 1u);
}

TEST(BuildLayout, OneByteMoreNeedsALayerOfTwoHashesWithoutPadding) {
    // 16385 bytes make two pieces, of 16384 bytes and 1 byte. Two is already a power of two, so
    // the root is simply the hash of the pair.
    const Hash32 root = node_hash(h(7), h(8));
    const auto meta =
        layout_of(BV(BV::Dict{{"f", leaf(16385, root)}}), 16384,
                  {{std::string(swarmkeep_bencode::as_text(root.bytes())), BV(layer_bytes({h(7), h(8)}))}});
    ASSERT_TRUE(meta) << meta.error().chain();
    ASSERT_EQ(meta->layout.pieces.size(), 2u);
    EXPECT_EQ(meta->layout.pieces[0].real_len, 16384u);
    EXPECT_EQ(meta->layout.pieces[1].real_len, 1u);
    EXPECT_EQ(meta->layout.pieces[1].hash, h(8));
    // A piece is one block long here, so even the piece with a single byte needs no padding
    // leaves.
    EXPECT_EQ(meta->layout.pieces[1].pad_blocks, 1u);
}

TEST(BuildLayout, LayerIsFilledWithThePadHashBeforeItsRootIsCompared) {
    // 32 KiB pieces, 5 blocks: 3 pieces, one pad hash (SHA-256 of two zero hashes).
    const Hash32 pad = node_hash(Hash32{}, Hash32{});
    // The 81920 bytes fall into pieces of 32768, 32768 and 16384. A Merkle tree needs a power of
    // two of nodes, so the three hashes are filled up to four. The filler is the root of a piece
    // made of two zero leaves, not a zero hash.
    const Hash32 root = node_hash(node_hash(h(1), h(2)), node_hash(h(3), pad));
    const auto meta =
        layout_of(BV(BV::Dict{{"f", leaf(5 * 16384, root)}}), 32768,
                  {{std::string(swarmkeep_bencode::as_text(root.bytes())), BV(layer_bytes({h(1), h(2), h(3)}))}});
    ASSERT_TRUE(meta) << meta.error().chain();
    ASSERT_EQ(meta->layout.pieces.size(), 3u);
    EXPECT_EQ(meta->layout.pieces[2].real_len, 16384u);
    // The last piece has one block of data but is hashed as two. In a file of several pieces, each
    // piece's subtree spans the full piece length, here 32768 / 16384 = 2 blocks.
    EXPECT_EQ(meta->layout.pieces[2].pad_blocks, 2u);
}

TEST(BuildLayout, SmallFileInALargePieceRoundsItsBlocksUp) {
    const auto meta = layout_of(BV(BV::Dict{{"f", leaf(100000, h(4))}}), 262144);
    ASSERT_TRUE(meta) << meta.error().chain();
    ASSERT_EQ(meta->layout.pieces.size(), 1u);
    // 100000 bytes take 7 blocks, and the next power of two is 8. A file that fits in one piece is
    // not padded to the whole piece, which would be 262144 / 16384 = 16 blocks.
    EXPECT_EQ(meta->layout.pieces[0].pad_blocks, 8u);
    EXPECT_EQ(meta->layout.pieces[0].real_len, 100000u);
}

TEST(BuildLayout, EmptyFileHasNoPieces) {
    const auto meta = layout_of(BV(BV::Dict{{"e", leaf(0, std::nullopt)}}), 16384);
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_TRUE(meta->layout.pieces.empty());
    const auto view = v1_info(*meta);
    // The key must be present even with nothing in it, since "pieces" is what marks a v1
    // dictionary.
    ASSERT_NE(view.find("pieces"), nullptr);
    EXPECT_TRUE(view.find("pieces")->if_bytes()->empty());
}

struct LayoutErrorCase {
    const char* name;
    std::int64_t length;
    std::vector<Hash32> layer;  // empty: no entry
    // Used twice: as the root in the file tree and as the key of its layer entry, so the two match
    // and the case fails on the layer itself.
    Hash32 root;
    const char* error;
};

class BuildLayoutErrors : public ::testing::TestWithParam<LayoutErrorCase> {};

TEST_P(BuildLayoutErrors, RefusesInconsistentLayers) {
    const auto& c = GetParam();
    BV::Dict layers;
    // An empty list leaves the entry out altogether; an entry with an empty value would be a
    // different case.
    if (!c.layer.empty()) {
        std::string bytes;
        for (const auto& x : c.layer) {
            bytes += swarmkeep_bencode::as_text(x.bytes());
        }
        layers.emplace_back(std::string(swarmkeep_bencode::as_text(c.root.bytes())), BV(bytes));
    }
    // The file lies in a folder, so the messages must show the joined path d/f.
    const auto meta = layout_of(BV(BV::Dict{{"d", BV(BV::Dict{{"f", leaf(c.length, c.root)}})}}), 16384, layers);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().chain(), c.error);
}

// A file of 16385 bytes has two pieces and so needs exactly two hashes. The last case has a
// correct root and a layer that matches it, yet is refused, because a file within one piece may
// not have an entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildLayoutErrors,
    ::testing::Values(
        LayoutErrorCase{"missing", 16385, {}, node_hash(h(1), h(2)), "v2 torrent has no piece layers entry for d/f"},
        LayoutErrorCase{"wrong_count",
                        16385,
                        {h(1), h(2), h(3)},
                        node_hash(h(1), h(2)),
                        "v2 piece layers entry for d/f has 3 hashes, expected 2"},
        // A flipped hash in the layer no longer produces the file's root.
        LayoutErrorCase{"flipped_hash",
                        16385,
                        {h(1), h(9)},
                        node_hash(h(1), h(2)),
                        "v2 piece layers for d/f do not hash to its pieces root"},
        LayoutErrorCase{"layer_for_small_file",
                        100,
                        {h(1)},
                        h(1),
                        "v2 file d/f fits in one piece but still has a piece layers entry"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseTorrentV2, PieceLayerOfBrokenLengthIsRefused) {
    // 33 bytes are one hash and one stray byte. The entry's key belongs to no file of the tree, so
    // the length is checked even for a layer that nothing uses.
    const auto bytes = torrent(v2_info(one_file_tree()), {{std::string(32, 'r'), BV(std::string(33, 'x'))}});
    const auto got = v2::parse_torrent_v2(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "a piece layers entry is not a whole number of hashes");
}

TEST(ParseTorrentV2, NoInfoAndNotV2) {
    const auto none = v2::parse_torrent_v2(encode(BV(BV::Dict{{"announce", BV("x")}})));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), "torrent has no info dictionary");
    // A plain v1 torrent is not an error: the outer result succeeds and the inner one is empty.
    const auto v1 = v2::parse_torrent_v2(torrent(BV(BV::Dict{{"name", BV("x")}, {"pieces", BV("")}})));
    ASSERT_TRUE(v1);
    EXPECT_FALSE(v1->has_value());
}

struct NotATorrentCase {
    std::string name;
    std::string bytes;
    std::string error;
};

class NotATorrent : public ::testing::TestWithParam<NotATorrentCase> {};

TEST_P(NotATorrent, SaysSoApartFromAMissingInfoDictionary) {
    ByteBuffer bytes;
    // Converted one character at a time, so bytes above 0x7f such as 0x89 arrive unchanged even
    // where char is signed.
    for (const char c : GetParam().bytes) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    const auto got = v2::parse_torrent_v2(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), GetParam().error);
}

// The offsets count from 0. The truncated number ends the 35 bytes of its input, so the end is
// reported at byte 35. The broken string is reported where it starts: "d" and "8:announce" take 11
// bytes, so its length prefix is at byte 11. The last two inputs are valid bencode and get the
// message about the info dictionary, whether the top value is a dictionary or a list.
INSTANTIATE_TEST_SUITE_P(
    Files, NotATorrent,
    ::testing::Values(
        NotATorrentCase{"empty", "", "not a torrent file: the file is empty"},
        NotATorrentCase{"random_bytes", "\x89PNG\r\n", "not a torrent file: unexpected byte 0x89 at byte 0"},
        NotATorrentCase{"text", "hello", "not a torrent file: unexpected byte 0x68 at byte 0"},
        NotATorrentCase{"cut_short", "d4:infod4:name1:x12:piece lengthi16",
                        "not a torrent file: unexpected end of input at byte 35"},
        NotATorrentCase{"string_cut_short", "d8:announce30:http://",
                        "not a torrent file: byte string of length 30 runs past the end of the input at byte 11"},
        NotATorrentCase{"bencoded_without_info", "d8:announce1:xe", "torrent has no info dictionary"},
        NotATorrentCase{"bencoded_list", "l1:ae", "torrent has no info dictionary"}),
    [](const auto& tc) { return tc.param.name; });

TEST(ParseTorrentV2, LooseEncodingsAreStillRead) {
    // A leading zero the strict reader refuses; the file is whole, only not v2.
    const std::string text = "d4:infod6:lengthi0100e4:name1:x12:piece lengthi16384e6:pieces0:ee";
    ByteBuffer bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    const auto got = v2::parse_torrent_v2(bytes);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_FALSE(got->has_value());
}

// --- the v1 view ---

TEST(V1Info, PadsEveryFileButTheLastWithData) {
    // Each file with data must start on a piece boundary in the v1 view too. File a has 1 byte and
    // is followed by 16384 - 1 = 16383 bytes of padding. File b gets none, because only the empty
    // file c comes after it.
    BV tree(BV::Dict{{"a", leaf(1, h(1))}, {"b", leaf(1, h(2))}, {"c", leaf(0, std::nullopt)}});
    const auto meta = layout_of(std::move(tree), 16384);
    ASSERT_TRUE(meta) << meta.error().chain();
    const auto view = encode(v1_info(*meta));
    // The 40 zero bytes of "pieces" are two SHA-1 slots of 20 bytes, one for each piece. They stay
    // zero since the v2 data does not contain v1 hashes. They are appended as a counted string
    // because a zero byte would end a literal when it is converted.
    const std::string expected =
        "d5:filesld6:lengthi1e4:pathl1:aeed4:attr1:p6:lengthi16383e4:pathl4:.pad5:16383eed6:lengthi1e4:pathl1:beed6:"
        "lengthi0e4:pathl1:ceee4:name1:t12:piece lengthi16384e6:pieces40:" +
        std::string(40, '\0') + "7:privatei0ee";
    EXPECT_EQ(text(view), expected);
}

// --- merkle roots ---

TEST(MerkleRoot, HandBuiltTrees) {
    // A single leaf is its own root and is not hashed again.
    EXPECT_EQ(merkle_root(std::vector<Hash32>{h(5)}), h(5));
    // The expected roots are built from plain SHA-256 over 64 joined bytes and not with node_hash,
    // so a mistake in that helper could not hide itself.
    std::array<std::byte, 64> pair;
    std::memcpy(pair.data(), h(1).bytes().data(), 32);
    std::memcpy(pair.data() + 32, h(2).bytes().data(), 32);
    const Hash32 two = sha256_of(pair);
    EXPECT_EQ(merkle_root(std::vector<Hash32>{h(1), h(2)}), two);
    std::memcpy(pair.data(), h(3).bytes().data(), 32);
    std::memcpy(pair.data() + 32, h(4).bytes().data(), 32);
    const Hash32 right = sha256_of(pair);
    // The buffer is used again for the top level, which works because both child hashes were saved
    // before it is overwritten.
    std::memcpy(pair.data(), two.bytes().data(), 32);
    std::memcpy(pair.data() + 32, right.bytes().data(), 32);
    EXPECT_EQ(merkle_root(std::vector<Hash32>{h(1), h(2), h(3), h(4)}), sha256_of(pair));
}

// --- piece verification ---

struct VerifyCase {
    const char* name;
    std::size_t length;  // bytes of the piece
    // How many leaves the piece's tree has, zero leaves included: a power of two that is at least
    // the number of data blocks.
    std::uint64_t pad_blocks;
    std::size_t feed_extra;  // zero bytes fed after the data (padding of the v1 view)
};

// The root of a piece built by hand: SHA-256 per 16 KiB block, zero leaves up to
// pad_blocks (a power of two), pairs hashed upwards.
Hash32 hand_root(std::span<const std::byte> data, std::uint64_t pad_blocks) {
    std::vector<Hash32> leaves;
    for (std::size_t i = 0; i < data.size(); i += 16384) {
        // A short last block is hashed at its real length. Filling it with zeros first would give
        // another leaf.
        leaves.push_back(sha256_of(data.subspan(i, std::min<std::size_t>(16384, data.size() - i))));
    }
    while (leaves.size() < pad_blocks) {
        leaves.emplace_back();
    }
    // Each pass halves the row until the root is left. With three blocks and pad_blocks 4, the row
    // goes from 4 to 2 to 1. The pairing reads leaves[i + 1], so the row must have an even length,
    // which the power of two guarantees.
    while (leaves.size() > 1) {
        std::vector<Hash32> up;
        for (std::size_t i = 0; i < leaves.size(); i += 2) {
            up.push_back(node_hash(leaves[i], leaves[i + 1]));
        }
        leaves = up;
    }
    return leaves.front();
}

class PieceVerifier : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(PieceVerifier, AcceptsTheRightBytesInAnyChunkingAndRefusesOneWrongByte) {
    const auto& c = GetParam();
    const auto data = random_bytes(c.length, c.length);
    const v2::V2Piece piece{0, static_cast<std::uint32_t>(c.length), hand_root(data, c.pad_blocks), c.pad_blocks};
    std::vector<std::byte> fed = data;
    // The added bytes are zero. In the last case 20000 + 45536 = 65536, a full piece of four
    // blocks, of which only the first 20000 bytes may count towards the hash.
    fed.resize(data.size() + c.feed_extra);
    // Everything at once, byte by byte, chunks of four blocks, and chunks one byte short of a
    // block. The last makes block borders fall inside a chunk, so one update has to finish a block
    // and begin the next.
    for (const std::size_t chunk : {fed.size(), std::size_t{1}, std::size_t{65536}, std::size_t{16383}}) {
        // A new verifier for each chunk size, since it gathers state from one update to the next.
        v2::V2PieceVerifier verifier(piece);
        for (std::size_t i = 0; i < fed.size(); i += chunk) {
            verifier.update(std::span(fed).subspan(i, std::min(chunk, fed.size() - i)));
        }
        EXPECT_TRUE(verifier.finish()) << "chunk " << chunk;
    }
    std::vector<std::byte> wrong = fed;
    // The middle of the real data, never the padding behind it, so the flipped bit is sure to
    // matter.
    wrong[c.length / 2] ^= std::byte{1};
    v2::V2PieceVerifier verifier(piece);
    verifier.update(wrong);
    EXPECT_FALSE(verifier.finish());
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceVerifier,
                         ::testing::Values(VerifyCase{"ten_bytes", 10, 1, 0}, VerifyCase{"one_block", 16384, 1, 0},
                                           VerifyCase{"one_block_and_a_byte", 16385, 2, 0},
                                           VerifyCase{"three_blocks_pad_four", 3 * 16384, 4, 0},
                                           VerifyCase{"last_piece_with_padding", 20000, 4, 45536}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PieceVerifier, TenByteFileIsItsOwnSha256) {
    const auto data = random_bytes(10, 1);
    // One block and one leaf leave no pairs to hash, so the root is the plain SHA-256 of the data.
    v2::V2PieceVerifier verifier(v2::V2Piece{0, 10, sha256_of(data), 1});
    verifier.update(data);
    EXPECT_TRUE(verifier.finish());
}

TEST(PieceVerifier, NothingFedIsNeverGood) {
    v2::V2PieceVerifier none(v2::V2Piece{0, 10, Hash32{}, 1});
    EXPECT_FALSE(none.finish());
    // The expected hash is the digest of no bytes at all, so a verifier that merely compared
    // digests would accept this piece. It has to refuse because ten bytes were promised and none
    // came.
    v2::V2PieceVerifier empty_chunks(v2::V2Piece{0, 10, sha256_of({}), 1});
    empty_chunks.update({});
    EXPECT_FALSE(empty_chunks.finish());
}

TEST(PieceVerifier, ShortDataIsBad) {
    const auto data = random_bytes(20000, 2);
    v2::V2PieceVerifier verifier(v2::V2Piece{0, 20000, hand_root(data, 2), 2});
    // A single byte short of the piece's 20000, so the piece must not pass.
    verifier.update(std::span(data).first(19999));
    EXPECT_FALSE(verifier.finish());
}

TEST(V2Layout, GivesVerifiersOnlyForItsPieces) {
    const v2::V2Layout layout({v2::V2Piece{0, 10, h(1), 1}, v2::V2Piece{1, 10, h(2), 1}});
    EXPECT_NE(layout.piece_verifier(1), nullptr);
    // Two pieces have the indexes 0 and 1, so 2 is the first index past the end; it gives a null
    // pointer and not an error.
    EXPECT_EQ(layout.piece_verifier(2), nullptr);
}

// --- hash request answers ---

swarmkeep::HashRequestFields request(const Hash32& root, std::uint32_t base, std::uint32_t index, std::uint32_t length,
                                     std::uint32_t proof) {
    swarmkeep::HashRequestFields r;
    std::memcpy(r.pieces_root.data(), root.bytes().data(), 32);
    // Layers are counted upwards from the 16 KiB blocks, which are layer 0. The index and the
    // length count hashes within that layer, and the proof value says how many uncle hashes should
    // follow them.
    r.base_layer = base;
    r.index = index;
    r.length = length;
    r.proof_layers = proof;
    return r;
}

// Two files with ready-made layers. The first has 4 piece hashes at layer 1, which puts its root
// at layer 3; the second has 8 at layer 2, which puts its root at layer 5. The roots here are just
// lookup keys and are not derived from the layers.
struct HashesFixture : ::testing::Test {
    Hash32 root4 = h(0xA4);
    Hash32 root8 = h(0xA8);
    v2::V2Hashes hashes;
    void SetUp() override {
        hashes.files.emplace(root4, v2::FileLayer({h(1), h(2), h(3), h(4)}, 1));
        hashes.files.emplace(root8, v2::FileLayer({h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8)}, 2));
    }
};

TEST_F(HashesFixture, RunAtThePieceLayerWithOneUncle) {
    // The run h(1), h(2) combines to the left node of layer 2. The one proof hash is its sibling,
    // and with it the receiver can compute the root.
    const auto got = hashes.answer(request(root4, 1, 0, 2, 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<Hash32>{h(1), h(2), node_hash(h(3), h(4))}));
}

// A second uncle would have to stand beside the root at layer 3, where there is nothing.
TEST_F(HashesFixture, ProofAboveTheRootIsRefused) { EXPECT_FALSE(hashes.answer(request(root4, 1, 0, 2, 2))); }

TEST_F(HashesFixture, BaseLayerAboveThePieceLayerIsMadeOfPairRoots) {
    // Layer 3 lies one level above this file's piece layer, so its 8 hashes shrink to 4 nodes.
    // These are computed for the answer, as only the piece layer was given.
    const auto got = hashes.answer(request(root8, 3, 0, 4, 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<Hash32>{node_hash(h(1), h(2)), node_hash(h(3), h(4)), node_hash(h(5), h(6)),
                                         node_hash(h(7), h(8))}));
    // The second pair of that layer, proved by the root of the first pair.
    const auto proved = hashes.answer(request(root8, 3, 2, 2, 1));
    ASSERT_TRUE(proved);
    // The run holds nodes 2 and 3 of the layer, so the proof hash, which comes last, covers nodes
    // 0 and 1.
    EXPECT_EQ(proved->back(), node_hash(node_hash(h(1), h(2)), node_hash(h(3), h(4))));
}

struct RefusedCase {
    const char* name;
    std::uint32_t base, index, length, proof;
};

// Joins the prepared layers with a parameter, so each case asks the same store.
class HashRequestRefused : public HashesFixture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HashRequestRefused, GivesNothing) {
    const auto& c = GetParam();
    EXPECT_FALSE(hashes.answer(request(root4, c.base, c.index, c.length, c.proof)));
}

// Against the file with four hashes at layer 1: a length must be a power of two and at least 2,
// and the index a multiple of it, so index 2 with length 4 fails. Layer 0 is not stored, index 4
// starts behind the last hash, and layer 4 is above the root at layer 3. Base 65 is 64 levels
// above the piece layer, a distance by which a 64-bit value cannot be shifted.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashRequestRefused,
    ::testing::Values(RefusedCase{"length_three", 1, 0, 3, 0}, RefusedCase{"length_one", 1, 0, 1, 0},
                      RefusedCase{"index_not_multiple", 1, 2, 4, 0}, RefusedCase{"below_piece_layer", 0, 0, 2, 0},
                      RefusedCase{"past_the_layer", 1, 4, 2, 0}, RefusedCase{"base_above_the_tree", 4, 0, 2, 0},
                      RefusedCase{"base_64_above", 65, 0, 2, 0}, RefusedCase{"too_many_hashes", 1, 0, 1024, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HashesFixture, UnknownRootIsRefused) { EXPECT_FALSE(hashes.answer(request(h(0x55), 1, 0, 2, 0))); }

TEST(V2Hashes, BuiltFromTheLayoutForFilesLongerThanOnePiece) {
    const Hash32 pad = node_hash(Hash32{}, Hash32{});
    // The same tree as in the layer padding test above: three piece hashes and one filler.
    const Hash32 root = node_hash(node_hash(h(1), h(2)), node_hash(h(3), pad));
    const auto meta =
        layout_of(BV(BV::Dict{{"big", leaf(5 * 16384, root)}, {"small", leaf(10, h(9))}}), 32768,
                  {{std::string(swarmkeep_bencode::as_text(root.bytes())), BV(layer_bytes({h(1), h(2), h(3)}))}});
    ASSERT_TRUE(meta) << meta.error().chain();
    const auto hashes = v2::V2Hashes::from_meta(*meta);
    // The small file fits in one piece and has no layer to give out, so only the big one is
    // entered, under its root.
    ASSERT_EQ(hashes.files.size(), 1u);
    const auto& layer = hashes.files.at(root);
    // A piece of 32768 bytes holds two blocks, so piece hashes stand one level above the blocks.
    EXPECT_EQ(layer.piece_layer(), 1u);
    // The layer is kept with its filler, so uncle hashes on the right edge can be computed like
    // any others.
    EXPECT_EQ(layer.padded(), (std::vector<Hash32>{h(1), h(2), h(3), pad}));
}

}  // namespace
