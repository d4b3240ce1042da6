// Creation failures of the multicast socket that come before any socket exists.
#include "swarmkeep/dualstack_sockets/multicast.hpp"

#include <gtest/gtest.h>

#include "support/nics.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace sds = swarmkeep_dualstack_sockets;

namespace {

sds::SocketAddr sa(const char* text) { return sds::SocketAddr::parse(text).value(); }

struct CreateCase {
    const char* name;
    const char* site_local;
    std::optional<const char*> link_local;
    // Passes the made-up device to create() when true; otherwise create() gets a null device.
    bool ghost_device;
    sds::Error::Kind error;
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
};

class MulticastCreateTest : public testing::TestWithParam<CreateCase> {};

TEST_P(MulticastCreateTest, FailsWithTheFirstProblem) {
    const auto& c = GetParam();
    swarmkeep::runtime::Runtime rt(1, 1);
    // The IPv4 group is fixed and valid, so a failure has to come from the IPv6 groups or the
    // device that the row chooses.
    sds::MulticastGroups groups{sa("239.192.152.143:6771"), sa(c.site_local), std::nullopt};
    if (c.link_local) {
        groups.ipv6_link_local = sa(*c.link_local);
    }
    // An interface index no machine hands out.
    const std::vector<sds::Nic> ghost{test_nics::nic("ghost0", 4000000000u, {"10.0.0.5/24"})};
    // The device is built from the list above and not from the machine's interfaces, which is how
    // it can carry an index that does not exist.
    auto device = sds::BindDevice::from_nics("ghost0", ghost);
    ASSERT_TRUE(device.has_value());
    auto socket =
        sds::MulticastUdpSocket::create(rt.executor(), sa("[::]:0"), groups, c.ghost_device ? &*device : nullptr);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().kind(), c.error) << socket.error().message();
}

using K = sds::Error::Kind;
// The rows peel off one problem at a time. In the first, ff05 has scope 5 where link-local needs
// 2, ff0e has scope e where site-local needs 5, and the device is gone; the link-local error must
// win. The second mends the link-local group, so the site-local error shows. The third has no
// link-local group and a good site-local one, which leaves the vanished interface and NoNics.
INSTANTIATE_TEST_SUITE_P(Cases, MulticastCreateTest,
                         testing::Values(CreateCase{"bad_link_local_first", "[ff0e::1]:6771", "[ff05::1]:6771", true,
                                                    K::ProvidedLinkLocalAddrIsntLinkLocal},
                                         CreateCase{"bad_site_local", "[ff0e::1]:6771", "[ff02::1:2]:6771", true,
                                                    K::ProvidedSiteLocalAddrIsNotSiteLocal},
                                         CreateCase{"device_index_gone", "[ff15::efc0:988f]:6771", std::nullopt, true,
                                                    K::NoNics}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
