// Query rate limits per source address and for all sources together.
#include <gtest/gtest.h>

#include "swarmkeep/dht/detail/rate_limiter.hpp"

namespace swarmkeep_dht::detail {
namespace {

using namespace std::chrono_literals;

IpAddr source(std::uint8_t last) { return IpAddr::v4({127, 0, 0, last}); }

int allowed(RateLimiter& limiter, const IpAddr& ip, int tries, RateLimiter::TimePoint now) {
    int n = 0;
    for (int i = 0; i < tries; ++i) {
        n += limiter.allow(ip, now) ? 1 : 0;
    }
    return n;
}

const auto t0 = std::chrono::steady_clock::now();

TEST(RateLimiter, OneSourceGetsItsBurstThenItsRate) {
    RateLimiter limiter(RateLimits{10.0, 20.0, 1000.0, 1000.0, 100}, t0);
    EXPECT_EQ(allowed(limiter, source(2), 100, t0), 20);
    EXPECT_EQ(allowed(limiter, source(2), 100, t0 + 1s), 10);
}

TEST(RateLimiter, AFloodingSourceLeavesOthersTheirShare) {
    RateLimiter limiter(RateLimits{10.0, 20.0, 1000.0, 1000.0, 100}, t0);
    EXPECT_EQ(allowed(limiter, source(2), 10'000, t0), 20);
    EXPECT_EQ(allowed(limiter, source(3), 100, t0), 20);
}

TEST(RateLimiter, EverybodyTogetherIsBounded) {
    RateLimiter limiter(RateLimits{10.0, 20.0, 5.0, 30.0, 100}, t0);
    EXPECT_EQ(allowed(limiter, source(2), 100, t0), 20);
    EXPECT_EQ(allowed(limiter, source(3), 100, t0), 10);
}

TEST(RateLimiter, TheSourceTableIsBounded) {
    RateLimiter limiter(RateLimits{10.0, 20.0, 1e9, 1e9, 4}, t0);
    for (std::uint8_t i = 2; i < 6; ++i) {
        EXPECT_TRUE(limiter.allow(source(i), t0));
    }
    // Full of sources that are still busy: a fifth is refused, not tracked.
    EXPECT_FALSE(limiter.allow(source(9), t0));
    EXPECT_EQ(limiter.tracked_sources(), 4u);
    // Once they have been idle long enough to be forgotten, there is room again.
    EXPECT_TRUE(limiter.allow(source(9), t0 + 10s));
    EXPECT_LE(limiter.tracked_sources(), 4u);
}

}  // namespace
}  // namespace swarmkeep_dht::detail
