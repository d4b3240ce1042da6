// The facade's per-torrent operations (trackers, file priorities, limits, labels
// and names, moving data, details, streaming), the interface watchdog, the
// housekeeping thread's view of the service, and the background tasks started
// with the service. Each operation hands the current engine to its own unit.
#include <ctime>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/disk_guard.hpp"
#include "bittorrent/file_priority.hpp"
#include "bittorrent/move_storage.hpp"
#include "bittorrent/rate_limit_updater.hpp"
#include "bittorrent/share_limits.hpp"
#include "bittorrent/torrent_settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/beat.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/session.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = swarmkeep::log;

namespace {

// The record's completion instant on the local clock the share-limit pass uses.
std::chrono::local_seconds to_local(std::chrono::sys_seconds instant) {
    // The offset is the one in force at that instant, not today's, so a torrent completed in
    // summer keeps its summer wall time when the pass runs in winter. With an offset of 3600, the
    // instant 1000000 becomes local second 1003600.
    const std::time_t t = std::chrono::system_clock::to_time_t(instant);
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::chrono::local_seconds(std::chrono::seconds(t + tm.tm_gmtoff));
}

}  // namespace

// Captures the shared subscribers and not the service, so a task that still holds the reporter can
// report after the service is gone. The key arrives as a view and is copied into the message.
ReportError Service::reporter() const {
    return [subscribers = m_subscribers](std::string_view key, std::vector<std::string> arguments) {
        subscribers->report_error(UserMessage{.key = std::string(key), .args = std::move(arguments)});
    };
}

// Ties the task to m_tasks, whose cancellation ends it. That suits the endless loops started
// below; work that must run to its end goes through spawn_operation.
void Service::spawn_background(std::string name, asio::awaitable<void> task) {
    swarmkeep::runtime::spawn_task(m_runtime->executor(), m_tasks, log_target, std::move(name), std::move(task));
}

// Runs under a token of its own, so cancelling m_tasks does not cut off a move or a re-add between
// two of its steps.
void Service::spawn_operation(std::string name, asio::awaitable<void> task) {
    swarmkeep::runtime::spawn_task(m_runtime->executor(), swarmkeep::runtime::CancellationToken{}, log_target,
                                   std::move(name), std::move(task));
}

void Service::start_background_tasks(const core::Configuration& config) {
    // Holds the cell and not an engine: each call returns the engine of that moment, so the
    // long-running tasks follow a rebuild instead of keeping the replaced engine.
    const EngineRef current = [cell = m_engine] { return cell->get(); };
    spawn_background("rate_limit_updater", push_rate_limits(config, current, {}));
    // The lambda captures nothing on purpose. The closure is a temporary that dies at the end of
    // this statement, while parameters are kept in the coroutine's frame; a captured pointer would
    // dangle at the first resume.
    spawn_background("rate_sampler", [](std::weak_ptr<const Service> weak) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        RatePass pass;
        for (;;) {
            // On the shared beat: the session thread's other periodic work wakes with it.
            timer.expires_at(swarmkeep::runtime::next_beat(std::chrono::steady_clock::now(), std::chrono::seconds(1)));
            co_await timer.async_wait(asio::use_awaitable);  // cancellation ends the task
            // Locked for one pass only: self goes out of scope before the next wait, so a sleeping
            // sampler never keeps the service alive. The pass object, in contrast, lives across
            // the rounds and is handed to each sampling.
            const auto self = weak.lock();
            if (!self) {
                co_return;
            }
            self->sample_rates(pass);
        }
    }(weak_from_this()));

    // The hooks reach the service weakly: the task must not keep it alive, and it
    // may still be in a pass while the service goes.
    const std::weak_ptr<Service> weak = weak_from_this();
    ShareLimitHooks hooks;
    hooks.flush_uploaded_bytes = [weak](EngineSession&) {
        if (const auto self = weak.lock()) {
            self->flush_uploaded_bytes(self->engine());
        }
    };
    // Works on the shared records directly, so it needs no living service. An unknown torrent
    // gives nullopt; otherwise the engine's counter is folded into the record and the new total
    // returned, both under one lock so that no other fold comes between.
    hooks.fold_upload = [records = m_records](std::string_view info_hash, std::uint64_t counter)
        -> std::optional<std::pair<std::uint64_t, std::optional<std::chrono::local_seconds>>> {
        const std::lock_guard lock(records->lock);
        const auto it = records->map.find(std::string(info_hash));
        if (it == records->map.end()) {
            return std::nullopt;
        }
        records->upload_folds += fold_uploaded(it->second, counter) ? 1 : 0;
        std::optional<std::chrono::local_seconds> completed;
        if (it->second.completed_on) {
            completed = to_local(*it->second.completed_on);
        }
        // The stored total is signed. Without the clamp a value of -1 would turn into
        // 18446744073709551615 in the cast and pass for an enormous upload; with it the result is
        // 0.
        return std::pair{static_cast<std::uint64_t>(std::max<std::int64_t>(it->second.uploaded_bytes, 0)), completed};
    };
    hooks.forget_torrent = [weak](std::string_view info_hash) {
        if (const auto self = weak.lock()) {
            self->forget_torrent(std::string(info_hash));
        }
    };
    hooks.torrent_removed = [records = m_records, subscribers = m_subscribers](std::string_view info_hash,
                                                                               std::string name) {
        {
            // The watcher sees the torrent leave too: one of the two announces it.
            const std::lock_guard lock(records->lock);
            // Whichever side comes first leaves a mark and announces; the second finds the mark,
            // erases it and stays silent. Erasing matters as much as finding: a mark left behind
            // would swallow the announcement when the same torrent is added and removed again. The
            // event goes out after the lock is released.
            if (records->watcher_removal_announced.erase(std::string(info_hash)) != 0) {
                return;
            }
            records->removal_announced.insert(std::string(info_hash));
        }
        subscribers->emit(event::TorrentRemoved{std::string(info_hash), std::move(name)});
    };
    // No retry is passed, so a refused hold leaves nothing queued for the next engine. The caller
    // has to look at the result: as in claim_readd, an empty pointer means that the engine was not
    // held.
    hooks.hold_engine = [work = m_engine_work]() -> std::shared_ptr<const void> { return work->hold(nullptr); };
    hooks.report = reporter();
    spawn_background("share_limits", enforce_share_limits(config, current, std::move(hooks), {}));

    spawn_background("full_disk_retry", retry_when_disks_have_room(current));
    // The setting decides only whether the guard task is started; full_disk_retry above runs
    // either way.
    if (core::settings::pause_on_low_disk_space.get(config)) {
        spawn_background("disk_guard",
                         guard_disk_space(disk_guard_folder(config), disk_guard_limit(config), current, reporter()));
    }
}

// --- trackers

TrackerList Service::trackers(std::string_view info_hash) {
    // Reading changes no tracker, so the context gets no update callback. The editing methods
    // below pass one that leads to update_trackers, which brings the stored list to the engine.
    const TrackerContext ctx(core::Configuration(m_database), engine(), {});
    return bittorrent::session::trackers(ctx, info_hash);
}

TrackerList Service::live_trackers(const swarmkeep::TorrentHandle& torrent) {
    return bittorrent::session::live_trackers(*engine(), torrent);
}

TrackerList Service::live_trackers(std::string_view info_hash) {
    const auto torrent = find_torrent(info_hash);
    // A torrent the engine does not have falls back to the trackers of its magnet, looked up in
    // the configuration.
    return torrent ? live_trackers(torrent) : magnet_trackers(core::Configuration(m_database), info_hash);
}

std::vector<TrackerRow> Service::tracker_rows(std::string_view info_hash, const i18n::Translations& tr) {
    bool queued = false;
    {
        // The two locks are taken one after the other, never nested, and both are free again
        // before the engine is asked. The flags are therefore two separate snapshots. A pending
        // entry counts as waiting paused only while it has no resolve task.
        const std::lock_guard lock(m_queue_paused->lock);
        queued = m_queue_paused->set.contains(std::string(info_hash));
    }
    bool waiting_paused = false;
    {
        const std::lock_guard lock(m_pending->lock);
        const auto it = m_pending->map.find(std::string(info_hash));
        waiting_paused = it != m_pending->map.end() && !it->second.resolve_task;
    }
    return bittorrent::session::tracker_rows(core::Configuration(m_database), *engine(), info_hash, tr, queued,
                                             waiting_paused);
}

bool Service::add_tracker(std::string_view info_hash, std::string_view url, std::size_t tier) {
    const TrackerContext ctx(core::Configuration(m_database), engine(),
                             [this](std::string_view hash) { update_trackers(hash); });
    return bittorrent::session::add_tracker(ctx, info_hash, url, tier);
}

bool Service::edit_tracker(std::string_view info_hash, std::string_view old_url, std::string_view new_url) {
    const TrackerContext ctx(core::Configuration(m_database), engine(),
                             [this](std::string_view hash) { update_trackers(hash); });
    return bittorrent::session::edit_tracker(ctx, info_hash, old_url, new_url);
}

void Service::remove_tracker(std::string_view info_hash, std::string_view url) {
    const TrackerContext ctx(core::Configuration(m_database), engine(),
                             [this](std::string_view hash) { update_trackers(hash); });
    bittorrent::session::remove_tracker(ctx, info_hash, url);
}

bool Service::add_trackers(std::string_view info_hash, const std::vector<std::string>& urls) {
    const TrackerContext ctx(core::Configuration(m_database), engine(),
                             [this](std::string_view hash) { update_trackers(hash); });
    return bittorrent::session::add_trackers(ctx, info_hash, urls);
}

void Service::remove_trackers(std::string_view info_hash, const std::vector<std::string>& urls) {
    const TrackerContext ctx(core::Configuration(m_database), engine(),
                             [this](std::string_view hash) { update_trackers(hash); });
    bittorrent::session::remove_trackers(ctx, info_hash, urls);
}

void Service::update_trackers(std::string_view info_hash) {
    // A push waiting for a re-add of the torrent reads the stored list when it starts.
    const std::string torrent(info_hash);
    // A refused claim does not lose the push: claim_readd keeps this lambda, either with the
    // re-add under way or for the engine that replaces the current one. It owns a copy of the
    // hash, since the caller's view may be gone by then, and holds the service weakly.
    if (!claim_readd(torrent, [weak = weak_from_this(), torrent] {
            if (const auto self = weak.lock()) {
                self->update_trackers(torrent);
            }
        })) {
        return;
    }
    auto task = [](std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> gate, core::Configuration config,
                   std::shared_ptr<EngineCell> cell, std::string hash, ReportError report) -> asio::awaitable<void> {
        co_await gate->acquire();
        // Gives the permit back also when the push throws; a lost permit would leave later pushes
        // waiting at the gate. It is set up after acquire has returned, so a wait that fails
        // releases nothing it never got.
        struct Release {
            swarmkeep::runtime::AsyncSemaphore& gate;
            ~Release() { gate.release(); }
        } release{*gate};
        // The engine of the moment the push gets its turn.
        co_await push_trackers(std::move(config), cell->get(), std::move(hash), std::move(report));
    };
    // Must follow a successful claim: spawn_readd wraps the task so that the claim ends once the
    // steps are over, even by an exception. Spawned plainly, the torrent would stay claimed and
    // later operations would pile up behind it.
    spawn_readd("update_trackers", torrent,
                task(m_tracker_gate, core::Configuration(m_database), m_engine, torrent, reporter()));
}

// --- file priorities, limits, labels and names

void Service::set_file_priority(std::string_view info_hash, std::size_t file_index, std::int64_t priority) {
    std::string hash(info_hash);
    // May run much later than it was asked for, so it owns its arguments and looks up the
    // configuration and the engine only when it runs. With the service gone it becomes a step that
    // does nothing.
    auto change = [weak = weak_from_this(), hash, file_index, priority]() -> asio::awaitable<void> {
        const auto self = weak.lock();
        if (!self) {
            return already_done();
        }
        return bittorrent::session::set_file_priority(self->m_runtime->blocking_pool(),
                                                      core::Configuration(self->m_database), self->engine(), hash,
                                                      file_index, priority, self->reporter());
    };
    // Waits for the change, or just for its queueing: a change parked behind unwritten rows or a
    // re-add makes this return at once, before the priority is applied.
    block_on(change_file_selection(std::move(hash), std::move(change)));
}

void Service::set_file_priorities(std::string_view info_hash,
                                  std::vector<std::pair<std::size_t, std::int64_t>> priorities) {
    block_on(async_set_file_priorities(std::string(info_hash), std::move(priorities)));
}

asio::awaitable<void> Service::async_set_file_priorities(std::string info_hash,
                                                         std::vector<std::pair<std::size_t, std::int64_t>> priorities) {
    auto change = [weak = weak_from_this(), hash = info_hash,
                   priorities = std::move(priorities)]() -> asio::awaitable<void> {
        const auto self = weak.lock();
        if (!self) {
            return already_done();
        }
        return bittorrent::session::set_file_priorities(self->m_runtime->blocking_pool(),
                                                        core::Configuration(self->m_database), self->engine(), hash,
                                                        priorities, self->reporter());
    };
    return change_file_selection(std::move(info_hash), std::move(change));
}

// The caller holds the lock of m_adds_recording, as change_file_selection does. The records' lock
// is taken inside it, so code that needs both must keep that order or risk a deadlock.
bool Service::waits_for_rows(const std::string& info_hash) const {
    const auto& adds = *m_adds_recording;
    // Behind what waits already for the same rows, so that changes and commands
    // keep their order.
    if (adds.waiting.contains(info_hash)) {
        return true;
    }
    // While some add is still being recorded, a torrent without a record may be that very add, and
    // a record made by the watcher does not prove that its rows are written. With a count of 0
    // neither is a reason to wait.
    if (adds.adds > 0) {
        const std::lock_guard held(m_records->lock);
        const auto it = m_records->map.find(info_hash);
        if (it == m_records->map.end() || it->second.made_by_watcher) {
            return true;
        }
    }
    // A magnet whose metadata the engine has, its rows still to be written (its
    // record is written when it is added, its left-out files once the metadata came).
    return resolved_unrecorded(info_hash);
}

asio::awaitable<void> Service::change_file_selection(std::string info_hash, LaterStep change) {
    {
        auto& adds = *m_adds_recording;
        // The test and the queueing share one lock, so the answer still holds when the change is
        // stored. This is a plain function and not a coroutine: the change gets its place in the
        // queue at the call, not when the result is awaited.
        const std::lock_guard lock(adds.lock);
        if (waits_for_rows(info_hash)) {
            adds.waiting[info_hash].changes.push_back(std::move(change));
            return already_done();
        }
    }
    return change_unless_readding(weak_from_this(), std::move(info_hash), std::move(change));
}

asio::awaitable<void> Service::change_unless_readding(std::weak_ptr<Service> weak, std::string info_hash,
                                                      LaterStep change) {
    if (const auto self = weak.lock()) {
        // The selection a re-add puts back is the one it took: a change meanwhile waits for its end.
        if (self->defer_while_readding(
                info_hash, [weak, info_hash, change] { return change_unless_readding(weak, info_hash, change); })) {
            co_return;
        }
    } else {
        co_return;
    }
    // The service is no longer held here; the change locks it for itself. The change stays in this
    // frame until its step is over, so what it captured outlives the step.
    auto step = change();
    co_await std::move(step);
}

swarmkeep::base::Status Service::set_ratio_limit(std::string_view info_hash, std::optional<double> ratio) {
    return bittorrent::session::set_ratio_limit(core::Configuration(m_database), info_hash, ratio);
}

swarmkeep::base::Status Service::set_seed_time_limit(std::string_view info_hash, std::optional<std::int64_t> minutes) {
    return bittorrent::session::set_seed_time_limit(core::Configuration(m_database), info_hash, minutes);
}

swarmkeep::base::Status Service::set_label(std::string_view info_hash, std::optional<std::int32_t> label_id) {
    return bittorrent::session::set_label(
        core::Configuration(m_database), info_hash, label_id, [&](std::optional<std::int32_t> id) {
            // Keeps the record in memory in line with the stored label. A torrent without a record
            // gets none made here, and the change count moves only when a record was touched,
            // under the same lock as the label.
            const std::lock_guard lock(m_records->lock);
            if (auto it = m_records->map.find(std::string(info_hash)); it != m_records->map.end()) {
                it->second.label_id = id;
                ++m_records->changes;
            }
        });
}

swarmkeep::base::Status Service::set_display_name(std::string_view info_hash, std::string_view text) {
    return bittorrent::session::set_display_name(
        core::Configuration(m_database), info_hash, text, [&](const std::optional<std::string>& name) {
            const std::lock_guard lock(m_records->lock);
            if (auto it = m_records->map.find(std::string(info_hash)); it != m_records->map.end()) {
                it->second.display_name = name;
                ++m_records->changes;
            }
        });
}

// --- moving and relocating

void Service::move_storage(std::string_view info_hash, const std::string& target) {
    std::string hash(info_hash);
    if (!claim_readd(hash, [weak = weak_from_this(), hash, target] {
            if (const auto self = weak.lock()) {
                self->move_storage(hash, target);
            }
        })) {
        return;
    }
    // The engine is fetched after the claim, whose hold keeps a rebuild from replacing it until
    // the move has ended. Fetched earlier, it could be an engine already on its way out.
    spawn_readd("move_storage", hash, move_storage_task(*m_runtime, engine(), hash, target, reporter(), m_own_files));
}

std::optional<std::string> Service::move_refusal(std::string_view info_hash, const std::string& target) {
    const auto current = engine();
    return current ? bittorrent::session::move_refusal(*current, info_hash, target, m_own_files.get()) : std::nullopt;
}

void Service::set_location(std::string_view info_hash, std::string_view folder) {
    std::string hash(info_hash);
    if (!claim_readd(hash, [weak = weak_from_this(), hash, folder = std::string(folder)] {
            if (const auto self = weak.lock()) {
                self->set_location(hash, folder);
            }
        })) {
        return;
    }
    // No task means there is nothing to run, but the torrent is claimed by now. The claim has to
    // be ended by hand in that case, which also starts whatever was queued behind it in the
    // meantime.
    if (auto task = set_location_task(engine(), hash, folder, reporter(), m_own_files.get())) {
        spawn_readd("set_location", hash, std::move(*task));
    } else {
        finish_readd(hash);
    }
}

namespace {

// Returns a copy, so the records' lock is free again before the folder code goes to the engine. No
// record and no display name both give nullopt.
std::optional<std::string> display_name_of(Records& records, std::string_view info_hash) {
    const std::lock_guard lock(records.lock);
    const auto it = records.map.find(std::string(info_hash));
    return it == records.map.end() ? std::nullopt : it->second.display_name.get();
}

}  // namespace

std::optional<fs::path> Service::own_folder(std::string_view info_hash) {
    return bittorrent::session::own_folder(*engine(), info_hash, display_name_of(*m_records, info_hash));
}

std::expected<fs::path, std::string> Service::rename_folder(std::string_view info_hash, std::string_view new_name) {
    return block_on(async_rename_folder(std::string(info_hash), std::string(new_name)));
}

asio::awaitable<std::expected<fs::path, std::string>> Service::async_rename_folder(std::string info_hash,
                                                                                   std::string new_name) {
    using Out = std::expected<fs::path, std::string>;
    // The caller waits for the answer, so a rename cannot wait for another re-add
    // nor for a rebuild of the engine.
    if (!claim_readd(info_hash, nullptr)) {
        Out refused = std::unexpected(
            m_engine_work->replacing()
                ? "the engine is being restarted with new settings; try again when that is done"
                : "the torrent is being moved, checked or given new trackers; try again when that is done");
        // The refusal has to be an awaitable as well. The answer is passed as a parameter, which
        // the coroutine's frame keeps, because the closure itself is gone before the caller
        // awaits.
        return [](Out out) -> asio::awaitable<Out> { co_return out; }(std::move(refused));
    }
    auto rename = bittorrent::session::async_rename_folder(m_runtime->blocking_pool(), engine(), info_hash,
                                                           std::move(new_name), display_name_of(*m_records, info_hash));
    return [](std::weak_ptr<Service> weak, std::string hash, asio::awaitable<Out> work) -> asio::awaitable<Out> {
        auto renamed = co_await std::move(work);
        // Built while the service is locked but awaited after the lock is dropped, so the
        // follow-up work does not keep the service alive. Operations queued behind the rename run
        // here, before the caller gets its answer; if the service is gone, the answer is returned
        // without them.
        std::optional<asio::awaitable<void>> finish;
        if (const auto self = weak.lock()) {
            finish = self->async_finish_readd(std::move(hash));
        }
        if (finish) {
            co_await std::move(*finish);
        }
        co_return renamed;
    }(weak_from_this(), std::move(info_hash), std::move(rename));
}

// --- details and streaming

std::vector<FileSummary> Service::files(std::string_view info_hash) {
    return bittorrent::session::files(core::Configuration(m_database), *engine(), info_hash);
}

std::vector<FileSummary> Service::files(std::string_view info_hash, bool show_padding) {
    return bittorrent::session::files(*engine(), info_hash, show_padding);
}

std::optional<fs::path> Service::file_path(std::string_view info_hash, std::size_t index) {
    return bittorrent::session::file_path(*engine(), info_hash, index);
}

std::vector<PeerSummary> Service::peers(std::string_view info_hash) {
    return bittorrent::session::peers(*engine(), info_hash, m_seed_board.get());
}

PieceMap Service::piece_map(std::string_view info_hash, std::uint64_t cells) {
    return bittorrent::session::piece_map(*engine(), info_hash, cells);
}

std::optional<StreamedFile> Service::open_file_stream(std::string_view info_hash, std::size_t file_index,
                                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    return bittorrent::session::open_file_stream(*engine(), info_hash, file_index, range);
}

// --- the bound interface

bool Service::check_bound_interface(const core::Configuration& config) {
    const bool fine = m_interface_guard.check(config, [this](const std::string& name) {
        report_error(UserMessage::keyed(std::string(interface_gone_key), name));
        (void)block_on(pause_all(*engine()));
        // Comes after the pause on purpose: block_on has waited for it, so the state is stored
        // with the pausing done and not halfway through.
        store_running();
    });
    return fine;
}

// --- housekeeping

bool Service::start_housekeeping(const core::Configuration& config, std::chrono::milliseconds interval) {
    {
        // Subscribed before the thread starts, so no completion is missed.
        const std::lock_guard lock(m_housekeeping_lock);
        // A second start keeps the existing subscription; replacing it would drop completions
        // already queued but not yet taken.
        if (!m_housekeeping_events) {
            m_housekeeping_events.emplace(subscribe());
        }
    }
    const std::weak_ptr<manager::HousekeepingService> self = weak_from_this();
    return manager::start_housekeeping(self, config, interval);
}

std::vector<manager::HousekeepingService::Completed> Service::take_completed() {
    std::vector<Completed> out;
    const std::lock_guard lock(m_housekeeping_lock);
    if (!m_housekeeping_events) {
        return out;
    }
    // Empties the queue without waiting for more. Events of other kinds are taken out and dropped,
    // and each completion is handed out once. Before start_housekeeping has subscribed, the answer
    // is an empty list.
    while (auto event = m_housekeeping_events->try_receive()) {
        if (const auto* done = std::get_if<event::DownloadComplete>(&*event)) {
            out.push_back({done->info_hash, done->name});
        }
    }
    return out;
}

std::optional<manager::HousekeepingService::Summary> Service::summary(std::string_view info_hash) {
    const auto row = torrent(info_hash);
    const auto handle = find_torrent(info_hash);
    // Both are needed: the row supplies the save path and the handle the engine's name. They are
    // looked up one after the other, so a torrent that leaves in between yields nullopt instead of
    // a half-filled summary.
    if (!row || !handle) {
        return std::nullopt;
    }
    // The engine's name, not a display name: it is what the data's folder is called.
    return Summary{fs::path(row->save_path), torrent_name(handle)};
}

void Service::add_torrent(WatchedAdd add) {
    // The watcher supplies only the bytes, the label and the start flag. Folder and file selection
    // stay unset, so no choice is made for them here.
    AddTorrentOptions options{.save_path = std::nullopt,
                              .only_files = std::nullopt,
                              .label_id = add.label_id,
                              .start = add.start,
                              .top_of_queue = false,
                              .stop_condition = StopCondition::None};
    (void)add_torrent(TorrentFile{std::move(add.torrent_bytes)}, std::move(options));
}

}  // namespace bittorrent::session
