// Background tasks: the race against the owner's token and the logging of how a
// task ended.
#include "swarmkeep/runtime/spawn.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::runtime {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::atomic<std::uint64_t> g_escaped{0};

asio::awaitable<base::Status> as_status(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return base::Status{};
}

// An exception becomes a failed status here, inside the race: the race waits for
// one side to succeed, so a throwing task would otherwise wait for its owner's
// cancellation and its error would never be seen. The aborted wait of a task its
// owner cancelled is the cancel's doing, not an escaped error.
asio::awaitable<base::Status> caught(CancellationToken owner, asio::awaitable<base::Status> work) {
    try {
        co_return co_await std::move(work);
    } catch (const std::exception& e) {
        if (!owner.is_cancelled()) {
            g_escaped.fetch_add(1, std::memory_order_relaxed);
        }
        co_return base::fail(e.what());
    } catch (...) {
        if (!owner.is_cancelled()) {
            g_escaped.fetch_add(1, std::memory_order_relaxed);
        }
        co_return base::fail("unknown exception");
    }
}

asio::awaitable<void> run(CancellationToken owner, std::string_view target, std::string name,
                          asio::awaitable<base::Status> work, std::shared_ptr<const void> keep) {
    try {
        auto result = co_await (caught(owner, std::move(work)) || owner.cancelled());
        if (result.index() == 1) {
            log::debug(target, "{}: task cancelled", name);
        } else if (const auto& status = std::get<0>(result); !status) {
            log::error(target, "{} finished with error: {}", name, status.error().chain());
        }
    } catch (const std::exception& e) {
        // Only the race itself can throw here (say, while it allocates).
        g_escaped.fetch_add(1, std::memory_order_relaxed);
        log::error(target, "{} finished with error: {}", name, e.what());
    }
    keep.reset();
}

}  // namespace

void spawn_task(const asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, asio::awaitable<base::Status> work, std::shared_ptr<const void> keep) {
    // On a strand of its own: the race against the owner's token cancels the losing
    // side from whichever thread the winner finished on, and on a multi-threaded
    // executor that side may be resuming on another thread at that very moment.
    asio::co_spawn(asio::make_strand(executor),
                   run(std::move(owner), target, std::move(name), std::move(work), std::move(keep)), asio::detached);
}

void spawn_task(const asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, asio::awaitable<void> work, std::shared_ptr<const void> keep) {
    spawn_task(executor, std::move(owner), target, std::move(name), as_status(std::move(work)), std::move(keep));
}

std::uint64_t escaped_task_errors() noexcept { return g_escaped.load(std::memory_order_relaxed); }

}  // namespace swarmkeep::runtime
