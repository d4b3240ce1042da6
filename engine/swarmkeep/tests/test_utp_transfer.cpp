// Two engine sessions with TCP off on both sides: the leecher dials the seeder's
// uTP socket and downloads multi-file data byte for byte.
#include <gtest/gtest.h>

#include "support/utp_sessions.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

using namespace utp_sessions;
using namespace std::chrono_literals;

class UtpTransfer : public testing::Test {
protected:
    swarmkeep::base::Result<std::shared_ptr<ss::SessionImpl>> start(const std::string& name) {
        return swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / name, utp_only_options()));
    }
    void TearDown() override {
        for (auto& s : sessions) {
            swarmkeep::runtime::block_on(rt, s->stop());
        }
    }

    // Seeds torrent from a session that takes uTP only and returns its address.
    std::optional<swarmkeep_dualstack_sockets::SocketAddr> start_seeder(const live_test::GeneratedTorrent& torrent) {
        torrent.write_data(dir.path() / "seed");
        auto seeder = start("seed-downloads");
        EXPECT_TRUE(seeder) << seeder.error().chain();
        if (!seeder) {
            return std::nullopt;
        }
        sessions.push_back(*seeder);
        ss::AddParams params;
        params.output_folder = (dir.path() / "seed").string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = true;
        auto seeded = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(bytes_source(torrent), params));
        EXPECT_TRUE(seeded) << seeded.error().chain();
        if (!seeded || !wait_for([&] { return finished(std::get<ss::AddedTorrent>(*seeded).handle.managed()); }, 30s)) {
            return std::nullopt;
        }
        return (*seeder)->listen_addr();
    }

    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{4};
    std::vector<std::shared_ptr<ss::SessionImpl>> sessions;
};

TEST_F(UtpTransfer, TwoSessionsTransferATorrentOverUtpOnly) {
    // Pieces of 64 KiB over about 5 MiB in five files, one empty-ish, the last
    // piece shorter, and files that start and end inside pieces.
    const auto torrent = live_test::generate_torrent(
        "utp-set",
        {{"a.bin", 1500000}, {"sub/b.bin", 1}, {"sub/deep/c.bin", 3000001}, {"d.bin", 65536}, {"z.txt", 777777}}, 65536,
        29);
    torrent.write_data(dir.path() / "seed");

    auto seeder = start("seed-downloads");
    ASSERT_TRUE(seeder) << seeder.error().chain();
    sessions.push_back(*seeder);
    const auto seed_addr = (*seeder)->listen_addr();
    ASSERT_TRUE(seed_addr);
    // Nothing listens for TCP on the session's port.
    EXPECT_FALSE(tcp_accepts("127.0.0.1", seed_addr->port()));

    ss::AddParams seed_params;
    seed_params.output_folder = (dir.path() / "seed").string();
    seed_params.append_default_sub_folder = true;
    seed_params.allow_overwrite = true;
    auto seeded = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(bytes_source(torrent), seed_params));
    ASSERT_TRUE(seeded) << seeded.error().chain();
    const auto seed_handle = std::get<ss::AddedTorrent>(*seeded).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(seed_handle); }, 30s));

    auto leecher = start("leech-downloads");
    ASSERT_TRUE(leecher) << leecher.error().chain();
    sessions.push_back(*leecher);
    ss::AddParams leech_params;
    leech_params.output_folder = (dir.path() / "leech").string();
    leech_params.append_default_sub_folder = true;
    leech_params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*seed_addr};
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), leech_params));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    const auto leech_handle = std::get<ss::AddedTorrent>(*leeching).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(leech_handle); }, 90s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");

    const auto dialled = outgoing_v4(**leecher);
    EXPECT_EQ(dialled.tcp, 0u);
    EXPECT_GE(dialled.utp_successes, 1u);
}

// A leecher that dials over TCP first, as sessions do by default, reaches a peer
// that takes uTP only: its refused TCP attempt hands over to uTP at once.
TEST_F(UtpTransfer, APeerThatRefusesTcpIsReachedOverUtp) {
    const auto torrent = live_test::generate_torrent("utp-fallback", {{"x.bin", 2500000}}, 65536, 31);
    const auto seed_addr = start_seeder(torrent);
    ASSERT_TRUE(seed_addr);
    ASSERT_FALSE(tcp_accepts("127.0.0.1", seed_addr->port()));

    auto options = utp_only_options();
    options.listen->mode = swarmkeep::listen::ListenerMode::TcpAndUtp;
    options.connect->enable_tcp = true;
    auto leecher =
        swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / "leech-downloads", options));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    sessions.push_back(*leecher);
    ss::AddParams params;
    params.output_folder = (dir.path() / "leech").string();
    params.append_default_sub_folder = true;
    params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*seed_addr};
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), params));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    ASSERT_TRUE(wait_for([&] { return finished(std::get<ss::AddedTorrent>(*leeching).handle.managed()); }, 60s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    const auto dialled = outgoing_v4(**leecher);
    EXPECT_GE(dialled.tcp, 1u);
    EXPECT_GE(dialled.utp_successes, 1u);
}

}  // namespace
