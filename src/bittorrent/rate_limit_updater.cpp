// The rate limit updater.
#include "bittorrent/rate_limit_updater.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/beat.hpp"
#include "swarmkeep/session/session.hpp"

namespace bittorrent::session {

namespace {
constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";
}  // namespace

std::string rate_text(std::uint32_t bytes_per_second) {
    return bytes_per_second == 0 ? std::string("unlimited") : std::to_string(bytes_per_second) + " B/s";
}

bool RateLimitUpdater::check(const core::Configuration& config, const EngineRef& engine,
                             std::chrono::local_seconds now) {
    // Read before the settings, so that a change in between is seen next time.
    auto stamp = core::database::change_stamp(config.database());
    const auto minute = std::chrono::floor<std::chrono::minutes>(now);
    if (stamp && m_stamp == *stamp && m_minute == minute && m_last) {
        return false;
    }
    m_stamp = stamp ? std::optional(*stamp) : std::nullopt;
    m_minute = minute;
    const auto limits = rate_limits(config, now);
    if (m_last && *m_last == limits) {
        return false;
    }
    m_last = limits;
    if (auto e = engine ? engine() : nullptr) {
        e->set_rate_limits(limits);
    }
    swarmkeep::log::info(k_log_target, "rate limits now {} down / {} up", rate_text(limits.download_bps),
                         rate_text(limits.upload_bps));
    return true;
}

boost::asio::awaitable<void> push_rate_limits(core::Configuration config, EngineRef engine, LocalClock clock,
                                              std::chrono::milliseconds interval) {
    RateLimitUpdater updater;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // On the shared beat: the session thread's other periodic work wakes with it.
        timer.expires_at(swarmkeep::runtime::next_beat(std::chrono::steady_clock::now(), interval));
        co_await timer.async_wait(boost::asio::use_awaitable);  // cancellation ends the task
        updater.check(config, engine, clock ? clock() : local_now());
    }
}

}  // namespace bittorrent::session
