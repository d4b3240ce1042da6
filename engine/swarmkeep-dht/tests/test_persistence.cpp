// The persistent node: its state file is written whole (never partly), on the
// dump interval and when the node stops, and a restarted node takes its address,
// id and routing table from it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/dht_test.hpp"
#include "swarmkeep/dht/detail/state_file.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace swarmkeep_dht {
namespace {

using namespace std::chrono_literals;
using swarmkeep::runtime::block_on;

class Persistence : public ::testing::Test {
protected:
    swarmkeep::runtime::Runtime rt{3};
    dht_test::TempDir dir;
    std::filesystem::path state = dir.path() / "profile" / "dht.json";
    std::vector<std::shared_ptr<Dht>> network;

    swarmkeep::base::Result<std::shared_ptr<Dht>> persistent(DhtConfig config, std::chrono::milliseconds dump) {
        PersistentDhtConfig p;
        p.config_filename = state;
        p.dump_interval = dump;
        return block_on(rt, Dht::create_persistent(rt.executor(), std::move(config), p));
    }

    void start_network(std::size_t count) {
        auto first = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {}));
        ASSERT_TRUE(first);
        network.push_back(*first);
        for (std::size_t i = 1; i < count; ++i) {
            auto n = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0." + std::to_string(i + 1),
                                                                          {network[0]->listen_addr().to_string()}));
            ASSERT_TRUE(n);
            network.push_back(*n);
        }
    }

    // The nodes in the state file; nullopt while there is no file. A file that
    // does not parse fails the test: writes must be whole.
    std::optional<std::size_t> nodes_in_file() {
        auto read = detail::read_state_file(state);
        EXPECT_TRUE(read) << read.error().chain();
        if (!read || !*read) {
            return std::nullopt;
        }
        return (*read)->nodes.size();
    }

    void TearDown() override {
        for (auto& n : network) {
            n->stop();
        }
    }
};

TEST_F(Persistence, ARestartedNodeTakesItsAddressIdAndTableFromTheFile) {
    start_network(6);
    DhtConfig config = dht_test::loopback_config("127.0.0.20", {network[0]->listen_addr().to_string()});
    auto first = persistent(config, 100ms);
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(dht_test::wait_until([&] { return (*first)->stats().routing_table_size >= 6; }, 30s));
    // Dumps keep coming while the node runs; every one of them reads whole.
    ASSERT_TRUE(dht_test::wait_until([&] { return nodes_in_file().value_or(0) >= 6; }, 30s));
    const SocketAddr addr = (*first)->listen_addr();
    const NodeId id = (*first)->id();
    ASSERT_TRUE(block_on(rt, (*first)->shutdown()));
    first->reset();
    DhtConfig again = dht_test::loopback_config("127.0.0.20", {});
    again.listen_addr.reset();  // the stored address decides
    auto second = persistent(again, 1h);
    ASSERT_TRUE(second) << second.error().chain();
    auto& node = *second;
    EXPECT_EQ(node->listen_addr(), addr);
    EXPECT_EQ(node->id(), id);
    EXPECT_GE(node->stats().routing_table_size, 6u);

    // With no bootstrap node at all, the loaded table alone reaches the network.
    const NodeId info_hash = dht_test::id_from_hex("00112233445566778899aabbccddeeff00112233");
    PeerStream announcing = network[3]->get_peers(info_hash, 5555);
    PeerStream searching = node->get_peers(info_hash, std::nullopt);
    auto found = dht_test::next_peer(rt, searching, 30s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->to_string(), "127.0.0.4:5555");
}

TEST_F(Persistence, StoppingWritesTheStateFile) {
    auto node = persistent(dht_test::loopback_config("127.0.0.1", {}), 1h);
    ASSERT_TRUE(node) << node.error().chain();
    EXPECT_EQ((*node)->state_file(), state);
    EXPECT_FALSE(std::filesystem::exists(state));
    (*node)->stop();
    ASSERT_TRUE(dht_test::wait_until([&] { return nodes_in_file().has_value(); }, 10s));
    auto read = detail::read_state_file(state);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->addr, (*node)->listen_addr());
    EXPECT_EQ((*read)->id, (*node)->id());
    for (const auto& entry : std::filesystem::directory_iterator(state.parent_path())) {
        EXPECT_EQ(entry.path(), state) << "left behind: " << entry.path();
    }
}

TEST_F(Persistence, AResetAddressAsksForAFreshPortAndKeepsTheId) {
    const std::string id = "00000000000000000000000000000000000000aa";
    std::filesystem::create_directories(state.parent_path());
    std::ofstream(state) << R"({"addr":"0.0.0.0:0","id":")" << id << R"(","nodes":[]})";
    DhtConfig config;
    config.ipv4_only = true;
    config.bootstrap_addrs = std::vector<std::string>{};
    auto node = persistent(config, 1h);
    ASSERT_TRUE(node) << node.error().chain();
    EXPECT_TRUE((*node)->listen_addr().is_v4());
    EXPECT_TRUE((*node)->listen_addr().ip().is_unspecified());
    EXPECT_NE((*node)->listen_addr().port(), 0);
    EXPECT_EQ((*node)->id().to_hex(), id);
}

TEST_F(Persistence, AnInvalidStateFileIsAnError) {
    std::filesystem::create_directories(state.parent_path());
    std::ofstream(state) << "{\"addr\": \"0.0.0.0:0\", ";
    auto node = persistent(dht_test::loopback_config("127.0.0.1", {}), 1h);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), "invalid DHT state file " + state.string());
    EXPECT_NE(node.error().chain().find("not JSON"), std::string::npos) << node.error().chain();
}

TEST_F(Persistence, AStoredAddressThatIsTakenIsAnError) {
    auto busy = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {}));
    ASSERT_TRUE(busy);
    std::filesystem::create_directories(state.parent_path());
    std::ofstream(state) << R"({"addr":")" << (*busy)->listen_addr().to_string() << R"("})";
    DhtConfig config;
    config.bootstrap_addrs = std::vector<std::string>{};
    auto node = persistent(config, 1h);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), "error binding DHT socket to " + (*busy)->listen_addr().to_string());
}

}  // namespace
}  // namespace swarmkeep_dht
