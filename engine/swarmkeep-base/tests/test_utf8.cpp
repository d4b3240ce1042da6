// The shared UTF-8 decoder: which bytes are text, and how many U+FFFD bad bytes
// become (one per maximal ill-formed subsequence).
#include "swarmkeep/base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using swarmkeep::base::BadUtf8;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

struct Utf8Case {
    std::string name;
    std::string bytes;
    std::string lossy;  // empty: the bytes themselves (they are valid)
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

std::string r(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fffd;
    }
    return out;
}

class Utf8Decode : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decode, ChecksAndReplacesBySequence) {
    const Utf8Case& c = GetParam();
    const bool valid = c.lossy.empty();
    const std::string expected = valid ? c.bytes : c.lossy;
    EXPECT_EQ(swarmkeep::base::is_valid_utf8(c.bytes), valid);
    EXPECT_EQ(swarmkeep::base::utf8_lossy(c.bytes), expected);
    EXPECT_EQ(swarmkeep::base::decode_utf8(c.bytes, BadUtf8::replace), expected);
    EXPECT_EQ(swarmkeep::base::decode_utf8(c.bytes, BadUtf8::refuse).has_value(), valid);
    if (valid) {
        EXPECT_EQ(swarmkeep::base::decode_utf8(c.bytes, BadUtf8::refuse), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Decode,
                         ::testing::Values(Utf8Case{"Empty", "", ""}, Utf8Case{"Ascii", "abc", ""},
                                           Utf8Case{"AllLengths", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
                                           Utf8Case{"HighestScalar", "\xF4\x8F\xBF\xBF", ""},
                                           Utf8Case{"ReplacementCharItself", std::string(fffd), ""},
                                           Utf8Case{"LoneContinuation", "a\x80z", "a" + r(1) + "z"},
                                           Utf8Case{"InvalidLeads", "\xC0\xC1\xF5\xFF", r(4)},
                                           Utf8Case{"OverlongTwoBytes", "\xC0\xAF", r(2)},
                                           Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", r(3)},
                                           Utf8Case{"Surrogate", "\xED\xA0\x80", r(3)},
                                           Utf8Case{"AboveU10FFFF", "\xF4\x90\x80\x80", r(4)},
                                           Utf8Case{"TruncatedAtEnd", "a\xE2\x82", "a" + r(1)},
                                           Utf8Case{"TruncatedFourBytes", "\xF0\x9F\x98z", r(1) + "z"},
                                           Utf8Case{"TruncatedThenValid", "\xE2\x82\xC3\xA9", r(1) + "\xC3\xA9"},
                                           Utf8Case{"LeadThenLead", "\xE2\xE2\x82\xAC", r(1) + "\xE2\x82\xAC"}),
                         [](const auto& p) { return p.param.name; });

TEST(Utf8Append, WritesScalarsAndReplacesTheRest) {
    std::string out;
    for (const char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
        swarmkeep::base::append_utf8(out, c);
    }
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + r(2));
}

}  // namespace
