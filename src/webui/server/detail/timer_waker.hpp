// How another thread wakes a coroutine that waits on a timer of its own.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

namespace webui::detail {

// A waker, callable from any thread, that cancels the wait on `timer` on the
// timer's own executor. Until that cancel has run there, the executor's
// context counts it as work, so a context that runs out of work (a test's)
// cannot end and be destroyed while a waker from another thread is on its way;
// and the timer itself is only ever held, and so destroyed, on its executor.
inline std::function<void()> timer_waker(const std::shared_ptr<boost::asio::steady_timer>& timer) {
    auto tracked = boost::asio::prefer(timer->get_executor(), boost::asio::execution::outstanding_work.tracked);
    return [weak = std::weak_ptr<boost::asio::steady_timer>(timer), tracked] {
        boost::asio::post(tracked, [weak] {
            if (const auto waiting = weak.lock()) {
                waiting->cancel();
            }
        });
    };
}

}  // namespace webui::detail
