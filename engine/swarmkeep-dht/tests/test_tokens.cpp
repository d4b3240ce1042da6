// Announce tokens: valid only for the address they were given to, and for one to
// two rotation periods of five minutes.
#include <gtest/gtest.h>

#include "swarmkeep/dht/detail/tokens.hpp"

namespace swarmkeep_dht::detail {
namespace {

using namespace std::chrono_literals;

const IpAddr alice = IpAddr::v4({127, 0, 0, 2});
const IpAddr bob = IpAddr::v4({127, 0, 0, 3});

TEST(Tokens, AreBoundToTheAsker) {
    const auto t0 = std::chrono::steady_clock::now();
    TokenIssuer issuer(t0);
    const std::string token = issuer.make(alice, t0);
    EXPECT_EQ(token.size(), token_size);
    EXPECT_TRUE(issuer.check(token, alice, t0));
    EXPECT_FALSE(issuer.check(token, bob, t0));
    EXPECT_FALSE(issuer.check(token, *IpAddr::parse("::ffff:127.0.0.2"), t0));
    EXPECT_FALSE(issuer.check("", alice, t0));
    EXPECT_FALSE(issuer.check(token.substr(1), alice, t0));
}

TEST(Tokens, SurviveOneRotationButNotTwo) {
    const auto t0 = std::chrono::steady_clock::now();
    TokenIssuer issuer(t0);
    const std::string token = issuer.make(alice, t0);
    EXPECT_TRUE(issuer.check(token, alice, t0 + 4min));
    EXPECT_TRUE(issuer.check(token, alice, t0 + 6min));    // previous secret
    EXPECT_FALSE(issuer.check(token, alice, t0 + 11min));  // rotated twice
}

TEST(Tokens, ExpireAfterTwoPeriodsEvenWhenNobodyAsked) {
    const auto t0 = std::chrono::steady_clock::now();
    TokenIssuer issuer(t0);
    const std::string token = issuer.make(alice, t0);
    EXPECT_FALSE(issuer.check(token, alice, t0 + 10min));
}

TEST(Tokens, DifferFromOneSecretToTheNext) {
    const auto t0 = std::chrono::steady_clock::now();
    TokenIssuer issuer(t0);
    const std::string before = issuer.make(alice, t0);
    const std::string after = issuer.make(alice, t0 + 5min);
    EXPECT_NE(before, after);
    EXPECT_NE(issuer.make(alice, t0), TokenIssuer(t0).make(alice, t0));
}

}  // namespace
}  // namespace swarmkeep_dht::detail
