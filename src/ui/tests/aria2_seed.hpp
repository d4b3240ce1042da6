// One file seeded by aria2c on loopback and announced by a one-peer tracker: the
// torrent the window tests download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"

namespace ui::testing {

struct Aria2Seed {
    bittorrent::testing::TempDir dir;
    std::uint16_t port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker{port};
    std::filesystem::path torrent = dir.path() / "video.torrent";
    bittorrent::testing::Child aria2;

    // Writes video.bin (`size` random bytes made from `seed`), makes its torrent and
    // starts aria2c uploading at most `upload_limit` (aria2c's form: "150K").
    // Empty once the seeder accepts connections, else what failed.
    std::string start(std::size_t size, std::uint64_t seed, const std::string& upload_limit) {
        const std::filesystem::path folder = dir.path() / "seed";
        const std::filesystem::path file = folder / "video.bin";
        bittorrent::testing::write_random_file(file, size, seed);
        if (bittorrent::testing::run_program(
                {"mktorrent", "-l", "16", "-a", tracker.url(), "-o", torrent.string(), file.string()})
                .exit_code != 0) {
            return "mktorrent failed";
        }
        auto argv = bittorrent::testing::aria2_args(folder, port);
        argv.insert(argv.end(), {"--max-upload-limit=" + upload_limit, "--seed-ratio=0", "--check-integrity=true",
                                 torrent.string()});
        if (!aria2.start(argv, dir.path() / "aria2c.log")) {
            return "aria2c did not start";
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!bittorrent::testing::accepts_connections(port)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return "aria2c does not accept connections";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }
};

}  // namespace ui::testing
