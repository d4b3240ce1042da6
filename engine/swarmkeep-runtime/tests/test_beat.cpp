// The steady clock's shared beat: the next whole multiple of a period, whatever
// instant a task asks from, so that tasks of related periods wake together.
#include "swarmkeep/runtime/beat.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using swarmkeep::runtime::next_beat;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct BeatCase {
    std::string name;
    Duration now;
    Duration period;
    Duration beat;
};

class NextBeat : public testing::TestWithParam<BeatCase> {};

TEST_P(NextBeat, IsTheFirstMultipleAfterNow) {
    const BeatCase& c = GetParam();
    EXPECT_EQ(next_beat(Instant(c.now), c.period), Instant(c.beat));
}

INSTANTIATE_TEST_SUITE_P(Cases, NextBeat,
                         testing::Values(BeatCase{"between_beats", 1300ms, 1s, 2s},
                                         BeatCase{"on_a_beat_the_next_one", 2s, 1s, 3s},
                                         BeatCase{"a_nanosecond_before_a_beat", 2s - 1ns, 1s, 2s},
                                         // A quarter-second task and a once-a-second one meet on the second.
                                         BeatCase{"quarters_meet_the_second", 1800ms, 250ms, 2s},
                                         BeatCase{"quarters_between_seconds", 1100ms, 250ms, 1250ms},
                                         // Ten-second beats are whole seconds too.
                                         BeatCase{"ten_seconds", 12345ms, 10s, 20s},
                                         BeatCase{"before_the_epoch", -1500ms, 1s, -1s},
                                         BeatCase{"on_a_beat_before_the_epoch", -1s, 1s, 0s},
                                         BeatCase{"no_period_no_wait", 1300ms, 0s, 1300ms}),
                         [](const testing::TestParamInfo<BeatCase>& p) { return p.param.name; });

}  // namespace
