// Adding a torrent and waiting until it is stored.
#include "webui/remote/stored_add.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "webui/server/detail/blocking.hpp"

namespace webui {

namespace asio = boost::asio;
namespace bs = bittorrent::session;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The service answers on one of its own threads; the handler takes it on its worker.
using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, bs::StoredAdd)>;

// Who gets the outcome: the waiting handler until it gives up, then the take-back.
// The lock makes the hand-over and a late arrival one decision.
struct Handover {
    std::mutex lock;
    bool given_up = false;
    LateAdds::Clock::time_point given_up_at;
};

// A late outcome, on one of the service's threads (so nothing here blocks).
void take_back_if_late(const std::shared_ptr<const AppState>& state, asio::thread_pool* pool, bs::StoredAdd late,
                       LateAdds::Clock::time_point given_up_at, const std::string& target, const std::string& api) {
    const bool stored = late.outcome == bs::StoredAdd::Outcome::stored;
    if (!state->late_adds->landed(late.info_hash, stored, given_up_at)) {
        if (stored) {
            swarmkeep::log::info(target, "{}: {} was stored after its add had failed; kept, as a later add of it was",
                                 api, late.info_hash);
        }
        return;
    }
    swarmkeep::log::warn(target, "{}: {} was stored after its add had failed; removing it", api, late.info_hash);
    if (pool == nullptr) {
        state->late_adds->removed(late.info_hash);
        return;
    }
    asio::post(*pool, [state, hash = std::move(late.info_hash)] {
        state->session->remove_torrent(hash, false);
        state->late_adds->removed(hash);
    });
}

// The outcome as the route may acknowledge it: none when its torrent is being
// taken back.
std::optional<bs::StoredAdd> acknowledged(const AppState& state, bs::StoredAdd added) {
    if (added.outcome != bs::StoredAdd::Outcome::refused && !state.late_adds->acknowledge(added.info_hash)) {
        return std::nullopt;
    }
    return added;
}

}  // namespace

asio::awaitable<std::expected<std::optional<bs::StoredAdd>, Response>> add_when_stored(
    const RequestContext& ctx, bs::TorrentSource source, bs::AddTorrentOptions options,
    std::chrono::steady_clock::time_point deadline, std::string_view log_target, std::string_view api) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome>(executor, 1);
    auto handover = std::make_shared<Handover>();
    const auto state = ctx.env().state;
    if (!state->session) {
        co_return std::unexpected(blocking_pool_failure());
    }
    auto start = [state, pool = ctx.env().blocking_pool, outcome, handover, source = std::move(source),
                  options = std::move(options), target = std::string(log_target), api = std::string(api)]() mutable {
        state->session->add_torrent_stored(
            std::move(source), std::move(options), [state, pool, outcome, handover, target, api](bs::StoredAdd added) {
                LateAdds::Clock::time_point given_up_at;
                {
                    const std::lock_guard lock(handover->lock);
                    if (!handover->given_up) {
                        (void)outcome->try_send(boost::system::error_code{}, std::move(added));
                        return;
                    }
                    given_up_at = handover->given_up_at;
                }
                take_back_if_late(state, pool, std::move(added), given_up_at, target, api);
            });
    };
    auto started = co_await ctx.blocking(std::move(start));
    if (!started) {
        co_return std::unexpected(std::move(started.error()));
    }
    if (outcome->ready()) {
        // Answered already (a magnet link, or a refusal before any engine work).
        auto [ec, added] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ec ? std::optional<bs::StoredAdd>() : acknowledged(*state, std::move(added));
    }
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    // Named operands: g++ 12 destroys temporaries inside a co_await expression twice.
    auto received = outcome->async_receive(asio::as_tuple(asio::use_awaitable));
    auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(received) || std::move(waited));
    if (first.index() == 1) {
        {
            const std::lock_guard lock(handover->lock);
            // An outcome sent just before the lock is the caller's still.
            if (!outcome->ready()) {
                handover->given_up = true;
                handover->given_up_at = LateAdds::Clock::now();
                state->late_adds->given_up();
            }
        }
        if (handover->given_up) {
            outcome->close();
            co_return std::optional<bs::StoredAdd>();
        }
        auto [ec, added] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ec ? std::optional<bs::StoredAdd>() : acknowledged(*state, std::move(added));
    }
    auto [ec, added] = std::get<0>(std::move(first));
    if (ec) {
        co_return std::optional<bs::StoredAdd>();
    }
    co_return acknowledged(*state, std::move(added));
}

}  // namespace webui
