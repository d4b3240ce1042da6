// The persistent node's state file: what it accepts, what it refuses, and that
// writing it never leaves a partial file behind.
#include <gtest/gtest.h>

#include <fstream>

#include "support/dht_test.hpp"
#include "swarmkeep/dht/detail/state_file.hpp"

namespace swarmkeep_dht::detail {
namespace {

const std::string hex_a = "0102030405060708090a0b0c0d0e0f1011121314";
const std::string hex_b = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4";

struct ParseCase {
    std::string name;
    std::string text;
    std::optional<std::string> error;  // nullopt: accepted
};

std::vector<ParseCase> parse_cases() {
    return {
        {"empty_object", "{}", std::nullopt},
        {"full",
         R"({"addr":"0.0.0.0:6881","id":")" + hex_a + R"(","nodes":[{"id":")" + hex_b +
             R"(","addr":"127.0.0.1:7000"},{"id":")" + hex_a + R"(","addr":"[::1]:7001"}]})",
         std::nullopt},
        {"reset_address_and_unknown_members", R"({"addr":"0.0.0.0:0","extra":[1,2]})", std::nullopt},
        {"not_json", "{\"addr\":", "not JSON"},
        {"empty_file", "", "not JSON"},
        {"array", "[]", "not a JSON object"},
        {"address_not_text", R"({"addr":6881})", "\"addr\" is not a string"},
        {"address_without_port", R"({"addr":"127.0.0.1"})", "\"addr\" is not a socket address: 127.0.0.1"},
        {"short_id", R"({"id":"0102"})", "\"id\" is not 40 hexadecimal digits"},
        {"nodes_not_array", R"({"nodes":{}})", "\"nodes\" is not an array"},
        {"node_without_address", R"({"nodes":[{"id":")" + hex_a + R"("}]})",
         "node 0 is not an object with \"id\" and \"addr\""},
        {"node_bad_address", R"({"nodes":[{"id":")" + hex_a + R"(","addr":"x"}]})",
         "node 0 \"addr\" is not a socket address: x"},
    };
}

class StateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StateParse, AcceptsOrRefusesWithAClearMessage) {
    auto state = parse_state(GetParam().text);
    if (!GetParam().error) {
        EXPECT_TRUE(state) << state.error().chain();
        return;
    }
    ASSERT_FALSE(state);
    EXPECT_NE(state.error().chain().find(*GetParam().error), std::string::npos) << state.error().chain();
}

INSTANTIATE_TEST_SUITE_P(StateFile, StateParse, ::testing::ValuesIn(parse_cases()),
                         [](const auto& tc) { return tc.param.name; });

TEST(StateFile, FullStateReadsAsWritten) {
    auto state = parse_state(parse_cases()[1].text);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->addr->to_string(), "0.0.0.0:6881");
    EXPECT_EQ(state->id->to_hex(), hex_a);
    ASSERT_EQ(state->nodes.size(), 2u);
    EXPECT_EQ(state->nodes[0].id.to_hex(), hex_b);
    EXPECT_EQ(state->nodes[1].addr.to_string(), "[::1]:7001");
}

TEST(StateFile, WriteThenReadGivesTheSameStateAndNoTemporaryFile) {
    dht_test::TempDir dir;
    const auto path = dir.path() / "sub" / "dht.json";
    StateFile state;
    state.addr = SocketAddr::parse("[::]:6881");
    state.id = NodeId::from_hex(hex_a).value();
    state.nodes.push_back(NodeInfo{NodeId::from_hex(hex_b).value(), *SocketAddr::parse("127.0.0.1:7000")});
    ASSERT_TRUE(write_state_file(path, state));
    auto back = read_state_file(path);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->addr, state.addr);
    EXPECT_EQ((*back)->id, state.id);
    EXPECT_EQ((*back)->nodes, state.nodes);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(StateFile, AMissingFileIsAFreshStart) {
    dht_test::TempDir dir;
    auto state = read_state_file(dir.path() / "none.json");
    ASSERT_TRUE(state);
    EXPECT_FALSE(*state);
}

TEST(StateFile, AnInvalidFileNamesItself) {
    dht_test::TempDir dir;
    const auto path = dir.path() / "dht.json";
    std::ofstream(path) << "{\"addr\":";
    auto state = read_state_file(path);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), "invalid DHT state file " + path.string());
}

TEST(StateFile, AFailedWriteLeavesTheOldFileIntact) {
    dht_test::TempDir dir;
    const auto path = dir.path() / "dht.json";
    ASSERT_TRUE(write_state_file(path, StateFile{SocketAddr::parse("0.0.0.0:1"), std::nullopt, {}}));
    // A folder in the way of the temporary file's rename target makes the rename fail.
    const auto blocked = dir.path() / "blocked.json";
    std::filesystem::create_directories(blocked / "child");
    auto failed = write_state_file(blocked, StateFile{});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().chain().find("error writing DHT state file"), std::string::npos);
    auto old = read_state_file(path);
    ASSERT_TRUE(old && *old);
    EXPECT_EQ((*old)->addr->to_string(), "0.0.0.0:1");
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace swarmkeep_dht::detail
