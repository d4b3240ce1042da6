// Named deadlines around single network waits: when the deadline passes first the
// operation is cancelled (and awaited until it has let go of everything) and the
// result is the engine error Timeout carrying the name ("timeout reading").
// Include this only where it is used: it pulls in Asio's timers and operators.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"
#include "swarmkeep/peer_connection/options.hpp"

namespace swarmkeep::peer_connection {

// now + d, or none when that instant cannot be represented (no deadline then). A
// negative duration counts as 0.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration d) noexcept;

// The operation's result, or none when the deadline passed first. T must be
// default-constructible (Asio's operators need it).
template <class T>
boost::asio::awaitable<std::optional<T>> race_deadline(Duration d, boost::asio::awaitable<T> op) {
    const auto deadline = deadline_after(d);
    if (!deadline) {
        co_return std::optional<T>(co_await std::move(op));
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
    using boost::asio::experimental::awaitable_operators::operator||;
    auto raced = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (raced.index() == 0) {
        co_return std::optional<T>(std::move(std::get<0>(raced)));
    }
    co_return std::nullopt;
}

template <class T>
boost::asio::awaitable<Result<T>> with_timeout(std::string name, Duration d, boost::asio::awaitable<Result<T>> op) {
    auto raced = co_await race_deadline(d, std::move(op));
    if (!raced) {
        co_return std::unexpected(Error(Error::Timeout{std::move(name)}));
    }
    co_return std::move(*raced);
}

}  // namespace swarmkeep::peer_connection
