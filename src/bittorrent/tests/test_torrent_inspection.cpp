// Reading .torrent files before they are added: names, files and sizes of v1, v2
// and hybrid torrents, padding files, legacy and UTF-16 names, and the refusals.
#include "bittorrent/torrent_inspection.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "bittorrent/torrent_create.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"
#include "temp_dir.hpp"

namespace {

namespace bs = bittorrent::session;
using swarmkeep_bencode::BencodeValue;
using Dict = BencodeValue::Dict;
using List = BencodeValue::List;

BencodeValue file(std::int64_t length, List path, std::string attr = "") {
    Dict d{{"length", length}, {"path", std::move(path)}};
    if (!attr.empty()) {
        d.emplace_back("attr", attr);
    }
    return d;
}

// A torrent of the info entries given, with the right number of zero piece hashes.
std::vector<std::byte> torrent(Dict info, std::int64_t total) {
    const std::int64_t piece = 16384;
    info.emplace_back("piece length", piece);
    info.emplace_back("pieces", std::string(static_cast<std::size_t>((total + piece - 1) / piece) * 20, '\0'));
    BencodeValue root(Dict{{"info", BencodeValue(std::move(info))}});
    auto bytes = root.encode().value();
    return {bytes.begin(), bytes.end()};
}

std::expected<bs::TorrentInspection, std::string> inspect(const std::vector<std::byte>& bytes) {
    return bs::inspect_torrent_file(bytes);
}

TEST(Inspect, AMultiFileTorrentWithPaddingFiles) {
    const auto bytes = torrent({{"name", "set"},
                                {"files", List{file(100, {"dir", "a.bin"}), file(16284, {".pad", "16284"}, "p"),
                                               file(200, {"b.bin"}), file(16184, {".pad", "16284"}, "p")}}},
                               100 + 16284 + 200 + 16184);
    const auto got = inspect(bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, "set");
    ASSERT_EQ(got->files.size(), 4u);
    EXPECT_EQ(got->files[0].path, "dir/a.bin");
    EXPECT_TRUE(got->files[1].padding);
    EXPECT_EQ(got->files[3].index, 3u);
    EXPECT_EQ(got->total_size, 300u);
}

TEST(Inspect, ASingleFileWithoutANameIsTorrentContent) {
    const auto got = inspect(torrent({{"length", 5000}}, 5000));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, "(unnamed torrent)");
    ASSERT_EQ(got->files.size(), 1u);
    EXPECT_EQ(got->files[0].path, "torrent-content");
    EXPECT_EQ(got->total_size, 5000u);
}

TEST(Inspect, NamesInUtf16AndInALegacyEncoding) {
    // "Фильм" in UTF-16 little-endian with its mark.
    const std::string utf16("\xFF\xFE\x24\x04\x38\x04\x3B\x04\x4C\x04\x3C\x04", 12);
    auto got = inspect(torrent({{"name", utf16}, {"length", 10}}, 10));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, "Фильм");
    // The same kind of text in windows-1251, long enough for the detector.
    const std::string cp1251 =
        "\xcf\xf0\xe8\xea\xeb\xfe\xf7\xe5\xed\xe8\xff \xf8\xf3\xf0\xe8\xea\xe0 \xe8 \xe5\xe3\xee "
        "\xe4\xf0\xf3\xe7\xe5\xe9 \xe2 \xe1\xee\xeb\xfc\xf8\xee\xec \xe3\xee\xf0\xee\xe4\xe5";
    got = inspect(torrent({{"name", cp1251}, {"length", 10}}, 10));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, "Приключения шурика и его друзей в большом городе");
}

struct RefusalCase {
    std::string name;
    std::vector<std::byte> bytes;
    std::string error;
};
class Refusal : public ::testing::TestWithParam<RefusalCase> {};
TEST_P(Refusal, SaysWhy) {
    const auto got = inspect(GetParam().bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), GetParam().error);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"both_modes", torrent({{"name", "x"}, {"length", 5}, {"files", List{file(5, {"a"})}}}, 5),
                    "Failed to parse torrent file: torrent can't be both in single and multi-file mode"},
        RefusalCase{"zero_length", torrent({{"name", "x"}, {"files", List{file(0, {"a"})}}}, 0),
                    "Failed to parse torrent file: torrent with 0 length is useless"},
        RefusalCase{"traversal", torrent({{"name", "x"}, {"files", List{file(5, {".."})}}}, 5),
                    "Failed to parse torrent file: path traversal detected, \"..\" in filename"},
        RefusalCase{"separator", torrent({{"name", "x"}, {"files", List{file(5, {"a/b"})}}}, 5),
                    "Failed to parse torrent file: suspicious separator in filename"},
        RefusalCase{"empty_component", torrent({{"name", "x"}, {"files", List{file(5, {"a", "", "b"})}}}, 5),
                    "Failed to parse torrent file: empty component in filename"},
        RefusalCase{"dot_component", torrent({{"name", "x"}, {"files", List{file(5, {".", "b"})}}}, 5),
                    "Failed to parse torrent file: \".\" component in filename"},
        RefusalCase{"nul_in_a_component",
                    torrent({{"name", "x"}, {"files", List{file(5, {std::string("a\0b", 3)})}}}, 5),
                    "Failed to parse torrent file: NUL character in filename"},
        RefusalCase{"nul_in_a_single_files_name", torrent({{"name", std::string("a\0b", 3)}, {"length", 5}}, 5),
                    "Failed to parse torrent file: NUL character in filename"},
        RefusalCase{"drive_prefix", torrent({{"name", "x"}, {"files", List{file(5, {"C:evil"})}}}, 5),
                    "Failed to parse torrent file: suspicious drive prefix in filename"},
        RefusalCase{"duplicate", torrent({{"name", "x"}, {"files", List{file(5, {"a"}), file(5, {"a"})}}}, 10),
                    "Failed to parse torrent file: duplicate filenames in torrent"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(Inspect, NotATorrentAtAll) {
    const std::string junk = "hello";
    const auto got = bs::inspect_torrent_file(swarmkeep_bencode::as_bytes(junk));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Failed to parse torrent file: ")) << got.error();
}

TEST(Inspect, V2OnlyAndHybridJoinWithThePlatformsSeparator) {
    fw_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "src" / "dir");
    std::ofstream(dir.path() / "src" / "dir" / "file.bin", std::ios::binary) << std::string(40000, 'v');
    std::ofstream(dir.path() / "src" / "top.txt", std::ios::binary) << "t";
    namespace tc = bittorrent::torrent_create;
    tc::TorrentCreateOptions options;
    options.source = dir.path() / "src";
    options.version = tc::TorrentVersion::V2;
    const auto v2 = tc::create(options);
    ASSERT_TRUE(v2) << v2.error().chain();
    auto got = bs::inspect_torrent_file(*v2);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> paths;
    for (const auto& f : got->files) {
        paths.push_back(f.path);
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "dir/file.bin"), paths.end());
    EXPECT_EQ(got->total_size, 40001u);

    options.version = tc::TorrentVersion::Hybrid;
    const auto hybrid = tc::create(options);
    ASSERT_TRUE(hybrid) << hybrid.error().chain();
    got = bs::inspect_torrent_file(*hybrid);
    ASSERT_TRUE(got) << got.error();
    paths.clear();
    for (const auto& f : got->files) {
        paths.push_back(f.path);
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "dir/file.bin"), paths.end());
    EXPECT_EQ(got->total_size, 40001u);
}

}  // namespace
