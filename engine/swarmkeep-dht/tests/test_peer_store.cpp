// The store of announced peers: bounded per info hash and in total, expiring.
#include <gtest/gtest.h>

#include <set>

#include "swarmkeep/dht/detail/peer_store.hpp"

namespace swarmkeep_dht::detail {
namespace {

using namespace std::chrono_literals;

NodeId hash_of(std::uint8_t b) {
    std::array<std::byte, 20> bytes{};
    bytes[0] = std::byte{b};
    return NodeId(bytes);
}

SocketAddr peer(std::uint16_t port) { return SocketAddr(IpAddr::v4({127, 0, 0, 1}), port); }

const auto t0 = std::chrono::steady_clock::now();

TEST(PeerStore, KeepsOneEntryPerAddressAndAnswersByFamily) {
    PeerStore store;
    store.announce(hash_of(1), peer(1000), t0);
    store.announce(hash_of(1), peer(1000), t0 + 1s);
    store.announce(hash_of(1), *SocketAddr::parse("[::1]:1000"), t0);
    EXPECT_EQ(store.peer_count(), 2u);
    EXPECT_EQ(store.peers(hash_of(1), Family::v4, 50, t0), std::vector<SocketAddr>{peer(1000)});
    EXPECT_EQ(store.peers(hash_of(1), Family::v6, 50, t0).size(), 1u);
    EXPECT_TRUE(store.peers(hash_of(2), Family::v4, 50, t0).empty());
}

TEST(PeerStore, BoundsPeersPerInfoHashDroppingTheOldest) {
    PeerStore store(PeerStoreLimits{10, 3, 30min});
    for (std::uint16_t i = 0; i < 5; ++i) {
        store.announce(hash_of(1), peer(static_cast<std::uint16_t>(1000 + i)), t0 + std::chrono::seconds(i));
    }
    auto peers = store.peers(hash_of(1), Family::v4, 50, t0 + 10s);
    std::set<SocketAddr> got(peers.begin(), peers.end());
    EXPECT_EQ(got, (std::set<SocketAddr>{peer(1002), peer(1003), peer(1004)}));
}

TEST(PeerStore, BoundsInfoHashesDroppingTheLeastRecentlyAnnounced) {
    PeerStore store(PeerStoreLimits{2, 10, 30min});
    store.announce(hash_of(1), peer(1), t0);
    store.announce(hash_of(2), peer(2), t0 + 1s);
    store.announce(hash_of(1), peer(3), t0 + 2s);
    store.announce(hash_of(3), peer(4), t0 + 3s);
    EXPECT_EQ(store.info_hash_count(), 2u);
    EXPECT_TRUE(store.peers(hash_of(2), Family::v4, 10, t0 + 3s).empty());
    EXPECT_EQ(store.peers(hash_of(1), Family::v4, 10, t0 + 3s).size(), 2u);
}

TEST(PeerStore, AnswersAtMostTheAskedNumber) {
    PeerStore store;
    for (std::uint16_t i = 0; i < 80; ++i) {
        store.announce(hash_of(1), peer(static_cast<std::uint16_t>(1000 + i)), t0);
    }
    EXPECT_EQ(store.peers(hash_of(1), Family::v4, 50, t0).size(), 50u);
}

TEST(PeerStore, AnnouncesExpire) {
    PeerStore store(PeerStoreLimits{10, 10, 30min});
    store.announce(hash_of(1), peer(1), t0);
    EXPECT_TRUE(store.peers(hash_of(1), Family::v4, 10, t0 + 31min).empty());
    store.expire(t0 + 31min);
    EXPECT_EQ(store.info_hash_count(), 0u);
}

}  // namespace
}  // namespace swarmkeep_dht::detail
