// The in-memory bitfield and the bitfield factory that keeps nothing.
#include "bitv_factory.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/storage_fixtures.hpp"

namespace {

using boost::asio::awaitable;
using swarmkeep::Bitfield;
using swarmkeep::bitv::InMemoryBitfield;
using swarmkeep::bitv::InMemoryBitfieldFactory;
using swarmkeep::bitv::PieceBitfield;

TEST(InMemoryBitfield, HoldsTheBitsAndFlushesNothing) {
    Bitfield bits(9);
    bits.set(8, true);
    InMemoryBitfield b(bits);
    EXPECT_EQ(b.as_bytes().size(), 2u);
    EXPECT_EQ(b.as_bytes()[1], 0x80);
    b.bits_mut().set(0, true);
    EXPECT_TRUE(b.bits().get(0));
    EXPECT_TRUE(b.flush().has_value());
    const std::unique_ptr<PieceBitfield> boxed = std::move(b).into_boxed();
    EXPECT_TRUE(boxed->bits().get(0));
    EXPECT_TRUE(boxed->bits().get(8));
}

TEST(InMemoryBitfieldFactory, FindsNothingAndKeepsWhatItIsGiven) {
    InMemoryBitfieldFactory factory;
    Bitfield bits(16);
    bits.set(3, true);
    storage_test::run([&]() -> awaitable<void> {
        auto opened = co_await factory.open_bitfield(swarmkeep::TorrentId{1});
        EXPECT_TRUE(opened.has_value());
        EXPECT_EQ(opened->get(), nullptr);
        EXPECT_TRUE((co_await factory.remove_bitfield(swarmkeep::TorrentId{1})).has_value());
        auto created = co_await factory.create_bitfield(swarmkeep::TorrentId{1}, bits);
        EXPECT_TRUE(created.has_value());
        EXPECT_EQ((*created)->bits(), bits);
        // Still nothing stored.
        auto again = co_await factory.open_bitfield(swarmkeep::TorrentId{1});
        EXPECT_EQ(again->get(), nullptr);
    }());
}

// Bits held in the object and bits on the heap: every copy, move and assignment
// keeps the bits, and what was moved from is empty. Sizes on both sides of the
// largest set held in the object, and one assignment across that bound each way.
struct StorageCase {
    const char* name;
    std::size_t bits;
    std::size_t other_bits;  // the size of the set assigned over
};

class BitfieldStorage : public testing::TestWithParam<StorageCase> {};

Bitfield patterned(std::size_t bits) {
    Bitfield b(bits);
    for (std::size_t i = 0; i < bits; i += 3) {
        b.set(i, true);
    }
    b.set(bits - 1, true);
    return b;
}

void expect_patterned(const Bitfield& b, std::size_t bits) {
    ASSERT_EQ(b.size(), bits);
    ASSERT_EQ(b.bytes().size(), (bits + 7) / 8);
    for (std::size_t i = 0; i < bits; ++i) {
        EXPECT_EQ(b.get(i), i % 3 == 0 || i == bits - 1) << "bit " << i;
    }
    EXPECT_FALSE(b.get(bits));
}

TEST_P(BitfieldStorage, CopiesMovesAndAssignmentsKeepTheBits) {
    const StorageCase& c = GetParam();
    const Bitfield original = patterned(c.bits);
    expect_patterned(original, c.bits);

    Bitfield copy(original);
    expect_patterned(copy, c.bits);
    EXPECT_EQ(copy, original);
    copy.set(0, false);  // a copy has bits of its own
    EXPECT_TRUE(original.get(0));
    EXPECT_NE(copy, original);

    Bitfield source = patterned(c.bits);
    Bitfield moved(std::move(source));
    expect_patterned(moved, c.bits);
    EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move): moved from is empty
    EXPECT_TRUE(source.bytes().empty());

    Bitfield assigned = patterned(c.other_bits);
    assigned = original;
    expect_patterned(assigned, c.bits);
    Bitfield move_assigned = patterned(c.other_bits);
    Bitfield from = patterned(c.bits);
    move_assigned = std::move(from);
    expect_patterned(move_assigned, c.bits);
    EXPECT_EQ(from.size(), 0u);  // NOLINT(bugprone-use-after-move)

    // From the bytes as a peer sends them: whole bytes, the same bits.
    const Bitfield received = Bitfield::from_bytes(original.bytes());
    EXPECT_EQ(received.size(), (c.bits + 7) / 8 * 8);
    EXPECT_TRUE(std::equal(received.bytes().begin(), received.bytes().end(), original.bytes().begin()));
}

constexpr std::size_t k_in_object = Bitfield::k_inline_bytes * 8;

INSTANTIATE_TEST_SUITE_P(Sizes, BitfieldStorage,
                         testing::Values(StorageCase{"one_bit", 1, 9}, StorageCase{"largest_in_object", k_in_object, 3},
                                         StorageCase{"smallest_on_heap", k_in_object + 1, 5},
                                         StorageCase{"heap_over_object", 4000, 17},
                                         StorageCase{"object_over_heap", 17, 4000},
                                         StorageCase{"heap_over_heap", 5000, 700}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BitfieldStorage, AnEmptySetEqualsOnlyAnEmptySet) {
    EXPECT_EQ(Bitfield(), Bitfield(0));
    EXPECT_NE(Bitfield(), Bitfield(1));
    // Equal bytes, other lengths.
    EXPECT_NE(Bitfield(9), Bitfield(16));
}

}  // namespace
