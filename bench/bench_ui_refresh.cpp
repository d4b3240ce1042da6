// One refresh tick of the window controller with 10,000 torrents: the refresh
// computation (filters, sort, rows, texts, charts) and the list model's update,
// fed by a fake service's snapshot (the engine does not hold 10,000 torrents yet).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "ui/refresh.hpp"
#include "ui/torrent_list_model.hpp"
#include "ui_fake_torrents.hpp"

namespace {

void tick(benchmark::State& state, std::optional<ui::SortState> sort) {
    const auto torrents = ui_bench::fake_torrents(std::size_t(state.range(0)));
    auto tr = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));
    ui::RefreshState refresh_state;
    ui::TorrentListModel model;
    ui::RefreshRequest request;
    request.translations = tr;
    request.sort = sort;
    unsigned round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui_bench::fake_torrents(torrents.size(), ++round);
        state.ResumeTiming();
        auto result = ui::compute_refresh(std::move(snapshot), request, {}, refresh_state);
        model.update(std::move(result.rows));
        benchmark::DoNotOptimize(model.rowCount());
    }
}

void BM_RefreshTickQueueOrder(benchmark::State& state) { tick(state, std::nullopt); }
void BM_RefreshTickSortedByName(benchmark::State& state) { tick(state, ui::SortState{0, true}); }
void BM_RefreshTickSortedByRate(benchmark::State& state) { tick(state, ui::SortState{7, false}); }

BENCHMARK(BM_RefreshTickQueueOrder)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickSortedByName)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickSortedByRate)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
