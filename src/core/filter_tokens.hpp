// The first half of the torrent list's filter expressions: cutting the text into
// tokens. The parser of the torrent service builds the expression tree from them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace core::filter_expr {

enum class FilterOp : unsigned char { Equal, NotEqual, Greater, Less, GreaterOrEqual, LessOrEqual, Contains };

struct FilterToken {
    enum class Kind : unsigned char { Word, Text, Number, Compare, And, Or, Open, Close };

    Kind kind;
    std::string text;               // Word (lower-cased) and Text (as written)
    double number = 0.0;            // Number: the numeral times its unit
    FilterOp op = FilterOp::Equal;  // Compare

    static FilterToken word(std::string text) { return {Kind::Word, std::move(text)}; }
    static FilterToken quoted(std::string text) { return {Kind::Text, std::move(text)}; }
    static FilterToken value(double number) { return {Kind::Number, {}, number}; }
    static FilterToken compare(FilterOp op) { return {Kind::Compare, {}, 0.0, op}; }
    static FilterToken of(Kind kind) { return {kind, {}}; }

    friend bool operator==(const FilterToken&, const FilterToken&) = default;
};

// Cuts the expression into tokens. Error: "unterminated string", "bad number: "
// + numeral, "unknown unit: " + unit, or "unexpected character: " + character.
[[nodiscard]] std::expected<std::vector<FilterToken>, std::string> tokenize(std::string_view expression);

// The error for a parser that stopped before the end of the token list.
[[nodiscard]] std::string unexpected_token_error(std::size_t position);

// Tokenizes the expression and hands the tokens to the parser, called as
// parse_or(tokens, position) with the position starting at 0 and left after the
// last token it used; returns its tree, or the first error: the tokenizer's, the
// parser's unchanged, or "unexpected token at position N" when tokens are left.
template <class ParseOr>
auto parse_with(std::string_view expression, ParseOr&& parse_or)
    -> std::invoke_result_t<ParseOr, const std::vector<FilterToken>&, std::size_t&> {
    using Result = std::invoke_result_t<ParseOr, const std::vector<FilterToken>&, std::size_t&>;
    auto tokens = tokenize(expression);
    if (!tokens) {
        return Result(std::unexpect, std::move(tokens.error()));
    }
    std::size_t position = 0;
    Result tree = std::forward<ParseOr>(parse_or)(std::as_const(*tokens), position);
    if (tree && position < tokens->size()) {
        return Result(std::unexpect, unexpected_token_error(position));
    }
    return tree;
}

}  // namespace core::filter_expr
