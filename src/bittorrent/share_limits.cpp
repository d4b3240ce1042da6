// Share limits.
#include "bittorrent/share_limits.hpp"

#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/torrent_records.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/beat.hpp"
#include "swarmkeep/session/session.hpp"

namespace bittorrent::session {

namespace {

// Pauses or removes finished torrents once they have uploaded enough or seeded long enough. A
// timer loop takes the current engine on each beat and runs one pass over it. The pass gathers the
// global limits and the per-torrent ones, tests each running finished torrent against them, and
// only then acts on those that qualify. The loop owns the cached limits and lends them to each
// pass, which rereads them when the database's change stamp differs or is unavailable.
constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";

// Holds plain strings rather than a torrent handle, so an entry stays usable across the awaits
// that act on earlier ones.
struct Candidate {
    std::string info_hash;
    std::string name;
};

}  // namespace

// With the switch off, the default-constructed limits come back and the configured action is not
// read; per-torrent limits are still enforced by the pass, using that default action.
ShareLimits share_limits(const core::Configuration& config) {
    ShareLimits out;
    if (!core::settings::queue::share_limit_enabled.get(config)) {
        return out;
    }
    // The setting is in hundredths: 150 becomes a ratio of 1.5. A missing, zero or negative value
    // leaves the limit unset.
    if (auto r = core::settings::libtorrent::share_ratio_limit.read(config); r && *r > 0) {
        out.ratio_limit = static_cast<double>(*r) / 100.0;
    }
    if (auto t = core::settings::queue::seed_time_limit.read(config); t && *t > 0) {
        out.seed_time_limit = *t;
    }
    // Any other value, or none, keeps the action that ShareLimits starts with.
    const auto action = core::settings::queue::share_limit_action.read(config);
    if (action == "remove") {
        out.action = ShareLimitAction::Remove;
    } else if (action == "remove_with_data") {
        out.action = ShareLimitAction::RemoveWithData;
    }
    return out;
}

// Either limit is enough, and meeting it exactly counts: 3000 bytes uploaded against 2000
// completed gives 1.5, which reaches a limit of 1.5.
bool reached_share_limit(const ShareState& state, const ShareLimits& global,
                         const std::optional<core::database::ShareLimits>& own, std::chrono::local_seconds now) {
    // Nothing completed counts as ratio 0, which also avoids a division by zero.
    const double ratio = state.completed_bytes == 0
                             ? 0.0
                             : static_cast<double>(state.uploaded) / static_cast<double>(state.completed_bytes);
    // Stays 0 without a completion time, so a positive time limit cannot be reached. Otherwise
    // whole minutes count: 59 min 59 s is 59.
    std::int64_t minutes = 0;
    if (state.completed_on) {
        minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *state.completed_on).count();
    }
    std::optional<double> ratio_limit = global.ratio_limit;
    std::optional<std::int64_t> time_limit = global.seed_time_limit;
    // Each own limit is resolved separately: absent inherits the global one, positive replaces it,
    // zero or negative switches it off. With a global ratio of 1.5 and an own ratio of 0, only
    // time can stop the torrent.
    if (own) {
        if (own->ratio_limit) {
            ratio_limit = *own->ratio_limit > 0 ? own->ratio_limit : std::nullopt;
        }
        if (own->seed_time_limit) {
            time_limit = *own->seed_time_limit > 0 ? own->seed_time_limit : std::nullopt;
        }
    }
    return (ratio_limit && ratio >= *ratio_limit) || (time_limit && minutes >= *time_limit);
}

boost::asio::awaitable<std::vector<std::string>> share_limits_pass(const core::Configuration& config,
                                                                   std::shared_ptr<swarmkeep::session::Session> engine,
                                                                   const ShareLimitHooks& hooks,
                                                                   std::chrono::local_seconds now,
                                                                   ShareLimitInputs* inputs) {
    std::vector<std::string> acted;
    if (!engine) {
        co_return acted;
    }
    // Runs before any counter is read or folded below.
    if (hooks.flush_uploaded_bytes) {
        hooks.flush_uploaded_bytes(*engine);
    }
    ShareLimitInputs read;
    // Read before the limits, so that a change in between is seen next time.
    auto stamp = core::database::change_stamp(config.database());
    // Without a stamp there is no proof that the cache is current, so the limits are read again.
    if (inputs && stamp && inputs->stamp == *stamp) {
        read = *inputs;
    } else {
        read.global = share_limits(config);
        auto own_rows = core::database::torrents_with_share_limits(config.database());
        read.own = own_rows ? std::move(*own_rows) : std::map<std::string, core::database::ShareLimits>{};
        // If the rows could not be read, this pass runs with no own limits, and the empty stamp
        // never matches, so the next pass retries.
        read.stamp = stamp && own_rows ? std::optional(*stamp) : std::nullopt;
        if (inputs) {
            *inputs = read;
        }
    }
    const ShareLimits& global = read.global;
    const auto& own = read.own;
    // Own limits alone are enough to go on, even with no global limit set.
    if (!global.ratio_limit && !global.seed_time_limit && own.empty()) {
        co_return acted;
    }
    // Collected first and acted on afterwards: the walk over the session's torrents contains no
    // await, so no pause or removal happens in the middle of it.
    std::vector<Candidate> candidates;
    for (const auto& [id, torrent] : engine->torrents()) {
        if (torrent.is_paused()) {
            continue;
        }
        std::uint64_t counter = 0;
        std::uint64_t have = 0;
        if (const auto live = torrent.live()) {
            if (!live->finished) {
                continue;
            }
            counter = live->uploaded_bytes;
            have = live->have_bytes;
        } else {
            // A seed waiting for its first peer runs without a live state: its
            // seeding time still counts.
            const auto progress = torrent.progress();
            if (progress.state != swarmkeep::TorrentProgress::State::live || !progress.finished) {
                continue;
            }
            counter = progress.uploaded_bytes;
            have = progress.progress_bytes;
        }
        const std::string hash = torrent.info_hash().to_hex();
        ShareState state;
        state.completed_bytes = have;
        state.uploaded = counter;
        // The hook's record replaces the engine's counter and supplies the completion time.
        // Without a hook or a record, only the ratio can trigger, from the engine's own counter.
        if (hooks.fold_upload) {
            if (auto record = hooks.fold_upload(hash, counter)) {
                state.uploaded = record->first;
                state.completed_on = record->second;
            }
        }
        const auto row = own.find(hash);
        if (reached_share_limit(state, global, row == own.end() ? std::nullopt : std::optional(row->second), now)) {
            candidates.push_back({hash, torrent.name().value_or(hash)});
        }
    }
    for (auto& c : candidates) {
        auto parsed = swarmkeep_bencode::Id20::from_hex(c.info_hash);
        if (!parsed) {
            continue;
        }
        if (global.action == ShareLimitAction::Pause) {
            // Looked up afresh, since the torrent may have gone while an earlier candidate was
            // awaited.
            auto torrent = engine->get(*parsed);
            if (!torrent) {
                continue;
            }
            // A failure is reported and left out of the result; a torrent still running is tested
            // again on the next pass.
            if (auto paused = co_await engine->pause(torrent); !paused) {
                if (hooks.report) {
                    hooks.report("error_pause_named", {c.name, paused.error().chain()});
                }
                continue;
            }
            swarmkeep::log::info(k_log_target, "{} reached its share limit and was paused", c.name);
        } else {
            const bool with_data = global.action == ShareLimitAction::RemoveWithData;
            swarmkeep::TorrentIdOrHash which(*parsed);
            // On failure the record is kept, because forgetting it comes only after a successful
            // removal.
            if (auto removed = co_await engine->delete_torrent(std::move(which), with_data); !removed) {
                if (hooks.report) {
                    hooks.report("error_remove_named", {c.name, removed.error().chain()});
                }
                continue;
            }
            // Forgotten before it is announced, so that the record-based watcher has
            // nothing left to announce a second time.
            if (hooks.forget_torrent) {
                hooks.forget_torrent(c.info_hash);
            }
            swarmkeep::log::info(k_log_target, "{} reached its share limit and was removed", c.name);
            if (hooks.torrent_removed) {
                hooks.torrent_removed(c.info_hash, c.name);
            }
        }
        acted.push_back(c.info_hash);
    }
    co_return acted;
}

// Parameters are taken by value so that they live in the coroutine frame for as long as the loop
// runs; each pass borrows config and hooks by reference from there.
boost::asio::awaitable<void> enforce_share_limits(core::Configuration config, EngineRef engine, ShareLimitHooks hooks,
                                                  LocalClock clock, std::chrono::milliseconds interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Outlives the iterations, which is what lets one pass reuse the limits read by another.
    ShareLimitInputs inputs;
    for (;;) {
        // On the shared beat: the session thread's other periodic work wakes with it.
        timer.expires_at(swarmkeep::runtime::next_beat(std::chrono::steady_clock::now(), interval));
        // A cancelled wait throws here, and that ends the loop.
        co_await timer.async_wait(boost::asio::use_awaitable);
        // A removal must neither straddle a rebuild nor reach the engine it stops.
        const auto hold = hooks.hold_engine ? hooks.hold_engine() : nullptr;
        if (hooks.hold_engine && !hold) {
            continue;
        }
        // Named first: g++ 12 destroys a temporary of a conditional inside a co_await
        // expression twice, which released the engine under the service's feet.
        auto current = engine ? engine() : nullptr;
        const auto now = clock ? clock() : local_now();
        co_await share_limits_pass(config, std::move(current), hooks, now, &inputs);
    }
}

}  // namespace bittorrent::session
