// The in-memory bitfield and the bitfield factory that keeps nothing.
#include "bitv_factory.hpp"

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

}  // namespace
