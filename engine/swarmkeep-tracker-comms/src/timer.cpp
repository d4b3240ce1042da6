// The real clocks and sleeps of the tracker client.
#include "swarmkeep/tracker/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep_tracker_comms {

namespace {

class SystemTimer final : public Timer {
public:
    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::now();
    }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(duration);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
};

}  // namespace

std::shared_ptr<Timer> system_timer() {
    static const std::shared_ptr<Timer> timer = std::make_shared<SystemTimer>();
    return timer;
}

}  // namespace swarmkeep_tracker_comms
