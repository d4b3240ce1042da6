// Background tasks: cancelling them through their owner's token and logging how
// each one ended.
#include "swarmkeep/runtime/spawn.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::runtime {

namespace {

namespace asio = boost::asio;

std::atomic<std::uint64_t> g_escaped{0};

asio::awaitable<base::Status> as_status(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return base::Status{};
}

// The owner's cancel, carried to the task's strand as a terminal cancellation of
// the task: its pending wait ends with operation_aborted, as any asio wait does.
// A race against the token's cancelled() did the same but cost every task two more
// coroutines and a timer parked in the reactor for as long as the task ran.
struct Cancel {
    explicit Cancel(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    CancellationToken::Registration registration;  // touched on the strand only
};

// A strand for a task. Over a plain io_context executor the strand is small enough
// for the type-erased executor to hold in place; a strand over the type-erased
// executor is not, and every wait of the task then allocated a copy of it (a sixth
// of the memory of thousands of idle torrents). A compact strand given is used as
// it is; any other executor gets a strand over it, which keeps its order.
asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
    using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
    if (executor.target<asio::strand<Plain>>() != nullptr) {
        return executor;
    }
    if (const auto* plain = executor.target<Plain>()) {
        return asio::make_strand(*plain);
    }
    if (const auto* tracked = executor.target<Tracked>()) {
        // Without the work count: a strand kept by a task must not keep the context running.
        return asio::make_strand(tracked->context().get_executor());
    }
    return asio::make_strand(executor);
}

struct Outcome {
    base::Status status;
    bool threw = false;
};

// Registers with the owner from the task's strand, so that a cancel that comes at
// once (an owner cancelled already) is emitted only once the task has started.
// An exception becomes a failed status here, with the task's other failures.
asio::awaitable<Outcome> guarded(CancellationToken owner, std::shared_ptr<Cancel> cancel,
                                 asio::awaitable<base::Status> work) {
    cancel->registration = owner.on_cancel([weak = std::weak_ptr<Cancel>(cancel)] {
        if (auto c = weak.lock()) {
            asio::post(c->strand, [c] { c->signal.emit(asio::cancellation_type::terminal); });
        }
    });
    // Not in one braced initialiser with the co_await: g++ 12 frees such a
    // temporary before the result is read.
    Outcome outcome;
    try {
        auto status = co_await std::move(work);
        outcome.status = std::move(status);
    } catch (const std::exception& e) {
        outcome = Outcome{base::fail(e.what()), true};
    } catch (...) {
        outcome = Outcome{base::fail("unknown exception"), true};
    }
    co_return outcome;
}

}  // namespace

void spawn_task(const asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, asio::awaitable<base::Status> work, std::shared_ptr<const void> keep) {
    // On a strand of its own: the cancel may come from any thread, and the task may
    // be resuming on another at that very moment.
    auto cancel = std::make_shared<Cancel>(task_strand(executor));
    auto strand = cancel->strand;
    auto slot = cancel->signal.slot();
    auto done = [cancel, owner, target, name = std::move(name), keep = std::move(keep)](
                    const std::exception_ptr& escaped, const Outcome& outcome) mutable {
        cancel->registration = {};
        if (owner.is_cancelled()) {
            // Whatever the work ended with: the cancel ended it.
            log::debug(target, "{}: task cancelled", name);
        } else if (escaped) {
            // Only the frame around the work can throw (say, while it allocates).
            g_escaped.fetch_add(1, std::memory_order_relaxed);
            try {
                std::rethrow_exception(escaped);
            } catch (const std::exception& e) {
                log::error(target, "{} finished with error: {}", name, e.what());
            } catch (...) {
                log::error(target, "{} finished with error: unknown exception", name);
            }
        } else if (!outcome.status) {
            if (outcome.threw) {
                g_escaped.fetch_add(1, std::memory_order_relaxed);
            }
            log::error(target, "{} finished with error: {}", name, outcome.status.error().chain());
        }
        keep.reset();
    };
    asio::co_spawn(strand, guarded(std::move(owner), std::move(cancel), std::move(work)),
                   asio::bind_cancellation_slot(slot, std::move(done)));
}

void spawn_task(const asio::any_io_executor& executor, CancellationToken owner, std::string_view target,
                std::string name, asio::awaitable<void> work, std::shared_ptr<const void> keep) {
    spawn_task(executor, std::move(owner), target, std::move(name), as_status(std::move(work)), std::move(keep));
}

std::uint64_t escaped_task_errors() noexcept { return g_escaped.load(std::memory_order_relaxed); }

}  // namespace swarmkeep::runtime
