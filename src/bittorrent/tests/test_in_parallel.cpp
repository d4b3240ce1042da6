// Work split over threads: every item once, whatever the split, and a failure in
// any part reaches the caller after every part has ended.
#include "bittorrent/detail/in_parallel.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bittorrent::session::detail::in_parallel;

struct Split {
    std::size_t n;
    std::size_t per_thread;
    std::size_t most_threads;
};

class InParallel : public ::testing::TestWithParam<Split> {};

TEST_P(InParallel, VisitsEveryItemExactlyOnce) {
    const Split split = GetParam();
    std::vector<std::atomic<int>> visits(split.n);
    in_parallel(
        split.n, [&](std::size_t k) { visits[k].fetch_add(1); }, split.per_thread, split.most_threads);
    for (std::size_t k = 0; k < split.n; ++k) {
        ASSERT_EQ(visits[k].load(), 1) << "item " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, InParallel,
                         ::testing::Values(Split{0, 10, 4}, Split{1, 10, 4}, Split{19, 10, 4}, Split{20, 10, 4},
                                           Split{41, 10, 4}, Split{1001, 10, 3}, Split{7, 1, 16}, Split{5, 0, 0}),
                         [](const ::testing::TestParamInfo<Split>& p) {
                             return "n" + std::to_string(p.param.n) + "_per" + std::to_string(p.param.per_thread) +
                                    "_most" + std::to_string(p.param.most_threads);
                         });

TEST(InParallelWork, ALargeJobRunsOnMoreThanOneThread) {
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one core";
    }
    std::mutex mutex;
    std::set<std::thread::id> seen;
    in_parallel(
        4000,
        [&](std::size_t) {
            const std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        },
        1000, 4);
    EXPECT_GT(seen.size(), 1U);
    EXPECT_TRUE(seen.contains(std::this_thread::get_id()));
}

TEST(InParallelWork, AFailureInAnyPartIsThrownAfterEveryPartHasEnded) {
    std::atomic<std::size_t> done{0};
    EXPECT_THROW(in_parallel(
                     4000,
                     [&](std::size_t k) {
                         if (k == 3999) {
                             throw std::runtime_error("last item");
                         }
                         done.fetch_add(1);
                     },
                     1000, 4),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 3999U);
}

}  // namespace
