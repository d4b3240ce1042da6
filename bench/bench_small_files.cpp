// A torrent of many small files (by default 10,000 files of 0-4 KiB in 100
// folders, pieces of 64 KiB) downloaded on loopback, once from one of our engines
// by another (each with its own runtime, as two programs would be) and once from
// one qbittorrent-nox by another (libtorrent 2.0, our engine left out). Runs
// alternate between the two pairs. Each rate is the torrent's bytes over the
// time from the leecher's add (its check, its files and the dial included; the
// seeder's check is done before) to its last verified piece, polled every 2 ms
// in our engine and every 20 ms through qBittorrent's torrents/info. Ours is
// also given over its data phase, from its first received byte; qBittorrent's
// byte counts in torrents/info lag too far behind for that. Every copy is compared byte for byte
// after its timed part. Run through bench/small_files.sh, which prints the
// figures with the machine's core count and load.
//
//   bench_small_files [FILES] [RUNS] [MAX_KIB] [PIECE_KIB] [ours,qbittorrent]
//
// All data lives in one temporary folder that is removed afterwards; every
// qBittorrent started here is stopped by its id. A transfer that moves nothing
// for 30 s, or takes longer than 10 minutes, is reported as failed.
// FW_BENCH_LOG (a log filter such as "debug") shows the engine's log.
// FW_BENCH_PERF_CTL names perf's control FIFO: our downloads alone are then
// recorded by `perf record --control=fifo:FIFO -D -1 ...` (the seeder's check and
// the comparisons are left out).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bittorrent/torrent_create.hpp"
#include "loopback_sessions.hpp"
#include "qbittorrent_peer.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_handle.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
namespace tc = bittorrent::torrent_create;
using fw_test::QbittorrentPeer;
using fw_test::QbittorrentTorrent;
using swarmkeep_dualstack_sockets::SocketAddr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tells a perf record waiting on FW_BENCH_PERF_CTL to start or stop.
void profile(const char* command) {
    const char* fifo = std::getenv("FW_BENCH_PERF_CTL");
    if (fifo == nullptr) {
        return;
    }
    const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        const std::string line = std::string(command) + "\n";
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::ranges::sort(v);
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Payload {
    fs::path folder;  // holds payload/
    fs::path torrent_file;
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> torrent_bytes;
    std::uint64_t size = 0;
};

// files files of 0 to max_bytes pseudo-random bytes each (sizes spread evenly,
// some empty), 100 to a folder.
std::optional<Payload> make_payload(const fs::path& root, std::uint32_t files, std::uint32_t max_bytes,
                                    std::uint32_t piece_bytes) {
    Payload p;
    p.folder = root / "data";
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint32_t i = 0; i < files; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const std::uint64_t size = state % (std::uint64_t{max_bytes} + 1);
        const fs::path file =
            p.folder / "payload" / ("dir-" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".bin");
        if (!fw_test::write_pseudo_random_file(file, size, i + 1)) {
            return std::nullopt;
        }
        p.size += size;
    }
    tc::TorrentCreateOptions create;
    create.source = p.folder / "payload";
    create.piece_size = piece_bytes;
    create.created_by = "bench";
    auto bytes = tc::create(create);
    if (!bytes) {
        std::fprintf(stderr, "making the torrent failed: %s\n", bytes.error().chain().c_str());
        return std::nullopt;
    }
    p.torrent_bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(*bytes));
    p.torrent_file = root / "payload.torrent";
    if (!tc::write_torrent_file(p.torrent_file, *p.torrent_bytes)) {
        return std::nullopt;
    }
    return p;
}

std::optional<swarmkeep::TorrentHandle> add(swarmkeep::runtime::Runtime& rt, ss::Session& session,
                                            const Payload& payload, const fs::path& folder, bool seeding,
                                            std::optional<SocketAddr> peer) {
    ss::AddParams params;
    params.output_folder = folder.string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = seeding;
    if (peer) {
        params.initial_peers = std::vector<SocketAddr>{*peer};
    }
    auto added =
        swarmkeep::runtime::block_on(rt, session.add_torrent(ss::AddTorrentFileBytes{payload.torrent_bytes}, params));
    const auto* ok = added ? std::get_if<ss::AddedTorrent>(&*added) : nullptr;
    if (ok == nullptr) {
        std::fprintf(stderr, "the torrent was not added%s%s\n", added ? "" : ": ",
                     added ? "" : added.error().chain().c_str());
        return std::nullopt;
    }
    return ok->handle;
}

struct Rates {
    double data_phase = 0;  // MiB/s from the first byte to the end
    double from_add = 0;    // MiB/s from the add (ours) or the dial (qBittorrent) to the end
};

// Polls every 2 ms until done(); none once moved() has not grown for 30 s or
// after 10 minutes.
std::optional<Rates> time_transfer(std::uint64_t size, Clock::time_point start,
                                   const std::function<std::uint64_t()>& moved, const std::function<bool()>& done,
                                   std::chrono::milliseconds poll) {
    std::optional<Clock::time_point> first;
    std::uint64_t last = 0;
    auto last_change = start;
    while (Clock::now() - start < 10min && Clock::now() - last_change < 30s) {
        const std::uint64_t now = moved();
        if (now > 0 && !first) {
            first = Clock::now();
        }
        if (done()) {
            const auto end = Clock::now();
            const double mib = static_cast<double>(size) / (1 << 20);
            return Rates{mib / seconds(end - first.value_or(start)), mib / seconds(end - start)};
        }
        if (now != last) {
            last = now;
            last_change = Clock::now();
        }
        std::this_thread::sleep_for(poll);
    }
    return std::nullopt;
}

// One download by our engine from our seeding engine.
std::optional<Rates> run_ours(const Payload& payload, const SocketAddr& seed, const fs::path& root) {
    const fs::path work = root / "run";
    std::error_code ec;
    fs::remove_all(work, ec);
    std::optional<Rates> rates;
    {
        swarmkeep::runtime::Runtime rt;
        auto session = swarmkeep::runtime::block_on(
            rt, ss::Session::create(rt, work / "session", bench_sessions::loopback_only(false)));
        if (!session) {
            std::fprintf(stderr, "starting the session failed: %s\n", session.error().chain().c_str());
            return std::nullopt;
        }
        profile("enable");
        const auto start = Clock::now();
        if (auto t = add(rt, **session, payload, work / "ours", false, seed)) {
            rates = time_transfer(
                payload.size, start,
                [&] {
                    const auto s = t->stats();
                    return s.live ? s.live->fetched_bytes : 0;
                },
                [&] {
                    const auto l = t->live();
                    return l && l->finished;
                },
                2ms);
            profile("disable");
            if (!rates) {
                std::fprintf(stderr, "our download stopped or ran out of time\n");
            }
        }
        swarmkeep::runtime::block_on(rt, (*session)->stop());
    }
    if (rates) {
        if (const auto diff = fw_test::compare_trees(payload.folder / "payload", work / "ours" / "payload");
            !diff.empty()) {
            std::fprintf(stderr, "our copy differs: %s\n", diff.c_str());
            rates.reset();
        }
    }
    fs::remove_all(work, ec);
    return rates;
}

// One qBittorrent seeding to another.
std::optional<Rates> run_qbittorrent(const Payload& payload, const fs::path& root) {
    const fs::path work = root / "run";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    fw_test::QbittorrentOptions options;
    options.protocol = fw_test::QbittorrentOptions::Protocol::tcp;
    std::string why;
    auto seeder = QbittorrentPeer::start(options, why);
    auto leecher = seeder ? QbittorrentPeer::start(options, why) : nullptr;
    if (!leecher) {
        std::fprintf(stderr, "qbittorrent-nox: %s\n", why.c_str());
        return std::nullopt;
    }
    auto hash = seeder->add_torrent(payload.torrent_file, payload.folder);
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return std::nullopt;
    }
    if (!seeder->wait_for(
            *hash, [](const QbittorrentTorrent& t) { return t.complete(); }, 300s)) {
        std::fprintf(stderr, "qbittorrent-nox did not get ready\n");
        return std::nullopt;
    }
    // Timed from the leecher's add, as ours is, and dialed right away.
    const auto start = Clock::now();
    auto theirs = leecher->add_torrent(payload.torrent_file, work / "qbt");
    if (!theirs) {
        std::fprintf(stderr, "%s\n", theirs.error().c_str());
        return std::nullopt;
    }
    if (auto dialed = leecher->add_peers(*hash, {"127.0.0.1:" + std::to_string(seeder->peer_port())}); !dialed) {
        std::fprintf(stderr, "%s\n", dialed.error().c_str());
        return std::nullopt;
    }
    auto rates = time_transfer(
        payload.size, start,
        [&] {
            const auto row = leecher->torrent(*hash);
            return row ? row->downloaded : 0;
        },
        [&] {
            const auto row = leecher->torrent(*hash);
            return row && row->complete();
        },
        20ms);
    if (!rates) {
        std::fprintf(stderr, "qBittorrent's download stopped or ran out of time\n%s\n",
                     leecher->diagnostics(*hash).c_str());
    } else if (const auto diff = fw_test::compare_trees(payload.folder / "payload", work / "qbt" / "payload");
               !diff.empty()) {
        std::fprintf(stderr, "qBittorrent's copy differs: %s\n", diff.c_str());
        rates.reset();
    }
    leecher.reset();
    seeder.reset();
    fs::remove_all(work, ec);
    return rates;
}

int usage() {
    std::fprintf(stderr, "usage: bench_small_files [FILES] [RUNS] [MAX_KIB] [PIECE_KIB] [ours,qbittorrent]\n");
    return 2;
}

int run(const fs::path& root, std::uint32_t files, int runs, std::uint32_t max_kib, std::uint32_t piece_kib, bool ours,
        bool qbittorrent) {
    const auto payload = make_payload(root, files, max_kib * 1024, piece_kib * 1024);
    if (!payload) {
        std::fprintf(stderr, "cannot write the data\n");
        return 1;
    }
    std::printf("cores %u\nfiles %u\nbytes %llu\npiece_kib %u\nruns %d\n", std::thread::hardware_concurrency(), files,
                static_cast<unsigned long long>(payload->size), piece_kib, runs);
    std::fflush(stdout);

    // Our seeder checks its data once and serves every run.
    swarmkeep::runtime::Runtime seed_rt;
    std::shared_ptr<ss::Session> seeder;
    std::optional<SocketAddr> seed_addr;
    if (ours) {
        auto made = swarmkeep::runtime::block_on(
            seed_rt, ss::Session::create(seed_rt, root / "seeder", bench_sessions::loopback_only(false)));
        if (!made) {
            std::fprintf(stderr, "starting the seeder failed: %s\n", made.error().chain().c_str());
            return 1;
        }
        seeder = *made;
        const auto seeding = add(seed_rt, *seeder, *payload, payload->folder, true, std::nullopt);
        const bool ready = seeding && fw_test::wait_while_progressing(
                                          [&] {
                                              const auto l = seeding->live();
                                              return l && l->finished;
                                          },
                                          [&] { return seeding->progress().progress_bytes; }, 60s, 600s);
        seed_addr = seeder->listen_addr();
        if (!ready || !seed_addr) {
            std::fprintf(stderr, "our seeder did not get ready\n");
            swarmkeep::runtime::block_on(seed_rt, seeder->stop());
            return 1;
        }
    }

    std::vector<double> ours_phase;
    std::vector<double> ours_add;
    std::vector<double> theirs_add;
    int failed = 0;
    for (int r = 0; r < runs; ++r) {
        // The pair that goes first turns from run to run.
        for (int k = 0; k < 2; ++k) {
            const bool ours_now = (k == 0) == (r % 2 == 0);
            if (ours_now && ours) {
                const auto rates = run_ours(*payload, *seed_addr, root);
                std::printf("run %d ours: %s\n", r + 1,
                            rates ? (std::to_string(rates->data_phase) + " MiB/s (from the add " +
                                     std::to_string(rates->from_add) + ")")
                                        .c_str()
                                  : "failed");
                if (rates) {
                    ours_phase.push_back(rates->data_phase);
                    ours_add.push_back(rates->from_add);
                } else {
                    ++failed;
                }
            } else if (!ours_now && qbittorrent) {
                const auto rates = run_qbittorrent(*payload, root);
                // Only from the add: its byte counts lag, so its data phase is not measured.
                std::printf("run %d qbittorrent: %s\n", r + 1,
                            rates ? ("from the add " + std::to_string(rates->from_add) + " MiB/s").c_str() : "failed");
                if (rates) {
                    theirs_add.push_back(rates->from_add);
                } else {
                    ++failed;
                }
            }
            std::fflush(stdout);
        }
    }
    if (seeder) {
        swarmkeep::runtime::block_on(seed_rt, seeder->stop());
    }
    if (!ours_phase.empty()) {
        std::printf("ours_mibps %.1f\nours_from_add_mibps %.1f\n", median(ours_phase), median(ours_add));
    }
    if (!theirs_add.empty()) {
        std::printf("qbittorrent_from_add_mibps %.1f\n", median(theirs_add));
    }
    if (!ours_add.empty() && !theirs_add.empty()) {
        std::printf("ratio_ours_over_qbittorrent_from_add %.2f\n", median(ours_add) / median(theirs_add));
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const long max_kib = argc > 3 ? std::atol(argv[3]) : 4;
    const long piece_kib = argc > 4 ? std::atol(argv[4]) : 64;
    const std::string sides = argc > 5 ? argv[5] : "ours,qbittorrent";
    const bool ours = ("," + sides + ",").find(",ours,") != std::string::npos;
    const bool qbittorrent = ("," + sides + ",").find(",qbittorrent,") != std::string::npos;
    if (files < 1 || runs < 1 || max_kib < 1 || piece_kib < 16 || (!ours && !qbittorrent)) {
        return usage();
    }
    if (qbittorrent && !QbittorrentPeer::installed()) {
        std::fprintf(stderr, "qbittorrent-nox is not installed\n");
        return 1;
    }
    if (const char* f = std::getenv("FW_BENCH_LOG")) {
        if (auto filter = swarmkeep::log::Filter::parse(f)) {
            swarmkeep::log::install(*filter, {.console = true});
        }
    }
    std::string pattern = (fs::temp_directory_path() / "fw-bench-small-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const fs::path root = pattern;
    const int status = run(root, static_cast<std::uint32_t>(files), runs, static_cast<std::uint32_t>(max_kib),
                           static_cast<std::uint32_t>(piece_kib), ours, qbittorrent);
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
