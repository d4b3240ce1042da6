// The torrent list (`Session::torrents`) of a running service that restored
// FW_BENCH_TORRENTS stored torrents (10,000 unless set) with their rows, all seeding
// and idle: the call every front end makes once a second, as copies
// (`BM_TorrentList`) and as the shared rows the web list and the window take
// (`BM_SharedTorrentList`). Goal: at most 50 ms.
#include <benchmark/benchmark.h>

#include <memory>

#include "bittorrent/session.hpp"
#include "seeding_service.hpp"
#include "support/quiet_service.hpp"

namespace {

namespace bs = bittorrent::session;

// One service for every run of the benchmark, started once.
struct Running {
    Running() : count(bench::torrent_count(10000)), service(bench::start_seeding(quiet, count)) {}
    ~Running() { service->save_running_state(); }

    std::size_t count;
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<bs::Session> service;
};

Running& running() {
    static Running r;
    return r;
}

void BM_TorrentList(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        auto rows = r.service->torrents(r.service->labels());
        benchmark::DoNotOptimize(rows.data());
        if (rows.size() != r.count) {
            state.SkipWithError("the list lost torrents");
            break;
        }
    }
    state.counters["torrents"] = static_cast<double>(r.count);
}

BENCHMARK(BM_TorrentList)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SharedTorrentList(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        auto rows = r.service->shared_torrents(r.service->labels());
        benchmark::DoNotOptimize(rows->data());
        if (rows->size() != r.count) {
            state.SkipWithError("the list lost torrents");
            break;
        }
    }
    state.counters["torrents"] = static_cast<double>(r.count);
}

BENCHMARK(BM_SharedTorrentList)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
