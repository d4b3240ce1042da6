// Which block a peer's request stands for: the torrent's block rules, and the
// padding after a v2-only torrent's last file that libtorrent asks for (it asked
// for { index: 1025, begin: 65536, length: 16384 } of a last piece that ends
// 4143 bytes into that block).
#include "torrent_state/live/request_check.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using swarmkeep::ChunkInfo;
using swarmkeep::Lengths;
using swarmkeep::torrent_state::live::data_part;
using swarmkeep::torrent_state::live::requested_chunk;

constexpr std::uint32_t k_piece = 131072;
constexpr std::uint32_t k_block = 16384;
// Nine pieces, the last one 77777 bytes: four whole blocks and one of 12241.
constexpr std::uint64_t k_off_blocks = 8ULL * k_piece + 65536 + 12241;
// Two pieces, the last one three whole blocks.
constexpr std::uint64_t k_on_block = k_piece + 3ULL * k_block;

struct RequestCase {
    const char* name;
    std::uint64_t total;
    bool padded_tail;
    std::uint32_t index;
    std::uint32_t begin;
    std::uint32_t length;
    std::optional<ChunkInfo> chunk;  // none: refused with `reason`
    const char* reason = "";
};

class RequestedChunk : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestedChunk, ServesTheBlocksOfTheLayoutAndNothingElse) {
    const RequestCase& c = GetParam();
    const auto lengths = Lengths::make(c.total, k_piece);
    ASSERT_TRUE(lengths.has_value());
    const auto got = requested_chunk(*lengths, c.padded_tail, c.index, c.begin, c.length);
    if (c.chunk) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, *c.chunk);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.reason);
    }
}

constexpr const char* k_bad_index = "piece index is invalid";
constexpr const char* k_bad_chunk = "chunk data is invalid";

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestedChunk,
    testing::Values(
        RequestCase{"BlockOfAWholePiece", k_off_blocks, false, 0, k_block, k_block,
                    ChunkInfo{0, 1, 1, k_block, k_block}},
        RequestCase{"ShortBlockWhereTheTorrentEnds", k_off_blocks, false, 8, 65536, 12241,
                    ChunkInfo{8, 4, 68, 12241, 65536}},
        RequestCase{"WholeBlockPastTheEndOfAV1Torrent", k_off_blocks, false, 8, 65536, k_block, std::nullopt,
                    k_bad_chunk},
        RequestCase{"WholeBlockPastTheEndOfAV2OnlyTorrent", k_off_blocks, true, 8, 65536, k_block,
                    ChunkInfo{8, 4, 68, k_block, 65536}},
        RequestCase{"ShortBlockWhereAV2OnlyTorrentEnds", k_off_blocks, true, 8, 65536, 12241,
                    ChunkInfo{8, 4, 68, 12241, 65536}},
        RequestCase{"BlockWhollyInTheV2Padding", k_off_blocks, true, 8, 114688, k_block,
                    ChunkInfo{8, 7, 71, k_block, 114688}},
        RequestCase{"BlockPastThePaddedPiece", k_off_blocks, true, 8, k_piece, k_block, std::nullopt, k_bad_chunk},
        RequestCase{"UnalignedBlockInThePadding", k_off_blocks, true, 8, 90000, k_block, std::nullopt, k_bad_chunk},
        RequestCase{"ShortBlockInThePadding", k_off_blocks, true, 8, 98304, 1000, std::nullopt, k_bad_chunk},
        RequestCase{"PiecePastTheLast", k_off_blocks, true, 9, 0, k_block, std::nullopt, k_bad_index},
        RequestCase{"OversizedBlock", k_off_blocks, true, 0, 0, 2 * k_block, std::nullopt, k_bad_chunk},
        RequestCase{"EmptyBlock", k_off_blocks, true, 8, 65536, 0, std::nullopt, k_bad_chunk},
        RequestCase{"LastFileOnABlockBoundaryV1", k_on_block, false, 1, 3 * k_block, k_block, std::nullopt,
                    k_bad_chunk},
        RequestCase{"LastFileOnABlockBoundaryV2Only", k_on_block, true, 1, 3 * k_block, k_block,
                    ChunkInfo{1, 3, 11, k_block, 3 * k_block}},
        RequestCase{"LastRealBlockOnABlockBoundary", k_on_block, false, 1, 2 * k_block, k_block,
                    ChunkInfo{1, 2, 10, k_block, 2 * k_block}}),
    [](const auto& p) { return std::string(p.param.name); });

struct PartCase {
    const char* name;
    ChunkInfo chunk;
    std::uint32_t data_size;
};

class DataPart : public testing::TestWithParam<PartCase> {};

TEST_P(DataPart, KeepsOnlyTheBytesBeforeTheTorrentsEnd) {
    const auto lengths = Lengths::make(k_off_blocks, k_piece);
    ASSERT_TRUE(lengths.has_value());
    const PartCase& c = GetParam();
    ChunkInfo expected = c.chunk;
    expected.size = c.data_size;
    EXPECT_EQ(data_part(*lengths, c.chunk), expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DataPart,
                         testing::Values(PartCase{"WholeBlockInTheData", ChunkInfo{0, 1, 1, k_block, k_block}, k_block},
                                         PartCase{"ShortLastBlock", ChunkInfo{8, 4, 68, 12241, 65536}, 12241},
                                         PartCase{"BlockAcrossTheEnd", ChunkInfo{8, 4, 68, k_block, 65536}, 12241},
                                         PartCase{"BlockPastTheEnd", ChunkInfo{8, 5, 69, k_block, 81920}, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
