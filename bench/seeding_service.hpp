// A running service that restored many stored torrents with their rows, all
// seeding and idle: what a long-running client lists. Shared by the benchmarks
// of the torrent list and of the web remote.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bittorrent/session.hpp"
#include "core/torrent_records.hpp"
#include "support/quiet_service.hpp"
#include "support/stored_torrents.hpp"

namespace bench {

// FW_BENCH_TORRENTS, else the fallback.
inline std::size_t torrent_count(std::size_t fallback) {
    const char* text = std::getenv("FW_BENCH_TORRENTS");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// Stores `count` torrents with their rows in the quiet profile, starts the
// service and waits until every one seeds; exits the program when it cannot.
inline std::shared_ptr<bittorrent::session::Session> start_seeding(bittorrent::testing::QuietService& quiet,
                                                                   std::size_t count) {
    const auto stored =
        bittorrent::testing::write_stored_torrents(quiet.store().folder() / "session", quiet.downloads(), count, 0, {});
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
    auto service = quiet.start();
    if (!service) {
        std::fprintf(stderr, "the service did not start\n");
        std::exit(1);
    }
    // Listed, and every check done: what an idle client lists.
    const auto deadline = started + std::chrono::minutes(15);
    for (;;) {
        std::size_t settled = 0;
        for (const auto& row : service->torrents(service->labels())) {
            settled += row.state == bittorrent::session::TorrentStatus::Uploading ? 1 : 0;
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
    std::fprintf(stderr, "%zu torrents restored and seeding after %.1f s on %u cores\n", count, seconds,
                 std::thread::hardware_concurrency());
    return service;
}

}  // namespace bench
