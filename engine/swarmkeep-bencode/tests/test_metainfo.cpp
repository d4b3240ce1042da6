// Info dictionaries and .torrent files: the rules that keep the engine's geometry
// sound, BEP 12/17/19/27/47/52 fields, and raw info bytes kept as given.
#include "swarmkeep/bencode/metainfo.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace {

using namespace swarmkeep_bencode;
using BV = BencodeValue;

std::string encode(const BV& v) {
    auto out = v.encode();
    EXPECT_TRUE(out.has_value());
    return std::string(as_text(*out));
}

// A valid single-file info: 20000 bytes in pieces of 16384, two hashes.
BV::Dict single_file_info() {
    return {{"name", "a.bin"}, {"piece length", 16384}, {"length", 20000}, {"pieces", std::string(40, 'h')}};
}

BV file(std::int64_t length, BV::List path) { return BV::Dict{{"length", length}, {"path", std::move(path)}}; }

BV::Dict multi_file_info(BV::List files, std::size_t hashes) {
    return {{"name", "set"},
            {"piece length", 16384},
            {"files", std::move(files)},
            {"pieces", std::string(hashes * 20, 'h')}};
}

BV::Dict with(BV::Dict dict, const std::string& key, BV value) {
    for (auto& [k, v] : dict) {
        if (k == key) {
            v = std::move(value);
            return dict;
        }
    }
    dict.emplace_back(key, std::move(value));
    return dict;
}

BV::Dict without(BV::Dict dict, const std::string& key) {
    std::erase_if(dict, [&](const auto& e) { return e.first == key; });
    return dict;
}

struct BadInfo {
    const char* name;
    std::string bytes;
    std::string message;
};

class RefusedInfo : public testing::TestWithParam<BadInfo> {};

TEST_P(RefusedInfo, NamesTheBrokenRule) {
    auto r = parse_info(as_bytes(GetParam().bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), GetParam().message);
}

const std::int64_t max_i64 = INT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Metainfo, RefusedInfo,
    testing::Values(
        BadInfo{"NotADictionary", "le", "info is not a dictionary but a list"},
        BadInfo{"NotBencode", "d4:name", "unexpected end of input at byte 7"},
        BadInfo{"TrailingBytes", encode(single_file_info()) + "x", "trailing bytes after the value at byte 103"},
        BadInfo{"PieceLengthZero", encode(with(single_file_info(), "piece length", 0)),
                "piece length 0 is out of range (1 to 268435456)"},
        BadInfo{"PieceLengthNegative", encode(with(single_file_info(), "piece length", -16384)),
                "piece length -16384 is out of range (1 to 268435456)"},
        BadInfo{"PieceLengthHuge", encode(with(single_file_info(), "piece length", BV::Int{268435457})),
                "piece length 268435457 is out of range (1 to 268435456)"},
        BadInfo{"PieceLengthText", encode(with(single_file_info(), "piece length", "16384")),
                "\"piece length\": expected an integer, found a byte string"},
        BadInfo{"PiecesMissing", encode(without(single_file_info(), "pieces")), "missing key \"pieces\""},
        BadInfo{"PiecesNotMultipleOf20", encode(with(single_file_info(), "pieces", std::string(39, 'h'))),
                "pieces is 39 bytes long, not a multiple of 20"},
        BadInfo{"TooManyPieces", encode(with(single_file_info(), "pieces", std::string(60, 'h'))),
                "pieces holds 3 hashes, but 20000 bytes in pieces of 16384 need 2"},
        BadInfo{"TooFewPieces", encode(with(single_file_info(), "pieces", std::string(20, 'h'))),
                "pieces holds 1 hashes, but 20000 bytes in pieces of 16384 need 2"},
        BadInfo{"NameNotText", encode(with(single_file_info(), "name", 5)),
                "\"name\": expected a byte string, found an integer"},
        BadInfo{"NegativeLength", encode(with(single_file_info(), "length", -1)), "file length -1 is negative"},
        BadInfo{"EmptyTorrent", encode(with(with(single_file_info(), "length", 0), "pieces", "")),
                "torrent holds no data (total length 0)"},
        BadInfo{"NeitherLengthNorFiles", encode(without(single_file_info(), "length")),
                "info has neither \"length\" nor \"files\""},
        BadInfo{"BothLengthAndFiles", encode(with(single_file_info(), "files", BV::List{file(1, {"x"})})),
                "info has both \"length\" and \"files\""},
        BadInfo{"FilesEmpty", encode(multi_file_info({}, 0)), "\"files\" is empty"},
        BadInfo{"FilesNotAList", encode(with(multi_file_info({}, 0), "files", "x")),
                "\"files\": expected a list, found a byte string"},
        BadInfo{"FileNotADictionary", encode(multi_file_info({BV(3)}, 1)),
                "file 0: expected a dictionary, found an integer"},
        BadInfo{"FileWithoutPath", encode(multi_file_info({BV::Dict{{"length", 3}}}, 1)),
                "file 0: missing key \"path\""},
        BadInfo{"FileWithEmptyPath",
                encode(multi_file_info(
                    {
                        file(1, {}),
                    },
                    1)),
                "file 0: \"path\" is empty"},
        BadInfo{"PathComponentNotText", encode(multi_file_info({file(1, {"a"}), file(1, {"b", 7})}, 1)),
                "file 1: \"path\" element 1: expected a byte string, found an integer"},
        BadInfo{"FileLengthNegative", encode(multi_file_info({file(-5, {"a"})}, 1)),
                "file 0: file length -5 is negative"},
        BadInfo{"FileLengthMissing", encode(multi_file_info({BV::Dict{{"path", BV::List{"a"}}}}, 1)),
                "file 0: missing key \"length\""},
        BadInfo{"TotalOverflows", encode(multi_file_info({file(max_i64, {"a"}), file(1, {"b"})}, 1)),
                "total length of the files is too large"},
        BadInfo{"SymlinkPathNotAList",
                encode(multi_file_info({BV::Dict{{"length", 1}, {"path", BV::List{"a"}}, {"symlink path", "x"}}}, 1)),
                "file 0: \"symlink path\": expected a list, found a byte string"}),
    [](const testing::TestParamInfo<BadInfo>& p) { return std::string(p.param.name); });

TEST(ParseInfo, SingleFileGeometry) {
    const std::string bytes = encode(single_file_info());
    auto info = parse_info(as_bytes(bytes));
    ASSERT_TRUE(info.has_value()) << info.error().chain();
    EXPECT_EQ(as_text(*info->name), "a.bin");
    EXPECT_FALSE(info->multi_file);
    ASSERT_EQ(info->files.size(), 1u);
    EXPECT_TRUE(info->files[0].path.empty());
    EXPECT_EQ(info->files[0].length, 20000u);
    EXPECT_EQ(info->total_length, 20000u);
    EXPECT_EQ(info->piece_length, 16384u);
    EXPECT_EQ(info->piece_count(), 2u);
    EXPECT_EQ(info->piece_size(0), 16384u);
    EXPECT_EQ(info->piece_size(1), 20000u - 16384u);
    EXPECT_EQ(info->piece_size(2), 0u);
    EXPECT_TRUE(info->piece_hash(1).has_value());
    EXPECT_FALSE(info->piece_hash(2).has_value());
    EXPECT_FALSE(info->is_private);
    EXPECT_EQ(as_text(info->raw), bytes);
}

TEST(ParseInfo, LastPieceOfExactMultipleIsFull) {
    const std::string bytes = encode(with(single_file_info(), "length", 32768));
    auto info = parse_info(as_bytes(bytes));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->piece_size(1), 16384u);
}

TEST(ParseInfo, MultiFileWithPaddingAttributesAndOffsets) {
    // A hybrid-style layout: a.bin padded to the piece boundary, then b (executable,
    // hidden) and a symlink.
    BV::List files{
        BV::Dict{{"length", 10000}, {"path", BV::List{"dir", "a.bin"}}, {"sha1", std::string(20, 's')}},
        BV::Dict{{"attr", "p"}, {"length", 6384}, {"path", BV::List{".pad", "6384"}}},
        BV::Dict{{"attr", "xh"}, {"length", 100}, {"path", BV::List{"b"}}},
        BV::Dict{{"attr", "l"}, {"length", 0}, {"path", BV::List{"link"}}, {"symlink path", BV::List{"dir", "a.bin"}}},
    };
    const std::string bytes = encode(with(multi_file_info(std::move(files), 2), "private", 1));
    auto info = parse_info(as_bytes(bytes));
    ASSERT_TRUE(info.has_value()) << info.error().chain();
    EXPECT_TRUE(info->multi_file);
    EXPECT_TRUE(info->is_private);
    ASSERT_EQ(info->files.size(), 4u);
    EXPECT_EQ(info->total_length, 16484u);

    const InfoFile& a = info->files[0];
    ASSERT_EQ(a.path.size(), 2u);
    EXPECT_EQ(as_text(a.path[0]), "dir");
    EXPECT_EQ(as_text(a.path[1]), "a.bin");
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.attributes, FileAttributes{});
    ASSERT_TRUE(a.sha1.has_value());
    EXPECT_EQ(a.sha1->size(), 20u);

    const InfoFile& pad = info->files[1];
    EXPECT_EQ(pad.offset, 10000u);
    EXPECT_TRUE(pad.attributes.padding);
    EXPECT_FALSE(pad.attributes.executable);

    const InfoFile& b = info->files[2];
    EXPECT_EQ(b.offset, 16384u);
    EXPECT_TRUE(b.attributes.executable);
    EXPECT_TRUE(b.attributes.hidden);
    EXPECT_FALSE(b.attributes.padding);

    const InfoFile& link = info->files[3];
    EXPECT_TRUE(link.attributes.symlink);
    ASSERT_TRUE(link.symlink_path.has_value());
    EXPECT_EQ(link.symlink_path->size(), 2u);
    EXPECT_EQ(link.offset, 16484u);
}

TEST(ParseInfo, UnknownAttributeLettersAreIgnored) {
    EXPECT_EQ(FileAttributes::parse(as_bytes("zq")), FileAttributes{});
    const FileAttributes all = FileAttributes::parse(as_bytes("plxh?"));
    EXPECT_TRUE(all.padding && all.symlink && all.executable && all.hidden);
}

TEST(ParseInfo, UnsafeNamesAreKeptRawForTheStorageToJudge) {
    const std::string bytes = encode(multi_file_info({file(5, {"..", "/etc", "a\\b"})}, 1));
    auto info = parse_info(as_bytes(bytes));
    ASSERT_TRUE(info.has_value()) << info.error().chain();
    ASSERT_EQ(info->files[0].path.size(), 3u);
    EXPECT_EQ(as_text(info->files[0].path[0]), "..");
    EXPECT_EQ(as_text(info->files[0].path[1]), "/etc");
}

struct PrivateCase {
    const char* name;
    BV value;
    bool is_private;
};

class PrivateFlag : public testing::TestWithParam<PrivateCase> {};

TEST_P(PrivateFlag, OnlyTheIntegerOneIsPrivate) {
    const std::string bytes = encode(with(single_file_info(), "private", GetParam().value));
    auto info = parse_info(as_bytes(bytes));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->is_private, GetParam().is_private);
}

INSTANTIATE_TEST_SUITE_P(Metainfo, PrivateFlag,
                         testing::Values(PrivateCase{"One", BV(1), true}, PrivateCase{"Zero", BV(0), false},
                                         PrivateCase{"Two", BV(2), false}, PrivateCase{"Text", BV("1"), false}),
                         [](const testing::TestParamInfo<PrivateCase>& p) { return std::string(p.param.name); });

TEST(ParseTorrent, TrackersWebSeedsAndRawInfo) {
    // Keys of the info dictionary out of order: the hash must be over these bytes.
    const std::string info = "d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaae";
    const std::string file =
        "d8:announce14:http://t1/ann113:announce-listll14:http://t1/ann114:http://t2/ann2el13:udp://t3:80/a"
        "elee7:comment2:hi10:created by4:test13:creation datei1700000000e8:encoding5:UTF-8"
        "9:httpseedsl14:http://hs/seede4:info" +
        info + "8:url-list13:http://ws/fe/e";
    auto meta = parse_torrent(as_bytes(file));
    ASSERT_TRUE(meta.has_value()) << meta.error().chain();
    EXPECT_EQ(as_text(*meta->announce), "http://t1/ann1");
    ASSERT_EQ(meta->announce_list.size(), 3u);
    ASSERT_EQ(meta->announce_list[0].size(), 2u);
    EXPECT_EQ(as_text(meta->announce_list[0][1]), "http://t2/ann2");
    EXPECT_EQ(as_text(meta->announce_list[1][0]), "udp://t3:80/a");
    EXPECT_TRUE(meta->announce_list[2].empty());
    ASSERT_EQ(meta->url_list.size(), 1u);
    EXPECT_EQ(as_text(meta->url_list[0]), "http://ws/fe/");
    ASSERT_EQ(meta->httpseeds.size(), 1u);
    EXPECT_EQ(as_text(meta->httpseeds[0]), "http://hs/seed");
    EXPECT_EQ(as_text(*meta->comment), "hi");
    EXPECT_EQ(as_text(*meta->created_by), "test");
    EXPECT_EQ(as_text(*meta->encoding), "UTF-8");
    EXPECT_EQ(meta->creation_date, 1700000000);
    EXPECT_EQ(as_text(meta->info.raw), info);
    EXPECT_EQ(meta->info.raw.data(), as_bytes(file).data() + file.find("d6:length"));
    EXPECT_EQ(meta->info_hash, sha1(as_bytes(info)));
    EXPECT_FALSE(meta->info_hash_v2.has_value());
    EXPECT_EQ(meta->bytes.size(), file.size());
}

TEST(ParseTorrent, LenientTrackerShapes) {
    const std::string info = encode(single_file_info());
    // A flat announce-list of strings (each its own tier), a non-string element, and
    // url-list as a list with a stray integer.
    const std::string file =
        "d13:announce-listl5:http:i3el4:udp:ee4:info" + info + "8:url-listl8:http://ai1e8:http://bee";
    auto meta = parse_torrent(as_bytes(file));
    ASSERT_TRUE(meta.has_value()) << meta.error().chain();
    EXPECT_FALSE(meta->announce.has_value());
    ASSERT_EQ(meta->announce_list.size(), 2u);
    EXPECT_EQ(as_text(meta->announce_list[0][0]), "http:");
    EXPECT_EQ(as_text(meta->announce_list[1][0]), "udp:");
    ASSERT_EQ(meta->url_list.size(), 2u);
    EXPECT_EQ(as_text(meta->url_list[1]), "http://b");
}

TEST(ParseTorrent, NoInfoOrNotADictionary) {
    auto none = parse_torrent(as_bytes("d8:announce1:xe"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().chain(), "torrent has no info dictionary");
    EXPECT_EQ(errc_of(none.error()), Errc::invalid_metainfo);
    auto list = parse_torrent(as_bytes("l4:infoe"));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().chain(), "torrent file is not a dictionary but a list");
    auto bad_info = parse_torrent(as_bytes("d4:infoi1ee"));
    ASSERT_FALSE(bad_info.has_value());
    EXPECT_EQ(bad_info.error().chain(), "info is not a dictionary but an integer");
}

TEST(ParseTorrent, HybridKeepsV2FieldsAndBothHashes) {
    const std::string tree = "d5:a.bind0:d6:lengthi20000e11:pieces root32:" + std::string(32, 'r') + "eee";
    BV::Dict info = single_file_info();
    const std::string info_bytes = [&] {
        // "file tree" must stay verbatim; write the dictionary around it by hand.
        std::string s = "d9:file tree" + tree +
                        "6:lengthi20000e12:meta versioni2e4:name5:a.bin"
                        "12:piece lengthi16384e6:pieces40:" +
                        std::string(40, 'h') + "e";
        return s;
    }();
    const std::string layers = "d32:" + std::string(32, 'r') + "64:" + std::string(64, 'L') + "e";
    const std::string file = "d4:info" + info_bytes + "12:piece layers" + layers + "e";
    auto meta = parse_torrent(as_bytes(file));
    ASSERT_TRUE(meta.has_value()) << meta.error().chain();
    EXPECT_EQ(meta->info.meta_version, 2);
    ASSERT_TRUE(meta->info.file_tree.has_value());
    EXPECT_EQ(as_text(*meta->info.file_tree), tree);
    ASSERT_TRUE(meta->piece_layers.has_value());
    EXPECT_EQ(as_text(*meta->piece_layers), layers);
    EXPECT_EQ(meta->info_hash, sha1(as_bytes(info_bytes)));
    ASSERT_TRUE(meta->info_hash_v2.has_value());
    EXPECT_EQ(*meta->info_hash_v2, sha256(as_bytes(info_bytes)));

    const InfoHashes both = info_hashes(as_bytes(info_bytes));
    EXPECT_EQ(both.v1, meta->info_hash);
    EXPECT_EQ(both.v2, meta->info_hash_v2);
}

TEST(InfoHashes, V2OnlyAndGarbage) {
    const std::string v2_only = "d12:meta versioni2e4:name1:xe";
    const InfoHashes v2 = info_hashes(as_bytes(v2_only));
    EXPECT_FALSE(v2.v1.has_value());
    ASSERT_TRUE(v2.v2.has_value());
    EXPECT_EQ(*v2.v2, sha256(as_bytes(v2_only)));

    const InfoHashes v1 = info_hashes(as_bytes("d12:meta versioni1e6:pieces0:e"));
    EXPECT_TRUE(v1.v1.has_value());
    EXPECT_FALSE(v1.v2.has_value());

    const InfoHashes none = info_hashes(as_bytes("d6:pieces0:"));
    EXPECT_FALSE(none.v1.has_value());
    EXPECT_FALSE(none.v2.has_value());
}

TEST(TorrentFileFromInfo, WithoutTrackers) {
    const std::string info = "d4:name1:x6:lengthi5ee";
    auto bytes = torrent_file_from_info(as_bytes(info), {});
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(as_text(*bytes), "d8:announce0:13:announce-listllee4:info" + info + "e");
}

TEST(TorrentFileFromInfo, WithTrackersKeepsTheInfoHash) {
    const std::string info = encode(single_file_info());
    const std::vector<std::string> trackers{"http://127.0.0.1:1/t1", "udp://127.0.0.1:2"};
    auto bytes = torrent_file_from_info(as_bytes(info), trackers);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(as_text(*bytes),
              "d8:announce21:http://127.0.0.1:1/t113:announce-listll21:http://127.0.0.1:1/t1"
              "17:udp://127.0.0.1:2ee4:info" +
                  info + "e");
    auto meta = parse_torrent(*bytes);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->info_hash, sha1(as_bytes(info)));
}

TEST(TorrentFileFromInfo, RefusesBytesThatAreNotOneValue) {
    auto bytes = torrent_file_from_info(as_bytes("d4:name"), {});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().chain(), "embedded value is not valid bencode: unexpected end of input at byte 7");
}

}  // namespace
