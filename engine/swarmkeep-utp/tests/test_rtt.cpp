// Retransmission timeout from measured round trips: RFC 6298's smoothing with
// BEP 29's bounds (1 s before any sample, never under 500 ms, doubled per timeout).
#include <chrono>

#include <gtest/gtest.h>

#include "swarmkeep/utp/rtt.hpp"

namespace swarmkeep_utp {
namespace {

using std::chrono::milliseconds;

TEST(Rtt, OneSecondBeforeTheFirstSample) {
    const RttEstimator r;
    EXPECT_EQ(r.rto(), milliseconds(1000));
    EXPECT_FALSE(r.srtt().has_value());
}

TEST(Rtt, FollowsRfc6298) {
    RttEstimator r;
    r.add_sample(milliseconds(400));  // srtt 400, rttvar 200
    EXPECT_EQ(r.srtt(), milliseconds(400));
    EXPECT_EQ(r.rttvar(), milliseconds(200));
    EXPECT_EQ(r.rto(), milliseconds(1200));
    r.add_sample(milliseconds(800));  // rttvar 3/4*200 + 1/4*400 = 250, srtt 7/8*400 + 1/8*800 = 450
    EXPECT_EQ(r.rttvar(), milliseconds(250));
    EXPECT_EQ(r.srtt(), milliseconds(450));
    EXPECT_EQ(r.rto(), milliseconds(1450));
}

TEST(Rtt, NeverBelowHalfASecond) {
    RttEstimator r;
    for (int i = 0; i < 20; ++i) {
        r.add_sample(milliseconds(1));
    }
    EXPECT_EQ(r.rto(), milliseconds(500));
}

TEST(Rtt, DoublesPerConsecutiveTimeoutUpToAMinute) {
    RttEstimator r;
    r.add_sample(milliseconds(400));
    EXPECT_EQ(r.backed_off_rto(0), milliseconds(1200));
    EXPECT_EQ(r.backed_off_rto(1), milliseconds(2400));
    EXPECT_EQ(r.backed_off_rto(2), milliseconds(4800));
    EXPECT_EQ(r.backed_off_rto(10), milliseconds(60000));
}

}  // namespace
}  // namespace swarmkeep_utp
