// A small engine that downloads a kill test's generated torrent from one seeder
// and keeps running until it is killed, writing its verified byte count as
// "have N" lines. Arguments: seed, data folder, session folder, seeder port, and
// optionally "large" for the larger torrent.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/live_harness.hpp"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: live_child SEED DATA_FOLDER SESSION_FOLDER SEEDER_PORT [large]\n");
        return 2;
    }
    const auto seed = static_cast<std::uint32_t>(std::stoul(argv[1]));
    const bool large = argc == 6 && std::string(argv[5]) == "large";
    const auto torrent = large ? live_test::kill_torrent(seed) : live_test::crash_torrent(seed);
    auto session = live_test::MiniSession::create_persistent(argv[3]);
    auto managed = session->add(torrent, argv[2]);
    auto live = session->wait_live(*managed);
    if (!live) {
        std::fprintf(stderr, "torrent did not go live\n");
        return 1;
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[4]));
    if (!live->add_peer_if_not_seen(live_test::loopback(port), swarmkeep::torrent_state::live::PeerSource::Initial)) {
        return 1;
    }
    std::printf("downloading\n");
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("have %llu\n", static_cast<unsigned long long>(live->have_bytes.load()));
        std::fflush(stdout);
    }
}
