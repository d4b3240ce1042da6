// The rate limit updater: once a second it works out the global limits that apply
// now (settings and the alternative-speed schedule) and hands them to the engine
// when they differ from what it handed over last.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/engine_options.hpp"
#include "core/configuration.hpp"
#include "core/records.hpp"

namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::session {

// The current engine, copied out of the service's engine handle (may be null).
using EngineRef = std::function<std::shared_ptr<swarmkeep::session::Session>()>;
using LocalClock = std::function<std::chrono::local_seconds()>;

// "{} B/s", or "unlimited" for 0.
[[nodiscard]] std::string rate_text(std::uint32_t bytes_per_second);

// The last pushed pair belongs to the updater, not to one engine: a rebuilt engine
// starts with its own options and is pushed to only when the pair changes.
class RateLimitUpdater {
public:
    // One check at `now`; true when the pair was new and was pushed (and logged).
    bool check(const core::Configuration& config, const EngineRef& engine, std::chrono::local_seconds now);

private:
    std::optional<RateLimits> m_last;
    // What the last check read at: the limits follow only the settings and the
    // minute of the clock, so while neither moved a check reads nothing.
    std::optional<core::database::ChangeStamp> m_stamp;
    std::chrono::local_seconds m_minute{};
};

// The task: a check after every `interval` of sleep, until cancelled.
boost::asio::awaitable<void> push_rate_limits(core::Configuration config, EngineRef engine, LocalClock clock,
                                              std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace bittorrent::session
