// A full disk and its recovery, with the torrent service downloading from a real
// aria2c seeder onto a small tmpfs: writing fails with "No space left on device"
// and the torrent stops in its error state, showing what it verified and told to
// the user; the low disk space guard still pauses it; once the tmpfs has grown
// (remounted larger while everything runs) a resume, or the service by itself,
// continues from the data already verified and completes byte for byte.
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

// A download from aria2c onto a 2 MiB tmpfs, stopped by the full disk.
class FullDisk : public testing::Test {
protected:
    void SetUp() override {
        if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
            GTEST_SKIP() << "aria2c or mktorrent is not installed";
        }
        disk.emplace(dir.path() / "disk", "2m");
        if (!disk->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        const fs::path seed = dir.path() / "seed";
        data = bittorrent::testing::write_random_file(seed / "big.bin", k_data_size, 23);
        const std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
        tracker.emplace(seeder_port);
        const fs::path torrent = dir.path() / "big.torrent";
        ASSERT_EQ(bittorrent::testing::run_program({"mktorrent", "-l", "18", "-a", tracker->url(), "-o",
                                                    torrent.string(), (seed / "big.bin").string()})
                      .exit_code,
                  0);
        const auto bytes = read_file(torrent);
        const auto meta = swarmkeep_bencode::parse_torrent(bytes);
        ASSERT_TRUE(meta);
        hash = meta->info_hash.to_hex();

        auto argv = bittorrent::testing::aria2_args(seed, seeder_port);
        argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", torrent.string()});
        ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c.log"));
        ASSERT_TRUE(
            bittorrent::testing::wait_until([&] { return bittorrent::testing::accepts_connections(seeder_port); }, 60s))
            << read_text(dir.path() / "aria2c.log");

        service = quiet.start();
        ASSERT_TRUE(service);
        events.emplace(service->subscribe());
        bs::AddTorrentOptions options;
        options.save_path = (dir.path() / "disk").string();
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bytes}, options));

        stopped = wait_for_row(
            *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Error; }, 90s);
        ASSERT_TRUE(stopped && stopped->state == bs::TorrentStatus::Error) << read_text(dir.path() / "aria2c.log");
        EXPECT_NE(stopped->error.find("No space left on device"), std::string::npos) << stopped->error;
    }
    void TearDown() override {
        if (service) {
            service->save_running_state();
        }
    }
    // Waits until the torrent seeds: its data whole, and what was verified before
    // the disk filled up not fetched again.
    void expect_completed_from_what_it_verified() {
        const auto done = wait_for_row(
            *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 120s);
        ASSERT_TRUE(done && done->state == bs::TorrentStatus::Uploading)
            << (done ? done->error : std::string("no row")) << read_text(dir.path() / "aria2c.log");
        EXPECT_EQ(read_file(dir.path() / "disk" / "big.bin"), data);
        const auto resumed = service->service()->find_torrent(hash);
        ASSERT_TRUE(resumed);
        const auto stats = resumed.stats();
        ASSERT_TRUE(stats.live);
        EXPECT_LT(stats.live->fetched_bytes, k_data_size);
    }

    bittorrent::testing::TempDir dir;
    std::optional<SmallDisk> disk;
    std::vector<std::byte> data;
    std::optional<tracker_test::OnePeerTracker> tracker;
    bittorrent::testing::Child aria2;
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<bs::Session> service;
    std::optional<bs::EventReceiver> events;
    std::string hash;
    std::optional<bs::TorrentSummary> stopped;
};

TEST_F(FullDisk, TheStoppedTorrentIsPausedByTheGuardAndResumesOnceThereIsRoom) {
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
    ASSERT_TRUE(disk->grow("64m"));
    service->resume(hash);
    expect_completed_from_what_it_verified();
}

// Stopped by the full disk, the torrent shows what it had verified, the user is
// told why it stopped, and once the disk has room it goes on by itself (the
// service looks every 30 seconds) from what it had verified.
TEST_F(FullDisk, TheStoppedTorrentShowsItsPiecesIsReportedAndGoesOnByItselfOnceThereIsRoom) {
    EXPECT_GT(stopped->progress, 0.0F);
    EXPECT_LT(stopped->progress, 1.0F);
    // Told by the service's watcher, which looks once a second.
    EXPECT_TRUE(bittorrent::testing::wait_until(
        [&] {
            while (auto e = events->try_receive()) {
                const auto* error = std::get_if<bs::event::Error>(&*e);
                if (error != nullptr && error->message.log_text().starts_with("big.bin: ") &&
                    error->message.log_text().find("No space left on device") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        10s));

    ASSERT_TRUE(disk->grow("64m"));
    expect_completed_from_what_it_verified();
}

}  // namespace
