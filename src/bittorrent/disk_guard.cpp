// The low disk space guard.
#include "bittorrent/disk_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/folders.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/beat.hpp"
#include "swarmkeep/session/session.hpp"

namespace bittorrent::session {

namespace {

constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";
// How much room a torrent stopped by a full disk waits for before it tries
// again (what it still needs, when that is less).
constexpr std::uint64_t k_room_to_retry = 16ULL * 1024 * 1024;

}  // namespace

std::filesystem::path disk_guard_folder(const core::Configuration& config) {
    return core::settings::save_folder(config);
}

double disk_guard_limit(const core::Configuration& config) {
    return static_cast<double>(core::settings::pause_on_low_disk_space_limit.get_in_range(config));
}

boost::asio::awaitable<std::size_t> pause_all(swarmkeep::session::Session& engine) {
    std::size_t asked = 0;
    for (const auto& [id, torrent] : engine.torrents()) {
        if (torrent.is_paused()) {
            continue;
        }
        ++asked;
        (void)co_await engine.pause(torrent);
    }
    co_return asked;
}

boost::asio::awaitable<void> DiskGuard::check(const EngineRef& engine, const ReportError& report) {
    const auto space = m_measure ? m_measure(m_folder) : std::nullopt;
    if (!space || space->total == 0) {
        co_return;
    }
    m_free_percent = static_cast<double>(space->available) * 100.0 / static_cast<double>(space->total);
    if (m_free_percent >= m_limit) {
        m_tripped = false;
        co_return;
    }
    if (m_tripped) {
        co_return;
    }
    m_tripped = true;
    auto current = engine ? engine() : nullptr;
    if (!current) {
        co_return;
    }
    const auto paused = co_await pause_all(*current);
    if (paused > 0 && report) {
        report("error_disk_low", {fmt::format("{:.1f}", m_free_percent), m_folder.string(),
                                  fmt::format("{:.0f}", m_limit), std::to_string(paused)});
    }
}

boost::asio::awaitable<void> guard_disk_space(std::filesystem::path folder, double limit_percent, EngineRef engine,
                                              ReportError report, std::chrono::milliseconds interval) {
    DiskGuard guard(std::move(folder), limit_percent);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // On the shared beat: the session thread's other periodic work wakes with it.
        timer.expires_at(swarmkeep::runtime::next_beat(std::chrono::steady_clock::now(), interval));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_await guard.check(engine, report);
    }
}

boost::asio::awaitable<std::size_t> retry_full_disk_torrents(swarmkeep::session::Session& engine,
                                                             const MeasureSpace& measure, std::size_t* waiting) {
    std::size_t resumed = 0;
    std::size_t left = 0;
    for (const auto& [id, torrent] : engine.torrents()) {
        const auto progress = torrent.progress();
        // A pause (the user's, or the low disk space guard's) is kept.
        if (progress.state != swarmkeep::TorrentProgress::State::error || !progress.out_of_space ||
            torrent.is_paused()) {
            continue;
        }
        const auto space = measure ? measure(torrent.output_folder()) : std::nullopt;
        const std::uint64_t needed =
            progress.total_bytes > progress.progress_bytes ? progress.total_bytes - progress.progress_bytes : 0;
        if (!space || space->available == 0 || space->available < std::min(needed, k_room_to_retry)) {
            ++left;
            continue;
        }
        const std::string name = torrent.name().value_or(torrent.info_hash().to_hex());
        if (auto started = co_await engine.unpause(torrent); started) {
            ++resumed;
            swarmkeep::log::info(k_log_target, "{} goes on: its disk has room again", name);
        } else {
            ++left;
            swarmkeep::log::debug(k_log_target, "could not start {} again: {}", name, started.error().chain());
        }
    }
    if (waiting != nullptr) {
        *waiting = left;
    }
    co_return resumed;
}

boost::asio::awaitable<void> retry_when_disks_have_room(EngineRef engine, MeasureSpace measure,
                                                        std::chrono::milliseconds interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A look finds nothing new while no torrent came, went or changed its state
    // and none was left waiting for room: a large idle collection then costs the
    // look nothing per torrent.
    std::weak_ptr<swarmkeep::session::Session> looked_at;
    std::uint64_t version = 0;
    std::size_t waiting = 0;
    for (;;) {
        timer.expires_at(swarmkeep::runtime::next_beat(std::chrono::steady_clock::now(), interval));
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto current = engine ? engine() : nullptr;
        if (!current) {
            continue;
        }
        // Read before the pass, so that a change during it is seen next time.
        const std::uint64_t now_version = current->torrents_version();
        if (looked_at.lock() == current && now_version == version && waiting == 0) {
            continue;
        }
        // Only a torrent in its error state waits for room: while none of this
        // engine's torrents ever failed, the look (the first one after a start
        // included) has nothing to find.
        if (current->torrent_errors() == 0) {
            looked_at = current;
            version = now_version;
            waiting = 0;
            continue;
        }
        (void)co_await retry_full_disk_torrents(*current, measure, &waiting);
        looked_at = current;
        version = now_version;
    }
}

}  // namespace bittorrent::session
