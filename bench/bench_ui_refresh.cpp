// One refresh tick of the window controller with FW_BENCH_TORRENTS torrents
// (10,000 unless set): the refresh computation (filters, sort, rows, texts,
// charts) on the worker and the list model's update with the selection marks on
// the UI thread, fed by a fake service's snapshot whose rows carry revisions as
// the service gives them (a new one whenever a row changed), shared as the
// service shares them (an unchanged row is the object the last snapshot had).
// Making the snapshot is the service's work and is not timed here (bench_ui_tick
// times the whole tick over a running service); taking it over and letting it go
// is the window's and is. Goal: a tick over unchanged rows at most 2-3 ms at 50,000.
#include <benchmark/benchmark.h>

#include <optional>

#include "ui/main/refresh.hpp"
#include "ui/main/selection_set.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui_fake_torrents.hpp"

namespace {

struct Tick {
    std::optional<ui::SortState> sort;
    // Every round one in `every` torrents gets a new rate and the ones of the
    // round before go back to their old ones: with 10, a fifth of the rows change.
    bool moving = true;
    unsigned every = 10;
    bool revisions = true;  // false: every row's revision is 0, compared by its fields
    std::shared_ptr<const bittorrent::filter_expr::FilterExpr> text_filter;
    bool all_selected = false;  // every torrent is selected (Ctrl+A)
    // Only the list model's update, the part that runs on the UI thread; the
    // refresh computation runs on the worker, untimed.
    bool ui_thread_only = false;
};

void tick(benchmark::State& state, Tick how) {
    const std::size_t n = std::size_t(state.range(0));
    auto tr = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));
    ui::RefreshState refresh_state;
    ui::TorrentListModel model;
    ui::RefreshRequest request;
    request.translations = tr;
    request.sort = how.sort;
    request.text_filter = how.text_filter;
    ui::SelectionSet selection;  // as the controller keeps it
    if (how.all_selected) {
        for (const auto& s : ui_bench::fake_torrents(n)) {
            selection.insert(s.info_hash);
        }
    }
    ui_bench::SharedFakeTorrents service_rows;
    const auto run = [&](unsigned round) {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents =
            service_rows.next(ui_bench::fake_torrents(n, how.moving ? round : 0, how.every, how.revisions));
        return snapshot;
    };
    const auto compute = [&](ui::ServiceSnapshot snapshot) {
        return ui::compute_refresh(std::move(snapshot), request, {}, refresh_state);
    };
    const auto update = [&](ui::RefreshResult result) {
        // As the controller does: its selection marks are current between ticks,
        // and it names the list its model shows in the next request.
        const auto selected = [&](const std::string& hash) { return selection.contains(hash); };
        if (result.changes_only) {
            model.update(std::move(result.changes), selected, ui::TorrentListModel::Marks::current);
        } else {
            model.update(std::move(result.rows), selected, ui::TorrentListModel::Marks::current);
        }
        request.shown_list = result.list;
    };
    const auto apply = [&](ui::ServiceSnapshot snapshot) { update(compute(std::move(snapshot))); };
    // The first round builds every row; the ticks after it are what a running window pays.
    apply(run(0));
    unsigned round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto snapshot = run(++round);
        if (how.ui_thread_only) {
            auto result = compute(std::move(snapshot));
            state.ResumeTiming();
            update(std::move(result));
        } else {
            state.ResumeTiming();
            apply(std::move(snapshot));
        }
        benchmark::DoNotOptimize(model.rowCount());
    }
}

void BM_RefreshTickQueueOrder(benchmark::State& state) { tick(state, {}); }
void BM_RefreshTickUiThreadPart(benchmark::State& state) {
    tick(state, {.sort = ui::SortState{7, false}, .all_selected = true, .ui_thread_only = true});
}
void BM_RefreshTickUnchanged(benchmark::State& state) { tick(state, {.moving = false}); }
void BM_RefreshTickUnchangedSortedByName(benchmark::State& state) {
    tick(state, {.sort = ui::SortState{0, true}, .moving = false});
}
// Rows without revisions, as from a service that gives none: each compared by its fields.
void BM_RefreshTickUnchangedNoRevisions(benchmark::State& state) { tick(state, {.moving = false, .revisions = false}); }
// A filter by name text that most torrents pass: its outcome is kept for unchanged rows.
void BM_RefreshTickUnchangedFiltered(benchmark::State& state) {
    auto parsed = bittorrent::filter_expr::parse("name contains image");
    if (!parsed) {
        state.SkipWithError("the filter does not parse");
        return;
    }
    tick(state, {.moving = false,
                 .text_filter = std::make_shared<const bittorrent::filter_expr::FilterExpr>(std::move(*parsed))});
}
// One torrent in a hundred moves each round: 2 % of the rows change.
void BM_RefreshTickOnePercent(benchmark::State& state) { tick(state, {.every = 100}); }
void BM_RefreshTickOnePercentSortedByRate(benchmark::State& state) {
    tick(state, {.sort = ui::SortState{7, false}, .every = 100});
}
void BM_RefreshTickSortedByName(benchmark::State& state) { tick(state, {.sort = ui::SortState{0, true}}); }
void BM_RefreshTickSortedByRate(benchmark::State& state) { tick(state, {.sort = ui::SortState{7, false}}); }
void BM_RefreshTickAllSelected(benchmark::State& state) {
    tick(state, {.sort = ui::SortState{7, false}, .all_selected = true});
}

// The first refresh after the window opens (or after a language change): every row is built.
void BM_RefreshFirstRound(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    auto tr = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));
    ui::RefreshRequest request;
    request.translations = tr;
    std::optional<ui::RefreshState> refresh_state;
    std::optional<ui::TorrentListModel> model;
    for (auto _ : state) {
        state.PauseTiming();
        refresh_state.emplace();
        model.emplace();
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(ui_bench::fake_torrents(n));
        state.ResumeTiming();
        auto result = ui::compute_refresh(std::move(snapshot), request, {}, *refresh_state);
        model->update(std::move(result.rows), [](const std::string&) { return false; });
        benchmark::DoNotOptimize(model->rowCount());
    }
}

BENCHMARK(BM_RefreshTickQueueOrder)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickUiThreadPart)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickUnchanged)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickUnchangedSortedByName)
    ->Arg(std::int64_t(ui_bench::torrent_count()))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickUnchangedNoRevisions)
    ->Arg(std::int64_t(ui_bench::torrent_count()))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickUnchangedFiltered)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickOnePercent)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickOnePercentSortedByRate)
    ->Arg(std::int64_t(ui_bench::torrent_count()))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickSortedByName)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickSortedByRate)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshTickAllSelected)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshFirstRound)->Arg(std::int64_t(ui_bench::torrent_count()))->Unit(benchmark::kMillisecond);

}  // namespace
