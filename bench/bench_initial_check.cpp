// The engine's initial check over generated data on disk, as GB/s. Run through
// bench/initial_check.sh, which generates the data, runs this check and sha1sum on
// the same files (one process per core) and prints the ratio.
//
//   bench_initial_check generate FOLDER SIZE_MIB FILES   writes FILES files of random bytes
//   bench_initial_check check FOLDER [RUNS]              checks FOLDER as one torrent
//
// The check is the one an initializing torrent runs (the whole-torrent check spread
// over a default runtime's blocking pool, with as many workers as a session with
// the default blocking-task limit gives it); the torrent is made with our creator
// beforehand and not timed. Every run must find every piece present. For comparison it then
// verifies the same pieces one by one from one thread per core.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bittorrent/torrent_create.hpp"
#include "file_ops.hpp"
#include "generate_data.hpp"
#include "parallel_check.hpp"
#include "spawn_utils.hpp"
#include "storage/filesystem/fs.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_initial_check generate FOLDER SIZE_MIB FILES\n"
                 "       bench_initial_check check FOLDER [RUNS]\n");
    return 2;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int check(const fs::path& folder, int runs) {
    bittorrent::torrent_create::TorrentCreateOptions options;
    options.source = folder;
    auto torrent = bittorrent::torrent_create::create(options);
    if (!torrent) {
        std::fprintf(stderr, "creating the torrent failed: %s\n", torrent.error().chain().c_str());
        return 1;
    }
    auto parsed = swarmkeep_bencode::parse_torrent(*torrent);
    if (!parsed) {
        std::fprintf(stderr, "parsing the torrent failed: %s\n", parsed.error().chain().c_str());
        return 1;
    }
    swarmkeep_bencode::ByteBuffer info(parsed->info.raw.begin(), parsed->info.raw.end());
    auto metadata = swarmkeep::TorrentMetadata::create(std::move(info), std::move(*torrent));
    if (!metadata) {
        std::fprintf(stderr, "reading the metadata failed: %s\n", metadata.error().chain().c_str());
        return 1;
    }
    const auto& m = **metadata;
    swarmkeep::storage::filesystem::FilesystemStorage storage(folder);
    if (auto ok = storage.init(m.files(), true); !ok) {
        std::fprintf(stderr, "opening the files failed: %s\n", ok.error().chain().c_str());
        return 1;
    }
    const swarmkeep::file_ops::FileOps ops(m.lengths(), m.files(), storage, m.info().pieces);
    const std::uint64_t total = m.lengths().total_length();
    const std::uint32_t pieces = m.lengths().total_pieces();

    swarmkeep::runtime::Runtime rt;
    const auto runner = swarmkeep::spawn_utils::BlockingRunner::for_runtime(rt, 8);
    const std::size_t jobs = swarmkeep::file_ops::initial_check_jobs(runner);
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        std::atomic<std::uint64_t> progress{0};
        const std::atomic<bool> cancel{false};
        const auto start = std::chrono::steady_clock::now();
        auto have = swarmkeep::runtime::block_on(
            rt, swarmkeep::file_ops::parallel_initial_check(ops, runner, jobs, pieces, progress, cancel));
        const auto stop = std::chrono::steady_clock::now();
        if (!have) {
            std::fprintf(stderr, "the check failed: %s\n", have.error().chain().c_str());
            return 1;
        }
        std::uint32_t present = 0;
        for (std::uint32_t p = 0; p < pieces; ++p) {
            present += have->get(p) ? 1 : 0;
        }
        if (present != pieces) {
            std::fprintf(stderr, "the check found %u of %u pieces\n", present, pieces);
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
    const double median = median_of(seconds);
    std::printf("engine_check_bytes %llu\n", static_cast<unsigned long long>(total));
    std::printf("engine_check_pieces %u of %u bytes\n", pieces, m.lengths().piece_length());
    std::printf("engine_check_seconds %.3f\n", median);
    std::printf("engine_check_gbps %.3f\n", static_cast<double>(total) / median / 1e9);
    std::printf("engine_check_jobs %zu\n", jobs);

    // For comparison only: the same pieces verified one by one (the engine's
    // per-piece check) from one thread per core, each over a contiguous range,
    // to show what a check spread over threads would reach on this machine.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    seconds.clear();
    for (int run = 0; run < runs; ++run) {
        std::atomic<std::uint32_t> present{0};
        std::atomic<bool> failed{false};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const std::uint32_t first = static_cast<std::uint32_t>(std::uint64_t{pieces} * t / threads);
                const std::uint32_t last = static_cast<std::uint32_t>(std::uint64_t{pieces} * (t + 1) / threads);
                for (std::uint32_t p = first; p < last; ++p) {
                    const auto ok = ops.compare_hash(p);
                    if (!ok) {
                        failed = true;
                    } else if (*ok) {
                        present.fetch_add(1);
                    }
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        const auto stop = std::chrono::steady_clock::now();
        if (failed || present != pieces) {
            std::fprintf(stderr, "the per-piece check found %u of %u pieces\n", present.load(), pieces);
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
    const double spread = median_of(seconds);
    std::printf("per_piece_threads %u\n", threads);
    std::printf("per_piece_parallel_seconds %.3f\n", spread);
    std::printf("per_piece_parallel_gbps %.3f\n", static_cast<double>(total) / spread / 1e9);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    if (mode == "generate" && argc == 5) {
        const auto size = std::strtoull(argv[3], nullptr, 10);
        const auto files = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
        if (size == 0 || files == 0) {
            return usage();
        }
        return bench_data::generate(argv[2], size, files);
    }
    if (mode == "check" && (argc == 3 || argc == 4)) {
        const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 3;
        return check(argv[2], runs);
    }
    return usage();
}
