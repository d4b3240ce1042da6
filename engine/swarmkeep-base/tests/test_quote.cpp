// The quoted forms of outside text in messages.
#include "swarmkeep/base/quote.hpp"

#include <cstddef>
#include <span>
#include <string>

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
    std::string name;
    std::string text;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<QuoteCase>& tc) { return tc.param.name; }

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

class DebugQuoted : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuoted, Form) { EXPECT_EQ(swarmkeep::base::debug_quoted(GetParam().text), GetParam().quoted); }

// A path has the same form as its bytes.
TEST_P(DebugQuoted, PathForm) {
    EXPECT_EQ(swarmkeep::base::debug_quoted_path(std::filesystem::path(GetParam().text)), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugQuoted,
                         ::testing::Values(QuoteCase{"empty", "", "\"\""}, QuoteCase{"plain", "gpu", "\"gpu\""},
                                           QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                                           QuoteCase{"windows_share", "\\\\server\\x", "\"\\\\\\\\server\\\\x\""},
                                           QuoteCase{"single_quote_kept", "it's", "\"it's\""},
                                           QuoteCase{"short_escapes", "\t\n\r", "\"\\t\\n\\r\""},
                                           QuoteCase{"nul", std::string("a\0b", 3), "\"a\\0b\""},
                                           QuoteCase{"control", "\x01\x7f", "\"\\u{1}\\u{7f}\""},
                                           QuoteCase{"escape_character", "\x1b[0m", "\"\\u{1b}[0m\""},
                                           QuoteCase{"c1_control",
                                                     "a\xC2\x85"
                                                     "b",
                                                     "\"a\\u{85}b\""},
                                           QuoteCase{"letters_kept", "\xC3\xA4\xE6\x97\xA5",
                                                     "\"\xC3\xA4\xE6\x97\xA5\""},
                                           QuoteCase{"replacement_character_kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
                                           QuoteCase{"no_break_space",
                                                     "a\xC2\xA0"
                                                     "b",
                                                     "\"a\\u{a0}b\""},
                                           QuoteCase{"format_character", "\xE2\x80\x8B", "\"\\u{200b}\""},
                                           QuoteCase{"line_separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
                                           QuoteCase{"private_use", "\xEE\x80\x80", "\"\\u{e000}\""},
                                           QuoteCase{"combining_mark", "e\xCC\x81", "\"e\\u{301}\""},
                                           QuoteCase{"invalid_bytes",
                                                     "a\xFF"
                                                     "b",
                                                     "\"a\\xFFb\""},
                                           QuoteCase{"truncated_sequence", "\xE2\x82", "\"\\xE2\\x82\""}),
                         case_name);

class JsonQuoted : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(JsonQuoted, Form) { EXPECT_EQ(swarmkeep::base::json_quoted(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(Cases, JsonQuoted,
                         ::testing::Values(QuoteCase{"empty", "", "\"\""},
                                           QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                                           QuoteCase{"short_escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
                                           QuoteCase{"other_controls", "\x01\x1f", "\"\\u0001\\u001f\""},
                                           QuoteCase{"nul", std::string("\0", 1), "\"\\u0000\""},
                                           QuoteCase{"del_and_letters_kept", "\x7f\xC3\xA9/", "\"\x7f\xC3\xA9/\""},
                                           QuoteCase{"everything_at_once", "q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f\xc3\xa9/",
                                                     "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f\xc3\xa9/\""}),
                         case_name);

struct BytesCase {
    std::string name;
    std::string bytes;
    std::size_t max_bytes;
    std::string escaped;
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class EscapedBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(EscapedBytes, Form) {
    EXPECT_EQ(swarmkeep::base::escaped_bytes(bytes_of(GetParam().bytes), GetParam().max_bytes), GetParam().escaped);
}

constexpr std::size_t k_all = static_cast<std::size_t>(-1);

INSTANTIATE_TEST_SUITE_P(Cases, EscapedBytes,
                         ::testing::Values(BytesCase{"empty", "", k_all, ""},
                                           BytesCase{"printable", "a b~", k_all, "a b~"},
                                           BytesCase{"quote_and_backslash", "a\"b\\", k_all, "a\\\"b\\\\"},
                                           BytesCase{"controls_as_hex", "\t\n\x7f", k_all, "\\x09\\x0a\\x7f"},
                                           BytesCase{"high_bytes_as_hex", "\xC3\xA9\xFF", k_all, "\\xc3\\xa9\\xff"},
                                           BytesCase{"nul", std::string("\0", 1), k_all, "\\x00"},
                                           BytesCase{"cut_after_the_limit", "abcdef", 4, "abcd..."},
                                           BytesCase{"exactly_the_limit", "abcd", 4, "abcd"}),
                         [](const auto& tc) { return tc.param.name; });

}  // namespace
