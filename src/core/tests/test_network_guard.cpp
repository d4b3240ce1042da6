/*
 * Checks how network facts become a strict-mode decision. find_interface first reduces an adapter
 * list and a wanted name to three flags: found, usable IPv4, usable IPv6. strict_plan then
 * combines such flags with the configured inputs and yields no plan, a plan, or an error text. The
 * two stages are tested apart, so the plan cases supply their facts by hand, and one test reads
 * the adapters of the running machine.
 */
#include "core/network_guard.hpp"

#include <gtest/gtest.h>

#include "swarmkeep/base/log.hpp"

using core::netguard::InterfaceFacts;
using core::netguard::StrictInputs;
using core::netguard::StrictPlan;
using platform::Adapter;

namespace {

// Fills the array from the front, leaves the gap zero and writes byte 15 last, so v6({}, 1) is
// ::1. head must not exceed 16 bytes, and a sixteenth would be overwritten by last.
std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint8_t> head, std::uint8_t last = 0) {
    std::array<std::uint8_t, 16> a{};
    std::copy(head.begin(), head.end(), a.begin());
    a[15] = last;
    return a;
}

struct FindCase {
    std::string name;
    std::vector<Adapter> adapters;
    std::string wanted;
    InterfaceFacts facts;
};

class FindInterface : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindInterface, Facts) {
    const auto& c = GetParam();
    EXPECT_EQ(core::netguard::find_interface(swarmkeep::base::Result<std::vector<Adapter>>(c.adapters), c.wanted),
              c.facts);
}

// Names compare without regard to case but over their full length, and flags are merged across all
// matching adapters: "wg" has only a link-local IPv4 and "WG" only a global IPv6, giving {true,
// false, true}, while eth0 adds nothing. The neighbour cases pin the range edges: FE80 to FEBF is
// link-local and FEC0 is not; 169.254 is link-local and 169.253 is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindInterface,
    ::testing::Values(
        FindCase{"case_insensitive", {{"VPN", {{10, 8, 0, 2}}, {}}}, "vpn", {true, true, false}},
        FindCase{"same_length_only", {{"vpn0", {{10, 8, 0, 2}}, {}}}, "vpn", {false, false, false}},
        FindCase{"two_adapters_combined",
                 {{"wg", {{169, 254, 1, 1}}, {}}, {"eth0", {{192, 168, 1, 2}}, {}}, {"WG", {}, {v6({0x20, 0x01})}}},
                 "wg",
                 {true, false, true}},
        FindCase{"link_local_ipv4_only", {{"tun0", {{169, 254, 3, 4}}, {}}}, "tun0", {true, false, false}},
        FindCase{"loopback_ipv4_only", {{"lo", {{127, 0, 0, 1}, {127, 9, 9, 9}}, {}}}, "lo", {true, false, false}},
        FindCase{"ipv6_loopback_and_link_local",
                 {{"tun0", {}, {v6({}, 1), v6({0xFE, 0x80}), v6({0xFE, 0xBF, 0x12}, 7)}}},
                 "tun0",
                 {true, false, false}},
        FindCase{"ipv6_next_to_link_local", {{"tun0", {}, {v6({0xFE, 0xC0})}}}, "tun0", {true, false, true}},
        FindCase{"ipv4_next_to_link_local", {{"tun0", {{169, 253, 1, 1}}, {}}}, "tun0", {true, true, false}},
        FindCase{"found_without_addresses", {{"tun0", {}, {}}}, "TUN0", {true, false, false}},
        FindCase{"absent", {{"eth0", {{192, 168, 1, 2}}, {}}}, "wg0", {false, false, false}}),
    [](const auto& tc) { return tc.param.name; });

TEST(FindInterfaceEnumeration, FailureIsLoggedAndFailsClosed) {
    swarmkeep::log::Capture capture;
    // A failed enumeration gives the same facts as an absent interface, which strict_plan answers
    // with an error when strict mode is on. The warning is what tells the two apart.
    const auto facts = core::netguard::find_interface(
        swarmkeep::base::Result<std::vector<Adapter>>(std::unexpected(swarmkeep::base::Error("no netlink"))), "vpn");
    EXPECT_EQ(facts, (InterfaceFacts{false, false, false}));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "cannot enumerate network interfaces"));
}

TEST(FindInterfaceEnumeration, RealLoopbackHasNoUsableIpv4) {
    // This overload takes no adapter list, so the test needs a host whose loopback is named "lo"
    // in some letter case.
    const auto facts = core::netguard::find_interface("LO");
    EXPECT_TRUE(facts.found);
    EXPECT_FALSE(facts.has_ipv4);
    EXPECT_FALSE(facts.has_ipv6);
}

TEST(InterfaceFactsPacking, ThreeBytes) {
    // Each flag has its own byte: found in the lowest, IPv4 in the next, IPv6 in the third. Thus
    // 0x010001 unpacks to found with IPv6 only.
    EXPECT_EQ((InterfaceFacts{true, false, false}).packed(), 0x000001u);
    EXPECT_EQ((InterfaceFacts{false, true, false}).packed(), 0x000100u);
    EXPECT_EQ((InterfaceFacts{true, true, true}).packed(), 0x010101u);
    EXPECT_EQ(InterfaceFacts::unpack(0x010001u), (InterfaceFacts{true, false, true}));
}

struct PlanCase {
    std::string name;
    StrictInputs inputs;
    InterfaceFacts facts;
    // Three outcomes are possible: std::nullopt when strict mode is off, a StrictPlan, or an
    // unexpected string holding the refusal text.
    core::netguard::StrictDecision expected;
};

class StrictPlanDecision : public ::testing::TestWithParam<PlanCase> {};

TEST_P(StrictPlanDecision, Decides) {
    EXPECT_EQ(core::netguard::strict_plan(GetParam().inputs, GetParam().facts), GetParam().expected);
}

// The two plans differ only in their first two flags, which are set when a proxy is used without
// an interface.
const StrictPlan bound_plan{false, false, true, true, true};
const StrictPlan proxy_plan{true, true, true, true, true};

// The rows fix the order of the checks. Strict off wins even over a missing interface; a named
// interface must then exist and have IPv4, as IPv6 alone is refused. A configured proxy neither
// rescues a missing interface nor changes the bound plan. Without an interface name the facts are
// ignored and only the proxy flag counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictPlanDecision,
    ::testing::Values(
        PlanCase{"strict_off_missing_interface", {"nowhere", false, false}, {}, std::nullopt},
        PlanCase{"strict_off_nothing", {std::nullopt, false, false}, {}, std::nullopt},
        PlanCase{"interface_missing",
                 {"wg0", true, true},
                 {false, false, false},
                 std::unexpected(std::string("strict mode is on and the network interface \"wg0\" is not present"))},
        PlanCase{"interface_without_ipv4",
                 {"wg0", true, false},
                 {true, false, true},
                 std::unexpected(std::string("the network interface \"wg0\" has no usable IPv4 address to bind to"))},
        PlanCase{"interface_with_ipv4", {"wg0", true, false}, {true, true, false}, bound_plan},
        PlanCase{"interface_and_proxy_keep_dht_and_utp", {"wg0", true, true}, {true, true, true}, bound_plan},
        PlanCase{"proxy_only", {std::nullopt, true, true}, {}, proxy_plan},
        PlanCase{"proxy_only_ignores_facts", {std::nullopt, true, true}, {true, true, true}, proxy_plan},
        PlanCase{
            "neither",
            {std::nullopt, true, false},
            {},
            std::unexpected(std::string("strict mode is on but no proxy and no network interface are configured"))}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace
