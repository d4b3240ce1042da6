// Thousands of stored torrents in a process whose descriptor limit is far below
// one per torrent: the restore brings every one back, the list shows them all,
// and one of them still downloads from a seeder on loopback.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "support/stored_torrents.hpp"
#include "swarmkeep/session/session.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t k_torrents = 2000;
// Far below the two descriptors per torrent that holding every data and bitfield
// file open took.
constexpr rlim_t k_descriptor_limit = 256;

// The child's part; returns its exit code and says on stderr what failed.
int restore_and_download(const fs::path& root) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 10;
    }
    limit.rlim_cur = std::min(limit.rlim_max, k_descriptor_limit);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 11;
    }
    const auto fail = [](int code, const char* what) {
        std::fprintf(stderr, "%s\n", what);
        return code;
    };

    bittorrent::testing::Engines engines(root / "engines");
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    if (!seeder || !seeder->listen_addr()) {
        return fail(12, "the seeder did not start");
    }
    tracker_test::OnePeerTracker tracker{seeder->listen_addr()->port()};

    bittorrent::testing::QuietService quiet;
    const auto stored = bittorrent::testing::write_stored_torrents(quiet.store().folder() / "session",
                                                                   quiet.downloads(), k_torrents, 1, {tracker.url()});
    // The first torrent's data is the seeder's only.
    const auto& wanted = stored.front();
    const fs::path seed = root / "seed";
    fs::create_directories(seed);
    fs::rename(wanted.data, seed / wanted.data.filename());
    const auto payload = bittorrent::testing::read_file(seed / wanted.data.filename());
    auto bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(wanted.metainfo.begin(), wanted.metainfo.end());
    if (!engines.add(*seeder, swarmkeep::session::AddTorrentFileBytes{bytes}, seed, true)) {
        return fail(13, "the seeder did not take the torrent");
    }

    auto service = quiet.start();
    if (!service) {
        return fail(14, "the service did not start");
    }
    const bool listed = bittorrent::testing::wait_until(
        [&] { return service->torrents(service->labels()).size() == k_torrents; }, 100s);
    if (!listed) {
        std::fprintf(stderr, "listed %zu of %zu torrents\n", service->torrents(service->labels()).size(), k_torrents);
        return 15;
    }
    const auto row = bittorrent::testing::wait_for_row(
        *service, wanted.info_hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; },
        60s);
    if (!row || row->state != bs::TorrentStatus::Uploading) {
        std::fprintf(stderr, "the download did not finish: %s\n", row ? row->error.c_str() : "no row");
        return 16;
    }
    if (bittorrent::testing::read_file(wanted.data) != payload) {
        return fail(17, "the downloaded file differs from the seeder's");
    }
    service->save_running_state();
    return 0;
}

TEST(ManyTorrents, ThousandsRestoreUnderALowDescriptorLimitAndOneDownloads) {
    bittorrent::testing::TempDir dir;
    std::fflush(nullptr);
    // A child of its own, so that the lowered limit binds nothing else; forked
    // before this process starts any thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(restore_and_download(dir.path()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
