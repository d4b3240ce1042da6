// Our node among nodes of another implementation (the npm package bittorrent-dht,
// started by this test on loopback): it bootstraps from them, they come to know
// it, and announces travel both ways.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/child_process.hpp"
#include "support/dht_test.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace swarmkeep_dht {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string script = std::string(DHT_INTEROP_DIR) + "/dht_nodes.mjs";
const std::string modules = std::string(DHT_INTEROP_DIR) + "/node_modules/bittorrent-dht";

class BittorrentDht : public ::testing::Test {
protected:
    dht_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    std::unique_ptr<dht_test::ChildProcess> js;
    std::vector<std::uint16_t> ports;

    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(modules)) << "bittorrent-dht is missing: run scripts/deps";
        js = std::make_unique<dht_test::ChildProcess>(std::vector<std::string>{"node", script, "3"},
                                                      (dir.path() / "node.log").string());
        ASSERT_TRUE(js->started());
        auto line = js->read_line(30s);
        ASSERT_TRUE(line) << "the node script did not start";
        const json::value started = json::parse(*line);
        for (const auto& p : started.at("ports").as_array()) {
            ports.push_back(static_cast<std::uint16_t>(p.as_int64()));
        }
        ASSERT_EQ(ports.size(), 3u);
    }

    // Asks the script and returns the first answer that has `key`.
    std::optional<json::object> ask(const std::string& command, const std::string& key,
                                    std::chrono::milliseconds bound = 20s) {
        js->write_line(command);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = js->read_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) {
                break;
            }
            json::object answer = json::parse(*line).as_object();
            if (answer.contains(key)) {
                return answer;
            }
        }
        return std::nullopt;
    }

    std::shared_ptr<Dht> our_node() {
        std::vector<std::string> bootstrap;
        for (std::uint16_t p : ports) {
            bootstrap.push_back("127.0.0.1:" + std::to_string(p));
        }
        auto node = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", bootstrap));
        EXPECT_TRUE(node) << node.error().chain();
        return node ? *node : nullptr;
    }
};

TEST_F(BittorrentDht, OurNodeBootstrapsFromThemAndTheyLearnOfIt) {
    auto node = our_node();
    ASSERT_TRUE(node);
    ASSERT_TRUE(dht_test::wait_until([&] { return node->stats().routing_table_size >= 3; }, 30s))
        << node->stats().routing_table_size;
    const std::string ours = node->listen_addr().to_string();
    EXPECT_TRUE(dht_test::wait_until(
        [&] {
            auto answer = ask("nodes", "nodes");
            if (!answer) {
                return false;
            }
            for (const auto& n : answer->at("nodes").as_array()) {
                if (n.as_string() == ours) {
                    return true;
                }
            }
            return false;
        },
        30s))
        << "no bittorrent-dht node has " << ours << " in its table";
}

TEST_F(BittorrentDht, TheyFindThePeerWeAnnounce) {
    auto node = our_node();
    ASSERT_TRUE(node);
    ASSERT_TRUE(dht_test::wait_until([&] { return node->stats().routing_table_size >= 3; }, 30s));
    const std::string hex = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
    PeerStream announcing = node->get_peers(dht_test::id_from_hex(hex), 4321);
    // Their lookup finds what our announce stored in their nodes.
    const bool found = dht_test::wait_until(
        [&] {
            js->write_line("lookup " + hex);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto line = js->read_line(10s);
                if (!line) {
                    return false;
                }
                json::object answer = json::parse(*line).as_object();
                if (answer.contains("peer") && answer.at("peer").as_string() == "127.0.0.1:4321") {
                    return true;
                }
                if (answer.contains("lookup_done")) {
                    return false;
                }
            }
            return false;
        },
        60s);
    EXPECT_TRUE(found);
}

TEST_F(BittorrentDht, WeFindThePeerTheyAnnounce) {
    auto node = our_node();
    ASSERT_TRUE(node);
    ASSERT_TRUE(dht_test::wait_until([&] { return node->stats().routing_table_size >= 3; }, 30s));
    const std::string hex = "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";
    auto announced = ask("announce " + hex + " 5432", "announced", 30s);
    ASSERT_TRUE(announced);
    ASSERT_TRUE(announced->at("announced").as_bool()) << json::serialize(*announced);
    PeerStream searching = node->get_peers(dht_test::id_from_hex(hex), std::nullopt);
    auto peer = dht_test::next_peer(rt, searching, 60s);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->to_string(), "127.0.0.1:5432");
}

}  // namespace
}  // namespace swarmkeep_dht
