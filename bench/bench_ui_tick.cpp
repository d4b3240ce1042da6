// The main window's whole refresh tick over a running service that restored
// FW_BENCH_TORRENTS stored torrents (10,000 unless set), all seeding and idle:
// what the controller's worker does once a second (the service's rows, the queue
// limits, the engine figures, the refresh computation) and the list model's
// update on the UI thread, as one pass. Goal: at most 10 ms at 50,000 torrents.
// BM_ServiceRead is the service's part alone (its rows and the queue limits),
// BM_QueueStep the queue limits alone over unchanged rows, BM_QueueStepWholePass
// their whole pass, as when something they read changed. BM_ServiceRowsOneRenamed
// and BM_ServiceRowsOnePaused are the service's rows alone after one torrent's
// record or state changed (the change itself untimed): the first checks every
// row against its record, the second reads every torrent's status version too.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bittorrent/engine_options.hpp"
#include "bittorrent/http_client.hpp"
#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/settings.hpp"
#include "seeding_service.hpp"
#include "support/quiet_service.hpp"
#include "ui/main/refresh.hpp"
#include "ui/main/selection_set.hpp"
#include "ui/main/torrent_list_model.hpp"

namespace {

namespace bs = bittorrent::session;

struct Running {
    Running() : count(bench::torrent_count(10000)), service(bench::start_seeding(quiet, count)) {
        config = std::make_shared<const core::Configuration>(quiet.store().config().database());
        request.translations = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));
    }
    ~Running() { service->save_running_state(); }

    // The worker's part of one tick, as the controller's refresh does it.
    ui::RefreshResult compute() {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = service->shared_torrents(service->labels());
        bs::enforce_configured_queue_limits(*service, snapshot.torrents, *config);
        snapshot.stats = service->engine_stats();
        ui::RefreshSettings settings;
        settings.notify_download_complete = core::settings::notifications::download_complete.get(*config);
        settings.speed_in_title = core::settings::ui::speed_in_title.get(*config);
        settings.alt_speed_active = bs::alt_speed_active(*config, bs::local_now());
        settings.bind_interface = bs::bind_interface(*config).value_or("");
        settings.proxy = bittorrent::session::proxy_url(*config);
        return ui::compute_refresh(std::move(snapshot), request, settings, refresh_state);
    }
    // The UI thread's part, as the window controller does it: the next request
    // names the list the model shows, so that it brings only the changes.
    void update(ui::RefreshResult result) {
        const auto selected = [&](const std::string& hash) { return selection.contains(hash); };
        if (result.changes_only) {
            model.update(std::move(result.changes), selected, ui::TorrentListModel::Marks::current);
        } else {
            model.update(std::move(result.rows), selected, ui::TorrentListModel::Marks::current);
        }
        request.shown_list = result.list;
    }

    std::size_t count;
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<bs::Session> service;
    std::shared_ptr<const core::Configuration> config;
    ui::RefreshRequest request;
    ui::RefreshState refresh_state;
    ui::TorrentListModel model;
    ui::SelectionSet selection;
};

Running& running() {
    static Running r;
    return r;
}

void BM_WindowTick(benchmark::State& state) {
    Running& r = running();
    // The first round builds every row; the ticks after it are what a running window pays.
    r.update(r.compute());
    for (auto _ : state) {
        r.update(r.compute());
        if (r.model.row_count() != r.count) {
            state.SkipWithError("the list lost torrents");
            break;
        }
    }
    state.counters["torrents"] = static_cast<double>(r.count);
}

void BM_ServiceRead(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        auto rows = r.service->shared_torrents(r.service->labels());
        bs::enforce_configured_queue_limits(*r.service, rows, *r.config);
        benchmark::DoNotOptimize(rows.get());
    }
}

// The rows after one torrent got a new name: every row is checked against its record.
void BM_ServiceRowsOneRenamed(benchmark::State& state) {
    Running& r = running();
    const auto first = r.service->shared_torrents(r.service->labels());
    const std::string hash = first->front()->info_hash;
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)r.service->set_display_name(hash, "renamed " + std::to_string(++round));
        const auto labels = r.service->labels();
        state.ResumeTiming();
        benchmark::DoNotOptimize(r.service->shared_torrents(labels).get());
    }
    (void)r.service->set_display_name(hash, "");
}

// The rows after one torrent was paused or resumed: every torrent's status version is read.
void BM_ServiceRowsOnePaused(benchmark::State& state) {
    Running& r = running();
    const auto first = r.service->shared_torrents(r.service->labels());
    const std::string hash = first->back()->info_hash;
    bool paused = false;
    for (auto _ : state) {
        state.PauseTiming();
        paused = !paused;
        if (paused) {
            r.service->pause(hash);
        } else {
            r.service->resume(hash);
        }
        const auto labels = r.service->labels();
        state.ResumeTiming();
        benchmark::DoNotOptimize(r.service->shared_torrents(labels).get());
    }
    if (paused) {
        r.service->resume(hash);
    }
}

// The queue-limit step alone, as the controller's worker takes it over the rows it just read.
void BM_QueueStep(benchmark::State& state) {
    Running& r = running();
    const auto rows = r.service->shared_torrents(r.service->labels());
    for (auto _ : state) {
        bs::enforce_configured_queue_limits(*r.service, rows, *r.config);
    }
}

// The step's whole pass, as it runs when something it reads changed: over copied
// rows, which it never skips.
void BM_QueueStepWholePass(benchmark::State& state) {
    Running& r = running();
    const auto rows = r.service->torrents(r.service->labels());
    for (auto _ : state) {
        bs::enforce_configured_queue_limits(*r.service, rows, *r.config);
    }
}

BENCHMARK(BM_WindowTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServiceRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_QueueStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServiceRowsOneRenamed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ServiceRowsOnePaused)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_QueueStepWholePass)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
