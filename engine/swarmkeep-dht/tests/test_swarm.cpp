// Many of our nodes on loopback form one network from a single bootstrap node,
// and a peer announced through one node is found through another.
#include <gtest/gtest.h>

#include <numeric>

#include "support/dht_test.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/dht/detail/krpc.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace swarmkeep_dht {
namespace {

using namespace std::chrono_literals;

// Every node has an address of its own (127.0.0.1 to 127.0.0.50), as hosts of a
// real network would, so that per-address limits apply as they do there.
class Swarm : public ::testing::Test {
protected:
    swarmkeep::runtime::Runtime rt{4};
    std::vector<std::shared_ptr<Dht>> nodes;

    void start(std::size_t count, const std::function<std::string(std::size_t)>& ip_of) {
        auto first = Dht::create(rt.executor(), dht_test::loopback_config(ip_of(0), {}));
        ASSERT_TRUE(first) << first.error().chain();
        nodes.push_back(*first);
        const std::string bootstrap = nodes[0]->listen_addr().to_string();
        for (std::size_t i = 1; i < count; ++i) {
            auto node = Dht::create(rt.executor(), dht_test::loopback_config(ip_of(i), {bootstrap}));
            ASSERT_TRUE(node) << node.error().chain();
            nodes.push_back(*node);
        }
    }

    [[nodiscard]] std::size_t smallest_table() const {
        std::size_t least = SIZE_MAX;
        for (const auto& n : nodes) {
            least = std::min(least, n->stats().routing_table_size);
        }
        return least;
    }

    [[nodiscard]] std::string sizes() const {
        std::string out;
        for (const auto& n : nodes) {
            out += " " + std::to_string(n->stats().routing_table_size);
        }
        return out;
    }

    [[nodiscard]] std::size_t stored_peers() const {
        std::size_t sum = 0;
        for (const auto& n : nodes) {
            sum += n->stats().stored_peers;
        }
        return sum;
    }

    void TearDown() override {
        for (auto& n : nodes) {
            n->stop();
        }
    }
};

TEST_F(Swarm, FiftyNodesFormANetworkAndFindAnAnnouncedPeer) {
    start(50, [](std::size_t i) { return "127.0.0." + std::to_string(i + 1); });
    // Each node learns well beyond its bootstrap node: two buckets' worth at least.
    ASSERT_TRUE(dht_test::wait_until([&] { return smallest_table() >= 16; }, 60s))
        << "smallest routing table: " << smallest_table() << sizes();

    const NodeId info_hash = dht_test::id_from_hex("0123456789abcdef0123456789abcdef01234567");
    PeerStream announcing = nodes[10]->get_peers(info_hash, 7777);
    // The announce reached the nodes closest to the hash (up to K of them).
    ASSERT_TRUE(dht_test::wait_until([&] { return stored_peers() >= 3; }, 60s)) << stored_peers();

    PeerStream searching = nodes[40]->get_peers(info_hash, std::nullopt);
    auto found = dht_test::next_peer(rt, searching, 60s);
    ASSERT_TRUE(found);
    // The announcer's address with the announced port.
    EXPECT_EQ(found->to_string(), "127.0.0.11:7777");
}

TEST_F(Swarm, IPv6NodesFormANetworkThroughNodes6) {
    start(8, [](std::size_t) { return "::1"; });
    ASSERT_TRUE(dht_test::wait_until([&] { return smallest_table() >= 7; }, 60s))
        << "smallest routing table: " << smallest_table();
    for (const auto& n : nodes) {
        EXPECT_EQ(n->stats().ipv4_nodes, 0u);
    }
    const NodeId info_hash = dht_test::id_from_hex("fedcba9876543210fedcba9876543210fedcba98");
    PeerStream announcing = nodes[3]->get_peers(info_hash, 6000);
    ASSERT_TRUE(dht_test::wait_until([&] { return stored_peers() >= 3; }, 60s)) << stored_peers();
    PeerStream searching = nodes[6]->get_peers(info_hash, std::nullopt);
    auto found = dht_test::next_peer(rt, searching, 60s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->to_string(), "[::1]:6000");
}

// One dual-stack socket ([::] with IPv4 mapped) serves both tables (BEP 32):
// IPv4 nodes land in one, IPv6 nodes in the other, and "want" brings both.
TEST_F(Swarm, ADualStackNodeKeepsATablePerFamily) {
    auto v4 = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {}));
    auto v6 = Dht::create(rt.executor(), dht_test::loopback_config("::1", {}));
    ASSERT_TRUE(v4 && v6);
    nodes = {*v4, *v6};
    DhtConfig config =
        dht_test::loopback_config("127.0.0.1", {(*v4)->listen_addr().to_string(), (*v6)->listen_addr().to_string()});
    config.listen_addr.reset();  // [::], dual-stack
    auto dual = Dht::create(rt.executor(), config);
    ASSERT_TRUE(dual) << dual.error().chain();
    nodes.push_back(*dual);
    EXPECT_TRUE((*dual)->listen_addr().is_v6());
    ASSERT_TRUE(
        dht_test::wait_until([&] { return (*dual)->stats().ipv4_nodes >= 1 && (*dual)->stats().ipv6_nodes >= 1; }, 30s))
        << (*dual)->stats().ipv4_nodes << " " << (*dual)->stats().ipv6_nodes;
    // An IPv4 asker that wants both families gets "nodes" and "nodes6".
    dht_test::RawSocket asker("127.0.0.2");
    const SocketAddr dual_v4(IpAddr::v4({127, 0, 0, 1}), (*dual)->listen_addr().port());
    asker.send(
        "d1:ad2:id20:abcdefghij01234567896:target20:mnopqrstuvwxyz1234564:wantl2:n42:n6ee1:q9:find_node1:t2:"
        "ww1:y1:qe",
        dual_v4);
    std::optional<detail::Response> answer;
    while (auto got = asker.receive(5s)) {
        auto m = detail::decode_message(swarmkeep_bencode::as_bytes(got->first));
        if (m && std::holds_alternative<detail::Response>(*m)) {
            answer = std::get<detail::Response>(*m);
            break;
        }
    }
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->nodes.size(), 1u);
    EXPECT_EQ(answer->nodes[0].addr, (*v4)->listen_addr());
    ASSERT_EQ(answer->nodes6.size(), 1u);
    EXPECT_EQ(answer->nodes6[0].addr, (*v6)->listen_addr());
    // Each single-family node took the dual-stack node into its own table.
    EXPECT_TRUE(dht_test::wait_until([&] { return (*v4)->stats().ipv4_nodes >= 1; }, 30s));
    EXPECT_TRUE(dht_test::wait_until([&] { return (*v6)->stats().ipv6_nodes >= 1; }, 30s));
}

}  // namespace
}  // namespace swarmkeep_dht
