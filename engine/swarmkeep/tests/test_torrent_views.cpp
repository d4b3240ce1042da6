// Copies of a torrent's piece bookkeeping: have bits and verified bytes per file of
// a complete and of an empty torrent, and no pieces in flight without peers.
#include <thread>

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "support/live_harness.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace ss = swarmkeep::session;

bool wait_for(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && !done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

TEST(TorrentViews, HaveBitsAndFileBytesOfACompleteAndAnEmptyTorrent) {
    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    const auto torrent = live_test::generate_torrent("set", {{"a.bin", 40000}, {"b.bin", 9000}}, 16384, 3);
    torrent.write_data(dir.path() / "data");
    ss::SessionOptions o;
    o.dht.reset();
    o.disable_lsd = true;
    auto session = swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / "dl", std::move(o)));
    ASSERT_TRUE(session) << session.error().chain();
    const auto add = [&](const std::filesystem::path& folder, bool paused) {
        ss::AddParams p;
        p.output_folder = folder.string();
        p.append_default_sub_folder = true;
        p.allow_overwrite = true;
        p.paused = paused;
        p.check_when_paused = paused;
        auto bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes);
        return swarmkeep::runtime::block_on(rt, (*session)->add_torrent(ss::AddTorrentFileBytes{bytes}, p));
    };
    auto added = add(dir.path() / "data", false);
    ASSERT_TRUE(added) << added.error().chain();
    const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
    ASSERT_TRUE(wait_for([&] { return handle->live() && handle->live()->is_finished(); }));
    auto full = handle->piece_snapshot();
    ASSERT_TRUE(full) << full.error().chain();
    EXPECT_EQ(full->have, std::vector<bool>(3, true));
    EXPECT_EQ(full->file_have_bytes, (std::vector<std::uint64_t>{40000, 9000}));
    EXPECT_TRUE(handle->live()->inflight_piece_indices().empty());

    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*session)->delete_torrent(handle->info_hash(), false)));
    auto empty_add = add(dir.path() / "empty", true);
    ASSERT_TRUE(empty_add) << empty_add.error().chain();
    const auto empty = std::get<ss::AddedTorrent>(*empty_add).handle.managed();
    ASSERT_TRUE(wait_for([&] { return empty->piece_snapshot().has_value(); }));
    const auto none = empty->piece_snapshot();
    EXPECT_EQ(none->have, std::vector<bool>(3, false));
    EXPECT_EQ(none->file_have_bytes, (std::vector<std::uint64_t>{0, 0}));
    swarmkeep::runtime::block_on(rt, (*session)->stop());
}

}  // namespace
