// The files a flush of the have bits syncs first: those holding a piece the flush
// records and the last one did not.
#include "torrent_state/live/flush_files.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using swarmkeep::Bitfield;
using swarmkeep::torrent_state::live::FilePieces;
using swarmkeep::torrent_state::live::files_to_sync;

Bitfield bits(std::size_t size, const std::vector<std::size_t>& set) {
    Bitfield out(size);
    for (const std::size_t i : set) {
        out.set(i, true);
    }
    return out;
}

// Ten pieces over four files: a [0, 4), b [3, 6) sharing piece 3, an empty file at
// piece 6, c [6, 10).
const std::vector<FilePieces> k_files = {{400, 0, 4}, {300, 3, 6}, {0, 6, 6}, {400, 6, 10}};

struct Case {
    std::string name;
    std::vector<std::size_t> flushing;
    std::vector<std::size_t> flushed;
    std::vector<std::size_t> expected;
};

class FilesToSync : public testing::TestWithParam<Case> {};

TEST_P(FilesToSync, AreThoseOfThePiecesNotFlushedBefore) {
    const Case& c = GetParam();
    EXPECT_EQ(files_to_sync(bits(10, c.flushing), bits(10, c.flushed), k_files), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilesToSync,
                         testing::Values(Case{"NothingNew", {0, 1}, {0, 1}, {}},
                                         Case{"OnePieceOfTheFirstFile", {0, 1}, {0}, {0}},
                                         Case{"APieceTwoFilesShare", {3}, {}, {0, 1}},
                                         Case{"TheLastPiece", {9}, {}, {3}},
                                         Case{"TheEmptyFileHoldsNone", {6}, {}, {3}},
                                         Case{"PiecesFlushedBeforeAreLeftOut", {0, 4, 9}, {0, 9}, {1}},
                                         Case{"EveryFile", {0, 5, 7}, {}, {0, 1, 3}}),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// A flushed bitfield shorter than the one flushing counts its missing bits as clear.
TEST(FilesToSync, APiecePastTheFlushedBitsIsNew) {
    EXPECT_EQ(files_to_sync(bits(10, {8}), bits(4, {}), k_files), (std::vector<std::size_t>{3}));
}

}  // namespace
