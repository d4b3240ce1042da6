// The built-in example plugin on the real host and service: what it reports at
// start, for a torrent that downloads from an aria2c seeder and is removed, and
// the one notification per completed download.
#include <gtest/gtest.h>

#include "bittorrent/session.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/host_fixture.hpp"
#include "support/programs.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Example : public plugins_test::HostTest {};

TEST_F(Example, ReportsTheSessionAndNotifiesEachCompletedDownload) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    const auto notifier = plugins_test::RecordingNotifier::install();
    const fs::path seed = fixture.store.folder() / "seed";
    const std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker(seeder_port);
    const auto made = plugins_test::make_torrent(seed, "album.flac", 400'000, tracker.url(), 3);
    ASSERT_FALSE(made.hash.empty());

    install_builtin("example");
    switch_plugins(true);
    ASSERT_TRUE(wait_line("current rates: down 0 B/s, up 0 B/s"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"example plugin loaded", "watching 0 torrent(s), 0 already complete",
                                                 "current rates: down 0 B/s, up 0 B/s"}));

    bittorrent::testing::Child aria2;
    auto argv = bittorrent::testing::aria2_args(seed, seeder_port);
    argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", made.torrent.string()});
    ASSERT_TRUE(aria2.start(argv, fixture.store.folder() / "aria2c.log"));
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{made.bytes}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(wait_line("finished: album.flac (1 this run)", 1, 100s))
        << bittorrent::testing::read_text(fixture.store.folder() / "aria2c.log");
    // The line is logged just before the notification is shown.
    EXPECT_TRUE(plugins_test::eventually([&] { return !notifier->shown().empty(); }));
    EXPECT_EQ(notifier->shown(),
              (std::vector<std::pair<std::string, std::string>>{{"Download complete", "album.flac"}}));
    service->remove_torrent(made.hash, false);
    EXPECT_TRUE(wait_line("removed: album.flac"));
    // A small torrent is no large one, and nothing went wrong.
    for (const auto& line : lines()) {
        EXPECT_FALSE(line.starts_with("large torrent added") || line.starts_with("session error")) << line;
    }
}

}  // namespace
