#include "session/accept_loop.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail/notify.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/cancellation.hpp"

namespace swarmkeep::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_target = "swarmkeep::session";

struct LoopState {
    explicit LoopState(const asio::any_io_executor& executor) : wake(executor) {}
    std::atomic<std::uint64_t> pending{0};
    detail::Notify wake;
    // Cancelled when the loop ends: the checks still running end with it.
    runtime::CancellationToken checks;
};

asio::awaitable<void> run_check(std::shared_ptr<IncomingCheckSession> session,
                                std::function<void(CheckedIncoming)> admit, listen::Accepted accepted,
                                ConnectionKind kind) {
    const std::string addr = accepted.addr.to_string();
    auto checked = co_await check_incoming_connection(
        std::move(session), accepted.addr, std::move(accepted.halves.reader), std::move(accepted.halves.writer), kind);
    if (checked) {
        admit(std::move(*checked));
    } else {
        log::debug(k_target, "error checking incoming connection: {} addr={}", checked.error().chain(), addr);
    }
}

// Keeps the pending count right however the check ends (done or cancelled).
asio::awaitable<void> guarded_check(std::shared_ptr<LoopState> state, std::shared_ptr<IncomingCheckSession> session,
                                    std::function<void(CheckedIncoming)> admit, listen::Accepted accepted,
                                    ConnectionKind kind) {
    using asio::experimental::awaitable_operators::operator||;
    struct Done {
        LoopState& s;
        ~Done() {
            s.pending.fetch_sub(1, std::memory_order_acq_rel);
            s.wake.notify();
        }
    } done{*state};
    try {
        auto check = run_check(std::move(session), std::move(admit), std::move(accepted), kind);
        auto stop = state->checks.cancelled();
        (void)co_await (std::move(check) || std::move(stop));
    } catch (const std::exception& e) {
        log::debug(k_target, "error checking incoming connection: {}", e.what());
    }
}

}  // namespace

asio::awaitable<base::Status> accept_incoming(AcceptLoopHooks hooks, std::unique_ptr<listen::AcceptSource> source,
                                              std::uint64_t max_pending, std::chrono::milliseconds error_pause) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<LoopState>(executor);
    const runtime::CancellationToken::DropGuard end_checks(state->checks);
    const std::uint64_t limit = max_pending == 0 ? 1 : max_pending;
    const ConnectionKind kind = source->kind();

    for (;;) {
        while (state->pending.load(std::memory_order_acquire) >= limit) {
            co_await state->wake.wait();
        }
        auto accepted = co_await source->accept();
        if (!accepted) {
            // The session stopping cancels the accept: the loop's end, not an error.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                co_return base::Status{};
            }
            log::warn(k_target, "error accepting: {}", accepted.error().chain());
            asio::steady_timer pause(executor, error_pause);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        log::trace(k_target, "accepted connection from {}", accepted->addr.to_string());
        auto session = hooks.upgrade_session();
        if (!session) {
            co_return base::fail("session is dead");
        }
        state->pending.fetch_add(1, std::memory_order_acq_rel);
        // Each check runs on a strand of its own: its time limits race its reads.
        asio::co_spawn(asio::make_strand(executor),
                       guarded_check(state, std::move(session), hooks.admit, std::move(*accepted), kind),
                       asio::detached);
    }
}

}  // namespace swarmkeep::session
