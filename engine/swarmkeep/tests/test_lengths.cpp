// Piece and chunk geometry.
#include "swarmkeep/lengths.hpp"

#include <gtest/gtest.h>

namespace {

using swarmkeep::Lengths;

// Checks how a torrent's total size divides into pieces and 16384-byte chunks, and which chunk
// positions are valid. Each table row gives a total and a piece length with the expected numbers,
// and one test compares them all. The later tests use a piece length that is not a multiple of the
// chunk size, so that even full pieces end in a short chunk.
struct GeometryCase {
    const char* name;
    std::uint64_t total;
    std::uint32_t piece_length;
    std::uint32_t last_piece_id;
    std::uint32_t last_piece_length;
    std::uint32_t chunks_per_piece;
    std::uint32_t chunks_in_last;
};

class Geometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, FollowsTheTotalAndPieceLength) {
    const GeometryCase& c = GetParam();
    const auto l = Lengths::make(c.total, c.piece_length);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->last_piece_id(), c.last_piece_id);
    EXPECT_EQ(l->total_pieces(), c.last_piece_id + 1);
    EXPECT_EQ(l->last_piece_length(), c.last_piece_length);
    EXPECT_EQ(l->chunks_per_piece(), c.chunks_per_piece);
    EXPECT_EQ(l->chunks_in_piece(c.last_piece_id), c.chunks_in_last);
    // Every piece but the last has the full number of chunks. For 65537 bytes in pieces of 32768
    // that is 2 * 2 + 1 = 5.
    EXPECT_EQ(l->total_chunks(), c.last_piece_id * c.chunks_per_piece + c.chunks_in_last);
    // An id just past the end gives size 0 rather than an error.
    EXPECT_EQ(l->piece_size(c.last_piece_id + 1), 0u);
}

// 65537 is two full pieces plus one byte. When the total divides evenly, the last piece has the
// full length, not the remainder of 0. A single byte over 16384 already needs a second chunk, and
// a piece of 1000 bytes is one short chunk.
INSTANTIATE_TEST_SUITE_P(Torrents, Geometry,
                         testing::Values(GeometryCase{"last_piece_one_byte", 65537, 32768, 2, 1, 2, 1},
                                         GeometryCase{"last_piece_one_chunk", 32768 + 16384, 32768, 1, 16384, 2, 1},
                                         GeometryCase{"last_piece_one_byte_over_a_chunk", 32768 + 16385, 32768, 1,
                                                      16385, 2, 2},
                                         GeometryCase{"exact_pieces", 3 * 32768, 32768, 2, 32768, 2, 2},
                                         GeometryCase{"one_piece", 100, 262144, 0, 100, 16, 1},
                                         GeometryCase{"piece_shorter_than_a_chunk", 10000, 1000, 9, 1000, 1, 1}),
                         [](const testing::TestParamInfo<GeometryCase>& p) { return std::string(p.param.name); });

TEST(Lengths, ZeroLengthIsRefused) {
    const auto l = Lengths::make(0, 16384);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().chain(), "torrent with 0 length is useless");
}

TEST(Lengths, ChunksOfAPiece) {
    const auto l = Lengths::make(2 * 40000 + 1, 40000).value();  // 3 chunks per piece
    const auto c = l.chunk_info(1, 2).value();
    // The fields are piece, chunk within it, chunk within the torrent (1 * 3 + 2 = 5), size (7232)
    // and offset in the piece.
    EXPECT_EQ(c, (swarmkeep::ChunkInfo{1, 2, 5, 40000 - 2 * 16384, 32768}));
    EXPECT_FALSE(l.chunk_info(1, 3).has_value());
    // The last piece holds the one byte left over from 80001, so its only chunk has size 1 and
    // torrent-wide index 6.
    EXPECT_EQ(l.chunk_info(2, 0).value(), (swarmkeep::ChunkInfo{2, 0, 6, 1, 0}));
    EXPECT_FALSE(l.chunk_info(3, 0).has_value());
}

// The arguments are piece, offset and block length. The offset must be a multiple of 16384 and the
// length must equal that chunk's own size, which is 7232 for the last chunk of a full piece here.
TEST(Lengths, AReceivedBlockMustBeExactlyAChunk) {
    const auto l = Lengths::make(2 * 40000 + 1, 40000).value();
    EXPECT_TRUE(l.chunk_info_from_received(0, 16384, 16384).has_value());
    EXPECT_TRUE(l.chunk_info_from_received(0, 32768, 40000 - 32768).has_value());
    EXPECT_FALSE(l.chunk_info_from_received(0, 32768, 16384).has_value());  // longer than the last chunk
    EXPECT_FALSE(l.chunk_info_from_received(0, 16383, 16384).has_value());  // not on a chunk boundary
    EXPECT_FALSE(l.chunk_info_from_received(0, 0, 16383).has_value());
    // 49152 is 3 * 16384, a proper chunk boundary, but the piece ends at 40000.
    EXPECT_FALSE(l.chunk_info_from_received(0, 49152, 16384).has_value());  // past the piece
    EXPECT_FALSE(l.chunk_info_from_received(3, 0, 1).has_value());
    EXPECT_TRUE(l.chunk_info_from_received(2, 0, 1).has_value());
}

}  // namespace
