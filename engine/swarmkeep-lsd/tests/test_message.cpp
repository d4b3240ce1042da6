// Reading and writing BT-SEARCH announces.
#include "swarmkeep/lsd/message.hpp"

#include <gtest/gtest.h>

namespace {

using swarmkeep::lsd::InfoHash20;
using swarmkeep::lsd::parse_announce;

// Checks the exact text format_announce writes, then that parse_announce reads it back, then a
// table of hand-written datagrams that must be read or ignored. Table rows are built from k_head,
// k_hex and k_tail, and ReadsOrIgnores runs once for each. This helper returns a view, so the
// string passed in must outlive its use.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Consecutive bytes make a misplaced or swapped byte show: hash_of(1) runs from 01 to 14 in hex,
// which is 1 to 20.
InfoHash20 hash_of(unsigned char first) {
    InfoHash20 h{};
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<std::byte>(first + i);
    return h;
}

const std::string k_hex = "0102030405060708090a0b0c0d0e0f1011121314";  // hash_of(1)

// Compares the whole text, so header order, lowercase digits and both closing blank lines are
// fixed by this test.
TEST(LsdMessage, OurAnnounceHasTheLayoutOfBep14) {
    EXPECT_EQ(swarmkeep::lsd::format_announce("239.192.152.143:6771", 51413, hash_of(1), "c00k1e"),
              "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 51413\r\nInfohash: " + k_hex +
                  "\r\ncookie: c00k1e\r\n\r\n\r\n");
}

TEST(LsdMessage, OurAnnounceReadsBack) {
    // The IPv6 host contains colons itself, which checks that a header is split at its first
    // colon.
    const std::string text = swarmkeep::lsd::format_announce("[ff15::efc0:988f]:6771", 6881, hash_of(7), "abc");
    const auto got = parse_announce(bytes(text));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->port, 6881);
    ASSERT_EQ(got->info_hashes.size(), 1u);
    EXPECT_EQ(got->info_hashes[0], hash_of(7));
    EXPECT_EQ(got->cookie, "abc");
}

// Without a port the row expects no result, and hashes is then not looked at.
struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> port;  // none: ignored
    std::size_t hashes = 1;
    // GoogleTest calls this to print a parameter, so a failure shows the row's name instead of its
    // contents.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ParseAnnounce : public testing::TestWithParam<Case> {};

TEST_P(ParseAnnounce, ReadsOrIgnores) {
    const Case& c = GetParam();
    const auto got = parse_announce(bytes(c.text));
    if (!c.port) {
        EXPECT_FALSE(got.has_value());
        return;
    }
    // An assertion that stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->port, *c.port);
    EXPECT_EQ(got->info_hashes.size(), c.hashes);
    EXPECT_EQ(got->info_hashes.front(), hash_of(1));
}

// k_head ends its last line, so a row appends headers directly; k_tail first ends the row's last
// header and then adds the blank line.
const std::string k_head = "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n";
const std::string k_tail = "\r\n\r\n";

// Each hash line takes 52 bytes and the rest 64, so 20 hashes make 1104 bytes, within the 1400
// limit, and the row tests the cap of 16 hashes. With 40 the text is 2144 bytes, over the limit
// even before padding.
std::string many_hashes(std::size_t n) {
    std::string out = k_head + "Port: 6881\r\n";
    for (std::size_t i = 0; i < n; ++i)
        out += "Infohash: " + k_hex + "\r\n";
    return out + "\r\n";
}

// The port rows sit on both sides of each bound: 1 and 65535 are read, 0 and 65536 ignored.
// Dropping two digits of k_hex leaves 38 for the short hash, while "zz" in their place keeps 40
// and tests the digits alone. The last argument turns row names into test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAnnounce,
    testing::Values(
        Case{"plain", k_head + "Port: 6881\r\nInfohash: " + k_hex + k_tail, 6881},
        Case{"no_cookie_lf_only", "BT-SEARCH * HTTP/1.1\nPort: 1\nInfohash: " + k_hex + "\n\n", 1},
        Case{"names_in_any_case_upper_hex",
             k_head + "PORT: 65535\r\ninfohash: 0102030405060708090A0B0C0D0E0F1011121314" + k_tail, 65535},
        Case{"two_hashes", k_head + "Port: 6881\r\nInfohash: " + k_hex + "\r\nInfohash: " + k_hex + k_tail, 6881, 2},
        Case{"unknown_header_skipped", k_head + "X-Other: y\r\nPort: 6881\r\nInfohash: " + k_hex + k_tail, 6881},
        Case{"hashes_past_the_limit_are_dropped", many_hashes(20), 6881, swarmkeep::lsd::k_max_info_hashes},
        Case{"wrong_request_line", "M-SEARCH * HTTP/1.1\r\nPort: 6881\r\nInfohash: " + k_hex + k_tail, std::nullopt},
        Case{"no_port", k_head + "Infohash: " + k_hex + k_tail, std::nullopt},
        Case{"port_zero", k_head + "Port: 0\r\nInfohash: " + k_hex + k_tail, std::nullopt},
        Case{"port_too_big", k_head + "Port: 65536\r\nInfohash: " + k_hex + k_tail, std::nullopt},
        Case{"port_not_a_number", k_head + "Port: 68x1\r\nInfohash: " + k_hex + k_tail, std::nullopt},
        Case{"port_negative", k_head + "Port: -1\r\nInfohash: " + k_hex + k_tail, std::nullopt},
        Case{"two_ports", k_head + "Port: 1\r\nPort: 2\r\nInfohash: " + k_hex + k_tail, std::nullopt},
        Case{"no_hash", k_head + "Port: 6881" + k_tail, std::nullopt},
        Case{"short_hash", k_head + "Port: 6881\r\nInfohash: " + k_hex.substr(2) + k_tail, std::nullopt},
        Case{"hash_not_hex", k_head + "Port: 6881\r\nInfohash: zz" + k_hex.substr(2) + k_tail, std::nullopt},
        Case{"header_without_colon", k_head + "Port 6881\r\nInfohash: " + k_hex + k_tail, std::nullopt},
        Case{"empty", "", std::nullopt},
        Case{"over_the_size_limit", many_hashes(40) + std::string(1400, ' '), std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
