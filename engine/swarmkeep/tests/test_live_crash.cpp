// A download killed with SIGKILL half way: after a restart every piece the stored
// bitfield claims verifies on disk, and the download completes byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_ops.hpp"
#include "storage/filesystem/fs.hpp"
#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/storage_fixtures.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using live_test::MiniSession;
using swarmkeep::torrent_state::live::PeerSource;

// Starts the child engine with its output in log; its pid, or -1.
pid_t start_child(const std::vector<std::string>& args, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(LiveCrash, KilledDownloadRestartsFromVerifiedPiecesOnly) {
    fw_test::TempDir seed_dir;
    fw_test::TempDir leech_dir;
    fw_test::TempDir session_dir;
    constexpr std::uint32_t seed = 31;
    const auto torrent = live_test::crash_torrent(seed);
    const auto pieces = torrent.metadata->lengths().total_pieces();
    torrent.write_data(seed_dir.path());

    // A slow seeder, so that the kill lands in the middle of the download.
    auto seeder = MiniSession::create();
    const auto port = seeder->listen();
    swarmkeep::TorrentOptions slow;
    slow.upload_bps = 6 * 1024 * 1024;
    auto seeding = seeder->add(torrent, seed_dir.path(), slow);
    ASSERT_TRUE(seeder->wait_live(*seeding));

    const auto log = leech_dir.path() / "child.log";
    const pid_t child = start_child({FW_LIVE_CHILD, std::to_string(seed), leech_dir.path().string(),
                                     session_dir.path().string(), std::to_string(port)},
                                    log);
    ASSERT_GT(child, 0);
    const bool flushed =
        conn_test::wait_until([&] { return !live_test::stored_pieces(session_dir.path(), torrent).empty(); }, 90s);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(flushed) << storage_test::read_text(log);

    const auto claimed = live_test::stored_pieces(session_dir.path(), torrent);
    ASSERT_FALSE(claimed.empty());
    ASSERT_LT(claimed.size(), pieces) << "the download ended before the kill";
    {
        const auto& meta = *torrent.metadata;
        auto storage = swarmkeep::storage::filesystem::FilesystemStorageFactory()
                           .create_and_init(leech_dir.path() / torrent.name, meta.files(), true)
                           .value();
        const swarmkeep::file_ops::FileOps ops(meta.lengths(), meta.files(), *storage, meta.info().pieces);
        for (const auto piece : claimed) {
            const auto matches = ops.compare_hash(piece);
            ASSERT_TRUE(matches.has_value());
            EXPECT_TRUE(*matches) << "piece " << piece << " is claimed but its data is not on disk";
        }
    }

    auto restarted = MiniSession::create_persistent(session_dir.path());
    auto again = restarted->add(torrent, leech_dir.path());
    auto live = restarted->wait_live(*again);
    ASSERT_TRUE(live);
    EXPECT_GE(live->have_bytes.load(), std::uint64_t{claimed.size() - 1} * torrent.piece_length);
    ASSERT_TRUE(live->add_peer_if_not_seen(live_test::loopback(port), PeerSource::Initial).value());
    ASSERT_TRUE(restarted->wait_finished(*again, 90s));
    EXPECT_EQ(torrent.compare(leech_dir.path()), "");
}

}  // namespace
