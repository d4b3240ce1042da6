// Peers between engine sessions on loopback: peer exchange passes a peer on, the
// session's statistics count what its torrents move (and name those that moved),
// and the IP lists refuse peers on both outgoing and incoming connections.
#include "session/session_impl.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "support/live_harness.hpp"
#include "support/session_support.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace ss = swarmkeep::session;
using session_test::finished;
using session_test::wait_for;
namespace live = swarmkeep::torrent_state::live;
using swarmkeep_dualstack_sockets::SocketAddr;

// The torrent's live state, read once: it can leave it at any moment (for its
// error state after a failed write, say), so two reads may disagree. Null, with
// a failure naming the state it is in, when it is not live.
std::shared_ptr<live::LiveState> live_state(const std::shared_ptr<swarmkeep::ManagedTorrent>& torrent) {
    auto l = torrent->live();
    EXPECT_TRUE(l) << "the torrent is not live but " << torrent->state_name() << ": "
                   << torrent->stats().error.value_or("no error");
    return l;
}

// Bytes the torrent holds while live, 0 otherwise (for waits).
std::uint64_t have_bytes(const std::shared_ptr<swarmkeep::ManagedTorrent>& torrent) {
    const auto l = torrent->live();
    return l ? l->have_bytes.load() : 0;
}

class SessionPeersTest : public testing::Test {
protected:
    void SetUp() override { session_test::log_from_environment(); }

    std::shared_ptr<ss::SessionImpl> start(const std::string& name, ss::SessionOptions base = {}) {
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
                                                   const std::string& folder, std::vector<SocketAddr> peers,
                                                   bool have_data = false) {
        ss::AddParams p;
        p.output_folder = (dir.path() / folder).string();
        p.append_default_sub_folder = true;
        p.allow_overwrite = have_data;
        if (!peers.empty()) {
            p.initial_peers = std::move(peers);
        }
        ss::AddSource source =
            ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes)};
        auto added = swarmkeep::runtime::block_on(rt, session->add_torrent(std::move(source), std::move(p)));
        EXPECT_TRUE(added) << added.error().chain();
        return added ? std::get<ss::AddedTorrent>(*added).handle.managed() : nullptr;
    }

    std::shared_ptr<swarmkeep::ManagedTorrent> seed(const std::shared_ptr<ss::SessionImpl>& session) {
        torrent.write_data(dir.path() / "seed");
        auto handle = add(session, "seed", {}, true);
        EXPECT_TRUE(wait_for([&] { return finished(handle); }, std::chrono::seconds(30)));
        return handle;
    }

    // A file URL of an IP list holding the given lines.
    std::string list_url(const std::string& name, const std::string& lines) {
        const auto path = dir.path() / name;
        std::ofstream(path) << lines;
        return "file://" + path.string();
    }

    void TearDown() override {
        for (const auto& s : sessions) {
            swarmkeep::runtime::block_on(rt, s->stop());
        }
    }

    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("pex", {{"a.bin", 400000}, {"b.bin", 123457}}, 32768, 5);
    std::vector<std::shared_ptr<ss::SessionImpl>> sessions;
};

TEST_F(SessionPeersTest, PeerExchangeHandsOnThePeerAnotherPeerDialled) {
    // a sends slowly, so that b is still downloading from it when c comes.
    ss::SessionOptions slow;
    slow.ratelimits.upload_bps = 16384;
    auto a = start("a", slow);
    ASSERT_TRUE(a);
    const auto seeded = seed(a);
    auto b = start("b");
    ASSERT_TRUE(b);
    const auto at_b = add(b, "b", {*a->listen_addr()});
    // b holds a few pieces first, so that c wants something of b and stays.
    ASSERT_TRUE(wait_for([&] { return have_bytes(at_b) >= 65536; }, std::chrono::seconds(30)));
    // c knows only b; b's first exchange message names a, whom b dialled.
    auto c = start("c");
    ASSERT_TRUE(c);
    const auto at_c = add(c, "c", {*b->listen_addr()});
    const SocketAddr a_addr = *a->listen_addr();
    const auto source_of_a = [&]() -> std::optional<live::PeerSource> {
        const auto l = at_c->live();
        if (!l) {
            return std::nullopt;
        }
        auto found = l->peers().with_peer(a_addr, [](live::Peer& p) { return p.source; });
        return found ? std::optional(*found) : std::nullopt;
    };
    ASSERT_TRUE(wait_for([&] { return source_of_a().has_value(); }, std::chrono::seconds(40)));
    EXPECT_EQ(*source_of_a(), live::PeerSource::Pex);
    // The exchange never names c to itself.
    const auto live_c = live_state(at_c);
    ASSERT_TRUE(live_c);
    const auto own = live_c->peers().with_peer(*c->listen_addr(), [](live::Peer&) { return true; });
    EXPECT_FALSE(own.has_value());

    (void)seeded;
}

// A torrent's own limits given when it is added hold: the seeder's upload limit
// and the leecher's download limit each keep a half-megabyte transfer going for
// seconds, where it takes a blink unlimited.
TEST_F(SessionPeersTest, ATorrentsOwnLimitsFromItsAddParametersHold) {
    for (const bool limit_upload : {true, false}) {
        SCOPED_TRACE(limit_upload ? "upload limit on the seeder" : "download limit on the leecher");
        const std::string tag = limit_upload ? "up" : "down";
        auto a = start("a-" + tag);
        ASSERT_TRUE(a);
        torrent.write_data(dir.path() / ("seed-" + tag));
        ss::AddParams sp;
        sp.output_folder = (dir.path() / ("seed-" + tag)).string();
        sp.append_default_sub_folder = true;
        sp.allow_overwrite = true;
        ss::AddParams lp;
        lp.output_folder = (dir.path() / ("leech-" + tag)).string();
        lp.append_default_sub_folder = true;
        lp.initial_peers = std::vector<SocketAddr>{*a->listen_addr()};
        (limit_upload ? sp.ratelimit_upload_bps : lp.ratelimit_download_bps) = 32768;
        const auto bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes);
        auto seeded = swarmkeep::runtime::block_on(rt, a->add_torrent(ss::AddTorrentFileBytes{bytes}, std::move(sp)));
        ASSERT_TRUE(seeded) << seeded.error().chain();
        ASSERT_TRUE(wait_for([&] { return finished(std::get<ss::AddedTorrent>(*seeded).handle.managed()); },
                             std::chrono::seconds(30)));
        auto b = start("b-" + tag);
        ASSERT_TRUE(b);
        auto added = swarmkeep::runtime::block_on(rt, b->add_torrent(ss::AddTorrentFileBytes{bytes}, std::move(lp)));
        ASSERT_TRUE(added) << added.error().chain();
        const auto leecher = std::get<ss::AddedTorrent>(*added).handle.managed();
        ASSERT_TRUE(wait_for([&] { return have_bytes(leecher) > 0; }, std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto live_leecher = live_state(leecher);
        ASSERT_TRUE(live_leecher);
        // At 32 KiB/s the 523457 bytes need about sixteen seconds.
        EXPECT_LT(live_leecher->have_bytes.load(), 262144U);
        EXPECT_FALSE(finished(leecher));
    }
}

// The session's download limit holds for a torrent without one of its own, and
// once it is lifted the rest comes at once.
TEST_F(SessionPeersTest, TheSessionsDownloadLimitHoldsUntilLifted) {
    auto a = start("a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(seed(a));
    auto b = start("b");
    ASSERT_TRUE(b);
    b->ratelimits().set_download_bps(32768);
    const auto leecher = add(b, "leech", {*a->listen_addr()});
    ASSERT_TRUE(leecher);
    ASSERT_TRUE(wait_for([&] { return have_bytes(leecher) > 0; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto live_leecher = live_state(leecher);
    ASSERT_TRUE(live_leecher);
    // At 32 KiB/s the 523457 bytes need about sixteen seconds.
    EXPECT_LT(live_leecher->have_bytes.load(), 262144U);
    EXPECT_FALSE(finished(leecher));
    b->ratelimits().set_download_bps(0);
    EXPECT_TRUE(wait_for([&] { return finished(leecher); }, std::chrono::seconds(10)));
}

// Both ends of a transfer name their torrent as moved while bytes flow, in its
// live period and from counters it had reached; once the download is done and
// nothing moves, neither names anything, however often it is asked.
TEST_F(SessionPeersTest, OnlyATorrentThatMovesIsTakenAsMoved) {
    ss::SessionOptions slow;
    slow.ratelimits.upload_bps = 65536;
    auto a = start("a", slow);
    ASSERT_TRUE(a);
    const auto seeded = seed(a);
    ASSERT_TRUE(seeded);
    std::vector<swarmkeep::MovedTorrent> moved;
    a->stats()->moved.take(moved);
    a->stats()->moved.take(moved);
    EXPECT_TRUE(moved.empty()) << "a seed without peers moved";
    auto b = start("b");
    ASSERT_TRUE(b);
    const auto leecher = add(b, "b", {*a->listen_addr()});
    ASSERT_TRUE(leecher);
    ASSERT_TRUE(wait_for([&] { return have_bytes(leecher) > 0; }, std::chrono::seconds(30)));
    // At 64 KiB/s the 523457 bytes take about eight seconds: a take now and
    // another a moment later each find the transfer under way.
    for (const auto& [session, end] : {std::pair{a, seeded}, std::pair{b, leecher}}) {
        session->stats()->moved.take(moved);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        session->stats()->moved.take(moved);
        const auto l = live_state(end);
        ASSERT_TRUE(l);
        ASSERT_FALSE(moved.empty());
        for (const auto& entry : moved) {
            EXPECT_EQ(entry.id, end->shared().id);
            EXPECT_EQ(entry.serial, l->serial());
            EXPECT_LE(entry.received_before, l->received_bytes.load());
            EXPECT_LE(entry.uploaded_before, l->uploaded_bytes.load());
        }
        EXPECT_GT(end == seeded ? l->uploaded_bytes.load() : l->received_bytes.load(),
                  end == seeded ? moved.front().uploaded_before : moved.front().received_before);
    }
    ASSERT_TRUE(wait_for([&] { return finished(leecher); }, std::chrono::seconds(60)));
    // Blocks still on their way when the last piece was checked may land after it.
    const auto quiet = [&] {
        a->stats()->moved.take(moved);
        bool none = moved.empty();
        b->stats()->moved.take(moved);
        return none && moved.empty();
    };
    ASSERT_TRUE(wait_for(quiet, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(quiet()) << "moved after the download was done";
}

TEST_F(SessionPeersTest, ABlockListRefusesTheListedPeerBothWays) {
    auto seeder = start("seeder");
    ASSERT_TRUE(seeder);
    (void)seed(seeder);

    // Outgoing: the peer adder refuses to dial a listed address.
    ss::SessionOptions blocking;
    blocking.blocklist_url = list_url("block.p2p", "loopback:127.0.0.0-127.255.255.255\n");
    auto refuser = start("refuser", blocking);
    ASSERT_TRUE(refuser);
    const auto at_refuser = add(refuser, "refuser", {*seeder->listen_addr()});
    ASSERT_TRUE(wait_for([&] { return refuser->stats_snapshot().blocked_outgoing_connections >= 1; },
                         std::chrono::seconds(20)));
    EXPECT_EQ(refuser->stats_snapshot().received_bytes, 0u);

    // Incoming: a peer dialling the refusing session is turned away at accept.
    auto dialler = start("dialler");
    ASSERT_TRUE(dialler);
    const auto at_dialler = add(dialler, "dialler", {*refuser->listen_addr()});
    ASSERT_TRUE(wait_for([&] { return refuser->stats_snapshot().blocked_incoming_connections >= 1; },
                         std::chrono::seconds(20)));
    const auto live_dialler = live_state(at_dialler);
    ASSERT_TRUE(live_dialler);
    EXPECT_EQ(live_dialler->peers().counters().live.load(), 0u);
    (void)at_refuser;
}

TEST_F(SessionPeersTest, AnAllowListAdmitsOnlyItsRanges) {
    auto seeder = start("seeder");
    ASSERT_TRUE(seeder);
    (void)seed(seeder);

    ss::SessionOptions elsewhere;
    elsewhere.allowlist_url = list_url("allow-other.p2p", "other:10.0.0.0-10.255.255.255\n");
    auto outside = start("outside", elsewhere);
    ASSERT_TRUE(outside);
    (void)add(outside, "outside", {*seeder->listen_addr()});
    ASSERT_TRUE(wait_for([&] { return outside->stats_snapshot().blocked_outgoing_connections >= 1; },
                         std::chrono::seconds(20)));
    EXPECT_EQ(outside->stats_snapshot().received_bytes, 0u);

    ss::SessionOptions loopback;
    loopback.allowlist_url = list_url("allow-loopback.p2p", "loopback:127.0.0.0-127.255.255.255\n");
    auto inside = start("inside", loopback);
    ASSERT_TRUE(inside);
    const auto at_inside = add(inside, "inside", {*seeder->listen_addr()});
    ASSERT_TRUE(wait_for([&] { return finished(at_inside); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "inside"), "");
    EXPECT_EQ(inside->stats_snapshot().blocked_outgoing_connections, 0u);
    // Every payload byte its torrents took in is in the session's count.
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : torrent.files) {
        total += bytes.size();
    }
    EXPECT_GE(inside->stats_snapshot().received_bytes, total);
    EXPECT_GT(seeder->stats_snapshot().uploaded_bytes, 0u);
}

TEST_F(SessionPeersTest, StatsAndViewsFollowADownload) {
    // The seeder sends slowly, so the download is seen while it runs.
    ss::SessionOptions slow;
    slow.ratelimits.upload_bps = 100000;
    auto seeder = start("seeder", slow);
    ASSERT_TRUE(seeder);
    (void)seed(seeder);
    auto leecher = start("leecher");
    ASSERT_TRUE(leecher);
    const auto handle = add(leecher, "leecher", {*seeder->listen_addr()});
    const std::uint64_t pieces = torrent.metadata->lengths().total_pieces();
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : torrent.files) {
        total += bytes.size();
    }

    // While it runs: one live peer, a seed that came from the initial peers.
    ASSERT_TRUE(wait_for(
        [&] {
            const auto l = handle->live();
            return l && !l->live_peer_piece_counts().empty() && !l->inflight_piece_indices().empty();
        },
        std::chrono::seconds(30)));
    const auto l = live_state(handle);
    ASSERT_TRUE(l);
    const auto counts = l->live_peer_piece_counts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].addr, *seeder->listen_addr());
    EXPECT_EQ(counts[0].pieces, pieces);
    const auto by_source = l->live_peer_counts_by_source(pieces);
    ASSERT_EQ(by_source.size(), 1u);
    EXPECT_EQ(by_source[0].source, live::PeerSource::Initial);
    EXPECT_EQ(by_source[0].live, 1u);
    EXPECT_EQ(by_source[0].seeds, 1u);
    const auto running = handle->stats();
    EXPECT_EQ(running.state, swarmkeep::TorrentStatsState::Live);
    EXPECT_EQ(running.total_bytes, total);
    EXPECT_FALSE(running.finished);
    ASSERT_TRUE(running.live.has_value());
    EXPECT_EQ(running.live->peer_stats.live, 1u);
    EXPECT_EQ(running.file_progress.size(), torrent.files.size());

    ASSERT_TRUE(wait_for([&] { return finished(handle); }, std::chrono::seconds(60)));
    const auto done = handle->stats();
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.progress_bytes, total);
    ASSERT_TRUE(done.live.has_value());
    EXPECT_EQ(done.live->downloaded_and_checked_pieces, pieces);
    EXPECT_EQ(done.live->downloaded_and_checked_bytes, total);
    EXPECT_TRUE(done.live->average_piece_download_time.has_value());
    for (std::size_t i = 0; i < torrent.files.size(); ++i) {
        EXPECT_EQ(done.file_progress[i], torrent.files[i].second.size()) << i;
    }

    // Paused: the run's uploads are gone from the record, the progress stays.
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->pause(handle)));
    const auto paused = handle->stats();
    EXPECT_EQ(paused.state, swarmkeep::TorrentStatsState::Paused);
    EXPECT_EQ(paused.uploaded_bytes, 0u);
    EXPECT_FALSE(paused.live.has_value());
    EXPECT_EQ(paused.progress_bytes, total);
    EXPECT_TRUE(handle->live() == nullptr);
}

TEST_F(SessionPeersTest, ACorruptedByteInExistingDataIsFoundByTheCheckAndOnlyThatPieceIsFetched) {
    auto seeder = start("seeder");
    ASSERT_TRUE(seeder);
    (void)seed(seeder);
    // The leecher's folder holds the whole data but for one byte in piece 5.
    torrent.write_data(dir.path() / "leech");
    const std::uint32_t piece_length = torrent.piece_length;
    {
        std::fstream f(dir.path() / "leech" / "pex" / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5 * piece_length + 100);
        const char flipped =
            static_cast<char>(static_cast<unsigned char>(torrent.files[0].second[5 * piece_length + 100]) ^ 0xff);
        f.write(&flipped, 1);
    }
    auto leecher = start("leecher");
    ASSERT_TRUE(leecher);
    ss::AddParams p;
    p.output_folder = (dir.path() / "leech").string();
    p.append_default_sub_folder = true;
    p.allow_overwrite = true;
    p.initial_peers = std::vector<SocketAddr>{*seeder->listen_addr()};
    ss::AddSource source =
        ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes)};
    auto added = swarmkeep::runtime::block_on(rt, leecher->add_torrent(std::move(source), std::move(p)));
    ASSERT_TRUE(added) << added.error().chain();
    const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(handle); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    const auto stats = handle->stats();
    ASSERT_TRUE(stats.live.has_value());
    EXPECT_EQ(stats.live->downloaded_and_checked_pieces, 1u);
    EXPECT_EQ(stats.live->downloaded_and_checked_bytes, piece_length);
}

}  // namespace
