// Test helpers: connected TCP socket pairs on 127.0.0.1, the engine's stream
// halves over a socket, and running coroutines to their end with a bound.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "swarmkeep/stream_transform.hpp"

namespace bittorrent::testing {

// Two ends of one loopback TCP connection.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connected_pair(boost::asio::io_context& io);

// Reader and writer halves sharing the socket.
swarmkeep::StreamHalves socket_halves(boost::asio::ip::tcp::socket socket);

// Runs the io_context until every spawned task ended or the bound passed (then
// fails the test and stops it). Call after co_spawn-ing the work.
void run_bounded(boost::asio::io_context& io, std::chrono::seconds bound = std::chrono::seconds(30));

// Spawns the task and keeps its result.
template <class T>
void spawn_into(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::optional<T>& out) {
    boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
        if (e) {
            std::rethrow_exception(e);
        }
        out.emplace(std::move(value));
    });
}

// Read and write helpers for tests (whole buffers; EOF and errors give false).
boost::asio::awaitable<bool> read_all(swarmkeep::AsyncByteReader& reader, std::span<std::byte> buffer);
boost::asio::awaitable<bool> write_all(swarmkeep::AsyncByteWriter& writer, std::span<const std::byte> bytes);

}  // namespace bittorrent::testing
