// A torrent's peer stream against real sources on loopback: opentracker hands out
// a peer that announced to it, a small network of our own DHT nodes finds a peer
// that announced there, and the initial peers come too, each with its origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "opentracker_process.hpp"
#include "session/peer_sources.hpp"
#include "support/peer_rx_support.hpp"
#include "swarmkeep/dht/dht.hpp"

namespace {

namespace ss = swarmkeep::session;
using peer_rx_test::loopback;
using peer_rx_test::Next;
using swarmkeep::PeerOrigin;
using namespace std::chrono_literals;

swarmkeep_dht::DhtConfig node_config(const std::string& ip, std::vector<std::string> bootstrap) {
    swarmkeep_dht::DhtConfig config;
    config.listen_addr = swarmkeep_dht::SocketAddr(*swarmkeep_dht::IpAddr::parse(ip), 0);
    config.bootstrap_addrs = std::move(bootstrap);
    config.tuning.query_timeout = 1000ms;
    config.tuning.maintenance_interval = 500ms;
    config.tuning.search_retry = 500ms;
    config.tuning.bootstrap_retry = 300ms;
    return config;
}

class InteropPeerSources : public ::testing::Test {
protected:
    swarmkeep::runtime::Runtime rt{4, 1};
    swarmkeep::runtime::CancellationToken session;
    std::vector<std::shared_ptr<swarmkeep_dht::Dht>> nodes;
    swarmkeep_bencode::Id20 hash = *swarmkeep_bencode::Id20::from_hex("5e1f00d5a0c0ffee0123456789abcdef00112233");
    std::unique_ptr<tracker_test::Opentracker> tracker;

    void SetUp() override {
        std::string why;
        tracker = tracker_test::Opentracker::start({hash}, why);
        if (!tracker) {
            if (why == "opentracker is not installed") {
                GTEST_SKIP() << why;
            }
            FAIL() << why;
        }
        // Each node on an address of its own, as hosts of a network would be.
        for (int i = 0; i < 4; ++i) {
            std::vector<std::string> bootstrap;
            if (i > 0) {
                bootstrap.push_back(nodes[0]->listen_addr().to_string());
            }
            auto node =
                swarmkeep_dht::Dht::create(rt.executor(), node_config("127.0.0." + std::to_string(31 + i), bootstrap));
            ASSERT_TRUE(node) << node.error().chain();
            nodes.push_back(*node);
        }
        ASSERT_TRUE(peer_rx_test::wait_until(
            [&] {
                return std::all_of(nodes.begin(), nodes.end(),
                                   [](const auto& n) { return n->stats().routing_table_size >= 2; });
            },
            60s));
    }

    void TearDown() override {
        session.cancel();
        for (auto& n : nodes) {
            n->stop();
        }
    }
};

TEST_F(InteropPeerSources, StreamYieldsTrackerDhtAndInitialPeers) {
    // Another peer announces to the tracker and to the DHT.
    ss::PeerSourceContext other;
    other.registries = std::make_shared<ss::TrackerRegistries>();
    other.http_client = swarmkeep_http::HttpClient::create(rt.executor(), {}).value();
    other.dht = nodes[1];
    other.announce_port = 7101;
    other.peer_id = *swarmkeep_bencode::Id20::from_hex("2d58583030312d000000000000000000000000aa");
    other.cancellation_token = session;
    auto announcing = ss::make_peer_rx_for_info_hash(other, hash, {tracker->http_url()}, true, std::nullopt, {}, false);
    ASSERT_TRUE(announcing);
    // Polling it starts its sources; the tracker has nothing for it yet.
    (void)peer_rx_test::next_within(rt, *announcing, 200ms);
    ASSERT_TRUE(peer_rx_test::wait_until(
        [&] {
            const auto status = other.registries->tracker_status_snapshot(hash);
            return !status.empty() && status[0].second.message == "Working";
        },
        30s));

    ss::PeerSourceContext ours;
    ours.registries = std::make_shared<ss::TrackerRegistries>();
    ours.http_client = swarmkeep_http::HttpClient::create(rt.executor(), {}).value();
    ours.dht = nodes[3];
    ours.announce_port = 7102;
    ours.peer_id = *swarmkeep_bencode::Id20::from_hex("2d4657303030312d00000000000000000000bbbb");
    ours.cancellation_token = session;
    auto rx =
        ss::make_peer_rx_for_info_hash(ours, hash, {tracker->http_url()}, false, std::nullopt, {loopback(7103)}, false);
    ASSERT_TRUE(rx);

    // The DHT records the announcing node's own address (127.0.0.32), the tracker
    // the address its request came from.
    const std::string dht_peer = nodes[1]->listen_addr().ip().to_string() + ":7101";
    std::map<std::string, std::set<PeerOrigin>> seen;
    const auto have_all = [&] {
        return seen["127.0.0.1:7101"].count(PeerOrigin::Tracker) == 1 && seen[dht_peer].count(PeerOrigin::Dht) == 1 &&
               seen["127.0.0.1:7103"].count(PeerOrigin::Initial) == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!have_all() && std::chrono::steady_clock::now() < deadline) {
        const Next n = peer_rx_test::next_within(rt, *rx, 5s);
        ASSERT_NE(n.kind, Next::Kind::ended);
        if (n.kind == Next::Kind::item) {
            seen[n.record.addr.to_string()].insert(n.record.origin);
        }
    }
    std::string shown;
    for (const auto& [addr, origins] : seen) {
        for (const auto o : origins) {
            shown += " " + addr + "/" + std::string(swarmkeep::peer_origin_name(o));
        }
    }
    EXPECT_TRUE(have_all()) << shown;
    // Our tracker status table is the registered one, and it saw a good announce.
    const auto status = ours.registries->tracker_status_snapshot(hash);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].first, tracker->http_url());
    EXPECT_EQ(status[0].second.message, "Working");
}

}  // namespace
