// A fake service's snapshot: n torrents with varied names, states and rates,
// as the window's benchmarks feed them to the refresh.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bittorrent/torrent_summary.hpp"

namespace ui_bench {

// splitmix64: distinct, evenly spread values for distinct inputs.
inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// FW_BENCH_TORRENTS, else 10,000.
inline std::size_t torrent_count() {
    const char* text = std::getenv("FW_BENCH_TORRENTS");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 10000;
}

// The torrents of round `round`: one in `every` moves each round (its rate is
// new) and the ones that moved the round before go back to their old rates.
// Each row carries the revision the service would give it, a new one whenever
// its row changed; with `revisions` false every revision is 0 (unknown).
inline std::vector<bittorrent::session::TorrentSummary> fake_torrents(std::size_t n, unsigned round = 0,
                                                                      unsigned every = 10, bool revisions = true) {
    namespace bs = bittorrent::session;
    std::vector<bs::TorrentSummary> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        bs::TorrentSummary s;
        // Spread like the hex of a real SHA-1, so that comparisons of two hashes end early as they do in use.
        s.info_hash = fmt::format("{:016x}{:016x}{:08x}", mix(i), mix(i + n), std::uint32_t(mix(i + 2 * n)));
        s.name =
            fmt::format("{} Linux distribution image {:05}.iso", (i * 7919) % 2 ? "Debian" : "ubuntu", (i * 7919) % n);
        s.state = bs::TorrentStatus(2 + i % 6);
        s.progress = float(i % 1000) / 1000.0F;
        s.size = 700'000'000 + i * 4096;
        s.remaining = s.size / 2;
        const unsigned phase = unsigned(i % every);
        s.download_rate = phase == round % every ? 100'000 + round * 1000 + i : 50'000 + i;
        if (revisions) {
            // The last round that changed it: this one when it moved or went back, else the one it went back in.
            const unsigned since = (round + every - phase) % every;
            const unsigned changed = since <= 1 ? round : round + 1 >= since ? round + 1 - since : 0;
            s.revision.value = changed + 1;
        }
        s.upload_rate = 2048 + i;
        s.peers = i % 50;
        s.peers_total = 100;
        s.seeds = i % 20;
        s.seeds_total = 40;
        s.ratio = float(i % 300) / 100.0F;
        s.availability = 1.5F;
        s.queue_position = std::int64_t(i);
        s.added_on.instant = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + std::int64_t(i)));
        out.push_back(std::move(s));
    }
    return out;
}

// The rows as the service shares them from one listing to the next: a row whose
// nonzero revision stayed is the very object the last listing had, the others
// (and every row without a revision) are new.
struct SharedFakeTorrents {
    std::vector<bittorrent::session::SharedTorrentSummary> last;

    bittorrent::session::TorrentList next(std::vector<bittorrent::session::TorrentSummary> rows) {
        namespace bs = bittorrent::session;
        std::vector<bs::SharedTorrentSummary> shared;
        shared.reserve(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            bs::TorrentSummary& row = rows[k];
            if (k < last.size() && row.revision.value != 0 && last[k]->revision.value == row.revision.value &&
                last[k]->info_hash == row.info_hash) {
                shared.push_back(last[k]);
            } else {
                shared.push_back(std::make_shared<const bs::TorrentSummary>(std::move(row)));
            }
        }
        last = shared;
        return std::make_shared<const std::vector<bs::SharedTorrentSummary>>(std::move(shared));
    }
};

}  // namespace ui_bench
