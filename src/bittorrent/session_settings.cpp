// Applying settings: the engine is rebuilt from them when a setting it is built
// from changed, one rebuild at a time; any other change applies in place.

#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/engine_options.hpp"
#include "bittorrent/torrent_watcher.hpp"
#include "platform/folders.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/session.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;
namespace log = swarmkeep::log;

struct Service::RebuildPlan {
    EngineRecipe recipe;
    std::vector<std::string> magnets;
};

namespace {

// Runs the operations kept while a rebuild replaced the engine, one after the
// other: each awaited to its end before the next starts, as they were asked.
asio::awaitable<void> run_kept(std::vector<LaterStep> kept) {
    for (auto& operation : kept) {
        auto step = operation();
        co_await std::move(step);
    }
}

// Hands out holds on the engine again once a rebuild has put its engine in place
// (or has ended without one), and starts the operations asked for meanwhile as a
// task of their own: the rebuild does not wait for them.
class ReopenAfterRebuild {
public:
    ReopenAfterRebuild(EngineWork& work, asio::any_io_executor executor)
        : m_work(&work), m_executor(std::move(executor)) {}
    ReopenAfterRebuild(const ReopenAfterRebuild&) = delete;
    ReopenAfterRebuild& operator=(const ReopenAfterRebuild&) = delete;
    ~ReopenAfterRebuild() { now(); }

    void now() {
        if (std::exchange(m_done, true)) {
            return;
        }
        auto kept = m_work->reopen();
        if (!kept.empty()) {
            swarmkeep::runtime::spawn_task(m_executor, swarmkeep::runtime::CancellationToken{}, log_target,
                                           "after_rebuild", run_kept(std::move(kept)));
        }
    }

private:
    EngineWork* m_work;
    asio::any_io_executor m_executor;
    bool m_done = false;
};

}  // namespace

void Service::apply_settings(const std::filesystem::path& profile_folder, const core::Configuration& config) {
    flush_uploaded_bytes(engine());
    auto restrictions = strict_network_restrictions(config);
    if (!restrictions) {
        log::error(log_target, "settings not applied: {}", restrictions.error().chain());
        report_error(UserMessage::literal(restrictions.error().chain()));
        return;
    }
    auto plan = std::make_shared<RebuildPlan>();
    plan->recipe.options = engine_options(config, profile_folder, *restrictions);
    WatcherWake::hook_engine(plan->recipe.options, m_watcher_wake);
    plan->recipe.output_folder = core::settings::save_folder(config);
    plan->recipe.inputs = engine_inputs(config);
    spawn_operation("rebuild_engine", rebuild_engine(weak_from_this(), std::move(plan)));
}

asio::awaitable<void> Service::rebuild_engine(std::weak_ptr<Service> weak, std::shared_ptr<RebuildPlan> plan) {
    std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> gate;
    if (auto self = weak.lock()) {
        gate = self->m_rebuild_gate;
    } else {
        co_return;
    }
    // A second apply waits here until the first has installed its engine.
    co_await gate->acquire();
    struct Release {
        swarmkeep::runtime::AsyncSemaphore& gate;
        ~Release() { gate.release(); }
    } release{*gate};

    // The service is held only between waits: its last holder must never be
    // this task (its destructor joins the runtime's threads).
    std::shared_ptr<EngineCell> cell;
    std::shared_ptr<EngineRecipe> recipe;
    std::shared_ptr<Subscribers> subscribers;
    swarmkeep::runtime::Runtime* rt = nullptr;
    swarmkeep::runtime::CancellationToken token;
    std::shared_ptr<const swarmkeep_http::HttpClient> web_seed_client;
    std::shared_ptr<webseed::SeedBoard> seed_board;
    std::shared_ptr<EngineWork> work;
    std::shared_ptr<RunningState> running_state;
    if (auto self = weak.lock()) {
        cell = self->m_engine;
        recipe = self->m_recipe;
        subscribers = self->m_subscribers;
        rt = self->m_runtime.get();
        token = self->m_tasks;
        web_seed_client = self->m_http_client;
        seed_board = self->m_seed_board;
        work = self->m_engine_work;
        running_state = self->m_running;
    } else {
        co_return;
    }
    // Compared under the gate, with the engine the rebuilds before this one left:
    // a display setting, a queue limit or a web interface setting changes nothing
    // the engine holds, and a rebuild would drop every connection for it.
    if (plan->recipe.inputs == recipe->inputs) {
        log::debug(log_target, "settings applied; the engine uses none of the changed ones");
        co_return;
    }
    log::info(log_target, "rebuilding the engine for {}", changed_inputs(recipe->inputs, plan->recipe.inputs));
    // The moves, re-adds and removals under way end on the engine they began on;
    // those asked for from now on wait for the new engine, and start on it once
    // it is in place (or once the old one is back, when none can be made).
    co_await work->quiesce();
    ReopenAfterRebuild reopen{*work, rt->executor()};
    const EnginePtr old = cell->get();
    if (!old || token.is_cancelled()) {
        co_return;
    }
    // Magnets still resolving in the engine about to go start again in the new one.
    if (auto self = weak.lock()) {
        const std::lock_guard lock(self->m_pending->lock);
        for (auto& [hash, entry] : self->m_pending->map) {
            if (entry.resolve_task) {
                entry.resolve_task->cancel();
                entry.resolve_task.reset();
                plan->magnets.push_back(hash);
            }
        }
    }
    const auto listed = running_hashes(*old);
    std::set<std::string> running(listed.begin(), listed.end());
    // Running while the old engine has them paused and until the restore below
    // has resumed them in the new one.
    running_state->restore(running);
    struct Unlist {
        RunningState* state;
        const std::set<std::string>& hashes;
        ~Unlist() {
            if (state != nullptr) {
                state->restored(hashes);
            }
        }
    } unlist{running_state.get(), running};
    // The old engine's tasks end before the new one opens the same session folder.
    co_await old->stop();
    auto built = co_await EngineSession::create(*rt, plan->recipe.output_folder, plan->recipe.options);
    if (!built && drop_unreadable_block_list(plan->recipe.options, built.error())) {
        built = co_await EngineSession::create(*rt, plan->recipe.output_folder, plan->recipe.options);
    }
    if (!built) {
        subscribers->report_error(UserMessage::keyed("error_apply_settings_failed", built.error().chain()));
        // Not left with every torrent paused: the engine of the settings that
        // worked before comes back.
        built = co_await EngineSession::create(*rt, recipe->output_folder, recipe->options);
        if (!built) {
            log::error(log_target, "the previous engine could not be started again: {}", built.error().chain());
            co_return;
        }
    } else {
        *recipe = plan->recipe;
        log::info(log_target, "session rebuilt with new settings");
    }
    EnginePtr fresh = *built;
    cell->replace(fresh);
    reopen.now();
    if (auto self = weak.lock()) {
        for (const auto& hash : plan->magnets) {
            self->start_pending_magnet(hash);
        }
    }
    // From here on the restore takes them off the list.
    unlist.state = nullptr;
    co_await restore_running_torrents(fresh, std::move(running), token, std::move(web_seed_client),
                                      std::move(seed_board), std::move(running_state));
}

}  // namespace bittorrent::session
