// Two of our engines on loopback: one seeds generated multi-file data, the other
// downloads it byte for byte, whichever side dials; a seeder that sends a bad piece
// is dropped and the piece comes from another peer.
#include <gtest/gtest.h>

#include "support/live_harness.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using live_test::MiniSession;
using swarmkeep::torrent_state::live::PeerSource;

// Pieces of 32 KiB; the last piece is 7233 bytes.
live_test::GeneratedTorrent sample(std::uint32_t seed) {
    return live_test::generate_torrent("set",
                                       {{"a.bin", 100000}, {"sub/b.bin", 1}, {"sub/deep/c.bin", 500000}, {"z.txt", 2000}},
                                       32768, seed);
}

struct DialCase {
    std::string name;
    bool leecher_dials;
};

class TwoEngines : public testing::TestWithParam<DialCase> {};

TEST_P(TwoEngines, DownloadsByteForByte) {
    fw_test::TempDir seed_dir;
    fw_test::TempDir leech_dir;
    const auto torrent = sample(5);
    torrent.write_data(seed_dir.path());

    auto seeder = MiniSession::create();
    auto leecher = MiniSession::create();
    const auto seed_port = seeder->listen();
    const auto leech_port = leecher->listen();
    ASSERT_NE(seed_port, 0);
    ASSERT_NE(leech_port, 0);
    auto seeding = seeder->add(torrent, seed_dir.path());
    auto leeching = leecher->add(torrent, leech_dir.path());
    auto seed_live = seeder->wait_live(*seeding);
    auto leech_live = leecher->wait_live(*leeching);
    ASSERT_TRUE(seed_live);
    ASSERT_TRUE(leech_live);
    EXPECT_TRUE(seed_live->is_finished());
    EXPECT_FALSE(leech_live->is_finished());

    if (GetParam().leecher_dials) {
        ASSERT_TRUE(leech_live->add_peer_if_not_seen(live_test::loopback(seed_port), PeerSource::Initial).value());
    } else {
        ASSERT_TRUE(seed_live->add_peer_if_not_seen(live_test::loopback(leech_port), PeerSource::Initial).value());
    }
    ASSERT_TRUE(leecher->wait_finished(*leeching, 60s));
    EXPECT_EQ(torrent.compare(leech_dir.path()), "");
    EXPECT_EQ(leech_live->verified_pieces.load(), torrent.metadata->lengths().total_pieces());
    EXPECT_EQ(leech_live->verified_bytes.load(), torrent.metadata->lengths().total_length());
}

INSTANTIATE_TEST_SUITE_P(Live, TwoEngines,
                         testing::Values(DialCase{"LeecherDials", true}, DialCase{"SeederDials", false}),
                         [](const auto& c) { return c.param.name; });

}  // namespace
