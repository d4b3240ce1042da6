// A full disk and its recovery, with the torrent service downloading from a real
// aria2c seeder onto a small tmpfs: writing fails with "No space left on device"
// and the torrent stops in its error state; the low disk space guard still
// pauses it; once the tmpfs has grown (remounted larger while everything runs)
// a resume continues from the data already verified and completes byte for byte.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/disk_guard.hpp"
#include "bittorrent/session.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using bittorrent::testing::read_file;
using bittorrent::testing::read_text;
using bittorrent::testing::wait_for_row;
using namespace std::chrono_literals;

constexpr std::size_t k_data_size = 6'000'000;

// A tmpfs of its own, unmounted with the test.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& size) : m_at(at) {
        fs::create_directories(at);
        m_mounted = ::mount("fwfull", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) {
            ::umount2(m_at.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] bool mounted() const { return m_mounted; }
    // As `mount -o remount,size=` does, while the files stay open.
    bool grow(const std::string& size) const {
        return ::mount("fwfull", m_at.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }

private:
    fs::path m_at;
    bool m_mounted = false;
};

TEST(FullDisk, TheStoppedTorrentIsPausedByTheGuardAndResumesOnceThereIsRoom) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    bittorrent::testing::TempDir dir;
    const SmallDisk disk(dir.path() / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const fs::path seed = dir.path() / "seed";
    const auto data = bittorrent::testing::write_random_file(seed / "big.bin", k_data_size, 23);
    const std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker(seeder_port);
    const fs::path torrent = dir.path() / "big.torrent";
    ASSERT_EQ(bittorrent::testing::run_program(
                  {"mktorrent", "-l", "18", "-a", tracker.url(), "-o", torrent.string(), (seed / "big.bin").string()})
                  .exit_code,
              0);
    const auto bytes = read_file(torrent);
    const auto meta = swarmkeep_bencode::parse_torrent(bytes);
    ASSERT_TRUE(meta);
    const std::string hash = meta->info_hash.to_hex();

    bittorrent::testing::Child aria2;
    auto argv = bittorrent::testing::aria2_args(seed, seeder_port);
    argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", torrent.string()});
    ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c.log"));
    ASSERT_TRUE(
        bittorrent::testing::wait_until([&] { return bittorrent::testing::accepts_connections(seeder_port); }, 60s))
        << read_text(dir.path() / "aria2c.log");

    bittorrent::testing::QuietService quiet;
    auto service = quiet.start();
    ASSERT_TRUE(service);
    bs::AddTorrentOptions options;
    options.save_path = (dir.path() / "disk").string();
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bytes}, options));

    const auto stopped = wait_for_row(
        *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Error; }, 90s);
    ASSERT_TRUE(stopped && stopped->state == bs::TorrentStatus::Error) << read_text(dir.path() / "aria2c.log");
    EXPECT_NE(stopped->error.find("No space left on device"), std::string::npos) << stopped->error;

    // The guard finds the disk full and pauses everything, this torrent too.
    const auto engine = [svc = service->service()] { return svc->engine(); };
    std::vector<std::string> reports;
    bs::DiskGuard guard(dir.path() / "disk", 5.0);
    swarmkeep::runtime::block_on(
        service->runtime(),
        guard.check(engine, [&](std::string_view key, std::vector<std::string>) { reports.emplace_back(key); }));
    EXPECT_TRUE(guard.tripped());
    const auto handle = service->service()->find_torrent(hash);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle.is_paused());
    EXPECT_EQ(reports, std::vector<std::string>{"error_disk_low"});

    // Room again, without a restart: the resume clears the error and goes on.
    ASSERT_TRUE(disk.grow("64m"));
    service->resume(hash);
    const auto done = wait_for_row(
        *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 120s);
    ASSERT_TRUE(done && done->state == bs::TorrentStatus::Uploading)
        << (done ? done->error : std::string("no row")) << read_text(dir.path() / "aria2c.log");
    EXPECT_EQ(read_file(dir.path() / "disk" / "big.bin"), data);
    // What was verified before the disk filled up was not fetched again.
    const auto resumed = service->service()->find_torrent(hash);
    ASSERT_TRUE(resumed);
    const auto stats = resumed.stats();
    ASSERT_TRUE(stats.live);
    EXPECT_LT(stats.live->fetched_bytes, k_data_size);
    service->save_running_state();
}

}  // namespace
