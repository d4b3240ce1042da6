// Two of our engines on loopback: one seeds generated multi-file data, the other
// downloads it byte for byte, whichever side dials; a seeder that sends a bad piece
// is dropped and the piece comes from another peer; a seed tries again a peer that
// refused its first connection.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using live_test::MiniSession;
using swarmkeep::torrent_state::live::PeerSource;

// Pieces of 32 KiB; the last piece is 7233 bytes.
live_test::GeneratedTorrent sample(std::uint32_t seed) {
    return live_test::generate_torrent(
        "set", {{"a.bin", 100000}, {"sub/b.bin", 1}, {"sub/deep/c.bin", 500000}, {"z.txt", 2000}}, 32768, seed);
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

// Many small files, some empty, several to a piece: every block touches a
// few files, and each file completes, gives up write access and is read by
// nobody again.
TEST(ManySmallFiles, DownloadByteForByte) {
    fw_test::TempDir seed_dir;
    fw_test::TempDir leech_dir;
    std::vector<std::pair<std::filesystem::path, std::size_t>> files;
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 2000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        files.emplace_back(std::filesystem::path("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)),
                           static_cast<std::size_t>(state % 4097));
    }
    const auto torrent = live_test::generate_torrent("small", files, 65536, 17);
    torrent.write_data(seed_dir.path());

    auto seeder = MiniSession::create();
    auto leecher = MiniSession::create();
    const auto seed_port = seeder->listen();
    ASSERT_NE(seed_port, 0);
    auto seeding = seeder->add(torrent, seed_dir.path());
    auto leeching = leecher->add(torrent, leech_dir.path());
    auto seed_live = seeder->wait_live(*seeding);
    auto leech_live = leecher->wait_live(*leeching);
    ASSERT_TRUE(seed_live);
    ASSERT_TRUE(leech_live);
    ASSERT_TRUE(leech_live->add_peer_if_not_seen(live_test::loopback(seed_port), PeerSource::Initial).value());
    ASSERT_TRUE(leecher->wait_finished(*leeching, 120s));
    EXPECT_EQ(torrent.compare(leech_dir.path()), "");
    EXPECT_EQ(leech_live->verified_pieces.load(), torrent.metadata->lengths().total_pieces());
}

// A seeder whose data changed on disk after its check still claims the piece and
// sends it altered: the piece fails its hash, the sender is dropped, and the piece
// is fetched again from an honest seeder.
TEST(LiveRecovery, BadPieceIsDiscardedAndFetchedFromAnotherPeer) {
    fw_test::TempDir bad_dir;
    fw_test::TempDir good_dir;
    fw_test::TempDir leech_dir;
    const auto torrent = sample(9);
    torrent.write_data(bad_dir.path());
    torrent.write_data(good_dir.path());
    auto bad = MiniSession::create();
    auto good = MiniSession::create();
    const auto bad_port = bad->listen();
    const auto good_port = good->listen();
    auto bad_torrent = bad->add(torrent, bad_dir.path());
    auto good_torrent = good->add(torrent, good_dir.path());
    ASSERT_TRUE(bad->wait_live(*bad_torrent));
    ASSERT_TRUE(good->wait_live(*good_torrent));

    // Piece 5 starts at byte 163840, which is byte 63839 of sub/deep/c.bin.
    const auto victim = bad_dir.path() / "set" / "sub" / "deep" / "c.bin";
    auto bytes = storage_test::read_file(victim);
    bytes.at(63839 + 100) ^= std::byte{0x5a};
    storage_test::write_file(victim, bytes);

    swarmkeep::log::Capture capture;
    auto leecher = MiniSession::create();
    auto leeching = leecher->add(torrent, leech_dir.path());
    auto live = leecher->wait_live(*leeching);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->add_peer_if_not_seen(live_test::loopback(bad_port), PeerSource::Initial).value());
    ASSERT_TRUE(conn_test::wait_until(
        [&] { return capture.contains(swarmkeep::log::Level::warn, "checksum for piece=5 did not validate"); }, 60s));
    // The sender is dropped and waits out its back-off.
    ASSERT_TRUE(conn_test::wait_until(
        [&] {
            return live->peers()
                .with_peer(
                    live_test::loopback(bad_port),
                    [](auto& peer) {
                        return std::holds_alternative<swarmkeep::torrent_state::live::peer_state::Dead>(peer.state);
                    })
                .value_or(false);
        },
        30s));
    EXPECT_FALSE(live->is_finished());
    ASSERT_TRUE(live->add_peer_if_not_seen(live_test::loopback(good_port), PeerSource::Initial).value());
    ASSERT_TRUE(leecher->wait_finished(*leeching, 60s));
    EXPECT_EQ(torrent.compare(leech_dir.path()), "");
    EXPECT_EQ(live->verified_pieces.load(), torrent.metadata->lengths().total_pieces());
}

// A seed dials a peer that may want its pieces; the peer closes the first
// connection at once, as a client that is not ready yet does. The seed keeps the
// peer and waits out its back-off to dial it again, rather than forgetting it.
TEST(LiveRecovery, ASeedDialsAgainAPeerThatClosedItsFirstConnection) {
    fw_test::TempDir seed_dir;
    const auto torrent = sample(13);
    torrent.write_data(seed_dir.path());
    auto seeder = MiniSession::create();
    auto seeding = seeder->add(torrent, seed_dir.path());
    auto live = seeder->wait_live(*seeding);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->is_finished());

    boost::asio::io_context io;
    conn_test::Listener refusing(io);
    std::atomic<int> accepted = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto socket = co_await refusing.accept();
            ++accepted;
            socket.close();
        },
        boost::asio::detached);
    // Joined however the test ends; io.stop() below ends it early on success.
    std::jthread serving([&] { io.run_for(30s); });
    const auto peer = live_test::loopback(refusing.port());
    ASSERT_TRUE(live->add_peer_if_not_seen(peer, PeerSource::Initial).value());
    using swarmkeep::torrent_state::live::peer_state::Dead;
    using swarmkeep::torrent_state::live::peer_state::NotNeeded;
    const auto state_is = [&]<class State>(State) {
        return live->peers()
            .with_peer(peer, [](auto& p) { return std::holds_alternative<State>(p.state); })
            .value_or(false);
    };
    EXPECT_TRUE(conn_test::wait_until([&] { return accepted.load() == 1 && state_is(Dead{}); }, 30s));
    EXPECT_FALSE(state_is(NotNeeded{}));
    io.stop();
}

// Pieces verified before a pause, before a resume and before a restart from the
// session folder are kept: the restarted torrent downloads only the rest.
TEST(LiveResume, VerifiedPiecesSurvivePauseResumeAndRestart) {
    fw_test::TempDir partial_dir;
    fw_test::TempDir full_dir;
    fw_test::TempDir leech_dir;
    fw_test::TempDir session_dir;
    const auto torrent = sample(11);
    const std::uint64_t piece = torrent.piece_length;
    const std::uint64_t total = torrent.metadata->lengths().total_length();
    torrent.write_data(full_dir.path());
    // Only a.bin: the partial seeder has pieces 0, 1 and 2, which lie wholly inside it.
    torrent.write_data(partial_dir.path());
    std::filesystem::remove_all(partial_dir.path() / "set" / "sub");
    std::filesystem::remove(partial_dir.path() / "set" / "z.txt");

    auto partial = MiniSession::create();
    auto full = MiniSession::create();
    const auto partial_port = partial->listen();
    const auto full_port = full->listen();
    auto partial_torrent = partial->add(torrent, partial_dir.path());
    auto full_torrent = full->add(torrent, full_dir.path());
    ASSERT_TRUE(partial->wait_live(*partial_torrent));
    ASSERT_TRUE(full->wait_live(*full_torrent));

    {
        auto leecher = MiniSession::create_persistent(session_dir.path());
        auto leeching = leecher->add(torrent, leech_dir.path());
        auto first = leecher->wait_live(*leeching);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->add_peer_if_not_seen(live_test::loopback(partial_port), PeerSource::Initial).value());
        ASSERT_TRUE(conn_test::wait_until([&] { return first->have_bytes.load() == 3 * piece; }, 60s));

        ASSERT_TRUE(leeching->pause());
        ASSERT_TRUE(conn_test::wait_until(
            [&] {
                return live_test::stored_pieces(session_dir.path(), torrent) == std::vector<std::uint32_t>{0, 1, 2};
            },
            30s));
        ASSERT_TRUE(leeching->start(false));
        auto resumed = leecher->wait_live(*leeching);
        ASSERT_TRUE(resumed);
        EXPECT_NE(resumed, first);
        EXPECT_EQ(resumed->have_bytes.load(), 3 * piece);
        ASSERT_TRUE(leeching->pause());
    }

    auto restarted = MiniSession::create_persistent(session_dir.path());
    auto again = restarted->add(torrent, leech_dir.path());
    auto live = restarted->wait_live(*again);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->have_bytes.load(), 3 * piece);
    ASSERT_TRUE(live->add_peer_if_not_seen(live_test::loopback(full_port), PeerSource::Initial).value());
    ASSERT_TRUE(restarted->wait_finished(*again, 60s));
    EXPECT_EQ(torrent.compare(leech_dir.path()), "");
    EXPECT_EQ(live->verified_bytes.load(), total - 3 * piece);
    EXPECT_EQ(live->verified_pieces.load(), torrent.metadata->lengths().total_pieces() - 3);
}

}  // namespace
