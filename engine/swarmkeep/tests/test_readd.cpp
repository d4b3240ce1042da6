// Re-adding a torrent: same id, new tiers or folder, the files untouched, and the
// stored pieces forgotten so the new folder is checked.
#include "session/readd.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "session/peer_sources.hpp"
#include "session/session_impl.hpp"
#include "support/live_harness.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

namespace ss = swarmkeep::session;
namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class Readd : public ::testing::Test {
protected:
    void SetUp() override {
        torrent.write_data(dir.path() / "data");
        start_session();
        ASSERT_TRUE(session);
        ss::AddParams p;
        p.output_folder = (dir.path() / "data").string();
        p.append_default_sub_folder = true;
        p.allow_overwrite = true;
        auto bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes);
        auto added = swarmkeep::runtime::block_on(rt, session->add_torrent(ss::AddTorrentFileBytes{bytes}, p));
        ASSERT_TRUE(added) << added.error().chain();
        handle = std::get<ss::AddedTorrent>(*added).handle.managed();
        id = std::get<ss::AddedTorrent>(*added).id;
        ASSERT_TRUE(wait_for([&] { return finished(handle); }));
    }
    void TearDown() override {
        if (session) {
            swarmkeep::runtime::block_on(rt, session->stop());
        }
    }
    void start_session(std::function<fs::path(const ss::InterruptedReadd&)> finish_readd = nullptr) {
        ss::SessionOptions o;
        o.dht.reset();
        o.disable_lsd = true;
        o.persistence = ss::SessionPersistenceConfig{dir.path() / "session"};
        o.persistence->finish_readd = std::move(finish_readd);
        o.fastresume = true;
        auto made = swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / "dl", std::move(o)));
        ASSERT_TRUE(made) << made.error().chain();
        session = *made;
    }
    static bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& t) {
        const auto live = t ? t->live() : nullptr;
        return live && live->is_finished();
    }

    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("set", {{"a.bin", 50000}, {"b.bin", 100}}, 16384, 4);
    std::shared_ptr<ss::SessionImpl> session;
    std::shared_ptr<swarmkeep::ManagedTorrent> handle;
    swarmkeep::TorrentId id = 0;
};

TEST_F(Readd, NewTiersUnderTheSameIdAndTheTorrentSeedsAgain) {
    ss::ReaddRequest request;
    request.output_folder = handle->output_folder();
    request.tracker_tiers = ss::TrackerTiers{{"udp://127.0.0.1:9/a"}, {"http://127.0.0.1:9/b", "http://127.0.0.1:9/c"}};
    auto back = swarmkeep::runtime::block_on(rt, ss::readd_torrent(*session, handle, request));
    ASSERT_TRUE(back) << back.error().error.chain();
    EXPECT_EQ(session->get(id), *back);
    EXPECT_EQ(session->tracker_registries()->tracker_tiers_of((*back)->info_hash()), *request.tracker_tiers);
    EXPECT_EQ((*back)->trackers(),
              (std::set<std::string>{"udp://127.0.0.1:9/a", "http://127.0.0.1:9/b", "http://127.0.0.1:9/c"}));
    EXPECT_TRUE(wait_for([&] { return finished(*back); }));
    EXPECT_EQ(torrent.compare(dir.path() / "data"), "");
}

TEST_F(Readd, PausedStaysPausedAndAnEmptyFolderIsNotTakenAsComplete) {
    ss::ReaddRequest request;
    fs::create_directories(dir.path() / "empty");
    request.output_folder = dir.path() / "empty";
    request.paused = false;
    auto back = swarmkeep::runtime::block_on(rt, ss::readd_torrent(*session, handle, request));
    ASSERT_TRUE(back) << back.error().error.chain();
    ASSERT_TRUE(wait_for([&] { return (*back)->live() != nullptr; }));
    EXPECT_FALSE((*back)->live()->is_finished());
    // The data where it was is untouched.
    EXPECT_EQ(torrent.compare(dir.path() / "data"), "");

    ss::ReaddRequest pause;
    pause.output_folder = dir.path() / "data" / "set";
    pause.paused = true;
    auto paused = swarmkeep::runtime::block_on(rt, ss::readd_torrent(*session, *back, pause));
    ASSERT_TRUE(paused) << paused.error().error.chain();
    EXPECT_TRUE((*paused)->is_paused());
}

TEST_F(Readd, ATorrentTheSessionLacksIsNotTouched) {
    auto taken = swarmkeep::runtime::block_on(rt, ss::take_out(*session, handle, {}));
    ASSERT_TRUE(taken);
    auto again = swarmkeep::runtime::block_on(rt, ss::readd_torrent(*session, handle, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().step, ss::ReaddStep::snapshot);
    EXPECT_EQ(torrent.compare(dir.path() / "data"), "");
}

// A session that ends between the take-out and the put-back (a crash) leaves
// the re-add recorded: the next start hands it to the application, which finishes
// its step and says where the torrent goes, and restores the torrent there under
// its id, its data checked.
TEST_F(Readd, ATorrentTakenOutAndNeverPutBackIsPutBackByTheNextStart) {
    ss::ReaddRequest planned;
    planned.output_folder = dir.path() / "moved" / "set";
    planned.operation = "move";
    auto taken = swarmkeep::runtime::block_on(rt, ss::take_out(*session, handle, planned));
    ASSERT_TRUE(taken) << taken.error().error.chain();
    handle.reset();
    swarmkeep::runtime::block_on(rt, session->stop());
    session.reset();

    std::vector<ss::InterruptedReadd> seen;
    start_session([&](const ss::InterruptedReadd& readd) {
        seen.push_back(readd);
        // The application's step: here, the whole move.
        fs::create_directories(readd.request.output_folder.parent_path());
        fs::rename(readd.from, readd.request.output_folder);
        return readd.request.output_folder;
    });
    ASSERT_TRUE(session);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].request.operation, "move");
    EXPECT_EQ(seen[0].from, dir.path() / "data" / "set");
    EXPECT_EQ(seen[0].files, (std::vector<fs::path>{"a.bin", "b.bin"}));
    const auto back = session->get(swarmkeep::TorrentIdOrHash(id));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->output_folder(), dir.path() / "moved" / "set");
    EXPECT_TRUE(wait_for([&] { return finished(back); }));
    EXPECT_EQ(torrent.compare(dir.path() / "moved"), "");
    EXPECT_FALSE(fs::exists(dir.path() / "session" / (back->info_hash().to_hex() + ".operation")));

    // Put back once: the start after this one finds nothing to finish.
    swarmkeep::runtime::block_on(rt, session->stop());
    session.reset();
    seen.clear();
    start_session([&](const ss::InterruptedReadd& readd) {
        seen.push_back(readd);
        return readd.request.output_folder;
    });
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(session->get(swarmkeep::TorrentIdOrHash(id)));
}

}  // namespace
