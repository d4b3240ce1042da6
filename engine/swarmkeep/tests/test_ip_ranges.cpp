// Reading P2P-format range lines and querying allow and block lists.
#include "swarmkeep/ip_ranges.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using swarmkeep::ip_ranges::IpAddr;
using swarmkeep::ip_ranges::IpRange;
using swarmkeep::ip_ranges::IpRanges;
using swarmkeep::ip_ranges::parse_line;

// Checks the parser that turns one text line into an address range, and the list that answers
// whether an address is covered. The parser cases run through one parameterised test, where a case
// without a range means the line must be refused. The list tests hand ranges straight to the
// constructor, so a failure there does not involve the parser. Addresses are written as text
// throughout and converted by a helper that expects every literal to parse.
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

struct LineCase {
    const char* name;
    std::string line;
    // Kept as text and converted inside the test body, so the table needs no address parsing while
    // it is being built.
    std::optional<std::pair<const char*, const char*>> range;  // none: the line gives nothing
};

class ParseLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, GivesTheRangeOrNothing) {
    const LineCase& c = GetParam();
    const std::optional<IpRange> got = parse_line(c.line);
    if (!c.range) {
        EXPECT_FALSE(got.has_value());
        return;
    }
    // Stops the test here on a refused line, because the next lines dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, ip(c.range->first));
    EXPECT_EQ(got->last, ip(c.range->second));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    testing::Values(
        LineCase{"v4", "Bad Range:1.2.3.0-1.2.3.255", std::pair{"1.2.3.0", "1.2.3.255"}},
        LineCase{"one_colon_in_description", "a:b:198.51.100.7-198.51.100.7",
                 std::pair{"198.51.100.7", "198.51.100.7"}},
        LineCase{"v6", "x:2001:db8::-2001:db8::ff", std::pair{"2001:db8::", "2001:db8::ff"}},
        LineCase{"v6_named", "Example net:2001:db8::-2001:db8::ffff", std::pair{"2001:db8::", "2001:db8::ffff"}},
        LineCase{"trimmed_with_carriage_return", "  net:192.0.2.0-192.0.2.255\r",
                 std::pair{"192.0.2.0", "192.0.2.255"}},
        LineCase{"unicode_space_trimmed", "\xC2\xA0net:192.0.2.0-192.0.2.9\xE3\x80\x80",
                 std::pair{"192.0.2.0", "192.0.2.9"}},
        LineCase{"reversed_kept", "x:192.0.2.20-192.0.2.10", std::pair{"192.0.2.20", "192.0.2.10"}},
        LineCase{"comment", "# a comment:1.2.3.4-1.2.3.5", std::nullopt}, LineCase{"blank", "   ", std::nullopt},
        LineCase{"empty", "", std::nullopt}, LineCase{"no_colon", "192.0.2.0-192.0.2.255", std::nullopt},
        LineCase{"space_beside_dash", "x:192.0.2.0 - 192.0.2.255", std::nullopt},
        LineCase{"no_dash", "x:192.0.2.0/24", std::nullopt}, LineCase{"mixed_families", "x:1.2.3.4-::1", std::nullopt},
        LineCase{"mixed_families_v6_last", "x:192.0.2.0-2001:db8::1", std::nullopt},
        LineCase{"three_colons_first_separates", "a:b:c:192.0.2.0-192.0.2.1", std::nullopt},
        LineCase{"zero_padded", "x:001.002.003.004-001.002.003.010", std::nullopt},
        LineCase{"nul_inside", std::string("x:1.2.3.4\0junk-1.2.3.5", 22), std::nullopt}),
    [](const testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// The two refused addresses are the direct neighbours of the range, so an off-by-one at either end
// shows up.
TEST(IpRanges, BothEndsOfARangeAreCovered) {
    const IpRanges list({IpRange{ip("1.2.3.0"), ip("1.2.3.255")}});
    EXPECT_FALSE(list.contains(ip("1.2.2.255")));
    EXPECT_TRUE(list.contains(ip("1.2.3.0")));
    EXPECT_TRUE(list.contains(ip("1.2.3.128")));
    EXPECT_TRUE(list.contains(ip("1.2.3.255")));
    EXPECT_FALSE(list.contains(ip("1.2.4.0")));
}

// The last address of the family is covered like any other (the lists say "first to
// last inclusive").
TEST(IpRanges, ARangeEndingAtTheTopCoversTheTop) {
    // Neither last address has a successor in its family, so a list that stored an exclusive end
    // of last + 1 would wrap to zero and lose these ranges.
    const IpRanges list({IpRange{ip("255.255.255.0"), ip("255.255.255.255")},
                         IpRange{ip("ffff::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}});
    EXPECT_TRUE(list.contains(ip("255.255.255.255")));
    EXPECT_TRUE(list.contains(ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
}

TEST(IpRanges, OneAddressAndReversedRanges) {
    const IpRanges list({IpRange{ip("192.0.2.10"), ip("192.0.2.10")}, IpRange{ip("192.0.2.20"), ip("192.0.2.15")}});
    EXPECT_TRUE(list.contains(ip("192.0.2.10")));
    EXPECT_FALSE(list.contains(ip("192.0.2.11")));
    for (const char* a : {"192.0.2.15", "192.0.2.17", "192.0.2.20"}) {
        EXPECT_FALSE(list.contains(ip(a))) << a;
    }
}

// A wide early range must still be found behind narrower ones that start later.
TEST(IpRanges, NestedAndOverlappingRanges) {
    const IpRanges list({IpRange{ip("10.0.0.0"), ip("10.255.255.255")}, IpRange{ip("10.1.0.0"), ip("10.1.0.5")},
                         IpRange{ip("10.2.0.0"), ip("10.2.0.1")}, IpRange{ip("10.1.0.0"), ip("10.1.0.5")}});
    // Nested and repeated ranges are counted as given, not merged, hence 4.
    EXPECT_EQ(list.v4_len(), 4u);
    EXPECT_TRUE(list.contains(ip("10.3.0.0")));
    EXPECT_TRUE(list.contains(ip("10.1.0.3")));
    EXPECT_FALSE(list.contains(ip("11.0.0.0")));
}

TEST(IpRanges, FamiliesAreKeptApart) {
    const IpRanges list({IpRange{ip("0.0.0.0"), ip("255.255.255.255")}});
    EXPECT_TRUE(list.contains(ip("203.0.113.9")));
    EXPECT_FALSE(list.contains(ip("::1")));

    // The reverse direction: a range over the whole IPv6 space still leaves a plain IPv4 address
    // uncovered.
    const IpRanges v6({IpRange{ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}});
    EXPECT_EQ(v6.v6_len(), 1u);
    EXPECT_FALSE(v6.contains(ip("203.0.113.9")));
    EXPECT_TRUE(v6.contains(ip("2001:db8::1")));
}

// A peer reaching a dual-stack socket over IPv4 shows up as ::ffff:a.b.c.d; it is the
// IPv4 peer and must meet the IPv4 ranges, or a blocked peer would get through.
TEST(IpRanges, AnIpv4MappedAddressIsCheckedAsIpv4) {
    const IpRanges blocked({IpRange{ip("203.0.113.0"), ip("203.0.113.255")}});
    EXPECT_TRUE(blocked.contains(ip("::ffff:203.0.113.9")));
    EXPECT_FALSE(blocked.contains(ip("::ffff:198.51.100.1")));

    // As a number the mapped address lies inside this range, but it is looked up among the IPv4
    // ranges, and there are none.
    const IpRanges v6_only({IpRange{ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}});
    EXPECT_FALSE(v6_only.contains(ip("::ffff:203.0.113.9")));
}

TEST(IpRanges, AnEmptyListCoversNothing) {
    const IpRanges list;
    EXPECT_EQ(list.len(), 0u);
    EXPECT_FALSE(list.contains(ip("1.2.3.4")));
    // The all-zero address is the likeliest to match by accident if an empty list were treated as
    // a zeroed range.
    EXPECT_FALSE(list.contains(ip("::")));
}

}  // namespace
