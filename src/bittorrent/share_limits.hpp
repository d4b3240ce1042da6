// Share limits: every ten seconds the finished, running torrents whose ratio or
// seeding time reached its limit (their own, else the global one) are paused or
// removed, with or without their data, as the settings say. A removal is announced
// once, at once; the torrent's record is forgotten first so that nothing announces
// it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/rate_limit_updater.hpp"
#include "bittorrent/report.hpp"
#include "core/configuration.hpp"
#include "core/records.hpp"

namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::session {

enum class ShareLimitAction : std::uint8_t {
    Remove = 0,
    RemoveWithData = 1,
    Pause = 2,
};

struct ShareLimits {
    std::optional<double> ratio_limit;
    std::optional<std::int64_t> seed_time_limit;  // minutes
    ShareLimitAction action = ShareLimitAction::Pause;
};

// The global limits, read afresh; never fails.
[[nodiscard]] ShareLimits share_limits(const core::Configuration& config);

// One finished, running torrent as the pass sees it.
struct ShareState {
    std::uint64_t uploaded = 0;
    std::uint64_t completed_bytes = 0;
    std::optional<std::chrono::local_seconds> completed_on;
};

// Whether the torrent reached a limit in force: its own limits (row) override the
// global ones limit by limit; a limit of 0 or below is off.
[[nodiscard]] bool reached_share_limit(const ShareState& state, const ShareLimits& global,
                                       const std::optional<core::database::ShareLimits>& own,
                                       std::chrono::local_seconds now);

// What the pass needs of the service around the engine.
struct ShareLimitHooks {
    // Folds every engine upload counter into the records and writes the totals.
    std::function<void(swarmkeep::session::Session&)> flush_uploaded_bytes;
    // Folds the engine's counter into the torrent's record and returns (uploaded
    // total, completed_on); none when the service has no record for it.
    std::function<std::optional<std::pair<std::uint64_t, std::optional<std::chrono::local_seconds>>>(
        std::string_view info_hash, std::uint64_t engine_uploaded)>
        fold_upload;
    // Drops the record and the torrent's rows.
    std::function<void(std::string_view info_hash)> forget_torrent;
    // Emits `TorrentRemoved` (info-hash text, name).
    std::function<void(std::string_view info_hash, std::string name)> torrent_removed;
    // Holds the engine in force for one pass, taken before the engine is; null
    // while a rebuild replaces the engine, and the pass then waits for the next beat.
    std::function<std::shared_ptr<const void>()> hold_engine;
    ReportError report;
};

// The limits a pass read, kept by the task for its next pass: read again only
// once the database changed (a large collection's rows are not scanned every pass).
struct ShareLimitInputs {
    std::optional<core::database::ChangeStamp> stamp;
    ShareLimits global;
    std::map<std::string, core::database::ShareLimits> own;
};

// One pass over the engine at `now`; returns the info hashes acted on (paused or
// removed), in order. config and hooks must outlive the pass; so must inputs,
// when given, which the pass reads from and keeps current.
boost::asio::awaitable<std::vector<std::string>> share_limits_pass(const core::Configuration& config,
                                                                   std::shared_ptr<swarmkeep::session::Session> engine,
                                                                   const ShareLimitHooks& hooks,
                                                                   std::chrono::local_seconds now,
                                                                   ShareLimitInputs* inputs = nullptr);

// The task: a pass after every `interval`, until cancelled.
boost::asio::awaitable<void> enforce_share_limits(core::Configuration config, EngineRef engine, ShareLimitHooks hooks,
                                                  LocalClock clock,
                                                  std::chrono::milliseconds interval = std::chrono::seconds(10));

}  // namespace bittorrent::session
