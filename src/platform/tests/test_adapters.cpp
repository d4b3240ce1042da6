#include "platform/adapters.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// Every Linux machine has the loopback adapter with 127.0.0.1.
TEST(Adapters, ListsTheLoopbackAdapterWithItsAddress) {
    auto adapters = platform::list_adapters();
    ASSERT_TRUE(adapters);
    const auto lo = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return a.name == "lo"; });
    ASSERT_NE(lo, adapters->end());
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), loopback), lo->ipv4.end());
    // One entry per adapter, however many addresses it has.
    EXPECT_EQ(std::count_if(adapters->begin(), adapters->end(), [](const auto& a) { return a.name == "lo"; }), 1);
}

}  // namespace
