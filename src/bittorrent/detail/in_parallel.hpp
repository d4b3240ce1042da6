// Work over many independent items, split over a few threads when there are
// enough of them to pay for starting the threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace bittorrent::session::detail {

// Runs each(k) once for every k below n: on the calling thread alone below
// 2 x per_thread items, else split in contiguous parts over up to most_threads
// threads (the caller's among them). Returns when every part has ended; the
// first part's exception, if any part threw, is thrown again here.
template <class Each>
void in_parallel(std::size_t n, const Each& each, std::size_t per_thread = 1500, std::size_t most_threads = 4) {
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    const std::size_t threads = std::clamp<std::size_t>(std::min(n / std::max<std::size_t>(per_thread, 1), cores), 1,
                                                        std::max<std::size_t>(most_threads, 1));
    const auto run = [&](std::size_t part) {
        for (std::size_t k = n * part / threads; k < n * (part + 1) / threads; ++k) {
            each(k);
        }
    };
    if (threads == 1) {
        run(0);
        return;
    }
    std::vector<std::exception_ptr> failed(threads);
    const auto guarded = [&](std::size_t part) {
        try {
            run(part);
        } catch (...) {
            failed[part] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        std::size_t started = 1;
        try {
            for (; started < threads; ++started) {
                helpers.emplace_back(guarded, started);
            }
        } catch (const std::system_error&) {
            // No thread to be had: the parts left run here.
        }
        guarded(0);
        for (std::size_t part = started; part < threads; ++part) {
            guarded(part);
        }
    }
    for (const auto& error : failed) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

}  // namespace bittorrent::session::detail
