// The rate limit updater on a real engine and an injected clock: it pushes the
// limits of the alternative-speed schedule at the schedule's times, once per change.
#include "bittorrent/rate_limit_updater.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace bs = bittorrent::session;
using namespace std::chrono;

// 2024-01-01 was a Monday.
local_seconds at(int hour, int minute) { return local_days{year{2024} / January / 1} + hours(hour) + minutes(minute); }

// Each test gets a fresh settings store and a running engine, so the limits one test pushes can't
// be seen by another.
class RateUpdater : public ::testing::Test {
protected:
    RateUpdater() {
        // Office hours at 10 KiB/s down and 2 KiB/s up; otherwise 100 KiB/s down.
        store.put("speed.schedule_enabled", "true");
        // The schedule's bounds are minutes after midnight: 540 is 9 * 60, or 09:00, and 1020 is
        // 17 * 60, or 17:00.
        store.put("speed.schedule_from", "540");
        store.put("speed.schedule_to", "1020");
        store.put("speed.alt_download_rate", "10");
        store.put("speed.alt_upload_rate", "2");
        store.put("libtorrent.enable_download_rate_limit", "true");
        store.put("libtorrent.download_rate_limit", "100");
        engine = engines.start("rates");
        // Reads the member at each call, so it must not be called once the fixture is gone.
        ref = [this] { return engine; };
    }
    // Down first, then up, in bytes per second; 0 means unlimited.
    std::pair<std::uint32_t, std::uint32_t> engine_limits() const {
        return {engine->rate_limits().download_bps, engine->rate_limits().upload_bps};
    }

    fw_test::SettingsStore store;
    // Declared before the engine so that it is destroyed after the fixture's own hold on the
    // engine is released.
    fw_test::EngineFixture engines;
    std::shared_ptr<swarmkeep::session::Session> engine;
    bs::EngineRef ref;
};

TEST_F(RateUpdater, PushesOncePerChangeAtTheScheduleTimes) {
    swarmkeep::log::Capture capture;
    bs::RateLimitUpdater updater;
    // The first check has no earlier push to compare with, so it reports a change. 100 KiB/s gives
    // 100 * 1024 = 102400, and upload stays 0 as no normal upload limit is stored.
    EXPECT_TRUE(updater.check(store.config(), ref, at(8, 59)));
    EXPECT_EQ(engine_limits(), (std::pair<std::uint32_t, std::uint32_t>{102400, 0}));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info, "rate limits now 102400 B/s down / unlimited up"));
    // The starting minute already belongs to the schedule: 10 and 2 KiB/s become 10240 and 2048.
    EXPECT_TRUE(updater.check(store.config(), ref, at(9, 0)));
    EXPECT_EQ(engine_limits(), (std::pair<std::uint32_t, std::uint32_t>{10240, 2048}));
    EXPECT_FALSE(updater.check(store.config(), ref, at(9, 1)));
    EXPECT_FALSE(updater.check(store.config(), ref, at(16, 59)));
    // The end minute is outside it: 16:59 still had the alternative limits, 17:00 brings the
    // normal ones back.
    EXPECT_TRUE(updater.check(store.config(), ref, at(17, 0)));
    EXPECT_EQ(engine_limits(), (std::pair<std::uint32_t, std::uint32_t>{102400, 0}));
}

TEST_F(RateUpdater, BothLimitsOffLogUnlimitedOnTheFirstCheck) {
    store.put("speed.schedule_enabled", "false");
    store.put("libtorrent.enable_download_rate_limit", "false");
    swarmkeep::log::Capture capture;
    bs::RateLimitUpdater updater;
    // Even with nothing to limit, the first check counts as a change and is logged; the same
    // result a minute later is not.
    EXPECT_TRUE(updater.check(store.config(), ref, at(12, 0)));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info, "rate limits now unlimited down / unlimited up"));
    EXPECT_FALSE(updater.check(store.config(), ref, at(12, 1)));
}

TEST_F(RateUpdater, TheTaskFollowsTheInjectedClock) {
    // Seconds of local time, atomic because the test sets it while the task reads it on the
    // engine's executor.
    auto now = std::make_shared<std::atomic<std::int64_t>>(at(8, 0).time_since_epoch().count());
    bs::LocalClock clock = [now] { return local_seconds(seconds(now->load())); };
    boost::asio::cancellation_signal stop;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // One strand for the task and the stop, as cancellation slots are not thread-safe.
    auto strand = boost::asio::make_strand(engines.rt().executor());
    boost::asio::co_spawn(
        strand, bs::push_rate_limits(store.config(), ref, clock, milliseconds(10)),
        boost::asio::bind_cancellation_slot(stop.slot(), [ended](std::exception_ptr) { ended->store(true); }));
    // The task pushes on its own time, so the test polls for each result instead of reading it
    // once.
    EXPECT_TRUE(fw_test::wait_until([&] { return engine_limits().first == 102400; }));
    now->store(at(9, 30).time_since_epoch().count());
    EXPECT_TRUE(fw_test::wait_until([&] {
        return engine_limits() == std::pair<std::uint32_t, std::uint32_t>{10240, 2048};
    }));
    now->store(at(18, 0).time_since_epoch().count());
    EXPECT_TRUE(fw_test::wait_until([&] { return engine_limits().first == 102400; }));
    // A coroutine started by co_spawn reacts only to terminal cancellation by default; a milder
    // type could be ignored.
    boost::asio::post(strand, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
    // The posted handler refers to the local signal, so the test waits for the task's end before
    // that goes out of scope.
    EXPECT_TRUE(fw_test::wait_until([&] { return ended->load(); }));
}

}  // namespace
