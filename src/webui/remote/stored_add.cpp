// Adding torrents and waiting until they are stored.
#include "webui/remote/stored_add.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bittorrent/session_async.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "webui/server/detail/blocking.hpp"

namespace webui {

namespace asio = boost::asio;
namespace bs = bittorrent::session;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::webui";

// The service answers on one of its own threads; the handler takes it on its worker.
using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, bs::StoredAdd)>;

// Who gets the outcome: the waiting handler until it gives up, then the take-back.
// The lock makes the hand-over and a late arrival one decision.
struct Handover {
    std::mutex lock;
    bool given_up = false;
    LateAdds::Clock::time_point given_up_at;
};

// One add of the batch, as the handler and the service's answer share it.
struct Pending {
    std::shared_ptr<Outcome> outcome;
    std::shared_ptr<Handover> handover = std::make_shared<Handover>();
};

// Removes a torrent that landed late, files kept, as a task of the service: it
// waits for the engine without holding any thread, and nothing waits for it.
asio::awaitable<void> take_back(std::shared_ptr<const AppState> state, std::string info_hash) {
    // Said however the removal ends, so that later adds of it are acknowledged again.
    struct Removed {
        const AppState& state;
        const std::string& info_hash;
        ~Removed() { state.late_adds->removed(info_hash); }
    } removed{*state, info_hash};
    auto removal = bs::async_remove_torrents(*state->session, {info_hash}, false);
    co_await std::move(removal);
}

// Carries out what LateAdds decided for a torrent that landed late.
void settle(const std::shared_ptr<const AppState>& state, const std::string& info_hash, LateAdds::Fate fate,
            const std::string& target, const std::string& api) {
    switch (fate) {
    case LateAdds::Fate::keep:
        swarmkeep::log::info(target, "{}: {} was stored after its add had failed; kept, as a later add of it was", api,
                             info_hash);
        return;
    case LateAdds::Fate::await_answer:
        swarmkeep::log::info(target,
                             "{}: {} was stored after its add had failed; a later add of it, still being answered, "
                             "decides whether it stays",
                             api, info_hash);
        return;
    case LateAdds::Fate::take_back:
        break;
    }
    swarmkeep::log::warn(target, "{}: {} was stored after its add had failed; removing it", api, info_hash);
    if (!state->session) {
        state->late_adds->removed(info_hash);
        return;
    }
    swarmkeep::runtime::spawn_task(state->session->runtime().executor(), swarmkeep::runtime::CancellationToken{},
                                   k_target, api + ": taking back " + info_hash, take_back(state, info_hash));
}

// A late outcome, on one of the service's threads (so nothing here blocks).
void take_back_if_late(const std::shared_ptr<const AppState>& state, const bs::StoredAdd& late,
                       LateAdds::Clock::time_point given_up_at, const std::string& target, const std::string& api) {
    // A refusal that names the torrent is an engine's store whose rows could not
    // be written: it is in the engine all the same.
    const bool stored = late.outcome == bs::StoredAdd::Outcome::stored ||
                        (late.outcome == bs::StoredAdd::Outcome::refused && !late.info_hash.empty());
    const auto fate = state->late_adds->landed(late.info_hash, stored, given_up_at);
    if (stored) {
        settle(state, late.info_hash, fate, target, api);
    }
}

// The outcome as the route may acknowledge it: none when its torrent is being
// taken back.
std::optional<bs::StoredAdd> acknowledged(AddAnswer& answer, bs::StoredAdd added) {
    if (added.outcome != bs::StoredAdd::Outcome::refused && !answer.claim(added.info_hash)) {
        return std::nullopt;
    }
    return added;
}

// Stops waiting for one add: its outcome when it has come after all, else none,
// and a later one goes to the take-back.
std::optional<bs::StoredAdd> give_up(const AppState& state, Pending& pending) {
    {
        const std::lock_guard lock(pending.handover->lock);
        // An outcome sent just before the lock is the caller's still.
        if (!pending.outcome->ready()) {
            pending.handover->given_up = true;
            pending.handover->given_up_at = LateAdds::Clock::now();
            state.late_adds->given_up();
        }
    }
    if (pending.handover->given_up) {
        pending.outcome->close();
        return std::nullopt;
    }
    std::optional<bs::StoredAdd> out;
    pending.outcome->try_receive([&](boost::system::error_code ec, bs::StoredAdd added) {
        if (!ec) {
            out = std::move(added);
        }
    });
    return out;
}

// The outcome of one add, waiting at most until the deadline.
asio::awaitable<std::optional<bs::StoredAdd>> when_stored(const AppState& state, AddAnswer& answer, Pending& pending,
                                                          std::chrono::steady_clock::time_point deadline) {
    if (!pending.outcome->ready()) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        // Named operands: g++ 12 destroys temporaries inside a co_await expression twice.
        auto received = pending.outcome->async_receive(asio::as_tuple(asio::use_awaitable));
        auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(received) || std::move(waited));
        if (first.index() == 0) {
            auto [ec, added] = std::get<0>(std::move(first));
            if (ec) {
                co_return std::nullopt;
            }
            co_return acknowledged(answer, std::move(added));
        }
        auto late = give_up(state, pending);
        co_return late ? acknowledged(answer, std::move(*late)) : std::nullopt;
    }
    // Answered already (a magnet link, or a refusal before any engine work).
    auto [ec, added] = co_await pending.outcome->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ec ? std::optional<bs::StoredAdd>() : acknowledged(answer, std::move(added));
}

}  // namespace

AddAnswer::AddAnswer(std::shared_ptr<const AppState> state, std::string log_target, std::string api)
    : m_state(std::move(state)), m_target(std::move(log_target)), m_api(std::move(api)) {}

AddAnswer::AddAnswer(AddAnswer&& other) noexcept
    : m_state(std::move(other.m_state)),
      m_target(std::move(other.m_target)),
      m_api(std::move(other.m_api)),
      m_claimed(std::move(other.m_claimed)),
      m_answered(std::exchange(other.m_answered, true)) {}

AddAnswer::~AddAnswer() {
    if (!m_answered) {
        answered(false);
    }
}

bool AddAnswer::claim(const std::string& info_hash) {
    if (!m_state->late_adds->claim(info_hash)) {
        return false;
    }
    m_claimed.push_back(info_hash);
    return true;
}

void AddAnswer::answered(bool added) {
    m_answered = true;
    for (const auto& hash : std::exchange(m_claimed, {})) {
        if (const auto fate = m_state->late_adds->answered(hash, added)) {
            settle(m_state, hash, *fate, m_target, m_api);
        }
    }
}

void AddAnswer::answered_taking_back(const std::vector<std::string>& stored) {
    answered(false);
    for (const auto& hash : stored) {
        // Counted as an add given up now that lands at once: a later add of it
        // answered meanwhile, or still being answered, decides as for a late one.
        m_state->late_adds->given_up();
        settle(m_state, hash, m_state->late_adds->landed(hash, true, LateAdds::Clock::now()), m_target, m_api);
    }
}

asio::awaitable<std::expected<StoredAdds, Response>> add_when_stored(
    const RequestContext& ctx, std::vector<std::pair<bs::TorrentSource, bs::AddTorrentOptions>> torrents,
    std::chrono::steady_clock::time_point deadline, std::string_view log_target, std::string_view api) {
    const auto state = ctx.env().state;
    if (!state->session) {
        co_return std::unexpected(blocking_pool_failure());
    }
    // On the service's executor: an outcome that lands late may find this
    // worker gone with its services; the handler resumes on its worker all the same.
    std::vector<Pending> pending(torrents.size());
    for (auto& p : pending) {
        p.outcome = std::make_shared<Outcome>(state->session->runtime().executor(), 1);
    }
    auto start = [state, pending, torrents = std::move(torrents), target = std::string(log_target),
                  api = std::string(api)]() mutable {
        for (std::size_t n = 0; n < torrents.size(); ++n) {
            auto& [source, options] = torrents[n];
            state->session->add_torrent_stored(std::move(source), std::move(options),
                                               [state, outcome = pending[n].outcome, handover = pending[n].handover,
                                                target, api](bs::StoredAdd added) {
                                                   LateAdds::Clock::time_point given_up_at;
                                                   {
                                                       const std::lock_guard lock(handover->lock);
                                                       if (!handover->given_up) {
                                                           (void)outcome->try_send(boost::system::error_code{},
                                                                                   std::move(added));
                                                           return;
                                                       }
                                                       given_up_at = handover->given_up_at;
                                                   }
                                                   take_back_if_late(state, added, given_up_at, target, api);
                                               });
        }
    };
    auto started = co_await ctx.blocking(std::move(start));
    if (!started) {
        // The job ended part way: what it added counts as failed, so whatever
        // lands is taken back.
        for (auto& p : pending) {
            if (auto answered = give_up(*state, p); answered && answered->outcome == bs::StoredAdd::Outcome::stored) {
                state->late_adds->given_up();
                take_back_if_late(state, *answered, LateAdds::Clock::now(), std::string(log_target), std::string(api));
            }
        }
        co_return std::unexpected(std::move(started.error()));
    }
    StoredAdds added{{}, AddAnswer(state, std::string(log_target), std::string(api))};
    added.outcomes.reserve(pending.size());
    for (auto& p : pending) {
        added.outcomes.push_back(co_await when_stored(*state, added.answer, p, deadline));
    }
    co_return added;
}

}  // namespace webui
