/*
 * Pins the exact text that sds::Error gives in its three renderings: message(), the chain() of the
 * base error made by to_base(), and debug(). A parameterised table runs one message() check for
 * each row, and two plain tests cover the cause chain and the debug form. They share one fixed
 * cause, k_refused, so a difference between two expected strings comes from the kind of error and
 * not from the cause.
 */
#include "swarmkeep/dualstack_sockets/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace sds = swarmkeep_dualstack_sockets;
using Kind = sds::Error::Kind;

namespace {

// The expected strings spell this cause out as "Connection refused (os error 111)", so they hold
// where ECONNREFUSED is 111, as on Linux. Another errno here means changing the strings in both
// the table and the tests below.
const std::error_code k_refused(ECONNREFUSED, std::system_category());

struct TextCase {
    const char* name;
    sds::Error error;
    const char* text;
    // GoogleTest finds this friend by argument-dependent lookup and prints the short name for a
    // failing row instead of a dump of the object's bytes.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, PrintsItsText) { EXPECT_EQ(GetParam().error.message(), GetParam().text); }

// Rows differ in whether the cause shows. Bind with k_refused appends ": Connection refused (os
// error 111)", while the HidesCause rows get the same k_refused and must print their fixed text
// alone. Rows built without a cause have nothing to append. The names become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTextTest,
    testing::Values(
        TextCase{"SocketNew", sds::Error(Kind::SocketNew, k_refused),
                 "error creating socket: Connection refused (os error 111)"},
        TextCase{"Bind", sds::Error(Kind::Bind, k_refused), "error binding: Connection refused (os error 111)"},
        TextCase{"OnlyV6True", sds::Error::only_v6(true, k_refused),
                 "error setting only_v6=true: Connection refused (os error 111)"},
        TextCase{"OnlyV6False", sds::Error::only_v6(false, k_refused),
                 "error setting only_v6=false: Connection refused (os error 111)"},
        TextCase{"ReuseAddress", sds::Error(Kind::ReuseAddress, k_refused),
                 "error setting SO_REUSEADDR: Connection refused (os error 111)"},
        TextCase{"LocalAddr", sds::Error(Kind::LocalAddr, k_refused),
                 "error getting local_addr(): Connection refused (os error 111)"},
        TextCase{"SetNonblocking", sds::Error(Kind::SetNonblocking, k_refused),
                 "error setting nonblocking=true: Connection refused (os error 111)"},
        TextCase{"LocalBindAddrMismatch", sds::Error(Kind::LocalBindAddrMismatch),
                 "mismatch between local_addr and requested bind_addr"},
        TextCase{"ListenHidesCause", sds::Error(Kind::Listen, k_refused), "error listening"},
        TextCase{"MulticastJoinFail", sds::Error(Kind::MulticastJoinFail), "did not join any multicast groups"},
        TextCase{"LinkLocal", sds::Error(Kind::ProvidedLinkLocalAddrIsntLinkLocal),
                 "provided link-local address is not link-local"},
        TextCase{"NoNics", sds::Error(Kind::NoNics), "no network interfaces found"},
        TextCase{"SiteLocal", sds::Error(Kind::ProvidedSiteLocalAddrIsNotSiteLocal),
                 "provided site-local address is not site-local"},
        TextCase{"SetMulticastIpv6HidesCause", sds::Error(Kind::SetMulticastIpv6, k_refused),
                 "error calling set_multicast_if_v6"},
        TextCase{"SetMulticastIpv4HidesCause", sds::Error(Kind::SetMulticastIpv4, k_refused),
                 "error calling set_multicast_if_v4"},
        TextCase{"ProtocolMismatch", sds::Error(Kind::SendMulticastMsgProtocolMismatch),
                 "send_multicast_msg called with conflicting parameters"},
        TextCase{"Send", sds::Error(Kind::Send, k_refused), "error sending: Connection refused (os error 111)"},
        TextCase{"BindDeviceNotSupported", sds::Error(Kind::BindDeviceNotSupported),
                 "binding to device is not supported on your OS"},
        TextCase{"BindDeviceInvalid", sds::Error(Kind::BindDeviceInvalid), "invalid bind device"},
        TextCase{"Connect", sds::Error(Kind::Connect, k_refused),
                 "error connecting: Connection refused (os error 111)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SocketError, OnlyOnlyV6ReportsItsCauseAsTheNextLink) {
    const auto only_v6 = sds::Error::only_v6(true, k_refused).to_base();
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(only_v6.cause(), nullptr);
    EXPECT_EQ(only_v6.cause()->message(), "Connection refused (os error 111)");
    // The cause appears twice: once inside the error's own text and once more as the next link,
    // which chain() joins with ": ".
    EXPECT_EQ(only_v6.chain(),
              "error setting only_v6=true: Connection refused (os error 111): Connection refused (os error 111)");

    const auto bind = sds::Error(Kind::Bind, k_refused).to_base();
    // Bind already carries the cause in its message and reports no further link, so its chain has
    // the text once.
    EXPECT_EQ(bind.cause(), nullptr);
    EXPECT_EQ(bind.chain(), "error binding: Connection refused (os error 111)");
    EXPECT_EQ(bind.kind(), swarmkeep::base::ErrorKind::system);
    EXPECT_EQ(bind.code(), ECONNREFUSED);

    // A hidden cause still shows in the debug form.
    EXPECT_EQ(sds::Error(Kind::Listen, k_refused).to_base().chain(), "error listening");
    // The same error prints "error listening" in its chain, so debug() is where the errno of a
    // Listen failure can be read.
    EXPECT_EQ(sds::Error(Kind::Listen, k_refused).debug(), "Listen(Os { code: 111, message: \"Connection refused\" })");
}

TEST(SocketError, DebugFormNamesTheVariantAndPayload) {
    EXPECT_EQ(sds::Error::only_v6(false, k_refused).debug(),
              "OnlyV6 { value: false, source: Os { code: 111, message: \"Connection refused\" } }");
    // Without a payload the variant name stands alone, with no parentheses or braces.
    EXPECT_EQ(sds::Error(Kind::NoNics).debug(), "NoNics");
}

}  // namespace
