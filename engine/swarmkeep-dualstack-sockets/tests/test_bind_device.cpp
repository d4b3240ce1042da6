#include "swarmkeep/dualstack_sockets/bind_device.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nics.hpp"

namespace sds = swarmkeep_dualstack_sockets;
using test_nics::nic;

namespace {

struct DeviceCase {
    const char* name;
    std::string requested;
    std::vector<sds::Nic> nics;
    // Empty: BindDeviceInvalid expected.
    std::optional<std::uint32_t> index;
    const char* ipv4 = "";
    const char* ipv6 = "";  // "" with a device: no IPv6 address
    friend void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }
};

class BindDeviceTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(BindDeviceTest, ResolvesTheNamedInterface) {
    const auto& c = GetParam();
    auto device = sds::BindDevice::from_nics(c.requested, c.nics);
    if (!c.index) {
        ASSERT_FALSE(device.has_value());
        EXPECT_EQ(device.error().kind(), sds::Error::Kind::BindDeviceInvalid);
        EXPECT_EQ(device.error().message(), "invalid bind device");
        return;
    }
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ(device->name(), c.requested);
    EXPECT_EQ(device->index(), *c.index);
    ASSERT_TRUE(device->ipv4().has_value());
    EXPECT_EQ(device->ipv4()->to_string(), c.ipv4);
    EXPECT_EQ(device->ip_for(sds::Family::v4), device->ipv4());
    if (std::string(c.ipv6).empty()) {
        EXPECT_FALSE(device->ipv6().has_value());
    } else {
        ASSERT_TRUE(device->ipv6().has_value());
        EXPECT_EQ(device->ipv6()->to_string(), c.ipv6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindDeviceTest,
    testing::Values(
        DeviceCase{"ascii_case_folded", "ethernet", {nic("Ethernet", 4, {"10.0.0.5/24"})}, 4, "10.0.0.5"},
        DeviceCase{"longer_name_does_not_match", "Ethernet", {nic("Ethernet 2", 4, {"10.0.0.5/24"})}, {}},
        DeviceCase{"prefix_does_not_match", "Ethernet 2", {nic("Ethernet", 4, {"10.0.0.5/24"})}, {}},
        DeviceCase{"no_unicode_folding", "\xc3\xa9th0", {nic("\xc3\x89th0", 4, {"10.0.0.5/24"})}, {}},
        DeviceCase{"link_local_v4_only_refused", "eth0", {nic("eth0", 2, {"169.254.10.1/16"})}, {}},
        DeviceCase{"loopback_v4_only_refused", "lo", {nic("lo", 1, {"127.0.0.1/8", "::1/128"})}, {}},
        DeviceCase{"ipv6_only_refused", "eth0", {nic("eth0", 2, {"2001:db8::5/64"})}, {}},
        DeviceCase{"zero_index_refused", "eth0", {nic("eth0", 0, {"10.0.0.5/24"})}, {}},
        DeviceCase{"no_such_interface", "wlan9", {nic("eth0", 2, {"10.0.0.5/24"})}, {}},
        DeviceCase{"nul_byte_refused", std::string("eth0\0x", 6), {nic("eth0", 2, {"10.0.0.5/24"})}, {}},
        DeviceCase{
            "skips_link_local_and_loopback",
            "eth0",
            {nic("eth0", 2,
                 {"169.254.1.1/16", "fe80::1/64", "127.0.0.2/8", "10.0.0.5/24", "2001:db8::5/64", "10.0.0.6/24"})},
            2,
            "10.0.0.5",
            "2001:db8::5"},
        DeviceCase{"first_nonzero_index_over_matches",
                   "eth0",
                   {nic("eth0", 0, {"fe80::1/64"}), nic("ETH0", 9, {"192.168.1.2/24"}), nic("eth0", 3, {"::/0"})},
                   9,
                   "192.168.1.2"},
        DeviceCase{
            "addresses_gathered_over_matches",
            "eth0",
            {nic("eth0", 5, {"2001:db8::7/64"}), nic("eth1", 6, {"10.1.0.1/24"}), nic("Eth0", 7, {"10.0.0.9/8"})},
            5,
            "10.0.0.9",
            "2001:db8::7"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BindDevice, AMissingInterfaceOfThisMachineIsInvalid) {
    auto device = sds::BindDevice::create("fw-no-such-if0");
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().kind(), sds::Error::Kind::BindDeviceInvalid);
    EXPECT_EQ(device.error().message(), "invalid bind device");
}

TEST(BindDevice, ANameHoldingNulIsInvalidBeforeAnyListing) {
    auto device = sds::BindDevice::create(std::string_view("lo\0", 3));
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().kind(), sds::Error::Kind::BindDeviceInvalid);
}

TEST(Nics, TheMachineListsItsLoopbackInterface) {
    auto nics = sds::list_nics();
    ASSERT_TRUE(nics.has_value()) << nics.error().message();
    bool found = false;
    for (const auto& n : *nics) {
        for (const auto& a : n.addrs) {
            if (a.addr.to_string() == "127.0.0.1") {
                found = true;
                EXPECT_NE(n.index, 0u);
                ASSERT_TRUE(a.netmask.has_value());
                EXPECT_EQ(a.netmask->to_string(), "255.0.0.0");
            }
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
