// Text helpers of the settings database: Unicode trimming and UTF-8 repair.
#include <string>

#include <gtest/gtest.h>

#include "core/detail/database_text.hpp"

namespace {

using core::detail::lossy_utf8;
using core::detail::trim_whitespace;

// Shared by both suites. Input and expected are raw bytes, and some are deliberately not valid
// UTF-8.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

class Trim : public ::testing::TestWithParam<Case> {};
TEST_P(Trim, RemovesUnicodeWhiteSpaceAtTheEnds) { EXPECT_EQ(trim_whitespace(GetParam().input), GetParam().expected); }
// U+200B (e2 80 8b) is not white space in Unicode and stays, although U+2003 (e2 80 83), with the
// same first two bytes, is removed; trimming must therefore decode whole characters. An invalid
// byte counts as content and stops the trimming, so the blanks inside it remain.
INSTANTIATE_TEST_SUITE_P(Texts, Trim,
                         ::testing::Values(Case{"ascii", " \t\r\nab c\v\f", "ab c"},
                                           Case{"no_break_space_and_ideographic", "\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8",
                                                "x"},
                                           Case{"next_line", "\xc2\x85x\xc2\x85", "x"},
                                           Case{"zero_width_space_is_kept", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
                                           Case{"invalid_bytes_are_kept", "\xff x \xc2", "\xff x \xc2"},
                                           Case{"only_blanks", " \xe2\x80\x83 ", ""}),
                         [](const auto& p) { return std::string(p.param.name); });

class Lossy : public ::testing::TestWithParam<Case> {};
TEST_P(Lossy, ReplacesEachMaximalInvalidPart) { EXPECT_EQ(lossy_utf8(GetParam().input), GetParam().expected); }
// The replacement is U+FFFD, bytes ef bf bd. e2 82 is the start of a valid sequence and gives one
// replacement. In ed a0 80 the second byte may not follow ed, so each of the three bytes is
// replaced separately; c0 af likewise gives two.
INSTANTIATE_TEST_SUITE_P(Bytes, Lossy,
                         ::testing::Values(Case{"valid", "a\xc3\xa9\xf0\x9f\x98\x80", "a\xc3\xa9\xf0\x9f\x98\x80"},
                                           Case{"lone_byte", "a\xffz", "a\xef\xbf\xbdz"},
                                           Case{"truncated_sequence", "\xe2\x82", "\xef\xbf\xbd"},
                                           Case{"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                                           Case{"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
