// The routing table: K = 8 per bucket, splits only of the bucket that holds our
// own id, replacement of bad nodes, and the XOR order of closest().
#include <gtest/gtest.h>

#include "swarmkeep/dht/detail/routing_table.hpp"

namespace swarmkeep_dht::detail {
namespace {

// An id whose first byte is `first` and whose last byte is `last`.
NodeId make_id(std::uint8_t first, std::uint8_t last = 0) {
    std::array<std::byte, 20> b{};
    b[0] = std::byte{first};
    b[19] = std::byte{last};
    return NodeId(b);
}

NodeInfo node(std::uint8_t first, std::uint8_t last, std::uint16_t port) {
    return NodeInfo{make_id(first, last), SocketAddr(IpAddr::v4({127, 0, 0, 1}), port)};
}

class RoutingTableTest : public ::testing::Test {
protected:
    TimePoint now = Clock::now();
    RoutingTable table{make_id(0x00), Family::v4};  // our id is all zeros

    // Eight nodes whose ids start with bit 1: they share no bit with ours.
    void fill_far_bucket() {
        for (std::uint8_t i = 0; i < bucket_size; ++i) {
            ASSERT_EQ(table.heard_from(node(0x80, i, 1000 + i), now), RoutingTable::Outcome::added);
        }
    }
};

TEST_F(RoutingTableTest, OneBucketHoldsKNodesThenSplitsOnlyTowardsOurId) {
    fill_far_bucket();
    EXPECT_EQ(table.bucket_count(), 1u);
    // A ninth far node: the only bucket holds our id, so it splits, but every far
    // node stays in bucket 0, which is full and may not split again.
    EXPECT_EQ(table.heard_from(node(0x80, 100, 2000), now), RoutingTable::Outcome::cached);
    EXPECT_EQ(table.bucket_count(), 2u);
    EXPECT_EQ(table.size(), bucket_size);
    // A node sharing one bit (0x40...) lands in the new bucket.
    EXPECT_EQ(table.heard_from(node(0x40, 1, 3000), now), RoutingTable::Outcome::added);
    EXPECT_EQ(table.bucket_of(make_id(0x40)), 1u);
    EXPECT_EQ(table.size(), bucket_size + 1);
}

TEST_F(RoutingTableTest, NearBucketsKeepSplitting) {
    // Eight nodes for each of the prefixes 0..4 shared bits: every bucket fills.
    for (std::uint8_t shared = 0; shared < 5; ++shared) {
        const auto first = static_cast<std::uint8_t>(0x80 >> shared);
        for (std::uint8_t i = 0; i < bucket_size; ++i) {
            table.heard_from(node(first, i, static_cast<std::uint16_t>(1000 + shared * 16 + i)), now);
        }
    }
    EXPECT_EQ(table.size(), 5 * bucket_size);
    // The fifth group fills the last bucket (4 shared bits and closer) without a split.
    EXPECT_EQ(table.bucket_count(), 5u);
    for (std::size_t b = 0; b < 5; ++b) {
        EXPECT_EQ(table.bucket_entries(b).size(), bucket_size) << "bucket " << b;
    }
}

TEST_F(RoutingTableTest, ABadNodeGivesWayToTheNewestReplacement) {
    fill_far_bucket();
    ASSERT_EQ(table.heard_from(node(0x80, 100, 2000), now), RoutingTable::Outcome::cached);
    const SocketAddr first = node(0x80, 0, 1000).addr;
    for (int i = 0; i < bad_failures; ++i) {
        table.failed(first);
    }
    EXPECT_FALSE(table.contains(first));
    EXPECT_TRUE(table.contains(node(0x80, 100, 2000).addr));
    EXPECT_EQ(table.size(), bucket_size);
}

TEST_F(RoutingTableTest, AFullBucketTakesANewcomerInPlaceOfABadNode) {
    fill_far_bucket();
    table.heard_from(node(0x40, 1, 3000), now);  // split once so bucket 0 can no longer split
    const SocketAddr first = node(0x80, 0, 1000).addr;
    for (int i = 0; i < bad_failures; ++i) {
        table.failed(first);
    }
    // No replacement was waiting, so the bad node is still there but no longer offered.
    EXPECT_TRUE(table.contains(first));
    for (const NodeInfo& n : table.closest(make_id(0x80), 20)) {
        EXPECT_NE(n.addr, first);
    }
    EXPECT_EQ(table.heard_from(node(0x80, 200, 4000), now), RoutingTable::Outcome::added);
    EXPECT_FALSE(table.contains(first));
}

TEST_F(RoutingTableTest, ANodeThatKeepsFailingIsDropped) {
    table.heard_from(node(0x80, 0, 1000), now);
    for (int i = 0; i < drop_failures; ++i) {
        table.failed(node(0x80, 0, 1000).addr);
    }
    EXPECT_TRUE(table.empty());
}

TEST_F(RoutingTableTest, ClosestIsInXorOrder) {
    table.heard_from(node(0x80, 0, 1000), now);
    table.heard_from(node(0x40, 0, 1001), now);
    table.heard_from(node(0x20, 0, 1002), now);
    table.heard_from(node(0x21, 0, 1003), now);
    // Target 0x21...: itself, then 0x20 (distance 0x01), 0x40 (0x61), 0x80 (0xA1).
    const auto closest = table.closest(make_id(0x21), 3);
    ASSERT_EQ(closest.size(), 3u);
    EXPECT_EQ(closest[0].id, make_id(0x21));
    EXPECT_EQ(closest[1].id, make_id(0x20));
    EXPECT_EQ(closest[2].id, make_id(0x40));
}

TEST_F(RoutingTableTest, RefusesOurIdOtherFamiliesAndUnusableAddresses) {
    EXPECT_EQ(table.heard_from(NodeInfo{make_id(0x00), SocketAddr(IpAddr::v4({127, 0, 0, 1}), 1)}, now),
              RoutingTable::Outcome::rejected);
    EXPECT_EQ(table.heard_from(NodeInfo{make_id(0x80), *SocketAddr::parse("[::1]:6881")}, now),
              RoutingTable::Outcome::rejected);
    EXPECT_EQ(table.heard_from(NodeInfo{make_id(0x80), SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0)}, now),
              RoutingTable::Outcome::rejected);
    EXPECT_TRUE(table.empty());
}

TEST_F(RoutingTableTest, AnAddressAnsweringUnderANewIdReplacesItsEntry) {
    table.heard_from(node(0x80, 1, 1000), now);
    EXPECT_EQ(table.heard_from(node(0x90, 2, 1000), now), RoutingTable::Outcome::added);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.all()[0].id, make_id(0x90, 2));
}

TEST_F(RoutingTableTest, AnotherAddressCannotTakeAKnownIdThatStillAnswers) {
    table.heard_from(node(0x80, 1, 1000), now);
    EXPECT_EQ(table.heard_from(node(0x80, 1, 1001), now), RoutingTable::Outcome::rejected);
    EXPECT_EQ(table.all()[0].addr.port(), 1000);
}

TEST_F(RoutingTableTest, LoadedNodesAreQuestionableUntilTheyAnswer) {
    ASSERT_EQ(table.add_unverified(node(0x80, 1, 1000)), RoutingTable::Outcome::added);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(table.bucket_entries(0)[0].good(now));
    EXPECT_EQ(table.to_ping(now, now, 10).size(), 1u);
    table.heard_from(node(0x80, 1, 1000), now);
    EXPECT_TRUE(table.bucket_entries(0)[0].good(now));
    EXPECT_TRUE(table.to_ping(now, now, 10).empty());
    // Good for 15 minutes after the last answer, or while it keeps querying us.
    EXPECT_FALSE(table.bucket_entries(0)[0].good(now + good_for));
    table.queried_by(node(0x80, 1, 1000), now + good_for);
    EXPECT_TRUE(table.bucket_entries(0)[0].good(now + good_for));
}

TEST_F(RoutingTableTest, RandomIdsOfABucketFallInsideIt) {
    fill_far_bucket();
    table.heard_from(node(0x80, 100, 2000), now);  // splits
    table.heard_from(node(0x40, 1, 3000), now);
    for (std::size_t b = 0; b < table.bucket_count(); ++b) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(table.bucket_of(table.random_id_in_bucket(b)), b);
        }
    }
}

TEST_F(RoutingTableTest, BucketsWithoutNewsAreStale) {
    table.heard_from(node(0x80, 1, 1000), now);
    EXPECT_TRUE(table.stale_buckets(now).empty());
    EXPECT_EQ(table.stale_buckets(now + std::chrono::minutes(16)).size(), table.bucket_count());
}

}  // namespace
}  // namespace swarmkeep_dht::detail
