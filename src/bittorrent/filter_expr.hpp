// The torrent list's filter expressions: the grammar over the tokens of
// core/filter_tokens, the parsed tree, and its test against one torrent row.
//
//   or-expr  := and-expr ("or" and-expr)*
//   and-expr := primary ("and" primary)*
//   primary  := field operator value | "(" or-expr ")"
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bittorrent/torrent_summary.hpp"
#include "core/filter_tokens.hpp"

namespace bittorrent::filter_expr {

using core::filter_expr::FilterOp;
using core::filter_expr::FilterToken;

struct FilterExpr;

struct FilterAnd {
    std::unique_ptr<FilterExpr> left;
    std::unique_ptr<FilterExpr> right;
};

struct FilterOr {
    std::unique_ptr<FilterExpr> left;
    std::unique_ptr<FilterExpr> right;
};

struct FilterComparison {
    std::string field;  // lower-cased; a name no field has never matches
    FilterOp op = FilterOp::Equal;
    std::variant<std::string, double> value;
};

struct FilterExpr {
    std::variant<FilterComparison, FilterAnd, FilterOr> node;
};

// Deepest expression a parse accepts: a comparison is one level, and each "("
// and each "and"/"or" around it adds one. A deeper expression is refused, so
// that neither parsing nor evaluating it can run out of stack.
inline constexpr std::size_t max_depth = 256;

using ParseResult = std::expected<FilterExpr, std::string>;

// The grammar levels. Each parses from `position` and leaves it after the last
// token used. Errors: "expected field name", "expected operator", "expected
// value", "expected )", "expression nested too deeply".
[[nodiscard]] ParseResult parse_or(const std::vector<FilterToken>& tokens, std::size_t& position);
[[nodiscard]] ParseResult parse_and(const std::vector<FilterToken>& tokens, std::size_t& position);
[[nodiscard]] ParseResult parse_primary(const std::vector<FilterToken>& tokens, std::size_t& position);

// Tokenizes and parses the whole text; tokens left over give "unexpected token
// at position N".
[[nodiscard]] ParseResult parse(std::string_view expression);

// Whether the row passes. Never fails.
[[nodiscard]] bool matches(const FilterExpr& expression, const session::TorrentSummary& summary);

// "=", "!=" and "contains" on the full Unicode lower-case forms of both texts;
// a number value and every other operator give false.
[[nodiscard]] bool compare_text(std::string_view field, FilterOp op, const std::variant<std::string, double>& value);

// The status word of a state: "unknown", "error", "checking", "downloading",
// "paused" or "uploading".
[[nodiscard]] std::string_view status_word(session::TorrentStatus state);

}  // namespace bittorrent::filter_expr
