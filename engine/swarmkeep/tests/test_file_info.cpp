// File records from an info dictionary: path components judged under both "/" and
// "\" as separators, name decoding, and piece ranges.
#include "swarmkeep/file_info.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "torrent_path.hpp"

namespace {

using swarmkeep::file_path_from_components;
using swarmkeep_bencode::as_bytes;
using swarmkeep_bencode::ByteView;
using BV = swarmkeep_bencode::BencodeValue;

// The views point into the strings of parts, which must outlive the result. The loop takes each
// string by reference because a view of a loop copy would dangle as soon as the next round began.
std::vector<ByteView> views(const std::vector<std::string>& parts) {
    std::vector<ByteView> out;
    for (const auto& p : parts) {
        out.push_back(as_bytes(p));
    }
    return out;
}

struct PathCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the list and hold
    // just letters, digits and underscores.
    const char* name;
    std::vector<std::string> components;
    std::string expected;  // the relative path, or the error message
    bool ok;
};

// The base of the TEST_P cases. The plain TESTs below that also say FilePath derive from
// testing::Test and take no parameter; the Components/ prefix keeps the two groups apart in test
// names.
class FilePath : public testing::TestWithParam<PathCase> {};

TEST_P(FilePath, PlainNamesOnly) {
    const PathCase& c = GetParam();
    const auto parts = views(c.components);
    const auto got = file_path_from_components(parts, std::nullopt);
    // The ASSERT in each branch ends the test before the next line can use a value or an error
    // that is not there, and prints the other side of the result on failure.
    if (c.ok) {
        ASSERT_TRUE(got.has_value()) << got.error().chain();
        EXPECT_EQ(got->native(), c.expected);
    } else {
        ASSERT_FALSE(got.has_value()) << got->native();
        EXPECT_EQ(got.error().chain(), c.expected);
    }
}

// Refusal messages quote the component, so the empty one leaves two spaces in a row. One letter
// before a colon reads as a drive and C:x is refused, while ab:c stays an ordinary name. An
// undecodable component drops itself and what follows: {a, 0xFF, b} gives a, and with 0xFF first
// nothing is left, the same error as for an empty list. The NUL case passes the length 3 because a
// string built from the bare literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Components, FilePath,
    testing::Values(
        PathCase{"nested", {"a", "b.txt"}, "a/b.txt", true},
        PathCase{"trailing_separator_adds_nothing", {"a/"}, "a", true},
        PathCase{"colon_inside_name", {"ab:c"}, "ab:c", true},
        PathCase{"parent", {"..", "x"}, "refusing torrent: .. is not a plain file name", false},
        PathCase{"parent_in_one_component", {"../x"}, "refusing torrent: ../x is not a plain file name", false},
        PathCase{"absolute", {"/etc/x"}, "refusing torrent: /etc/x is not a plain file name", false},
        PathCase{"root_only", {"/"}, "refusing torrent: / is not a plain file name", false},
        PathCase{
            "backslash_parents", {"a\\..\\..\\x"}, "refusing torrent: a\\..\\..\\x is not a plain file name", false},
        PathCase{"drive", {"C:\\x"}, "refusing torrent: C:\\x is not a plain file name", false},
        PathCase{"drive_relative", {"C:x"}, "refusing torrent: C:x is not a plain file name", false},
        PathCase{"share", {"\\\\server\\x"}, "refusing torrent: \\\\server\\x is not a plain file name", false},
        PathCase{"two_names", {"a/b"}, "refusing torrent: a/b is not a plain file name", false},
        PathCase{"dot", {"."}, "refusing torrent: . is not a plain file name", false},
        PathCase{"nul_byte",
                 {std::string("a\0b", 3)},
                 "refusing torrent: " + std::string("a\0b", 3) + " is not a plain file name",
                 false},
        PathCase{"no_components", {}, "refusing torrent: a file has no name", false},
        PathCase{"empty_component", {""}, "refusing torrent:  is not a plain file name", false},
        PathCase{"undecodable_ends_the_path", {"a", "\xff", "b"}, "a", true},
        PathCase{"undecodable_first", {"\xff"}, "refusing torrent: a file has no name", false}),
    [](const testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

TEST(FilePath, ByteOrderMarksSelectTheEncoding) {
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows, and c, a and f are all hex digits.
    const std::string utf8_bom =
        "\xEF\xBB\xBF"
        "caf\xC3\xA9";
    // The explicit lengths keep the zero bytes: four bytes make two UTF-16 units, where a string
    // built from the bare literal would stop after the h.
    const std::string utf16le = std::string("\xFF\xFE", 2) + std::string("h\0i\0", 4);
    const std::string utf16be = std::string("\xFE\xFF", 2) + std::string("\0h\0i", 4);
    const std::vector<ByteView> parts{as_bytes(utf8_bom), as_bytes(utf16le), as_bytes(utf16be)};
    // GBK is declared, yet each component carries its own mark and the mark wins, so three
    // encodings come out as one UTF-8 path.
    const auto got = file_path_from_components(parts, std::string_view("GBK"));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(got->native(), "caf\xC3\xA9/hi/hi");
}

TEST(FilePath, TheDeclaredEncodingDecodesOtherNames) {
    // U+4E2D U+6587 in GBK.
    const std::string gbk = "\xD6\xD0\xCE\xC4";
    const std::vector<ByteView> parts{as_bytes(gbk)};
    const auto got = file_path_from_components(parts, std::string_view("GBK"));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    // Two bytes for each character in GBK become three in UTF-8. With no declared encoding the
    // single component cannot be decoded, so no name is left and the call fails.
    EXPECT_EQ(got->native(), "\xE4\xB8\xAD\xE6\x96\x87");
    // The same bytes are no UTF-8.
    EXPECT_FALSE(file_path_from_components(parts, std::nullopt).has_value());
}

TEST(FilePath, ADecodedSeparatorIsStillRefused) {
    // UTF-16 "..\x": the separators appear only after decoding.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string(".\0.\0\\\0x\0", 8);
    const std::vector<ByteView> parts{as_bytes(utf16)};
    const auto got = file_path_from_components(parts, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain(), "refusing torrent: ..\\x is not a plain file name");
}

TEST(TorrentPath, ComponentsAsAWindowsFileSystemReadsThem) {
    using K = swarmkeep::PathComponentKind;
    const auto kinds = [](std::string_view p) {
        std::vector<K> out;
        for (const auto& c : swarmkeep::split_torrent_path(p)) {
            out.push_back(c.kind);
        }
        return out;
    };
    // A backslash separates like a slash. The dot at the start is kept but the inner one is not,
    // so ./a/./b has three components; doubled and trailing separators add none. Server and share
    // together form one prefix, as a drive does, and the separator after either is the root.
    EXPECT_EQ(kinds("a/b\\c"), (std::vector<K>{K::normal, K::normal, K::normal}));
    EXPECT_EQ(kinds("./a/./b"), (std::vector<K>{K::cur_dir, K::normal, K::normal}));
    EXPECT_EQ(kinds("\\\\server\\share\\x"), (std::vector<K>{K::prefix, K::root_dir, K::normal}));
    EXPECT_EQ(kinds("C:\\x"), (std::vector<K>{K::prefix, K::root_dir, K::normal}));
    EXPECT_EQ(kinds("/etc//x/"), (std::vector<K>{K::root_dir, K::normal, K::normal}));
    EXPECT_EQ(kinds("a/../b"), (std::vector<K>{K::normal, K::parent_dir, K::normal}));
    EXPECT_EQ(swarmkeep::split_torrent_path("C:\\x").front().debug(), "Prefix(\"C:\")");
}

swarmkeep_bencode::ByteBuffer encode(const BV& v) { return v.encode().value(); }

// A null attr leaves the key out, which makes an ordinary file; the value p marks padding.
BV file(std::int64_t length, BV::List path, const char* attr = nullptr) {
    BV::Dict d{{"length", length}, {"path", std::move(path)}};
    if (attr != nullptr) {
        d.emplace_back("attr", attr);
    }
    return d;
}

// Pieces of 16384 over 51001 bytes: a [0,2), the empty file [1,1), c [1,4), the
// padding [3,4) and d [3,4).
TEST(FileInfos, OffsetsAndPieceRanges) {
    // 51001 bytes need four pieces, since three hold 49152, so pieces is four 20-byte hashes.
    // Their content is filler: nothing here reads file data or compares a hash.
    const BV info =
        BV::Dict{{"name", "set"},
                 {"piece length", 16384},
                 {"files", BV::List{file(20000, {"a"}), file(0, {"sub", "empty"}), file(30000, {"sub", "c"}),
                                    file(1000, {".pad", "1000"}, "p"), file(1, {"d"})}},
                 {"pieces", std::string(20 * 4, 'h')}};
    const auto bytes = encode(info);
    const auto parsed = swarmkeep_bencode::parse_info(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
    const auto files = swarmkeep::file_infos(*parsed, std::nullopt);
    ASSERT_TRUE(files.has_value()) << files.error().chain();
    ASSERT_EQ(files->size(), 5u);
    struct Want {
        const char* path;
        std::uint64_t offset, length;
        std::uint32_t first, end;
        bool padding;
    };
    // Offsets are running sums of the lengths, padding included, and the paths leave out the
    // torrent name. sub/c covers bytes 20000 to 49999: 20000 / 16384 is 1 and 49999 / 16384 is 3,
    // so it runs from piece 1 to the exclusive end 4. The empty file begins and ends at the piece
    // its offset falls in.
    const Want want[] = {{"a", 0, 20000, 0, 2, false},
                         {"sub/empty", 20000, 0, 1, 1, false},
                         {"sub/c", 20000, 30000, 1, 4, false},
                         {".pad/1000", 50000, 1000, 3, 4, true},
                         {"d", 51000, 1, 3, 4, false}};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& f = (*files)[i];
        EXPECT_EQ(f.relative_filename.native(), want[i].path) << i;
        EXPECT_EQ(f.offset, want[i].offset) << i;
        EXPECT_EQ(f.length, want[i].length) << i;
        EXPECT_EQ(f.first_piece, want[i].first) << i;
        EXPECT_EQ(f.end_piece, want[i].end) << i;
        EXPECT_EQ(f.padding(), want[i].padding) << i;
    }
}

// With length in place of files there is one record, whose path is the name itself. 40000 bytes
// make two full pieces and a part, hence 60 bytes of hashes and an end piece of 3.
TEST(FileInfos, ASingleFileIsNamedByTheTorrent) {
    const BV info =
        BV::Dict{{"name", "disk.iso"}, {"piece length", 16384}, {"length", 40000}, {"pieces", std::string(60, 'h')}};
    const auto bytes = encode(info);
    const auto files = swarmkeep::file_infos(swarmkeep_bencode::parse_info(bytes).value(), std::nullopt);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().relative_filename.native(), "disk.iso");
    EXPECT_EQ(files->front().end_piece, 3u);
}

// The bad name is the second component of the second file, so neither the good file before it nor
// the plain dir in front of it lets the torrent through. The message quotes the bad component
// without dir.
TEST(FileInfos, ATraversingNameRefusesTheTorrent) {
    for (const char* bad : {"../evil", "/etc/passwd", "C:\\Windows\\x", "a\\..\\..\\x", "\\\\server\\share\\x"}) {
        const BV info = BV::Dict{{"name", "set"},
                                 {"piece length", 16384},
                                 {"files", BV::List{file(10, {"ok"}), file(10, {"dir", bad})}},
                                 {"pieces", std::string(20, 'h')}};
        const auto bytes = encode(info);
        const auto files = swarmkeep::file_infos(swarmkeep_bencode::parse_info(bytes).value(), std::nullopt);
        ASSERT_FALSE(files.has_value()) << bad;
        EXPECT_EQ(files.error().chain(), std::string("refusing torrent: ") + bad + " is not a plain file name");
    }
    // A single-file torrent's name is judged the same way.
    const BV single =
        BV::Dict{{"name", "../x"}, {"piece length", 16384}, {"length", 5}, {"pieces", std::string(20, 'h')}};
    const auto bytes = encode(single);
    EXPECT_FALSE(swarmkeep::file_infos(swarmkeep_bencode::parse_info(bytes).value(), std::nullopt).has_value());
}

}  // namespace
