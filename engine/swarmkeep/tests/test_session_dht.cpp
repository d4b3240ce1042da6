// The session's start-up fails when its DHT node cannot be made, naming the kind
// of node, and a state file it could not read is left as it was.
#include <fstream>

#include <gtest/gtest.h>

#include "session/session_impl.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

namespace ss = swarmkeep::session;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct DhtFailure {
    std::string name;
    bool persistent = false;
    // The state file's text before the start; none: no file.
    std::optional<std::string> state;
    std::vector<std::string> bootstrap;
    // Each message of the chain, outermost first, by its fixed beginning.
    std::vector<std::string> chain;
};

void PrintTo(const DhtFailure& c, std::ostream* os) { *os << c.name; }

class SessionDhtFailure : public testing::TestWithParam<DhtFailure> {
protected:
    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
};

TEST_P(SessionDhtFailure, NamesTheKindOfNode) {
    const auto& c = GetParam();
    const fs::path state = dir.path() / "dht.json";
    ss::SessionOptions o;
    o.disable_lsd = true;
    ss::DhtOptions dht;
    dht.bootstrap_addrs = c.bootstrap;
    if (c.state) {
        std::ofstream(state, std::ios::binary) << *c.state;
    }
    if (c.persistent) {
        dht.persistence.emplace().config_filename = state;
    }
    o.dht = dht;
    auto session =
        swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / "downloads", std::move(o)));
    ASSERT_FALSE(session);
    const swarmkeep::base::Error* e = &session.error();
    for (const auto& message : c.chain) {
        ASSERT_NE(e, nullptr) << session.error().chain();
        EXPECT_TRUE(e->message().starts_with(message)) << session.error().chain();
        e = e->cause();
    }
    if (c.state) {
        EXPECT_EQ(read_text(state), *c.state);
    } else {
        EXPECT_FALSE(fs::exists(state));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionDhtFailure,
    testing::Values(DhtFailure{"plain_node_bad_bootstrap",
                               false,
                               std::nullopt,
                               {"no-port-here"},
                               {"error initializing DHT",
                                "invalid DHT bootstrap address \"no-port-here\": expected host:port"}},
                    DhtFailure{"persistent_node_bad_bootstrap",
                               true,
                               std::nullopt,
                               {"127.0.0.1"},
                               {"error initializing persistent DHT", "invalid DHT bootstrap address \"127.0.0.1\""}},
                    DhtFailure{"persistent_node_state_not_json",
                               true,
                               "{\"id\": ",
                               {},
                               {"error initializing persistent DHT", "invalid DHT state file "}}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace
