// Generated data for the whole-program benchmarks: files of incompressible bytes,
// written by one thread per file.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_data {

namespace fs = std::filesystem;

// Incompressible bytes, fast enough that writing dominates.
struct XorShift {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

inline int generate(const fs::path& folder, std::uint64_t size_mib, unsigned files) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create the folder: %s\n", ec.message().c_str());
        return 1;
    }
    const std::uint64_t total = size_mib << 20;
    const std::uint64_t each = total / files;
    std::vector<std::thread> writers;
    std::atomic<bool> failed{false};
    for (unsigned f = 0; f < files; ++f) {
        writers.emplace_back([&, f] {
            const std::uint64_t length = f + 1 == files ? total - each * (files - 1) : each;
            std::ofstream out(folder / ("part-" + std::to_string(f) + ".bin"), std::ios::binary | std::ios::trunc);
            XorShift rng{0x9E3779B97F4A7C15ull * (f + 1)};
            std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
            for (std::uint64_t written = 0; written < length && out;) {
                for (auto& word : block) {
                    word = rng.next();
                }
                const auto n =
                    static_cast<std::streamsize>(std::min<std::uint64_t>(length - written, block.size() * 8));
                out.write(reinterpret_cast<const char*>(block.data()), n);
                written += static_cast<std::uint64_t>(n);
            }
            if (!out) {
                failed = true;
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    if (failed) {
        std::fprintf(stderr, "writing the data failed\n");
        return 1;
    }
    return 0;
}

}  // namespace bench_data
