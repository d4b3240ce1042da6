#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

#include <gtest/gtest.h>

namespace sds = swarmkeep_dualstack_sockets;

namespace {

sds::SocketAddr addr(const char* text) {
    auto a = sds::SocketAddr::parse(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(sds::SocketAddr());
}

struct CanonicalCase {
    const char* name;
    const char* input;
    const char* expected;
    friend void PrintTo(const CanonicalCase& c, std::ostream* os) { *os << c.name; }
};

class CanonicalTest : public testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalTest, MapsOnlyIpv4MappedAddresses) {
    const auto& c = GetParam();
    EXPECT_EQ(sds::canonical_socket_addr(addr(c.input)).to_string(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalTest,
    testing::Values(CanonicalCase{"mapped", "[::ffff:192.0.2.7]:51413", "192.0.2.7:51413"},
                    CanonicalCase{"mapped_scope_dropped", "[::ffff:10.0.0.1%3]:1", "10.0.0.1:1"},
                    CanonicalCase{"compatible_stays", "[::192.0.2.7]:51413", "[::192.0.2.7]:51413"},
                    CanonicalCase{"global_v6_stays", "[2001:db8::1]:1", "[2001:db8::1]:1"},
                    CanonicalCase{"v4_stays", "192.0.2.7:1", "192.0.2.7:1"},
                    CanonicalCase{"almost_mapped_stays", "[::fffe:192.0.2.7]:1", "[::fffe:c000:207]:1"},
                    CanonicalCase{"loopback_v6_stays", "[::1]:6881", "[::1]:6881"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SocketAddr, ParsesAndPrintsBothFamilies) {
    EXPECT_EQ(addr("127.0.0.1:80").to_string(), "127.0.0.1:80");
    EXPECT_EQ(addr("[fe80::1%7]:5").to_string(), "[fe80::1%7]:5");
    EXPECT_EQ(addr("[fe80::1%7]:5").scope_id(), 7u);
    EXPECT_FALSE(sds::SocketAddr::parse("127.0.0.1").has_value());
    EXPECT_FALSE(sds::SocketAddr::parse("127.0.0.1:65536").has_value());
    EXPECT_FALSE(sds::SocketAddr::parse("[127.0.0.1]:1").has_value());
    EXPECT_FALSE(sds::SocketAddr::parse("::1:5").has_value());
}

TEST(SocketAddr, MapsIpv4TargetsForDualStackSends) {
    EXPECT_EQ(sds::to_v4_mapped(addr("192.0.2.7:6771")).to_string(), "[::ffff:192.0.2.7]:6771");
    EXPECT_EQ(sds::to_v4_mapped(addr("[2001:db8::1]:6771")).to_string(), "[2001:db8::1]:6771");
}

TEST(SocketAddr, OrdersByFamilyThenBytesThenPort) {
    EXPECT_LT(addr("255.255.255.255:65535"), addr("[::]:0"));
    EXPECT_LT(addr("10.0.0.1:9"), addr("10.0.0.2:1"));
    EXPECT_LT(addr("10.0.0.1:1"), addr("10.0.0.1:2"));
    EXPECT_LT(addr("[ff15::1]:1"), addr("[ff15::1%1]:1"));
}

TEST(IpAddr, ClassifiesTheRangesTheSocketsDecideBy) {
    auto ip = [](const char* t) { return sds::IpAddr::parse(t).value(); };
    EXPECT_TRUE(sds::is_private_v4(ip("172.16.0.1")));
    EXPECT_TRUE(sds::is_private_v4(ip("172.31.255.255")));
    EXPECT_FALSE(sds::is_private_v4(ip("172.32.0.1")));
    EXPECT_TRUE(sds::is_private_v4(ip("127.0.0.1")));
    EXPECT_FALSE(sds::is_private_v4(ip("8.8.8.8")));
    EXPECT_FALSE(sds::is_private_v4(ip("169.254.3.4")));
    EXPECT_TRUE(sds::is_link_local(ip("169.254.10.1")));
    EXPECT_TRUE(sds::is_link_local(ip("febf::1")));
    EXPECT_FALSE(sds::is_link_local(ip("fec0::1")));
    EXPECT_TRUE(sds::is_unique_local(ip("fd00::1")));
    EXPECT_TRUE(sds::is_unique_local(ip("fc00::1")));
    EXPECT_FALSE(sds::is_unique_local(ip("fe00::1")));
    EXPECT_TRUE(sds::is_loopback(ip("::1")));
    EXPECT_FALSE(sds::is_loopback(ip("::")));
}

}  // namespace
