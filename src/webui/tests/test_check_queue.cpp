// The password checks' queue: what becomes of a check whose caller goes away.
#include "webui/server/check_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool aborted(std::future<bool>& f) {
    try {
        f.get();
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    }
    return false;
}

struct Fixture {
    webui::auth::CheckQueue queue{1};
    asio::io_context io;
    std::promise<void> release;
    std::promise<void> begun;
    std::atomic<bool> first_ran{false};
    std::atomic<bool> second_ran{false};
    asio::cancellation_signal first_gone;
    asio::cancellation_signal second_gone;
    std::future<bool> first;
    std::future<bool> second;

    // Two checks of two clients on the one thread: the first holds it until
    // released, the second waits for its turn.
    Fixture() {
        first = asio::co_spawn(io,
                               queue.run("192.0.2.1",
                                         [this, done = release.get_future().share()] {
                                             begun.set_value();
                                             done.wait();
                                             first_ran = true;
                                             return true;
                                         }),
                               asio::bind_cancellation_slot(first_gone.slot(), asio::use_future));
        second = asio::co_spawn(io,
                                queue.run("198.51.100.1",
                                          [this] {
                                              second_ran = true;
                                              return true;
                                          }),
                                asio::bind_cancellation_slot(second_gone.slot(), asio::use_future));
        io.run_for(100ms);
        if (begun.get_future().wait_for(10s) != std::future_status::ready) {
            throw std::runtime_error("the first check did not begin");
        }
    }
    ~Fixture() { queue.join(); }
};

TEST(CheckQueue, ACheckWhoseCallerGoesBeforeItsTurnNeverRuns) {
    Fixture f;
    f.second_gone.emit(asio::cancellation_type::terminal);
    f.io.run_for(100ms);
    ASSERT_EQ(f.second.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(aborted(f.second));
    f.release.set_value();
    f.io.run_for(100ms);
    ASSERT_EQ(f.first.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.first.get());
    f.queue.join();
    EXPECT_FALSE(f.second_ran);
}

TEST(CheckQueue, ABegunCheckRunsToItsEndWhenItsCallerGoes) {
    Fixture f;
    f.first_gone.emit(asio::cancellation_type::terminal);
    f.io.run_for(100ms);
    ASSERT_EQ(f.first.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(aborted(f.first));
    f.release.set_value();
    while (f.second.wait_for(0s) != std::future_status::ready && f.io.run_one_for(10s) > 0) {
    }
    ASSERT_EQ(f.second.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(f.second.get());
    EXPECT_TRUE(f.first_ran);
}

}  // namespace
