// Adding a torrent and waiting until it is stored.
#include "webui/stored_add.hpp"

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
#include "webui/detail/blocking.hpp"

namespace webui {

namespace asio = boost::asio;
namespace bs = bittorrent::session;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The service answers on one of its own threads; the handler takes it on its worker.
using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, bs::StoredAdd)>;

// Who gets the outcome: the waiting handler until it gives up, then `late`. The
// lock makes the hand-over and a late arrival one decision.
struct Handover {
    std::mutex lock;
    bool given_up = false;
    LateAdd late;
};

}  // namespace

asio::awaitable<std::expected<std::optional<bs::StoredAdd>, Response>> add_when_stored(
    const RequestContext& ctx, bs::TorrentSource source, bs::AddTorrentOptions options,
    std::chrono::steady_clock::time_point deadline, LateAdd late) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome>(executor, 1);
    auto handover = std::make_shared<Handover>();
    handover->late = std::move(late);
    auto start = [state = ctx.env().state, outcome, handover, source = std::move(source),
                  options = std::move(options)]() mutable {
        state->session->add_torrent_stored(
            std::move(source), std::move(options), [outcome, handover](bs::StoredAdd added) {
                LateAdd take;
                {
                    const std::lock_guard lock(handover->lock);
                    if (!handover->given_up) {
                        (void)outcome->try_send(boost::system::error_code{}, std::move(added));
                        return;
                    }
                    take = std::move(handover->late);
                }
                if (take) {
                    take(std::move(added));
                }
            });
    };
    if (!ctx.state().session) {
        co_return std::unexpected(blocking_pool_failure());
    }
    auto started = co_await ctx.blocking(std::move(start));
    if (!started) {
        co_return std::unexpected(std::move(started.error()));
    }
    if (outcome->ready()) {
        // Answered already (a magnet link, or a refusal before any engine work).
        auto [ec, added] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ec ? std::optional<bs::StoredAdd>() : std::optional<bs::StoredAdd>(std::move(added));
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
            }
        }
        if (handover->given_up) {
            outcome->close();
            co_return std::optional<bs::StoredAdd>();
        }
        auto [ec, added] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ec ? std::optional<bs::StoredAdd>() : std::optional<bs::StoredAdd>(std::move(added));
    }
    auto [ec, added] = std::get<0>(std::move(first));
    if (ec) {
        co_return std::optional<bs::StoredAdd>();
    }
    co_return std::optional<bs::StoredAdd>(std::move(added));
}

LateAdd take_back_late_add(const RequestContext& ctx, std::string_view target, std::string_view api) {
    return [session = ctx.env().state->session, pool = ctx.env().blocking_pool, target = std::string(target),
            api = std::string(api)](bs::StoredAdd late) {
        if (late.outcome != bs::StoredAdd::Outcome::stored || !session || pool == nullptr) {
            return;
        }
        swarmkeep::log::warn(target, "{}: {} was stored after its add had failed; removing it", api, late.info_hash);
        // Off the service's thread, which must not block.
        asio::post(*pool, [session, hash = std::move(late.info_hash)] { session->remove_torrent(hash, false); });
    };
}

}  // namespace webui
