// Background tasks: the race against the owner's token and the logging of how a
// task ended.
#include "swarmkeep/runtime/spawn.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::runtime {

namespace {

namespace asio = boost::asio;

std::atomic<std::uint64_t> g_escaped{0};

asio::awaitable<base::Status> as_status(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return base::Status{};
}

// An exception becomes a failed status here, logged under the task's name. The
// aborted wait of a task its owner cancelled is the cancel's doing, not an
// escaped error.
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

// The owner's cancel reaches the work as a cancellation of the wait it is in. A
// race of the work against a waiter on the token (`||`) did the same at several
// times the cost: two more coroutines, a timer in the reactor's queue and a group
// state for every task, which a start that restores thousands of torrents pays
// thousands of times.
struct Race {
    asio::cancellation_signal signal;
    bool emitted = false;  // touched only on the task's strand
};

asio::awaitable<void> run(CancellationToken owner, std::string_view target, std::string name,
                          asio::awaitable<base::Status> work, std::shared_ptr<const void> keep,
                          std::shared_ptr<Race> race) {
    try {
        // Registered once running, so that a cancel never lands before the task's
        // slot is connected (a token already cancelled calls back at once).
        const auto executor = co_await asio::this_coro::executor;
        const auto registration = owner.on_cancel([executor, race] {
            asio::post(executor, [race] {
                race->emitted = true;
                race->signal.emit(asio::cancellation_type::all);
            });
        });
        auto status = co_await caught(owner, std::move(work));
        if (race->emitted) {
            log::debug(target, "{}: task cancelled", name);
        } else if (!status) {
            if (owner.is_cancelled()) {
                log::debug(target, "{}: task cancelled", name);
            } else {
                log::error(target, "{} finished with error: {}", name, status.error().chain());
            }
        }
    } catch (const std::exception& e) {
        // Only the set-up itself can throw here (say, while it allocates).
        g_escaped.fetch_add(1, std::memory_order_relaxed);
        log::error(target, "{} finished with error: {}", name, e.what());
    }
    keep.reset();
}

// How a task run to its end tells its caller: once, from the task's thread.
using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

asio::awaitable<void> to_end(std::shared_ptr<Ended> ended, std::string_view target, std::string name,
                             asio::awaitable<void> work) {
    std::exception_ptr failed;
    try {
        co_await std::move(work);
    } catch (...) {
        failed = std::current_exception();
    }
    // A caller that stopped waiting closed the channel: the failure is logged here then.
    if (!ended->try_send(boost::system::error_code{}, failed) && failed) {
        g_escaped.fetch_add(1, std::memory_order_relaxed);
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            log::error(target, "{} finished with error: {}", name, e.what());
        } catch (...) {
            log::error(target, "{} finished with error: unknown exception", name);
        }
    }
}

}  // namespace

asio::awaitable<void> run_to_end(asio::any_io_executor executor, std::string_view target, std::string name,
                                 asio::awaitable<void> work) {
    // On the work's executor: the caller's (a web server's worker) may be gone
    // with its services by the time the work ends. The caller resumes on its
    // own executor all the same.
    auto ended = std::make_shared<Ended>(executor, 1);
    spawn_task(executor, CancellationToken{}, target, name, to_end(ended, target, name, std::move(work)));
    auto [ec, failed] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        ended->close();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

void spawn_task(const asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, asio::awaitable<base::Status> work, std::shared_ptr<const void> keep) {
    // On a strand of its own: the owner's cancel may come from any thread, and is
    // handed to the task on its strand, never while it resumes elsewhere.
    auto strand = asio::make_strand(executor);
    auto race = std::make_shared<Race>();
    auto slot = race->signal.slot();
    asio::co_spawn(strand, run(std::move(owner), target, std::move(name), std::move(work), std::move(keep), race),
                   asio::bind_cancellation_slot(slot, [strand, race](const std::exception_ptr&) {
                       // The signal holds the spawn's cancellation state, which the
                       // spawn reads until its last frame is gone: it goes only after.
                       asio::post(strand, [race] {});
                   }));
}

void spawn_task(const asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, asio::awaitable<void> work, std::shared_ptr<const void> keep) {
    spawn_task(executor, std::move(owner), target, std::move(name), as_status(std::move(work)), std::move(keep));
}

std::uint64_t escaped_task_errors() noexcept { return g_escaped.load(std::memory_order_relaxed); }

}  // namespace swarmkeep::runtime
