// The quoted debug form of texts in messages.
#include "core/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
    std::string name;
    std::string text;
    std::string quoted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QuoteCase. It prints the name in place of texts that contain control and invalid bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class DebugQuoted : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuoted, Form) { EXPECT_EQ(core::debug_quoted(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(Cases, DebugQuoted,
                         ::testing::Values(QuoteCase{"empty", "", "\"\""}, QuoteCase{"plain", "gpu", "\"gpu\""},
                                           QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                                           QuoteCase{"single_quote_kept", "it's", "\"it's\""},
                                           QuoteCase{"short_escapes", "\t\n\r", "\"\\t\\n\\r\""},
                                           QuoteCase{"nul", std::string("a\0b", 3), "\"a\\0b\""},
                                           QuoteCase{"control", "\x01\x7f", "\"\\u{1}\\u{7f}\""},
                                           QuoteCase{"letters_kept", "\xC3\xA4\xE6\x97\xA5",
                                                     "\"\xC3\xA4\xE6\x97\xA5\""},
                                           QuoteCase{"no_break_space",
                                                     "a\xC2\xA0"
                                                     "b",
                                                     "\"a\\u{a0}b\""},
                                           QuoteCase{"format_character", "\xE2\x80\x8B", "\"\\u{200b}\""},
                                           QuoteCase{"combining_mark", "e\xCC\x81", "\"e\\u{301}\""},
                                           QuoteCase{"invalid_bytes",
                                                     "a\xFF"
                                                     "b",
                                                     "\"a\\xFFb\""}),
                         [](const auto& tc) { return tc.param.name; });

}  // namespace
