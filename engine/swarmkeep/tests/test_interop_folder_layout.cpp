// Where a torrent's files go, checked against data other clients made: mktorrent
// writes a folder of one file as a "files" list, aria2c downloads it into a folder
// named after the torrent, and our session finds that data, seeds it and
// downloads nothing. A torrent stored before the rule keeps the folder it has.
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "one_peer_tracker.hpp"
#include "session/session_impl.hpp"
#include "support/conn_support.hpp"
#include "support/session_support.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using session_test::finished;
using session_test::wait_for;

// Binary mode keeps the bytes as they are for comparison. A file that cannot be opened gives an
// empty string, so a missing download fails its comparison and a missing log adds nothing to a
// message.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fixed seed gives the same bytes in each run. A character takes the low 8 bits of one
// generated number.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// The arguments that the seeder and the leechers share; callers append their own and the torrent
// file. DHT, local discovery and peer exchange are off, so a leecher learns of its peer through
// the tracker alone. Tying aria2c to this process id makes it quit even if the test dies without
// cleaning up.
std::vector<std::string> aria2c(const std::uint16_t port, const fs::path& folder) {
    return {"aria2c",
            "--no-conf",
            "--enable-dht=false",
            "--enable-dht6=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--bt-external-ip=127.0.0.1",
            "--listen-port=" + std::to_string(port),
            "--summary-interval=0",
            "--console-log-level=warn",
            "--stop-with-process=" + std::to_string(::getpid()),
            "-d",
            folder.string()};
}

class FolderLayout : public testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still runs and finds no sessions.
    void SetUp() override {
        for (const char* program : {"aria2c", "mktorrent"}) {
            if (!conn_test::have_program(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        session_test::log_from_environment();
        // mktorrent names the torrent after the folder and lists its one file.
        fs::create_directories(dir.path() / "made" / "top");
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before mktorrent reads it.
        std::ofstream(dir.path() / "made" / "top" / "x.bin", std::ios::binary) << data;
        std::string out;
        // The option -l 15 asks for pieces of 2^15 = 32768 bytes, so 700000 bytes make 22 pieces.
        ASSERT_EQ(
            conn_test::run_program(
                {"mktorrent", "-l", "15", "-o", torrent_file.string(), (dir.path() / "made" / "top").string()}, out),
            0)
            << out;
        std::ifstream in(torrent_file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        torrent_bytes.assign(reinterpret_cast<const std::byte*>(bytes.data()),
                             reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
        const auto parsed = swarmkeep_bencode::parse_torrent(torrent_bytes);
        ASSERT_TRUE(parsed) << parsed.error().chain();
        // The tests depend on this shape: a list of files with a single entry. A plain single-file
        // torrent would not exercise the folder rule.
        ASSERT_TRUE(parsed->info.multi_file);
        ASSERT_EQ(parsed->info.files.size(), 1u);
    }
    // Sessions are stopped while the runtime they run on still exists.
    void TearDown() override {
        for (const auto& s : sessions) {
            swarmkeep::runtime::block_on(rt, s->stop());
        }
    }

    // The name picks two folders, one for the session's own state and one for its default output.
    // Starting again with the same name therefore restores the torrents of the earlier session.
    // Failure gives a null pointer, since ASSERT macros cannot be used in a function that returns
    // a value.
    std::shared_ptr<ss::SessionImpl> start(const std::string& name) {
        ss::SessionOptions base;
        base.disable_trackers = true;
        auto o = session_test::loopback_options(dir.path() / (name + "-session"), std::move(base));
        auto s = swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / name, std::move(o)));
        EXPECT_TRUE(s) << s.error().chain();
        if (!s) {
            return nullptr;
        }
        sessions.push_back(*s);
        return *s;
    }

    std::shared_ptr<swarmkeep::ManagedTorrent> add(const std::shared_ptr<ss::SessionImpl>& session,
                                                   const fs::path& folder, bool append_name) {
        ss::AddParams params;
        params.output_folder = folder.string();
        // True puts the data in a folder named after the torrent, here folder/top; false uses the
        // folder itself.
        params.append_default_sub_folder = append_name;
        params.allow_overwrite = true;
        auto added = swarmkeep::runtime::block_on(
            rt,
            session->add_torrent(
                ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent_bytes)}, params));
        EXPECT_TRUE(added) << added.error().chain();
        if (!added) {
            return nullptr;
        }
        return std::get<ss::AddedTorrent>(*added).handle.managed();
    }

    // An aria2c leecher that finds its one seeder at seeder_port through a tracker
    // and leaves with the whole torrent in folder; whether it got there.
    bool aria2c_downloads(std::uint16_t seeder_port, const fs::path& folder, const fs::path& log) {
        // Declared before the child process, so it is destroyed after it and can answer for as
        // long as the leecher runs.
        tracker_test::OnePeerTracker tracker(seeder_port);
        conn_test::Child leecher;
        auto argv = aria2c(conn_test::free_tcp_port(), folder);
        // A seed time of 0 makes aria2c exit once the download is complete, which is the end
        // awaited below.
        argv.insert(argv.end(), {"--bt-tracker=" + tracker.url(), "--seed-time=0", torrent_file.string()});
        if (!leecher.start(argv, log)) {
            return false;
        }
        // True says that the process ended within 90 seconds, not how it ended, so the callers
        // also compare the downloaded file.
        return conn_test::wait_until([&] { return !leecher.running(); }, 90s);
    }

    [[nodiscard]] std::string file_at(const fs::path& p) const { return read_text(p); }

    // Members are destroyed in reverse order: the sessions go before the runtime, and the folder
    // goes last. The initializer of torrent_file also needs dir to exist first.
    conn_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    std::vector<std::shared_ptr<ss::SessionImpl>> sessions;
    std::string data = random_text(700000, 5);
    fs::path torrent_file = dir.path() / "top.torrent";
    swarmkeep_bencode::ByteBuffer torrent_bytes;
};

TEST_F(FolderLayout, AOneFileListTorrentFindsAndSeedsWhatAria2Downloaded) {
    // aria2c seeds what mktorrent was made from and a second aria2c downloads it.
    conn_test::Child seeder;
    const auto seed_port = conn_test::free_tcp_port();
    auto argv = aria2c(seed_port, dir.path() / "made");
    // The integrity check makes aria2c hash the data already in its folder and seed it, and a
    // ratio of 0 keeps it seeding without a limit.
    argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", torrent_file.string()});
    ASSERT_TRUE(seeder.start(argv, dir.path() / "seeder.log"));
    ASSERT_TRUE(conn_test::wait_for_listener(seed_port, 60s)) << read_text(dir.path() / "seeder.log");
    ASSERT_TRUE(aria2c_downloads(seed_port, dir.path() / "aria2", dir.path() / "aria2.log"))
        << read_text(dir.path() / "aria2.log");
    // Stopped before our session starts, so the data can only come from the disk.
    seeder.stop();
    ASSERT_EQ(file_at(dir.path() / "aria2" / "top" / "x.bin"), data);

    // Added to the same save folder, the torrent finds that data in its folder.
    auto session = start("ours");
    ASSERT_TRUE(session);
    const auto torrent = add(session, dir.path() / "aria2", true);
    ASSERT_TRUE(torrent);
    EXPECT_EQ(torrent->shared().output_folder, dir.path() / "aria2" / "top");
    ASSERT_TRUE(wait_for([&] { return finished(torrent); }, 30s));
    const auto live = torrent->live();
    ASSERT_TRUE(live);
    // The torrent finished without receiving a byte, so it found the data and did not fetch it
    // again.
    EXPECT_EQ(live->received_bytes.load(), 0u);
    // A file here would mean that the torrent's folder was left out of the path.
    EXPECT_FALSE(fs::exists(dir.path() / "aria2" / "x.bin"));

    // And seeds it to another aria2c.
    ASSERT_TRUE(aria2c_downloads(session->listen_addr()->port(), dir.path() / "leech", dir.path() / "leech.log"))
        << read_text(dir.path() / "leech.log");
    EXPECT_EQ(file_at(dir.path() / "leech" / "top" / "x.bin"), data);
    // Exactly 700000 bytes went out, so no piece was sent twice.
    EXPECT_EQ(live->uploaded_bytes.load(), data.size());
}

TEST_F(FolderLayout, ATorrentStoredWithoutItsFolderStillFindsItsData) {
    // Stored before the rule: the folder was the save folder itself.
    fs::create_directories(dir.path() / "old");
    std::ofstream(dir.path() / "old" / "x.bin", std::ios::binary) << data;
    {
        auto session = start("stored");
        ASSERT_TRUE(session);
        // Without the sub folder the data sits directly in the save folder, as in a torrent stored
        // before the rule.
        const auto torrent = add(session, dir.path() / "old", false);
        ASSERT_TRUE(torrent);
        ASSERT_TRUE(wait_for([&] { return finished(torrent); }, 30s));
        swarmkeep::runtime::block_on(rt, session->stop());
        // The session is already stopped, so it leaves the list that TearDown stops. The scope
        // then ends the local references before the same session folder is opened again.
        sessions.clear();
    }
    auto again = start("stored");
    ASSERT_TRUE(again);
    const auto restored = again->torrents();
    ASSERT_EQ(restored.size(), 1u);
    const auto torrent = restored.front().second;
    // The folder comes back as it was stored and is not worked out again from the torrent's name.
    EXPECT_EQ(torrent->shared().output_folder, dir.path() / "old");
    // Complete as stored, it waits for a first peer; woken, it checks the data.
    ASSERT_TRUE(wait_for([&] { return torrent->dormant(); }, 30s));
    // A dormant torrent has not finished its check, so it has to be woken before the wait below
    // can succeed.
    ASSERT_TRUE(torrent->wake());
    ASSERT_TRUE(wait_for([&] { return finished(torrent); }, 30s));
    EXPECT_EQ(torrent->live()->received_bytes.load(), 0u);
    // Restoring must not create the torrent's own folder beside data that lies without one.
    EXPECT_FALSE(fs::exists(dir.path() / "old" / "top"));
}

}  // namespace
