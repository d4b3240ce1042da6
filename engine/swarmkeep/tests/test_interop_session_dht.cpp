// Engine sessions that find their peers through the DHT alone: no tracker, no
// local discovery, no initial peers. Two of our sessions download from each other,
// an aria2c that enters the DHT at a session's node downloads from that session,
// a session's DHT node count follows the nodes it knows, and a persistent node
// comes back with the next session.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "swarmkeep/dht/dht.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace ss = swarmkeep::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmkeep_dualstack_sockets::SocketAddr;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// About 1.5 MiB in three files, pieces of 32 KiB, the last one shorter.
live_test::GeneratedTorrent sample() {
    return live_test::generate_torrent("dht-set", {{"a.bin", 700000}, {"sub/b.bin", 1}, {"sub/c.bin", 820000}}, 32768,
                                       23);
}

ss::AddSource bytes_source(const live_test::GeneratedTorrent& t) {
    return ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(t.torrent_bytes)};
}

bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& t) {
    const auto live = t->live();
    return live && live->is_finished();
}

// A session whose only peer source is a plain DHT node entering at `entry`; it
// listens on 127.0.0.1 and announces that port (a loopback listener announces
// nothing unless told to).
ss::SessionOptions dht_only_options(const std::string& entry) {
    ss::SessionOptions o;
    ss::DhtOptions dht;
    dht.bootstrap_addrs = std::vector<std::string>{entry};
    o.dht = dht;
    o.disable_lsd = true;
    o.disable_trackers = true;
    const std::uint16_t port = conn_test::free_tcp_port();
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value();
    listen.announce_port = port;
    o.listen = listen;
    return o;
}

class SessionDht : public testing::Test {
protected:
    void SetUp() override {
        // The entry node the sessions bootstrap from, as a router on the Internet would be.
        swarmkeep_dht::DhtConfig config;
        config.listen_addr = SocketAddr(*swarmkeep_dht::IpAddr::parse("127.0.0.1"), 0);
        config.bootstrap_addrs = std::vector<std::string>{};
        auto node = swarmkeep_dht::Dht::create(rt.executor(), std::move(config));
        ASSERT_TRUE(node) << node.error().chain();
        entry = *node;
    }

    void TearDown() override {
        for (auto& s : sessions) {
            swarmkeep::runtime::block_on(rt, s->stop());
        }
        sessions.clear();
        if (entry) {
            entry->stop();
        }
    }

    [[nodiscard]] std::string entry_addr() const { return "127.0.0.1:" + std::to_string(entry->listen_addr().port()); }

    std::shared_ptr<ss::SessionImpl> start(ss::SessionOptions options, const fs::path& folder) {
        auto s = swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, folder, std::move(options)));
        EXPECT_TRUE(s) << s.error().chain();
        if (!s) {
            return nullptr;
        }
        sessions.push_back(*s);
        return *s;
    }

    void stop(const std::shared_ptr<ss::SessionImpl>& s) {
        swarmkeep::runtime::block_on(rt, s->stop());
        std::erase(sessions, s);
    }

    // The routing table size as the session's DHT node reports it: the node count users see.
    static std::size_t node_count(const std::shared_ptr<ss::SessionImpl>& s) {
        return s->dht()->stats().routing_table_size;
    }

    // Adds the torrent over data already in `folder` and waits until it seeds.
    std::shared_ptr<swarmkeep::ManagedTorrent> seed(const std::shared_ptr<ss::SessionImpl>& s,
                                                    const live_test::GeneratedTorrent& torrent,
                                                    const fs::path& folder) {
        ss::AddParams params;
        params.output_folder = folder.string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = true;  // the data is already there
        auto added = swarmkeep::runtime::block_on(rt, s->add_torrent(bytes_source(torrent), params));
        EXPECT_TRUE(added) << added.error().chain();
        if (!added) {
            return nullptr;
        }
        auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
        EXPECT_TRUE(conn_test::wait_until([&] { return finished(handle); }, 30s));
        return handle;
    }

    swarmkeep::runtime::Runtime rt{4};
    conn_test::TempDir dir;
    std::shared_ptr<swarmkeep_dht::Dht> entry;
    std::vector<std::shared_ptr<ss::SessionImpl>> sessions;
};

TEST_F(SessionDht, TheSessionShowsItsDhtNodeCountOrNoNode) {
    auto off_options = dht_only_options(entry_addr());
    off_options.dht.reset();
    const auto off = start(std::move(off_options), dir.path() / "off");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->dht(), nullptr);

    const auto on = start(dht_only_options(entry_addr()), dir.path() / "on");
    ASSERT_TRUE(on);
    ASSERT_NE(on->dht(), nullptr);
    // A session that listens on one address keeps its DHT socket there too.
    EXPECT_EQ(on->dht()->listen_addr().ip().to_string(), "127.0.0.1");
    // The entry node answers the bootstrap.
    ASSERT_TRUE(conn_test::wait_until([&] { return node_count(on) >= 1; }, 30s));
    // Two more nodes join through the entry node and ask the session's node too:
    // the count follows.
    std::vector<std::shared_ptr<swarmkeep_dht::Dht>> joiners;
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
        swarmkeep_dht::DhtConfig config;
        config.listen_addr = SocketAddr(*swarmkeep_dht::IpAddr::parse(ip), 0);
        config.bootstrap_addrs = std::vector<std::string>{entry_addr()};
        auto node = swarmkeep_dht::Dht::create(rt.executor(), std::move(config));
        ASSERT_TRUE(node) << node.error().chain();
        joiners.push_back(*node);
    }
    EXPECT_TRUE(conn_test::wait_until([&] { return node_count(on) >= 3; }, 60s)) << node_count(on);
    EXPECT_EQ(node_count(on), on->dht()->stats().ipv4_nodes + on->dht()->stats().ipv6_nodes);
    for (auto& n : joiners) {
        n->stop();
    }
}

TEST_F(SessionDht, APersistentNodeKeepsItsIdPortAndNodesAcrossSessions) {
    const fs::path state = dir.path() / "dht.json";
    auto options = dht_only_options(entry_addr());
    options.dht->persistence.emplace().config_filename = state;
    auto first = start(std::move(options), dir.path() / "first");
    ASSERT_TRUE(first);
    ASSERT_TRUE(conn_test::wait_until([&] { return node_count(first) >= 1; }, 30s));
    const auto id = first->dht()->id();
    const auto port = first->dht()->listen_addr().port();
    // Stopping the session stops its node, which writes its state file.
    stop(first);
    first.reset();
    ASSERT_TRUE(fs::exists(state));

    // The next session bootstraps from nothing: all it knows comes from the file.
    auto again = dht_only_options(entry_addr());
    again.dht->bootstrap_addrs = std::vector<std::string>{};
    again.dht->persistence.emplace().config_filename = state;
    const auto second = start(std::move(again), dir.path() / "second");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dht()->id(), id);
    EXPECT_EQ(second->dht()->listen_addr().port(), port);
    // The stored nodes are in the table from the start, before any datagram.
    EXPECT_GE(node_count(second), 1u) << read_text(state);
}

TEST_F(SessionDht, ATorrentWithoutTrackersDownloadsFromAPeerFoundOnlyThroughTheDht) {
    const auto torrent = sample();
    torrent.write_data(dir.path() / "seed");

    const auto seeder = start(dht_only_options(entry_addr()), dir.path() / "seed-default");
    ASSERT_TRUE(seeder);
    const auto leecher = start(dht_only_options(entry_addr()), dir.path() / "leech-default");
    ASSERT_TRUE(leecher);
    // Entry node and the other session.
    ASSERT_TRUE(conn_test::wait_until([&] { return node_count(seeder) >= 2 && node_count(leecher) >= 2; }, 60s));

    const auto seeding = seed(seeder, torrent, dir.path() / "seed");
    ASSERT_TRUE(seeding);
    // The seeder's search announces its port to the nodes around the info hash.
    ASSERT_TRUE(conn_test::wait_until([&] { return entry->stats().stored_peers >= 1; }, 60s));

    ss::AddParams params;
    params.output_folder = (dir.path() / "leech").string();
    params.append_default_sub_folder = true;
    auto added = swarmkeep::runtime::block_on(rt, leecher->add_torrent(bytes_source(torrent), params));
    ASSERT_TRUE(added) << added.error().chain();
    const auto leeching = std::get<ss::AddedTorrent>(*added).handle.managed();
    ASSERT_TRUE(conn_test::wait_until([&] { return finished(leeching); }, 60s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
}

TEST_F(SessionDht, Aria2FindsTheSessionThroughItsDhtNodeAndDownloadsFromIt) {
    if (!conn_test::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const auto torrent = sample();
    torrent.write_data(dir.path() / "seed");
    const auto file = torrent.write_torrent(dir.path() / "dht-set.torrent");

    const auto seeder = start(dht_only_options(entry_addr()), dir.path() / "seed-default");
    ASSERT_TRUE(seeder);
    ASSERT_TRUE(conn_test::wait_until([&] { return node_count(seeder) >= 1; }, 30s));
    const auto seeding = seed(seeder, torrent, dir.path() / "seed");
    ASSERT_TRUE(seeding);
    ASSERT_TRUE(conn_test::wait_until([&] { return entry->stats().stored_peers >= 1; }, 60s));

    // aria2c knows only the session's DHT node; the torrent names no tracker.
    const fs::path leech = dir.path() / "aria2";
    const fs::path log = dir.path() / "aria2c.log";
    conn_test::Child aria2;
    ASSERT_TRUE(aria2.start({"aria2c", "--no-conf", "--enable-dht=true", "--enable-dht6=false",
                             "--dht-listen-port=" + std::to_string(conn_test::free_tcp_port()),
                             "--dht-entry-point=127.0.0.1:" + std::to_string(seeder->dht()->listen_addr().port()),
                             "--dht-file-path=" + (dir.path() / "aria2-dht.dat").string(), "--bt-enable-lpd=false",
                             "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1",
                             "--listen-port=" + std::to_string(conn_test::free_tcp_port()), "--seed-time=0",
                             "--summary-interval=0", "--console-log-level=warn",
                             "--stop-with-process=" + std::to_string(::getpid()), "-d", leech.string(), file.string()},
                            log));
    // aria2c leaves once it has everything.
    ASSERT_TRUE(conn_test::wait_until([&] { return !aria2.running(); }, 90s)) << read_text(log);
    EXPECT_EQ(torrent.compare(leech), "") << read_text(log);
    const auto live = seeding->live();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->uploaded_bytes.load(), torrent.metadata->lengths().total_length());
}

}  // namespace
