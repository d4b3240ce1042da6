// A download killed with SIGKILL half way: after a restart every piece the stored
// bitfield claims verifies on disk, the download completes byte for byte, and
// what was verified on disk before the kill is not fetched again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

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

// The last "have N" the child wrote; 0 before the first.
std::uint64_t child_have(const std::filesystem::path& log) {
    const std::string text = storage_test::read_text(log);
    const auto at = text.rfind("have ");
    if (at == std::string::npos) {
        return 0;
    }
    std::uint64_t n = 0;
    const std::string_view rest = std::string_view(text).substr(at + 5);
    (void)std::from_chars(rest.data(), rest.data() + rest.size(), n);
    return n;
}

// The pieces whose data on disk matches their hash.
std::uint64_t bytes_verified_on_disk(const live_test::GeneratedTorrent& torrent, const std::filesystem::path& folder) {
    const auto& meta = *torrent.metadata;
    auto storage = swarmkeep::storage::filesystem::FilesystemStorageFactory()
                       .create_and_init(folder / torrent.name, meta.files(), true)
                       .value();
    const swarmkeep::file_ops::FileOps ops(meta.lengths(), meta.files(), *storage, meta.info().pieces);
    std::uint64_t bytes = 0;
    for (std::uint32_t piece = 0; piece < meta.lengths().total_pieces(); ++piece) {
        if (const auto matches = ops.compare_hash(piece); matches && *matches) {
            bytes += meta.lengths().piece_size(piece);
        }
    }
    return bytes;
}

// aria2c seeds at a limited rate to our small engine in a child process, which is
// killed with SIGKILL at about half; the restarted engine fetches what was not on
// disk, give or take one flush's worth (16 MiB), and nothing it had verified.
TEST(LiveCrash, KilledDownloadFetchesOnlyWhatWasMissing) {
    if (!conn_test::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    fw_test::TempDir seed_dir;
    fw_test::TempDir leech_dir;
    fw_test::TempDir session_dir;
    constexpr std::uint32_t seed = 57;
    const auto torrent = live_test::kill_torrent(seed);
    const std::uint64_t total = torrent.metadata->lengths().total_length();
    torrent.write_data(seed_dir.path());
    const auto file = torrent.write_torrent(seed_dir.path() / "killed.torrent");
    const auto port = conn_test::free_tcp_port();
    conn_test::Child aria2;
    const auto aria2_log = seed_dir.path() / "aria2c.log";
    ASSERT_TRUE(aria2.start(
        {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1", "--listen-port=" + std::to_string(port),
         "--seed-ratio=0", "--check-integrity=true", "--summary-interval=0", "--console-log-level=warn",
         "--max-overall-upload-limit=8M", "--stop-with-process=" + std::to_string(::getpid()), "-d",
         seed_dir.path().string(), file.string()},
        aria2_log));
    ASSERT_TRUE(conn_test::wait_for_listener(port, 60s)) << storage_test::read_text(aria2_log);

    const auto log = leech_dir.path() / "child.log";
    const pid_t child = start_child({FW_LIVE_CHILD, std::to_string(seed), leech_dir.path().string(),
                                     session_dir.path().string(), std::to_string(port), "large"},
                                    log);
    ASSERT_GT(child, 0);
    const bool half = conn_test::wait_until([&] { return child_have(log) >= total / 2; }, 120s);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(half) << storage_test::read_text(log);
    const std::uint64_t on_disk = bytes_verified_on_disk(torrent, leech_dir.path());
    ASSERT_LT(on_disk, total) << "the download ended before the kill";
    ASSERT_GE(on_disk, total / 2);

    auto restarted = MiniSession::create_persistent(session_dir.path());
    auto again = restarted->add(torrent, leech_dir.path());
    auto live = restarted->wait_live(*again);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->add_peer_if_not_seen(live_test::loopback(port), PeerSource::Initial).value());
    ASSERT_TRUE(restarted->wait_finished(*again, 120s)) << storage_test::read_text(aria2_log);
    EXPECT_EQ(torrent.compare(leech_dir.path()), "");
    const std::uint64_t missing = total - on_disk;
    EXPECT_LE(live->received_bytes.load(), missing + (std::uint64_t{16} << 20))
        << "verified before the kill: " << on_disk << " of " << total;
}

}  // namespace
