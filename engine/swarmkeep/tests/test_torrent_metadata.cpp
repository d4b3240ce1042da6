// A torrent's metadata without its piece hashes, as a waiting seed keeps it, and
// the whole metadata read back from its torrent file.
#include "swarmkeep/torrent_metadata.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/live_harness.hpp"

namespace {

using swarmkeep::TorrentMetadata;
using swarmkeep_bencode::ByteBuffer;

ByteBuffer bytes_of(std::string_view text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

std::string text_of(swarmkeep_bencode::ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The metadata as a restore makes it: parsed within the torrent's bytes.
std::shared_ptr<const TorrentMetadata> within(const ByteBuffer& torrent_bytes) {
    const auto parsed = swarmkeep_bencode::parse_torrent(torrent_bytes).value();
    const auto offset = static_cast<std::size_t>(parsed.info.raw.data() - torrent_bytes.data());
    return TorrentMetadata::create_within(torrent_bytes, offset, parsed.info.raw.size()).value();
}

// 80 pieces of 16 KiB over two files, one in a folder.
live_test::GeneratedTorrent real_size(std::uint32_t seed) {
    return live_test::generate_torrent("big", {{"a.bin", 1000000}, {"sub/b.bin", 310720}}, 16384, seed);
}

TEST(TorrentMetadataWithoutHashes, KeepsWhatARowShowsAndNothingToCheckAgainst) {
    const auto torrent = real_size(1);
    const auto full = within(torrent.torrent_bytes);
    const auto slim = full->without_piece_hashes();
    ASSERT_TRUE(slim);
    EXPECT_TRUE(slim->piece_hashes_dropped());
    EXPECT_FALSE(full->piece_hashes_dropped());
    EXPECT_TRUE(slim->info().pieces.empty());
    EXPECT_TRUE(slim->info_bytes().empty());
    EXPECT_TRUE(slim->torrent_bytes().empty());

    EXPECT_EQ(slim->name(), "big");
    EXPECT_EQ(slim->info_hashes().v1, full->info_hashes().v1);
    EXPECT_EQ(slim->lengths().total_length(), 1310720u);
    EXPECT_EQ(slim->lengths().total_pieces(), 80u);
    EXPECT_EQ(slim->info().piece_length, 16384u);
    EXPECT_TRUE(slim->has_own_folder());
    ASSERT_EQ(slim->files().size(), 2u);
    EXPECT_EQ(slim->files()[1].relative_filename, std::filesystem::path("sub/b.bin"));
    EXPECT_EQ(slim->files()[1].offset, 1000000u);
    EXPECT_EQ(slim->files()[1].first_piece, 61u);
    EXPECT_EQ(slim->files()[1].end_piece, 80u);
    // The parsed info's own views read the same text out of the smaller copy.
    ASSERT_EQ(slim->info().files.size(), 2u);
    ASSERT_EQ(slim->info().files[1].path.size(), 2u);
    EXPECT_EQ(text_of(slim->info().files[1].path[0]), "sub");
    EXPECT_EQ(text_of(slim->info().files[1].path[1]), "b.bin");
    EXPECT_EQ(text_of(slim->info().raw).find("6:pieces0:"), text_of(full->info().raw).find("6:pieces1600:"));
    EXPECT_EQ(slim->without_piece_hashes(), nullptr);
}

TEST(TorrentMetadataWithoutHashes, ReadsThemBackFromTheTorrentFile) {
    const auto torrent = real_size(2);
    const auto full = within(torrent.torrent_bytes);
    const auto slim = full->without_piece_hashes();
    ASSERT_TRUE(slim);
    // The same file, and the same info in a file whose other keys were written anew.
    const std::string info = text_of(full->info_bytes());
    for (const ByteBuffer& file : {torrent.torrent_bytes, bytes_of("d7:comment5:again4:info" + info + "e")}) {
        const auto back = slim->with_piece_hashes(file);
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_FALSE((*back)->piece_hashes_dropped());
        EXPECT_EQ(text_of((*back)->info_bytes()), info);
        EXPECT_EQ(text_of((*back)->info().pieces), text_of(full->info().pieces));
        EXPECT_EQ((*back)->torrent_bytes(), file);
        EXPECT_EQ((*back)->files().size(), 2u);
    }
}

struct RefusedFile {
    std::string name;
    ByteBuffer file;
    std::string chain;
};

class TorrentMetadataRefusesAStoredFile : public testing::TestWithParam<RefusedFile> {};

TEST_P(TorrentMetadataRefusesAStoredFile, ThatIsNotTheTorrentsOwn) {
    const auto slim = within(real_size(3).torrent_bytes)->without_piece_hashes();
    ASSERT_TRUE(slim);
    const auto back = slim->with_piece_hashes(GetParam().file);
    ASSERT_FALSE(back);
    EXPECT_TRUE(back.error().chain().starts_with(GetParam().chain)) << back.error().chain();
}

INSTANTIATE_TEST_SUITE_P(Files, TorrentMetadataRefusesAStoredFile,
                         testing::Values(RefusedFile{"another_torrent", real_size(4).torrent_bytes,
                                                     "the stored torrent file does not match the torrent"},
                                         RefusedFile{"cut_short", bytes_of("d4:infod6:lengthi1e"),
                                                     "the stored torrent file does not match the torrent: "},
                                         RefusedFile{
                                             "empty", {}, "the stored torrent file does not match the torrent: "}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(TorrentMetadataWithoutHashes, IsNotMadeForAFewHashesOrForWholeMetadata) {
    // 7 pieces: 140 bytes of hashes are not worth reading the file again.
    const auto small = within(live_test::generate_torrent("s", {{"a.bin", 101000}}, 16384, 5).torrent_bytes);
    EXPECT_EQ(small->without_piece_hashes(), nullptr);
    // Info bytes held apart from the torrent's (a magnet's metadata from peers).
    const auto torrent = real_size(6);
    EXPECT_EQ(torrent.metadata->without_piece_hashes(), nullptr);
    const auto whole = within(torrent.torrent_bytes)->with_piece_hashes(torrent.torrent_bytes);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().chain(), "the torrent's metadata is whole already");
}

}  // namespace
