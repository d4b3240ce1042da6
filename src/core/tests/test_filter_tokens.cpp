/*
 * Checks how a filter expression is cut into tokens and how those tokens are handed to a parser.
 * Two parameterised suites cover the tokenizer, one comparing whole token lists and the other
 * exact error messages. The Parse tests then run parse_with using small parsers supplied here: it
 * tokenizes the text, calls the parser with the tokens and a position starting at 0, and reports
 * an error if the position stops short of the end. Errors from the tokenizer and from the parser
 * reach the caller unchanged.
 */
#include "core/filter_tokens.hpp"

#include <gtest/gtest.h>

using core::filter_expr::FilterOp;
using core::filter_expr::FilterToken;
using Kind = core::filter_expr::FilterToken::Kind;

namespace {

// The tokens are compared as a complete list, so an extra, missing or reordered token fails the
// case.
struct TokenCase {
    std::string name;
    std::string expression;
    std::vector<FilterToken> tokens;
};

class Tokenize : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, Tokens) {
    auto tokens = core::filter_expr::tokenize(GetParam().expression);
    // The error text is read only when the check fails, which is also the only time it exists.
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(*tokens, GetParam().tokens);
}

// Size units are powers of 1024, so 1.5GB is 1.5 * 1073741824 = 1610612736, and the rate units
// kbps, mbps and gbps use the same factors as kb, mb and gb. Words are lower-cased, quoted text is
// kept exactly. Two-character signs are taken before one-character ones, so >= does not split into
// > and =. No grammar is applied at this stage: a>=1<=2<3=4 is accepted as a plain run of tokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(
        TokenCase{"size_in_gb",
                  "Size > 1.5GB",
                  {FilterToken::word("size"), FilterToken::compare(FilterOp::Greater),
                   FilterToken::value(1.5 * 1073741824.0)}},
        TokenCase{
            "contains_keeps_quoted_case",
            "Name contains \"Ubuntu ISO\"",
            {FilterToken::word("name"), FilterToken::compare(FilterOp::Contains), FilterToken::quoted("Ubuntu ISO")}},
        TokenCase{"not_equal",
                  "ratio != 2",
                  {FilterToken::word("ratio"), FilterToken::compare(FilterOp::NotEqual), FilterToken::value(2)}},
        TokenCase{
            "two_char_signs_unspaced",
            "a>=1<=2<3=4",
            {FilterToken::word("a"), FilterToken::compare(FilterOp::GreaterOrEqual), FilterToken::value(1),
             FilterToken::compare(FilterOp::LessOrEqual), FilterToken::value(2), FilterToken::compare(FilterOp::Less),
             FilterToken::value(3), FilterToken::compare(FilterOp::Equal), FilterToken::value(4)}},
        TokenCase{"keywords_any_case",
                  "(a AND b) Or c CONTAINS d",
                  {FilterToken::of(Kind::Open), FilterToken::word("a"), FilterToken::of(Kind::And),
                   FilterToken::word("b"), FilterToken::of(Kind::Close), FilterToken::of(Kind::Or),
                   FilterToken::word("c"), FilterToken::compare(FilterOp::Contains), FilterToken::word("d")}},
        TokenCase{"word_characters", "_Tracker.Host_2", {FilterToken::word("_tracker.host_2")}},
        TokenCase{
            "units",
            "1b 2KB 3mb 4Gb 5tb 6bps 7kbps 8MBPS 9gbps",
            {FilterToken::value(1), FilterToken::value(2048), FilterToken::value(3 * 1048576.0),
             FilterToken::value(4 * 1073741824.0), FilterToken::value(5 * 1099511627776.0), FilterToken::value(6),
             FilterToken::value(7 * 1024.0), FilterToken::value(8 * 1048576.0), FilterToken::value(9 * 1073741824.0)}},
        TokenCase{"trailing_dot", "1.", {FilterToken::value(1)}},
        TokenCase{"white_space_kinds",
                  "\ta\r\n=\n1 ",
                  {FilterToken::word("a"), FilterToken::compare(FilterOp::Equal), FilterToken::value(1)}},
        TokenCase{"empty_quote", "\"\"", {FilterToken::quoted("")}},
        TokenCase{"quote_keeps_everything", "\"a (b) = 'c'\"", {FilterToken::quoted("a (b) = 'c'")}},
        TokenCase{"empty", "", {}}),
    [](const auto& tc) { return tc.param.name; });

struct ErrorCase {
    std::string name;
    std::string expression;
    std::string error;
};

class TokenizeError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TokenizeError, Message) {
    auto tokens = core::filter_expr::tokenize(GetParam().expression);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error(), GetParam().error);
}

// Letters directly after a number are read as its unit, which rules out exponents: 1e5 is the
// number 1 with the unit e. The unit is lower-cased before it is reported. Digits and dots are
// collected first and converted as a whole, so the error names all of 1.2.3. A character outside
// ASCII is reported with all its bytes, not just the first. A no-break space and a vertical tab do
// not count as blanks here.
INSTANTIATE_TEST_SUITE_P(Cases, TokenizeError,
                         ::testing::Values(ErrorCase{"unknown_unit", "10abc", "unknown unit: abc"},
                                           ErrorCase{"exponent_is_a_unit", "1e5", "unknown unit: e"},
                                           ErrorCase{"unit_lower_cased", "5KiB", "unknown unit: kib"},
                                           ErrorCase{"no_terabit_rate", "1tbps", "unknown unit: tbps"},
                                           ErrorCase{"no_single_letter_k", "1k", "unknown unit: k"},
                                           ErrorCase{"bad_number", "1.2.3", "bad number: 1.2.3"},
                                           ErrorCase{"bang_alone", "ratio ! 2", "unexpected character: !"},
                                           ErrorCase{"unterminated", "name = \"abc", "unterminated string"},
                                           ErrorCase{"non_ascii_after_word", "caf\xC3\xA9",
                                                     "unexpected character: \xC3\xA9"},
                                           ErrorCase{"no_break_space", "a\xC2\xA0=", "unexpected character: \xC2\xA0"},
                                           ErrorCase{"vertical_tab", "a\v", "unexpected character: \v"},
                                           ErrorCase{"other_sign", "a & b", "unexpected character: &"}),
                         [](const auto& tc) { return tc.param.name; });

// A parser of one comparison, standing in for the service's: Word, Compare, value.
std::expected<std::string, std::string> one_comparison(const std::vector<FilterToken>& tokens, std::size_t& pos) {
    // Each check tests the bound before it indexes, so a list that ends early gives an error and
    // not a read past the end.
    if (pos >= tokens.size() || tokens[pos].kind != Kind::Word) {
        return std::unexpected(std::string("expected field"));
    }
    if (pos + 1 >= tokens.size() || tokens[pos + 1].kind != Kind::Compare) {
        return std::unexpected(std::string("expected operator"));
    }
    if (pos + 2 >= tokens.size()) {
        return std::unexpected(std::string("expected value"));
    }
    // The result is just the field's name, enough for a test to see that the parser's own value
    // comes back.
    std::string tree = tokens[pos].text;
    // Moves past field, operator and value; parse_with uses the new position to notice tokens left
    // over.
    pos += 3;
    return tree;
}

TEST(Parse, TokensLeftOverAreAnError) {
    // Four tokens, of which the parser takes three. The reported position counts tokens from zero,
    // so the c is at 3.
    auto result = core::filter_expr::parse_with("a = b c", one_comparison);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unexpected token at position 3");
}

TEST(Parse, ParserResultAndErrorsPassThrough) {
    auto tree = core::filter_expr::parse_with("Seeds >= 10", one_comparison);
    ASSERT_TRUE(tree);
    // The field arrives lower-cased, because the parser sees tokens and not the original text.
    EXPECT_EQ(*tree, "seeds");
    // Two valid tokens, so this error can only come from the parser.
    auto parser_error = core::filter_expr::parse_with("a =", one_comparison);
    ASSERT_FALSE(parser_error);
    EXPECT_EQ(parser_error.error(), "expected value");
    // Here tokenizing already fails on the unit x, and that message is returned in place of any
    // from the parser.
    auto tokenizer_error = core::filter_expr::parse_with("a = 1x", one_comparison);
    ASSERT_FALSE(tokenizer_error);
    EXPECT_EQ(tokenizer_error.error(), "unknown unit: x");
}

TEST(Parse, EmptyExpressionReachesTheParserWithNoTokens) {
    // Starts at a count the empty expression cannot give, so the final 0 also proves that the
    // parser was called.
    std::size_t seen = 99;
    // The parser returns an int here and a string above, so parse_with takes its result type from
    // the parser. Position 0 with no tokens counts as fully consumed, and the call succeeds.
    auto result = core::filter_expr::parse_with(
        "  ", [&](const std::vector<FilterToken>& tokens, std::size_t& pos) -> std::expected<int, std::string> {
            seen = tokens.size();
            EXPECT_EQ(pos, 0u);
            return 0;
        });
    EXPECT_TRUE(result);
    EXPECT_EQ(seen, 0u);
}

}  // namespace
