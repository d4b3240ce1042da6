// Wake-all notifications: each waiter has a one-slot concurrent channel that the
// notifier or the waiter's own timer fills, so a wake-up given from any thread
// before the waiter suspends is kept.
#include "torrent_state/live/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep::torrent_state::live {

struct Notifier::Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notifier::Ticket Notifier::ticket() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void Notifier::notify_waiters() {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        waiters.swap(m_waiters);
    }
    for (const auto& weak : waiters) {
        if (const auto waiter = weak.lock()) {
            (void)waiter->channel.try_send(boost::system::error_code{});
        }
    }
}

boost::asio::awaitable<bool> Notifier::wait(Ticket ticket, std::chrono::milliseconds bound) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    {
        std::lock_guard lock(m_mutex);
        if (m_generation != ticket) {
            co_return true;
        }
        std::erase_if(m_waiters, [](const auto& w) { return w.expired(); });
        m_waiters.push_back(waiter);
    }
    boost::asio::steady_timer timer(executor, bound);
    std::weak_ptr<Waiter> weak = waiter;
    timer.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        if (const auto w = weak.lock()) {
            (void)w->channel.try_send(boost::system::error_code{});
        }
    });
    (void)co_await waiter->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    timer.cancel();
    std::lock_guard lock(m_mutex);
    co_return m_generation != ticket;
}

}  // namespace swarmkeep::torrent_state::live
