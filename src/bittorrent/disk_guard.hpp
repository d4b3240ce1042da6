// The low disk space guard: every 30 seconds it measures the free share of the
// volume that receives downloads and, the first time it falls under the limit,
// pauses every running torrent and tells the user once. It never resumes them.
// Beside it, torrents that a full disk stopped try again once it has room.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/rate_limit_updater.hpp"
#include "bittorrent/report.hpp"
#include "core/configuration.hpp"
#include "core/utils.hpp"

namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::session {

// The folder and limit fixed at start-up: the save folder (the setting, else
// the user's Downloads folder); the limit setting when in its range, else 5 (percent).
[[nodiscard]] std::filesystem::path disk_guard_folder(const core::Configuration& config);
[[nodiscard]] double disk_guard_limit(const core::Configuration& config);

// Pauses, one after another, every torrent that is not paused, ignoring single
// failures; returns how many it asked to pause.
boost::asio::awaitable<std::size_t> pause_all(swarmkeep::session::Session& engine);

using MeasureSpace = std::function<std::optional<core::utils::FreeSpace>(const std::filesystem::path&)>;

class DiskGuard {
public:
    DiskGuard(std::filesystem::path folder, double limit_percent, MeasureSpace measure = core::utils::free_space)
        : m_folder(std::move(folder)), m_limit(limit_percent), m_measure(std::move(measure)) {}

    // One check: arms again at or above the limit; under it, pauses all once and
    // reports "error_disk_low" when it paused at least one torrent. The guard,
    // engine and report must outlive the check.
    boost::asio::awaitable<void> check(const EngineRef& engine, const ReportError& report);

    [[nodiscard]] bool tripped() const noexcept { return m_tripped; }
    [[nodiscard]] double free_percent() const noexcept { return m_free_percent; }

private:
    std::filesystem::path m_folder;
    double m_limit;
    MeasureSpace m_measure;
    bool m_tripped = false;
    double m_free_percent = 0;
};

// The task: a check after every `interval`, until cancelled.
boost::asio::awaitable<void> guard_disk_space(std::filesystem::path folder, double limit_percent, EngineRef engine,
                                              ReportError report,
                                              std::chrono::milliseconds interval = std::chrono::seconds(30));

// Torrents a full disk stopped try again once their disk has room: each torrent
// in that error, and not paused, whose output folder's volume has 16 MiB free
// (or what it still needs, when that is less) is started again; it goes on from
// what it had verified. Returns how many it started; one that fails again waits
// for the next look. With `waiting`, tells how many are left in that error.
boost::asio::awaitable<std::size_t> retry_full_disk_torrents(swarmkeep::session::Session& engine,
                                                             const MeasureSpace& measure,
                                                             std::size_t* waiting = nullptr);
// The task: such a look after every `interval`, until cancelled.
boost::asio::awaitable<void> retry_when_disks_have_room(EngineRef engine,
                                                        MeasureSpace measure = core::utils::free_space,
                                                        std::chrono::milliseconds interval = std::chrono::seconds(30));

}  // namespace bittorrent::session
