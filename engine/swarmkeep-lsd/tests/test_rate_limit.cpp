// The per-sender and total limits on announces read, on a clock the test moves.
#include "swarmkeep/lsd/rate_limit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using swarmkeep::lsd::RateLimits;
using swarmkeep::lsd::SenderRateLimit;
using swarmkeep_dualstack_sockets::IpAddr;

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

int allowed(SenderRateLimit& limit, const IpAddr& sender, int tries, SenderRateLimit::Clock::time_point at) {
    int n = 0;
    for (int i = 0; i < tries; ++i)
        n += limit.allow(sender, at) ? 1 : 0;
    return n;
}

const SenderRateLimit::Clock::time_point t0{};

TEST(LsdRateLimit, ASenderGetsItsBurstThenItsRate) {
    SenderRateLimit limit(
        {.per_sender_burst = 4, .per_sender_per_second = 1, .total_burst = 100, .total_per_second = 100});
    EXPECT_EQ(allowed(limit, ip("10.0.0.2"), 50, t0), 4);
    EXPECT_EQ(allowed(limit, ip("10.0.0.2"), 50, t0 + 500ms), 0);
    EXPECT_EQ(allowed(limit, ip("10.0.0.2"), 50, t0 + 3s), 3);
    // Idle time refills no further than the burst.
    EXPECT_EQ(allowed(limit, ip("10.0.0.2"), 50, t0 + 1h), 4);
}

TEST(LsdRateLimit, AFloodingSenderLeavesTheOthersTheirShare) {
    SenderRateLimit limit(
        {.per_sender_burst = 4, .per_sender_per_second = 1, .total_burst = 10, .total_per_second = 1});
    EXPECT_EQ(allowed(limit, ip("10.0.0.66"), 1000, t0), 4);
    EXPECT_EQ(allowed(limit, ip("fd00::7"), 1, t0), 1);
    EXPECT_EQ(allowed(limit, ip("10.0.0.3"), 1, t0), 1);
}

TEST(LsdRateLimit, ManySendersShareTheTotal) {
    SenderRateLimit limit({.per_sender_burst = 2,
                           .per_sender_per_second = 1,
                           .total_burst = 10,
                           .total_per_second = 1,
                           .max_senders = 8});
    int n = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string a = "10.1.0." + std::to_string(i);
        n += allowed(limit, ip(a.c_str()), 2, t0);
    }
    EXPECT_EQ(n, 10);
    EXPECT_LE(limit.senders(), 8u);
}

}  // namespace
