// The queue of one peer's requested uploads: what counts toward the limit on a
// peer's queued requests, and what a peer cannot do to get past it.
#include "torrent_state/live/requested_uploads.hpp"

#include <gtest/gtest.h>

namespace {

using swarmkeep::ChunkInfo;
using swarmkeep::torrent_state::live::RequestedUploads;
using Added = RequestedUploads::Added;

ChunkInfo block(std::uint32_t n) { return ChunkInfo{n / 4, n % 4, n, 16384, (n % 4) * 16384}; }

TEST(RequestedUploads, ACancelOnlyFreesAPlaceOfARequestStillQueued) {
    RequestedUploads queue(3);
    for (std::uint32_t n = 0; n < 3; ++n) {
        ASSERT_EQ(queue.add(block(n)), Added::Queued);
    }
    EXPECT_EQ(queue.add(block(3)), Added::OverLimit);
    queue.sent(block(0));
    // Already sent, never asked, or asked with other bytes: nothing to cancel.
    EXPECT_FALSE(queue.cancel(0, 0, 16384));
    EXPECT_FALSE(queue.cancel(9, 0, 16384));
    EXPECT_FALSE(queue.cancel(0, 16384, 100));
    EXPECT_EQ(queue.counted(), 2u);
    EXPECT_TRUE(queue.cancel(0, 16384, 16384));
    EXPECT_FALSE(queue.cancel(0, 16384, 16384));
    EXPECT_EQ(queue.counted(), 1u);
    EXPECT_EQ(queue.size(), 2u);
    // The cancelled block still goes out, and only then leaves the queue.
    ASSERT_EQ(queue.add(block(3)), Added::Queued);
    ASSERT_EQ(queue.add(block(4)), Added::Queued);
    EXPECT_EQ(queue.add(block(5)), Added::OverLimit);
    queue.sent(block(1));
    EXPECT_EQ(queue.counted(), 3u);
    EXPECT_EQ(queue.size(), 3u);
}

TEST(RequestedUploads, BlocksSentOutOfTurnLeaveWithTheirOwnRequests) {
    RequestedUploads queue(1000);
    // Past the ring's first size, with its start moved on, so that it wraps.
    for (std::uint32_t n = 0; n < 40; ++n) {
        ASSERT_EQ(queue.add(block(n)), Added::Queued);
    }
    for (std::uint32_t n = 0; n < 30; ++n) {
        queue.sent(block(n));
    }
    for (std::uint32_t n = 40; n < 140; ++n) {
        ASSERT_EQ(queue.add(block(n)), Added::Queued);
    }
    EXPECT_EQ(queue.counted(), 110u);
    queue.sent(block(31));
    EXPECT_EQ(queue.counted(), 109u);
    EXPECT_EQ(queue.size(), 110u);  // 30 still holds the front
    queue.sent(block(30));
    EXPECT_EQ(queue.size(), 108u);
    // The same block asked twice, the first request cancelled: each answer takes one.
    ASSERT_EQ(queue.add(block(7)), Added::Queued);
    ASSERT_EQ(queue.add(block(7)), Added::Queued);
    EXPECT_TRUE(queue.cancel(1, 3 * 16384, 16384));
    EXPECT_EQ(queue.counted(), 109u);
    queue.sent(block(7));
    EXPECT_EQ(queue.counted(), 109u);
    queue.sent(block(7));
    EXPECT_EQ(queue.counted(), 108u);
    // A block that was never queued changes nothing.
    queue.sent(block(500));
    EXPECT_EQ(queue.counted(), 108u);
    for (std::uint32_t n = 32; n < 140; ++n) {
        queue.sent(block(n));
    }
    EXPECT_EQ(queue.counted(), 0u);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(RequestedUploads, CancelledRequestsStillWaitingFillItToTwiceTheLimit) {
    RequestedUploads queue(4);
    std::uint32_t n = 0;
    for (; queue.size() < 8; ++n) {
        ASSERT_EQ(queue.add(block(n)), Added::Queued) << n;
        ASSERT_TRUE(queue.cancel(block(n).piece_index, block(n).offset, block(n).size));
    }
    EXPECT_EQ(queue.counted(), 0u);
    EXPECT_EQ(queue.add(block(n)), Added::OverCapacity);
    queue.sent(block(0));
    EXPECT_EQ(queue.add(block(n)), Added::Queued);
}

}  // namespace
