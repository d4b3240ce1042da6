// The torrent list (`Session::torrents`) of a running service that restored
// FW_BENCH_TORRENTS stored torrents (10,000 unless set) with their rows, all seeding
// and idle: the call every front end makes once a second. Goal: at most 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bittorrent/session.hpp"
#include "core/torrent_records.hpp"
#include "support/quiet_service.hpp"
#include "support/stored_torrents.hpp"

namespace {

namespace bs = bittorrent::session;

std::size_t torrent_count() {
    const char* text = std::getenv("FW_BENCH_TORRENTS");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 10000;
}

// One service for every run of the benchmark, started once.
struct Running {
    Running() : count(torrent_count()) {
        const auto stored = bittorrent::testing::write_stored_torrents(quiet.store().folder() / "session",
                                                                       quiet.downloads(), count, 0, {});
        // Their rows, as a client that added them has.
        const auto database = quiet.store().config().database();
        for (const auto& t : stored) {
            if (!core::database::insert_torrent(database, t.info_hash, std::nullopt, std::chrono::system_clock::now(),
                                                false)) {
                std::fprintf(stderr, "cannot store the torrent rows\n");
                std::exit(1);
            }
        }
        const auto started = std::chrono::steady_clock::now();
        service = quiet.start();
        if (!service) {
            std::fprintf(stderr, "the service did not start\n");
            std::exit(1);
        }
        // Listed, and every check done: what an idle client lists.
        const auto deadline = started + std::chrono::minutes(10);
        for (;;) {
            const auto rows = service->torrents(service->labels());
            std::size_t settled = 0;
            for (const auto& row : rows) {
                settled += row.state == bs::TorrentStatus::Uploading ? 1 : 0;
            }
            if (settled == count) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "only %zu of %zu torrents are seeding\n", settled, count);
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "%zu torrents restored and seeding after %.1f s\n", count, seconds);
    }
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

}  // namespace
