/*
 * Tests the decisions behind multicast as plain functions over hand-made interface lists, with no
 * socket opened. The group checks and the interface filters come first, then the joins and sends
 * planned for a list, the reply chosen for a peer, and the way an outgoing interface is selected.
 * Most tables turn a plan into short strings through the show() overloads and compare whole
 * vectors, so order and duplicates count as well as content. The groups() helper supplies the same
 * addresses throughout, with the link-local group as an option.
 */
#include "swarmkeep/dualstack_sockets/detail/multicast_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nics.hpp"
#include "swarmkeep/base/log.hpp"

namespace sds = swarmkeep_dualstack_sockets;
namespace detail = sds::detail;
using test_nics::nic;

namespace {

sds::SocketAddr sa(const char* text) { return sds::SocketAddr::parse(text).value(); }
sds::IpAddr ip(const char* text) { return sds::IpAddr::parse(text).value(); }

// The default leaves the link-local group out, and true adds ff12::1:2. Its scope digit is 2 and
// that of ff15::efc0:988f is 5, so both sets pass check_groups().
sds::MulticastGroups groups(bool with_link_local) {
    sds::MulticastGroups g{sa("239.192.152.143:6771"), sa("[ff15::efc0:988f]:6771"), std::nullopt};
    if (with_link_local) {
        g.ipv6_link_local = sa("[ff12::1:2]:6771");
    }
    return g;
}

// ---- group checks

struct ScopeCase {
    const char* name;
    const char* group;
    std::uint8_t scope;
    bool passes;
    friend void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }
};

class ScopeTest : public testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeTest, ChecksScopeAndZeroBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(detail::has_multicast_scope(ip(c.group), c.scope), c.passes);
}

// The second byte of the address holds flags in its high half and scope in its low half: ff32 has
// flags 3 and scope 2, so it passes for 2. ff02:0:0:1::1 has the right scope but a nonzero group
// in the middle, so it fails. fe05 ends in 5 yet does not start with ff, and an IPv4 address fails
// whatever its value.
INSTANTIATE_TEST_SUITE_P(Cases, ScopeTest,
                         testing::Values(ScopeCase{"ll_ff02", "ff02::1:2", 2, true},
                                         ScopeCase{"ll_flags_ignored", "ff32::1:2", 2, true},
                                         ScopeCase{"ll_nonzero_middle", "ff02:0:0:1::1", 2, false},
                                         ScopeCase{"ll_site_scope", "ff05::1", 2, false},
                                         ScopeCase{"site_lsd_group", "ff15::efc0:988f", 5, true},
                                         ScopeCase{"site_global_scope", "ff0e::1", 5, false},
                                         ScopeCase{"not_multicast", "fe05::1", 5, false},
                                         ScopeCase{"ipv4", "239.192.152.143", 5, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MulticastGroups, LinkLocalIsCheckedBeforeSiteLocal) {
    auto g = groups(false);
    // An empty result means the groups are acceptable; a value is the error to report.
    EXPECT_FALSE(detail::check_groups(g).has_value());
    g.ipv6_site_local = sa("[ff0e::1]:6771");
    EXPECT_EQ(detail::check_groups(g)->kind(), sds::Error::Kind::ProvidedSiteLocalAddrIsNotSiteLocal);
    // Both groups are now wrong, since the site-local one still has scope e from above, so this
    // shows which check comes first.
    g.ipv6_link_local = sa("[ff05::1]:6771");
    EXPECT_EQ(detail::check_groups(g)->kind(), sds::Error::Kind::ProvidedLinkLocalAddrIsntLinkLocal);
}

TEST(MulticastNics, ABindDeviceKeepsOnlyItsInterface) {
    const std::vector<sds::Nic> nics{nic("a", 3, {"10.0.0.1/8"}), nic("b", 12, {"10.0.0.2/8"})};
    const auto kept = detail::keep_nics(nics, 12);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "b");
    // An index that matches nothing gives an empty list rather than falling back to all
    // interfaces, while no index at all keeps the list whole.
    EXPECT_TRUE(detail::keep_nics(nics, 13).empty());
    EXPECT_EQ(detail::keep_nics(nics, std::nullopt).size(), 2u);
}

// A socket kept to one address serves the interface that holds it, with that
// address alone: its sends go from it, its netmask decides whom it answers.
TEST(MulticastNics, AnAddressKeepsItsInterfaceWithThatAddressAlone) {
    const std::vector<sds::Nic> nics{nic("a", 3, {"10.0.0.1/8", "192.168.5.1/24", "fd00::1/64"}),
                                     nic("b", 12, {"10.1.0.2/16"})};
    const auto kept = detail::keep_address(nics, sds::IpAddr::parse("192.168.5.1").value());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "a");
    ASSERT_EQ(kept[0].addrs.size(), 1u);
    // The kept entry equals the original one in full, netmask included, since later reply matching
    // depends on the mask.
    EXPECT_EQ(kept[0].addrs[0], nics[0].addrs[1]);
    EXPECT_EQ(detail::plan_sends(kept, false, groups(false)).size(), 1u);
    EXPECT_TRUE(detail::keep_address(nics, sds::IpAddr::parse("10.9.9.9").value()).empty());
}

// ---- joins

std::string show(const detail::Join& j) {
    // The string shows the field that matters to the family: an IPv4 join names its interface by
    // address, an IPv6 join by index.
    if (j.family == sds::Family::v4) {
        return "v4 " + j.group.to_string() + " @" + j.interface_addr.to_string();
    }
    return "v6 " + j.group.to_string() + " #" + std::to_string(j.interface_index);
}

struct JoinCase {
    const char* name;
    bool socket_is_v6;
    bool link_local_group;
    std::vector<sds::Nic> nics;
    std::vector<std::string> joins;
    friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
};

class JoinTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, JoinsInOrder) {
    const auto& c = GetParam();
    std::vector<std::string> got;
    for (const auto& j : detail::plan_joins(c.nics, c.socket_is_v6, groups(c.link_local_group))) {
        got.push_back(show(j));
    }
    // Compares the vectors element by element, so a join that is missing, doubled or out of place
    // fails the row.
    EXPECT_EQ(got, c.joins);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTest,
    testing::Values(
        JoinCase{"v4_socket_public_and_link_local",
                 false,
                 false,
                 {nic("e", 1, {"8.8.8.8/8", "169.254.3.4/16"})},
                 {"v4 239.192.152.143 @0.0.0.0"}},
        JoinCase{"v6_socket_public_and_link_local", true, false, {nic("e", 1, {"8.8.8.8/8", "169.254.3.4/16"})}, {}},
        JoinCase{"private_v4", true, false, {nic("e", 3, {"192.168.1.10/24"})}, {"v4 239.192.152.143 @192.168.1.10"}},
        JoinCase{"outside_172_16_12", true, false, {nic("e", 3, {"172.32.0.1/16"})}, {}},
        JoinCase{"v6_site_only_without_ll_group",
                 true,
                 false,
                 {nic("e", 7, {"fe80::1/64", "2001:db8::5/64"})},
                 {"v6 ff15::efc0:988f #7"}},
        JoinCase{"v6_site_then_ll",
                 true,
                 true,
                 {nic("e", 7, {"fe80::1/64", "2001:db8::5/64"})},
                 {"v6 ff15::efc0:988f #7", "v6 ff12::1:2 #7"}},
        JoinCase{"ll_only_interface", true, true, {nic("e", 7, {"fe80::1/64"})}, {"v6 ff12::1:2 #7"}},
        JoinCase{"ll_only_interface_no_group", true, false, {nic("e", 7, {"fe80::1/64"})}, {}},
        JoinCase{"v4_socket_skips_v6",
                 false,
                 true,
                 {nic("e", 7, {"fe80::1/64", "2001:db8::5/64", "10.0.0.3/8"})},
                 {"v4 239.192.152.143 @0.0.0.0", "v4 239.192.152.143 @10.0.0.3"}},
        JoinCase{"per_interface_order",
                 true,
                 false,
                 {nic("lo", 1, {"127.0.0.1/8", "::1/128"}), nic("e", 2, {"fd00::1/64", "10.0.0.1/8"})},
                 {"v4 239.192.152.143 @127.0.0.1", "v6 ff15::efc0:988f #1", "v4 239.192.152.143 @10.0.0.1",
                  "v6 ff15::efc0:988f #2"}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- sends

std::string show(const sds::MulticastOpts& o) {
    // Includes the full destination, so a scope id shows as the %4 in "[ff12::1:2%4]:6771".
    return std::to_string(o.interface_id) + " " + o.interface_addr.to_string() + " -> " + o.mcast_addr.to_string();
}

struct SendCase {
    const char* name;
    bool socket_is_v6;
    bool link_local_group;
    std::vector<sds::Nic> nics;
    std::vector<std::string> sends;
    friend void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }
};

class SendPlanTest : public testing::TestWithParam<SendCase> {};

TEST_P(SendPlanTest, SendsOncePerInterfaceAndGroup) {
    const auto& c = GetParam();
    std::vector<std::string> got;
    for (const auto& o : detail::plan_sends(c.nics, c.socket_is_v6, groups(c.link_local_group))) {
        got.push_back(show(o));
    }
    // The order is part of the contract, and it need not be the order in which the interfaces or
    // addresses were listed.
    EXPECT_EQ(got, c.sends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendPlanTest,
    testing::Values(SendCase{"dualstack_dedups_by_index",
                             true,
                             false,
                             {nic("e", 7, {"192.168.1.10/24", "10.0.0.3/8"})},
                             {"7 192.168.1.10 -> 239.192.152.143:6771"}},
                    SendCase{"v4_socket_sends_from_each_address",
                             false,
                             false,
                             {nic("e", 7, {"192.168.1.10/24", "10.0.0.3/8"})},
                             {"7 10.0.0.3 -> 239.192.152.143:6771", "7 192.168.1.10 -> 239.192.152.143:6771"}},
                    SendCase{"global_v6_not_sent_from", true, true, {nic("e", 7, {"2001:db8::5/64"})}, {}},
                    SendCase{"ll_group_gets_scope",
                             true,
                             true,
                             {nic("e", 4, {"fd00::5/64", "fe80::1/64"})},
                             {"4 fe80::1 -> [ff12::1:2%4]:6771", "4 fd00::5 -> [ff15::efc0:988f]:6771"}},
                    SendCase{"ll_skipped_without_group",
                             true,
                             false,
                             {nic("e", 4, {"fe80::1/64", "fd00::5/64"})},
                             {"4 fd00::5 -> [ff15::efc0:988f]:6771"}},
                    SendCase{"v4_socket_skips_ula", false, false, {nic("e", 4, {"fd00::5/64"})}, {}},
                    SendCase{"public_v4_skipped", true, false, {nic("e", 4, {"8.8.8.8/8"})}, {}},
                    SendCase{"sorted_by_index",
                             true,
                             false,
                             {nic("b", 2, {"10.0.0.1/8"}), nic("a", 1, {"127.0.0.1/8"})},
                             {"1 127.0.0.1 -> 239.192.152.143:6771", "2 10.0.0.1 -> 239.192.152.143:6771"}},
                    SendCase{"v4_socket_dedups_by_address",
                             false,
                             false,
                             {nic("b", 2, {"10.0.0.1/8"}), nic("a", 1, {"10.0.0.1/8"})},
                             {"2 10.0.0.1 -> 239.192.152.143:6771"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SendPlan, ASkippedAddressIsLoggedAtTrace) {
    // Must exist before the plan is made, so that it sees the line logged during the call.
    swarmkeep::log::Capture capture;
    const std::vector<sds::Nic> nics{nic("e", 7, {"2001:db8::5/64"})};
    EXPECT_TRUE(detail::plan_sends(nics, true, groups(false)).empty());
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::trace, "ignoring address oif_id=7 addr=2001:db8::5"));
}

// ---- replies

struct ReplyCase {
    const char* name;
    bool link_local_group;
    // The order of interfaces and of their addresses matters here, because the search stops at the
    // first match.
    std::vector<sds::Nic> nics;
    const char* peer;
    const char* reply;  // "" for none
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, AnswersThroughThePeersInterface) {
    const auto& c = GetParam();
    const auto opts = detail::find_reply_opts(c.nics, groups(c.link_local_group), sa(c.peer));
    // No reply is shown as an empty string, so the rows without an answer go through the same
    // comparison as the others.
    EXPECT_EQ(opts ? show(*opts) : std::string(), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTest,
    testing::Values(ReplyCase{"v4_same_subnet",
                              false,
                              {nic("e", 3, {"192.168.1.10/24"})},
                              "192.168.1.77:6771",
                              "3 192.168.1.10 -> 239.192.152.143:6771"},
                    ReplyCase{"v4_other_subnet", false, {nic("e", 3, {"192.168.1.10/24"})}, "10.1.1.1:6771", ""},
                    ReplyCase{"v4_without_netmask", false, {nic("e", 3, {"192.168.1.10"})}, "192.168.1.77:6771", ""},
                    ReplyCase{"first_interface_wins",
                              false,
                              {nic("a", 3, {"10.0.0.1/8"}), nic("b", 4, {"10.0.0.2/8"})},
                              "10.9.9.9:1",
                              "3 10.0.0.1 -> 239.192.152.143:6771"},
                    ReplyCase{"ll_without_group", false, {nic("e", 7, {"fe80::1/64"})}, "[fe80::9%7]:6771", ""},
                    ReplyCase{"ll_answers_from_first_address",
                              true,
                              {nic("e", 7, {"192.168.1.10/24", "fe80::1/64"})},
                              "[fe80::9%7]:6771",
                              "7 192.168.1.10 -> [ff12::1:2%7]:6771"},
                    ReplyCase{"ll_other_scope", true, {nic("e", 7, {"fe80::1/64"})}, "[fe80::9%8]:6771", ""},
                    ReplyCase{"ula_same_prefix",
                              false,
                              {nic("e", 2, {"192.168.1.10/24", "fd00::1/64"})},
                              "[fd00::9]:6771",
                              "2 fd00::1 -> [ff15::efc0:988f]:6771"},
                    ReplyCase{"ula_other_prefix", false, {nic("e", 2, {"fd00::1/64"})}, "[fd00:1::9]:6771", ""},
                    ReplyCase{"global_v6_peer", false, {nic("e", 2, {"2001:db8::1/64"})}, "[2001:db8::9]:6771", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- outgoing interface

struct ChoiceCase {
    const char* name;
    bool socket_is_v6;
    const char* group;
    const char* interface_addr;
    std::optional<detail::InterfaceChoice> choice;  // none: mismatch
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class ChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, ChoosesByIndexOrAddress) {
    const auto& c = GetParam();
    // The index is the same 5 in each row, so the outcome depends only on the families of the
    // socket, the group and the interface address.
    const auto got = detail::choose_interface(c.socket_is_v6, sds::MulticastOpts{5, ip(c.interface_addr), sa(c.group)});
    if (!c.choice) {
        // An ASSERT, since error() may only be read when there is no value.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), sds::Error::Kind::SendMulticastMsgProtocolMismatch);
    } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *c.choice);
    }
}

using detail::InterfaceChoice;
// The group and the interface address must be of one family, or the call is a mismatch on either
// kind of socket. When they agree, the socket decides how the interface is named: an IPv4 group
// goes by index on a dual-stack socket and by IPv4 address on an IPv4 socket. An IPv6 group with
// an IPv6 address goes by index.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChoiceTest,
    testing::Values(
        ChoiceCase{"v6_group_v4_addr", true, "[ff15::efc0:988f]:6771", "192.168.1.10", std::nullopt},
        ChoiceCase{"v4_group_on_dualstack", true, "239.192.152.143:6771", "192.168.1.10", InterfaceChoice::by_index},
        ChoiceCase{"v4_group_v6_addr_on_v6", true, "239.192.152.143:6771", "fd00::1", std::nullopt},
        ChoiceCase{"v6_group_v6_addr", true, "[ff15::efc0:988f]:6771", "fd00::1", InterfaceChoice::by_index},
        ChoiceCase{"v4_socket_v4_group", false, "239.192.152.143:6771", "192.168.1.10", InterfaceChoice::by_v4_address},
        ChoiceCase{"v4_socket_v6_addr", false, "239.192.152.143:6771", "fd00::1", std::nullopt},
        ChoiceCase{"v4_socket_v6_group", false, "[ff15::efc0:988f]:6771", "fd00::1", InterfaceChoice::by_index}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MulticastOpts, DebugFormNamesItsFields) {
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((sds::MulticastOpts{7, ip("192.168.1.10"), sa("239.192.152.143:6771")}.debug()),
              "MulticastOpts { interface_id: 7, interface_addr: 192.168.1.10, mcast_addr: 239.192.152.143:6771 }");
}

}  // namespace
