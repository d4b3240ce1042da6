// Runs a function on a thread pool and awaits its result. Written out here
// rather than through a lambda temporary inside the co_await: g++ 12 destroys
// such a temporary twice.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep_dht::detail {

template <class R>
boost::asio::awaitable<R> call_blocking(boost::asio::thread_pool& pool, std::function<R()> fn) {
    auto task = [fn = std::move(fn)]() -> boost::asio::awaitable<R> { co_return fn(); };
    R result = co_await boost::asio::co_spawn(pool.get_executor(), std::move(task), boost::asio::use_awaitable);
    co_return result;
}

}  // namespace swarmkeep_dht::detail
