// The chunk tracker's sets and counters through construction, received chunks,
// verified and broken pieces, and selection changes.
//
// The fixture: pieces of 32768 bytes (two chunks) over 163940 bytes, so 6 pieces,
// the last of 100 bytes (one chunk), 11 chunks in all. Files:
//   A [0, 40000)       pieces [0, 2)
//   B [40000, 90000)   pieces [1, 3)
//   C [90000, 163940)  pieces [2, 6)
// Pieces 0, 2 and 5 are had at the start. Long pieces and the chunk set's range
// check have tests of their own.
#include "chunk_tracker.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "swarmkeep/base/log.hpp"

namespace {

using swarmkeep::Bitfield;
using swarmkeep::FileInfo;
using swarmkeep::Lengths;
using swarmkeep::chunk_tracker::ByteCounts;
using swarmkeep::chunk_tracker::ChunkMarkResult;
using swarmkeep::chunk_tracker::ChunkTracker;
using swarmkeep::chunk_tracker::compute_selected_pieces;

constexpr std::uint32_t k_piece = 32768;

FileInfo file(const char* name, std::uint64_t offset, std::uint64_t length, std::uint32_t first, std::uint32_t end,
              bool padding = false) {
    FileInfo f;
    f.relative_filename = name;
    f.offset = offset;
    f.length = length;
    f.first_piece = first;
    f.end_piece = end;
    f.attributes.padding = padding;
    return f;
}

Bitfield bits(std::size_t size, std::initializer_list<std::size_t> set) {
    Bitfield b(size);
    for (auto i : set) {
        b.set(i, true);
    }
    return b;
}

std::vector<std::size_t> set_bits(const Bitfield& b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b.get(i)) {
            out.push_back(i);
        }
    }
    return out;
}

class ChunkTrackerTest : public testing::Test {
protected:
    ChunkTrackerTest()
        : lengths(Lengths::make(163940, k_piece).value()),
          files{file("A", 0, 40000, 0, 2), file("B", 40000, 50000, 1, 3), file("C", 90000, 73940, 2, 6)},
          tracker(make({0, 2, 5}, std::nullopt)) {}

    ChunkTracker make(std::initializer_list<std::size_t> have, const std::optional<std::vector<std::size_t>>& only) {
        auto created = ChunkTracker::create(std::make_unique<swarmkeep::bitv::InMemoryBitfield>(bits(8, have)),
                                            compute_selected_pieces(lengths, only, files), lengths, files);
        EXPECT_TRUE(created.has_value()) << created.error().chain();
        return std::move(*created);
    }

    Lengths lengths;
    std::vector<FileInfo> files;
    ChunkTracker tracker;
};

TEST_F(ChunkTrackerTest, ConstructionFollowsTheHaveAndSelectedSets) {
    EXPECT_EQ(set_bits(tracker.have_bits()), (std::vector<std::size_t>{0, 2, 5}));
    EXPECT_EQ(set_bits(tracker.selected()), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{1, 3, 4}));
    EXPECT_EQ(tracker.needed().size(), 8u);
    // Chunks of the had pieces: 0-1, 4-5 and 10, in a set of 16 bits.
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 4, 5, 10}));
    EXPECT_EQ(tracker.chunk_status().size(), 16u);
    EXPECT_EQ(tracker.counts(), (ByteCounts{65636, 98304, 163940}));
    EXPECT_EQ(tracker.byte_counts(), tracker.counts());
    // A: all of piece 0; B: [65536, 90000) of piece 2; C: [90000, 98304) of piece 2
    // and the 100 bytes of piece 5.
    EXPECT_EQ(tracker.per_file_have_bytes(), (std::vector<std::uint64_t>{32768, 24464, 8404}));
    EXPECT_TRUE(tracker.files_already_complete(files).empty());
}

TEST_F(ChunkTrackerTest, ReceivingAPieceChunkByChunk) {
    EXPECT_EQ(tracker.mark_chunk_received(1, 0, 16384), ChunkMarkResult::PieceIncomplete);
    // The same block again, while the piece still lacks one: incomplete again.
    EXPECT_EQ(tracker.mark_chunk_received(1, 0, 16384), ChunkMarkResult::PieceIncomplete);
    EXPECT_EQ(tracker.mark_chunk_received(1, 16384, 16384), ChunkMarkResult::PieceComplete);
    EXPECT_EQ(tracker.mark_chunk_received(1, 16384, 16384), ChunkMarkResult::AlreadyComplete);
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 10}));
    // A had piece is complete from the start.
    EXPECT_EQ(tracker.mark_chunk_received(5, 0, 100), ChunkMarkResult::AlreadyComplete);
    // Receiving changes no counter.
    EXPECT_EQ(tracker.counts(), (ByteCounts{65636, 98304, 163940}));
}

TEST(ChunkTrackerLongPieces, APieceIsCompleteOnlyWithItsLastChunkWhateverTheOrder) {
    // Pieces of 20 chunks: piece 1 holds chunks [20, 40), which start inside a byte
    // of the chunk set and cover two whole bytes of it.
    constexpr std::uint32_t chunk = 16384;
    constexpr std::uint32_t piece = 20 * chunk;
    const Lengths lengths = Lengths::make(std::uint64_t{3} * piece, piece).value();
    const std::vector<FileInfo> files{file("A", 0, std::uint64_t{3} * piece, 0, 3)};
    auto created = ChunkTracker::create(std::make_unique<swarmkeep::bitv::InMemoryBitfield>(Bitfield(8)),
                                        compute_selected_pieces(lengths, std::nullopt, files), lengths, files);
    ASSERT_TRUE(created.has_value()) << created.error().chain();
    ChunkTracker& tracker = *created;
    for (const std::uint32_t last : {7U, 0U, 3U, 19U}) {
        SCOPED_TRACE(last);
        tracker.mark_piece_broken(1);
        for (std::uint32_t c = 0; c < 20; ++c) {
            if (c != last) {
                EXPECT_EQ(tracker.mark_chunk_received(1, c * chunk, chunk), ChunkMarkResult::PieceIncomplete) << c;
            }
        }
        EXPECT_EQ(tracker.mark_chunk_received(1, last * chunk, chunk), ChunkMarkResult::PieceComplete);
        EXPECT_EQ(tracker.mark_chunk_received(1, last * chunk, chunk), ChunkMarkResult::AlreadyComplete);
    }
    // Its neighbours stay untouched.
    EXPECT_EQ(tracker.mark_chunk_received(0, 19 * chunk, chunk), ChunkMarkResult::PieceIncomplete);
    EXPECT_EQ(tracker.mark_chunk_received(2, 0, chunk), ChunkMarkResult::PieceIncomplete);
}

TEST(BitfieldAllSet, AnsweredForRangesOfEveryShape) {
    // 37 bits, all set but 13 and 20.
    Bitfield b(37);
    for (std::size_t i = 0; i < 37; ++i) {
        b.set(i, i != 13 && i != 20);
    }
    struct Case {
        std::size_t first, count;
        bool all;
    };
    for (const Case& c : std::vector<Case>{
             {0, 13, true},     // within the first bytes, up to the clear bit
             {0, 14, false},    // takes bit 13
             {14, 6, true},     // two partial bytes between the clear bits
             {14, 7, false},    // takes bit 20
             {16, 8, false},    // one whole byte holding bit 20
             {24, 8, true},     // one whole byte
             {21, 16, true},    // a partial byte, a whole one and the partial last one
             {36, 1, true},     // the last bit
             {36, 2, false},    // past the end
             {30, 100, false},  // far past the end
             {0, 37, false},    // everything
             {0, 0, true},      // empty ranges, anywhere
             {37, 0, true},
             {40, 0, true},
         }) {
        EXPECT_EQ(b.all_set(c.first, c.count), c.all) << c.first << " +" << c.count;
    }
    Bitfield full(16);
    for (std::size_t i = 0; i < 16; ++i) {
        full.set(i, true);
    }
    EXPECT_TRUE(full.all_set(0, 16));
    EXPECT_FALSE(Bitfield().all_set(0, 1));
}

TEST_F(ChunkTrackerTest, BlocksThatAreNoChunkChangeNothing) {
    for (auto [piece, begin, length] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>{
             {1, 100, 16384}, {1, 32768, 16384}, {1, 0, 16383}, {1, 0, 16385}, {5, 0, 16384}, {6, 0, 16384}}) {
        EXPECT_FALSE(tracker.mark_chunk_received(piece, begin, length).has_value()) << piece << " " << begin;
    }
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 4, 5, 10}));
}

TEST_F(ChunkTrackerTest, AVerifiedPieceMovesFromNeededToHave) {
    tracker.mark_chunk_received(1, 0, 16384);
    tracker.mark_chunk_received(1, 16384, 16384);
    tracker.mark_piece_verified(1);
    EXPECT_EQ(set_bits(tracker.have_bits()), (std::vector<std::size_t>{0, 1, 2, 5}));
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{3, 4}));
    EXPECT_EQ(tracker.counts(), (ByteCounts{98404, 65536, 163940}));
    // Verifying it again changes nothing.
    tracker.mark_piece_verified(1);
    EXPECT_EQ(tracker.counts(), (ByteCounts{98404, 65536, 163940}));
    EXPECT_EQ(tracker.byte_counts(), tracker.counts());
}

TEST_F(ChunkTrackerTest, APieceThatFailsItsHashStartsOver) {
    EXPECT_EQ(tracker.mark_chunk_received(4, 0, 16384), ChunkMarkResult::PieceIncomplete);
    EXPECT_EQ(tracker.mark_chunk_received(4, 16384, 16384), ChunkMarkResult::PieceComplete);
    swarmkeep::log::Capture capture;
    tracker.mark_piece_broken(4);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "marking piece=4 as broken"));
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{1, 3, 4}));
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 4, 5, 10}));
    EXPECT_EQ(tracker.mark_chunk_received(4, 16384, 16384), ChunkMarkResult::PieceIncomplete);
    EXPECT_EQ(tracker.counts(), (ByteCounts{65636, 98304, 163940}));
}

TEST_F(ChunkTrackerTest, BreakingAHadPieceDoesNothing) {
    swarmkeep::log::Capture capture;
    tracker.mark_piece_broken(2);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{1, 3, 4}));
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 4, 5, 10}));
}

// A piece abandoned in flight: the piece scans cleared its needed bit when a peer
// reserved it; breaking it makes it needed again.
TEST_F(ChunkTrackerTest, AnAbandonedReservationIsNeededAgain) {
    tracker.needed_mut().set(3, false);
    tracker.mark_chunk_received(3, 0, 16384);
    tracker.mark_piece_broken(3);
    EXPECT_TRUE(tracker.needed().get(3));
    EXPECT_EQ(tracker.mark_chunk_received(3, 16384, 16384), ChunkMarkResult::PieceIncomplete);
}

TEST_F(ChunkTrackerTest, DeselectingFilesLeavesSharedPiecesNeeded) {
    // A and B: pieces 0-2.
    const std::vector<std::size_t> ab{0, 1};
    EXPECT_EQ(tracker.update_only_files(ab, files), (ByteCounts{65636, 32768, 98304}));
    EXPECT_EQ(set_bits(tracker.selected()), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{1}));
    // Without A, piece 1 is still B's.
    const std::vector<std::size_t> b{1};
    EXPECT_EQ(tracker.update_only_files(b, files), (ByteCounts{65636, 32768, 65536}));
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{1}));
    // Had pieces stay had whatever is selected.
    EXPECT_EQ(set_bits(tracker.have_bits()), (std::vector<std::size_t>{0, 2, 5}));
    EXPECT_EQ(tracker.counts(), tracker.byte_counts());
}

TEST_F(ChunkTrackerTest, SelectingAFileAddsOnlyItsMissingPiecesWithClearedChunks) {
    tracker = make({0, 2, 5}, std::vector<std::size_t>{0});  // only A: pieces 0, 1
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{1}));
    EXPECT_EQ(tracker.counts(), (ByteCounts{65636, 32768, 65536}));
    // A stray chunk of piece 3 arrived while it was not wanted.
    tracker.mark_chunk_received(3, 0, 16384);

    const std::vector<std::size_t> c{2};  // C: pieces 2-5; 2 and 5 are had
    swarmkeep::log::Capture capture;
    EXPECT_EQ(tracker.update_only_files(c, files), (ByteCounts{65636, 65536, 98404}));
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{3, 4}));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "marking piece=3 as broken"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "marking piece=4 as broken"));
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::debug, "marking piece=2 as broken"));
    EXPECT_EQ(tracker.mark_chunk_received(3, 16384, 16384), ChunkMarkResult::PieceIncomplete);
}

// A tracker that needs nothing (a complete seed) holds no needed set; once a
// selection wants missing pieces, the set is made at its full length.
TEST_F(ChunkTrackerTest, TheNeededSetIsMadeOnlyOnceAPieceIsNeeded) {
    tracker = make({0, 1}, std::vector<std::size_t>{0});  // only A, had whole
    EXPECT_EQ(tracker.needed().size(), 0u);
    EXPECT_FALSE(tracker.needed().get(0));
    EXPECT_EQ(tracker.counts(), (ByteCounts{65536, 0, 65536}));
    // The had pieces' chunks are in, and only theirs.
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(tracker.chunk_status().size(), 16u);
    EXPECT_TRUE(tracker.all_chunks_received(1));
    EXPECT_FALSE(tracker.all_chunks_received(2));
    EXPECT_EQ(tracker.mark_chunk_received(1, 16384, 16384), ChunkMarkResult::AlreadyComplete);
    // Nothing is needed still after a had piece is "broken" or verified again.
    tracker.mark_piece_broken(1);
    tracker.mark_piece_verified(0);
    EXPECT_EQ(tracker.needed().size(), 0u);
    EXPECT_EQ(tracker.counts(), (ByteCounts{65536, 0, 65536}));

    const std::vector<std::size_t> ab{0, 1};  // B adds piece 2
    EXPECT_EQ(tracker.update_only_files(ab, files), (ByteCounts{65536, 32768, 98304}));
    EXPECT_EQ(set_bits(tracker.needed()), (std::vector<std::size_t>{2}));
    EXPECT_EQ(tracker.needed().size(), 8u);
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(tracker.mark_chunk_received(2, 0, 16384), ChunkMarkResult::PieceIncomplete);
    EXPECT_EQ(tracker.mark_chunk_received(2, 16384, 16384), ChunkMarkResult::PieceComplete);
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    tracker.mark_piece_verified(2);
    EXPECT_TRUE(set_bits(tracker.needed()).empty());
    EXPECT_EQ(tracker.counts(), (ByteCounts{98304, 0, 98304}));
}

// A chunk that arrives for an unselected piece of a tracker that needed nothing
// is kept, as any received chunk is, and a piece verified there becomes had.
TEST_F(ChunkTrackerTest, ATrackerThatNeededNothingStillTakesChunksAndPieces) {
    tracker = make({0, 1}, std::vector<std::size_t>{0});
    EXPECT_EQ(tracker.mark_chunk_received(3, 0, 16384), ChunkMarkResult::PieceIncomplete);
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 2, 3, 6}));
    EXPECT_EQ(tracker.needed().size(), 8u);
    EXPECT_TRUE(set_bits(tracker.needed()).empty());
    tracker.mark_piece_verified(5);
    EXPECT_EQ(set_bits(tracker.have_bits()), (std::vector<std::size_t>{0, 1, 5}));
    EXPECT_EQ(tracker.counts(), tracker.byte_counts());
    // The chunk set keeps what was received; a verified piece's own chunks came in
    // through receipt, so the set does not gain them here.
    EXPECT_EQ(set_bits(tracker.chunk_status()), (std::vector<std::size_t>{0, 1, 2, 3, 6}));
}

TEST_F(ChunkTrackerTest, VerifyingAnUnselectedPieceLeavesNeededBytesAlone) {
    tracker = make({0, 2, 5}, std::vector<std::size_t>{0});
    tracker.mark_piece_verified(4);
    EXPECT_EQ(tracker.counts(), (ByteCounts{98404, 32768, 65536}));
    EXPECT_FALSE(tracker.needed().get(4));
}

TEST_F(ChunkTrackerTest, ACompletedPieceCountsIntoItsFiles) {
    tracker.mark_piece_verified(1);
    // A gets [32768, 40000), B gets [40000, 65536): both are complete now.
    EXPECT_EQ(tracker.add_completed_piece_to_files(1, files), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(tracker.per_file_have_bytes(), (std::vector<std::uint64_t>{40000, 50000, 8404}));
    EXPECT_EQ(tracker.files_already_complete(files), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(tracker.is_file_complete(files[0]));
    EXPECT_TRUE(tracker.is_file_complete(files[1]));
    EXPECT_FALSE(tracker.is_file_complete(files[2]));
}

TEST_F(ChunkTrackerTest, AFileOutsideTheHaveSetCountsAsComplete) {
    EXPECT_TRUE(tracker.is_file_complete(file("x", 0, 1, 3, 9)));
    EXPECT_TRUE(tracker.is_file_complete(file("x", 0, 1, 4, 2)));
}

TEST_F(ChunkTrackerTest, AnEmptyFileIsAlwaysComplete) {
    files.push_back(file("empty", 163940, 0, 5, 5));
    tracker = make({}, std::nullopt);
    EXPECT_EQ(tracker.files_already_complete(files), (std::vector<std::size_t>{3}));
}

TEST_F(ChunkTrackerTest, PaddingFilesAreNeverSelected) {
    files = {file("A", 0, 40000, 0, 2), file(".pad", 40000, 58304, 1, 3, true), file("C", 98304, 65636, 3, 6)};
    EXPECT_EQ(set_bits(compute_selected_pieces(lengths, std::nullopt, files)),
              (std::vector<std::size_t>{0, 1, 3, 4, 5}));
    EXPECT_TRUE(set_bits(compute_selected_pieces(lengths, std::vector<std::size_t>{}, files)).empty());
}

// A hybrid torrent's layout: padding from A's end to the next piece and on over
// the whole of piece 2, so piece 1 holds 25536 bytes of it and piece 2 nothing else.
TEST_F(ChunkTrackerTest, TheShownSizeAndProgressLeaveThePaddingOut) {
    files = {file("A", 0, 40000, 0, 2), file(".pad", 40000, 58304, 1, 3, true), file("C", 98304, 65636, 3, 6)};
    tracker = make({0, 2, 5}, std::nullopt);
    // Selected: pieces 0, 1, 3, 4 and 5 (131172 bytes), of which 25536 are padding.
    EXPECT_EQ(tracker.counts(), (ByteCounts{65636, 98304, 131172, 25536, 0}));
    EXPECT_EQ(tracker.counts().shown_total(), 40000u + 65636u);
    // Pieces 0 and 5: all of A's first piece and C's last 100 bytes.
    EXPECT_EQ(tracker.counts().shown_done(), 32868u);

    tracker.mark_piece_verified(1);
    EXPECT_EQ(tracker.counts().held_padding_bytes, 25536u);
    EXPECT_EQ(tracker.counts().shown_done(), 40100u);
    EXPECT_EQ(tracker.byte_counts(), tracker.counts());

    tracker.mark_piece_verified(3);
    tracker.mark_piece_verified(4);
    EXPECT_EQ(tracker.counts().needed_bytes, 0u);
    EXPECT_EQ(tracker.counts().shown_done(), tracker.counts().shown_total());
    EXPECT_EQ(tracker.byte_counts(), tracker.counts());

    // Without A, no selected piece holds padding.
    tracker = make({0, 2, 5}, std::vector<std::size_t>{2});
    EXPECT_EQ(tracker.counts().shown_total(), 65636u);
    EXPECT_EQ(tracker.counts().shown_done(), 100u);
}

TEST_F(ChunkTrackerTest, MismatchedSetsAreRefused) {
    auto wrong_length = ChunkTracker::create(std::make_unique<swarmkeep::bitv::InMemoryBitfield>(Bitfield(16)),
                                             Bitfield(8), lengths, files);
    ASSERT_FALSE(wrong_length.has_value());
    EXPECT_EQ(wrong_length.error().chain(),
              "error computing needed pieces: have_pieces.len() != selected_pieces.len(), 16 != 8");

    // Nine pieces need 16 bits; 8 are one short of the piece count.
    const Lengths nine = Lengths::make(9 * k_piece, k_piece).value();
    auto short_have = ChunkTracker::create(std::make_unique<swarmkeep::bitv::InMemoryBitfield>(Bitfield(8)),
                                           Bitfield(8), nine, files);
    ASSERT_FALSE(short_have.has_value());
    EXPECT_EQ(short_have.error().chain(),
              "error computing chunk status: bug: have_pieces.len() < lengths.total_pieces(); 8 < 9");
}

}  // namespace
