// A torrent downloaded with only some files selected, between two sessions on
// loopback: skipped files stay off the disk unless they share a piece with a wanted
// file, restarts cope with the missing files, a later selection downloads them, and
// deleting with files removes what is there.
#include "session/session_impl.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "support/live_harness.hpp"
#include "support/session_support.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using session_test::finished;
using session_test::wait_for;
using swarmkeep_dualstack_sockets::SocketAddr;

constexpr std::uint32_t k_piece = 32768;

// Pieces of 32 KiB: a.bin holds pieces 0-3 and shares piece 3 with the skipped
// near/straddle.bin (pieces 3-4); the skipped far/isolated.bin holds pieces 4-10 and
// ends on a piece boundary, so it shares no piece with a wanted file; c.bin holds
// pieces 11-12. The empty skipped file lies inside the isolated one's pieces.
constexpr std::size_t k_a = 0, k_straddle = 1, k_isolated = 2, k_empty = 3, k_c = 4;

live_test::GeneratedTorrent selection_torrent() {
    return live_test::generate_torrent("sel",
                                       {{"a.bin", 100000},
                                        {"near/straddle.bin", 40000},
                                        {"far/isolated.bin", 11 * k_piece - 140000},
                                        {"far/empty.bin", 0},
                                        {"c.bin", 50000}},
                                       k_piece, 41);
}

const std::vector<std::size_t> k_wanted{k_a, k_c};

class SessionFileSelectionTest : public testing::Test {
protected:
    void SetUp() override { session_test::log_from_environment(); }

    std::shared_ptr<ss::SessionImpl> start(const std::string& name, bool fastresume = true) {
        auto o = session_test::loopback_options(dir.path() / (name + "-session"));
        o.fastresume = fastresume;
        auto s = swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / name, std::move(o)));
        EXPECT_TRUE(s) << s.error().chain();
        return s ? *s : nullptr;
    }
    void stop(std::shared_ptr<ss::SessionImpl>& session) {
        if (session) {
            swarmkeep::runtime::block_on(rt, session->stop());
            session.reset();
        }
    }

    std::shared_ptr<swarmkeep::ManagedTorrent> add(const std::shared_ptr<ss::SessionImpl>& session,
                                                   const std::string& folder, ss::AddParams p) {
        p.output_folder = (dir.path() / folder).string();
        p.append_default_sub_folder = true;
        ss::AddSource source =
            ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes)};
        auto added = swarmkeep::runtime::block_on(rt, session->add_torrent(std::move(source), std::move(p)));
        EXPECT_TRUE(added) << added.error().chain();
        return added ? std::get<ss::AddedTorrent>(*added).handle.managed() : nullptr;
    }

    // A seeder with every file, and a leecher that selected a.bin and c.bin and
    // finished them.
    void download_wanted() {
        torrent.write_data(dir.path() / "seed");
        seeder = start("seed");
        ASSERT_TRUE(seeder);
        ss::AddParams seed_params;
        seed_params.allow_overwrite = true;
        const auto seeded = add(seeder, "seed", seed_params);
        ASSERT_TRUE(seeded);
        ASSERT_TRUE(wait_for([&] { return finished(seeded); }, std::chrono::seconds(30)));

        leecher = start("leech");
        ASSERT_TRUE(leecher);
        ss::AddParams leech_params;
        leech_params.only_files = k_wanted;
        leech_params.initial_peers = std::vector<SocketAddr>{*seeder->listen_addr()};
        const auto leeching = add(leecher, "leech", leech_params);
        ASSERT_TRUE(leeching);
        ASSERT_TRUE(wait_for([&] { return finished(leeching); }, std::chrono::seconds(60)));
    }

    fs::path leeched(std::size_t file) const { return dir.path() / "leech" / torrent.name / torrent.files[file].first; }
    std::vector<std::byte> read_leeched(std::size_t file) const {
        std::vector<std::byte> bytes;
        std::ifstream in(leeched(file), std::ios::binary);
        for (char c = 0; in.get(c);) {
            bytes.push_back(static_cast<std::byte>(c));
        }
        return bytes;
    }

    // The wanted files byte-exact; the isolated skipped file and its folder absent;
    // the straddling one holds the bytes of the piece it shares.
    void expect_only_wanted_on_disk() const {
        for (const std::size_t i : k_wanted) {
            EXPECT_EQ(read_leeched(i), torrent.files[i].second) << torrent.files[i].first;
        }
        EXPECT_FALSE(fs::exists(dir.path() / "leech" / torrent.name / "far"));
        ASSERT_TRUE(fs::exists(leeched(k_straddle)));
        const auto part = read_leeched(k_straddle);
        const std::size_t shared = 4 * k_piece - 100000;
        ASSERT_GE(part.size(), shared);
        EXPECT_TRUE(std::equal(part.begin(), part.begin() + shared, torrent.files[k_straddle].second.begin()));
    }

    void TearDown() override {
        stop(leecher);
        stop(seeder);
    }

    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    live_test::GeneratedTorrent torrent = selection_torrent();
    std::shared_ptr<ss::SessionImpl> seeder;
    std::shared_ptr<ss::SessionImpl> leecher;
};

TEST_F(SessionFileSelectionTest, SkippedFilesStayAbsentAcrossRestartsAndDownloadOnceSelected) {
    download_wanted();
    ASSERT_FALSE(HasFatalFailure());
    expect_only_wanted_on_disk();
    stop(leecher);

    // Restarts without any peer, trusting the stored pieces and then checking every
    // piece: the torrent needs nothing, although files are missing. Trusting them,
    // it waits as a seed for its first peer; checked, it goes live.
    for (const bool fastresume : {true, false}) {
        SCOPED_TRACE(fastresume ? "fast resume" : "full check");
        leecher = start("leech", fastresume);
        ASSERT_TRUE(leecher);
        ASSERT_EQ(leecher->torrents().size(), 1u);
        const auto back = leecher->torrents().front().second;
        ASSERT_TRUE(wait_for([&] { return finished(back) || back->dormant() || back->state_name() == "error"; },
                             std::chrono::seconds(30)));
        EXPECT_EQ(back->dormant(), fastresume);
        EXPECT_EQ(back->progress().state, swarmkeep::TorrentProgress::State::live);
        EXPECT_TRUE(back->progress().finished);
        expect_only_wanted_on_disk();
        if (fastresume) {
            stop(leecher);
        }
    }

    // Selecting every file brings the skipped ones, the empty one included.
    const auto back = leecher->torrents().front().second;
    const std::set<std::size_t> all{k_a, k_straddle, k_isolated, k_empty, k_c};
    const auto selected = swarmkeep::runtime::block_on(rt, leecher->update_only_files(back, all));
    ASSERT_TRUE(selected) << selected.error().chain();
    EXPECT_FALSE(finished(back));
    ASSERT_NE(back->live(), nullptr);
    ASSERT_TRUE(back->live()
                    ->add_peer_if_not_seen(*seeder->listen_addr(), swarmkeep::torrent_state::live::PeerSource::Initial)
                    .value());
    ASSERT_TRUE(wait_for([&] { return finished(back); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
}

// The service looks again at a stopped torrent only when its state version moves,
// and at the whole session only when the session's count of changes moves: every
// change a progress can show must move both, and nothing else.
TEST_F(SessionFileSelectionTest, AStoppedTorrentsStateVersionMovesWithEveryChangeItsProgressShows) {
    leecher = start("leech");
    ASSERT_TRUE(leecher);
    const auto session_version = [&] { return leecher->link()->torrent_changes.load(); };
    const auto empty = session_version();
    ss::AddParams params;
    params.paused = true;
    const auto stopped = add(leecher, "leech", params);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(wait_for([&] { return stopped->state_name() == "paused"; }, std::chrono::seconds(30)));
    const auto version = stopped->state_version();
    const auto status = stopped->status_version();
    const auto added = session_version();
    EXPECT_GT(added, empty);
    EXPECT_FALSE(stopped->progress().finished);
    EXPECT_EQ(stopped->state_version(), version);
    EXPECT_EQ(stopped->status_version(), status);
    EXPECT_EQ(session_version(), added);

    // Only the empty file: nothing is needed any more, and the state stays paused.
    const auto selected = swarmkeep::runtime::block_on(rt, leecher->update_only_files(stopped, {k_empty}));
    ASSERT_TRUE(selected) << selected.error().chain();
    EXPECT_EQ(stopped->state_name(), "paused");
    EXPECT_TRUE(stopped->progress().finished);
    const auto deselected = stopped->state_version();
    EXPECT_GT(deselected, version);
    // The lists' counter moves with it.
    EXPECT_GT(stopped->status_version(), status);
    const auto session_deselected = session_version();
    EXPECT_GT(session_deselected, added);

    const auto resumed = swarmkeep::runtime::block_on(rt, leecher->unpause(stopped));
    ASSERT_TRUE(resumed) << resumed.error().chain();
    ASSERT_TRUE(wait_for([&] { return stopped->state_name() == "live"; }, std::chrono::seconds(30)));
    const auto live = stopped->state_version();
    EXPECT_GT(live, deselected);
    const auto session_live = session_version();
    EXPECT_GT(session_live, session_deselected);
    const auto paused = swarmkeep::runtime::block_on(rt, leecher->pause(stopped));
    ASSERT_TRUE(paused) << paused.error().chain();
    EXPECT_EQ(stopped->progress().state, swarmkeep::TorrentProgress::State::paused);
    EXPECT_GT(stopped->state_version(), live);
    const auto session_paused = session_version();
    EXPECT_GT(session_paused, session_live);

    const auto removed =
        swarmkeep::runtime::block_on(rt, leecher->delete_torrent(leecher->torrents().front().first, false));
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_GT(session_version(), session_paused);
}

TEST_F(SessionFileSelectionTest, DeletingWithFilesRemovesWhatIsThereAndIgnoresTheSkipped) {
    download_wanted();
    ASSERT_FALSE(HasFatalFailure());
    const auto id = leecher->torrents().front().first;
    const auto deleted = swarmkeep::runtime::block_on(rt, leecher->delete_torrent(id, true));
    ASSERT_TRUE(deleted) << deleted.error().chain();
    EXPECT_TRUE(leecher->torrents().empty());
    for (const std::size_t i : {k_a, k_straddle, k_c}) {
        EXPECT_FALSE(fs::exists(leeched(i))) << torrent.files[i].first;
    }
    // Its own folder goes too, being empty now.
    EXPECT_FALSE(fs::exists(dir.path() / "leech" / torrent.name));
    EXPECT_TRUE(fs::exists(dir.path() / "leech"));
}

}  // namespace
