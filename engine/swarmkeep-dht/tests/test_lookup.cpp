// Iterative lookups: alpha in flight, closest first, done when the k closest
// live candidates have answered, and bounded whatever the answers say.
#include <gtest/gtest.h>

#include "swarmkeep/dht/detail/lookup.hpp"

namespace swarmkeep_dht::detail {
namespace {

NodeId make_id(std::uint8_t first) {
    std::array<std::byte, 20> b{};
    b[0] = std::byte{first};
    return NodeId(b);
}

NodeInfo node(std::uint8_t first) {
    return NodeInfo{make_id(first), SocketAddr(IpAddr::v4({127, 0, 0, 1}), static_cast<std::uint16_t>(1000 + first))};
}

TEST(Lookup, AsksTheClosestFirstAndAtMostAlphaAtOnce) {
    Lookup lookup(make_id(0x00), LookupLimits{2, 2, 64, 100});
    lookup.add_nodes(std::vector<NodeInfo>{node(0x40), node(0x10), node(0x80), node(0x20)});
    EXPECT_EQ(lookup.next(), node(0x10).addr);
    EXPECT_EQ(lookup.next(), node(0x20).addr);
    EXPECT_EQ(lookup.next(), std::nullopt);  // alpha = 2 in flight
    EXPECT_EQ(lookup.in_flight(), 2u);
}

TEST(Lookup, EndsWhenTheKClosestHaveAnswered) {
    Lookup lookup(make_id(0x00), LookupLimits{2, 3, 64, 100});
    lookup.add_nodes(std::vector<NodeInfo>{node(0x40), node(0x80)});
    auto a = lookup.next();
    auto b = lookup.next();
    ASSERT_TRUE(a && b);
    // The first answer names a closer node, which joins the window of the 2 closest.
    lookup.responded(*a, make_id(0x40), std::string("t1"));
    lookup.add_nodes(std::vector<NodeInfo>{node(0x01)});
    EXPECT_EQ(lookup.next(), node(0x01).addr);
    lookup.failed(*b);
    EXPECT_FALSE(lookup.done());
    lookup.responded(node(0x01).addr, make_id(0x01), std::nullopt);
    EXPECT_TRUE(lookup.done());
    const auto closest = lookup.closest_responded(8);
    ASSERT_EQ(closest.size(), 2u);
    EXPECT_EQ(closest[0].first.id, make_id(0x01));
    EXPECT_EQ(closest[1].second, "t1");
}

TEST(Lookup, SeedsAreAskedFirstAndJoinUnderTheIdTheyGive) {
    Lookup lookup(make_id(0x00), LookupLimits{8, 4, 64, 100});
    const SocketAddr seed(IpAddr::v4({127, 0, 0, 9}), 6881);
    lookup.add_nodes(std::vector<NodeInfo>{node(0x40)});
    lookup.add_seed(seed);
    EXPECT_EQ(lookup.next(), seed);
    lookup.responded(seed, make_id(0x02), std::nullopt);
    EXPECT_EQ(lookup.closest_responded(8).at(0).first.addr, seed);
}

TEST(Lookup, DuplicatesAndFarSurplusAreLeftOut) {
    Lookup lookup(make_id(0x00), LookupLimits{8, 4, 3, 100});
    lookup.add_nodes(std::vector<NodeInfo>{node(0x40), node(0x40), node(0x80), node(0x20), node(0x10)});
    int asked = 0;
    while (lookup.next()) {
        ++asked;
    }
    EXPECT_EQ(asked, 3);  // 0x80 was the farthest beyond the three kept
}

TEST(Lookup, TheQueryBudgetEndsEvenAnEndlessStreamOfCloserNodes) {
    Lookup lookup(make_id(0x00), LookupLimits{8, 1, 64, 5});
    lookup.add_nodes(std::vector<NodeInfo>{node(0xF0)});
    for (std::uint8_t i = 0xEF; i > 0xD0 && !lookup.done(); --i) {
        auto addr = lookup.next();
        if (!addr) {
            break;
        }
        lookup.responded(*addr, NodeId{}, std::nullopt);
        lookup.add_nodes(std::vector<NodeInfo>{node(i)});
    }
    EXPECT_TRUE(lookup.done());
    EXPECT_EQ(lookup.queries_sent(), 5u);
}

}  // namespace
}  // namespace swarmkeep_dht::detail
