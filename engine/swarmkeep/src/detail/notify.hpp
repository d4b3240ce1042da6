// A wake-up for one waiting task that any thread may give: notify() leaves one
// pending wake-up (more coalesce), wait() takes it or waits for it. Waiters check
// their condition again after every wake-up, so a wake-up lost to a cancelled wait
// loses nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep::detail {

class Notify {
public:
    explicit Notify(const boost::asio::any_io_executor& executor) : m_channel(executor, 1) {}

    void notify() { (void)m_channel.try_send(boost::system::error_code{}); }

    boost::asio::awaitable<void> wait() {
        (void)co_await m_channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

}  // namespace swarmkeep::detail
