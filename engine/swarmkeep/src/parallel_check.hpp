// The whole-torrent check spread over the blocking pool: several workers take the
// pieces from one cursor, in rounds of bounded slices so that the pool's other
// work (the live torrents' reads and writes) keeps getting threads meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file_ops.hpp"
#include "spawn_utils.hpp"

namespace swarmkeep::file_ops {

// Bytes one worker hashes before it hands its thread back.
inline constexpr std::uint64_t k_check_slice_bytes = std::uint64_t{64} << 20;

// Workers for one torrent's check: one per core, but at most half the runner's
// free permits, so that the other torrents' disk work keeps going meanwhile.
[[nodiscard]] inline std::size_t initial_check_jobs(const spawn_utils::BlockingRunner& runner) {
    return std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()), runner.semaphore().available() / 2);
}

namespace detail {

// The rounds of a parallel check; runs on one strand with all its workers.
inline boost::asio::awaitable<base::Result<Bitfield>> check_rounds(
    const FileOps& ops, const spawn_utils::BlockingRunner& runner, std::size_t workers, InitialCheckRun& run,
    std::atomic<std::uint64_t>& progress, const std::atomic<bool>& cancel, std::uint64_t slice_bytes) {
    auto strand = co_await boost::asio::this_coro::executor;
    do {
        // Named: g++ 12 destroys closure temporaries of a co_await twice.
        auto job = [&ops, &run, &progress, &cancel, slice_bytes] {
            return ops.check_pieces(run, progress, cancel, slice_bytes);
        };
        using Op = decltype(boost::asio::co_spawn(strand, runner.run_blocking_limited(job), boost::asio::deferred));
        std::vector<Op> round;
        round.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            round.push_back(boost::asio::co_spawn(strand, runner.run_blocking_limited(job), boost::asio::deferred));
        }
        auto [order, failures, results] =
            co_await boost::asio::experimental::make_parallel_group(std::move(round))
                .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
        (void)order;
        for (auto& failure : failures) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
        for (auto& result : results) {
            if (!result) {
                co_return std::unexpected(std::move(result.error()));
            }
        }
    } while (!run.finished());
    co_return run.bits();
}

}  // namespace detail

// The same result as FileOps::initial_check, with up to `jobs` workers at once
// under the runner's limit, each reading slice_bytes per round; verified, when
// given, grows by each piece found present; the pieces set in `known` count as
// present unread. Everything is borrowed until the await ends.
inline boost::asio::awaitable<base::Result<Bitfield>> parallel_initial_check(
    const FileOps& ops, const spawn_utils::BlockingRunner& runner, std::size_t jobs, std::uint32_t pieces,
    std::atomic<std::uint64_t>& progress, const std::atomic<bool>& cancel,
    std::uint64_t slice_bytes = k_check_slice_bytes, std::atomic<std::uint64_t>* verified = nullptr,
    const Bitfield* known = nullptr) {
    InitialCheckRun run(pieces, verified, known);
    const std::size_t workers = std::clamp<std::size_t>(jobs, 1, std::max<std::uint32_t>(pieces, 1));
    // The group and its workers share one strand: a ranged parallel group reads its
    // range after launching, so no worker may finish (and end the awaiting frame)
    // before the launch is over.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(
        strand, detail::check_rounds(ops, runner, workers, run, progress, cancel, slice_bytes),
        boost::asio::use_awaitable);
}

}  // namespace swarmkeep::file_ops
