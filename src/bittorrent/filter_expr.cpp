// Parsing filter expressions and testing torrent rows against them.
#include "bittorrent/filter_expr.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace bittorrent::filter_expr {

namespace {

using Kind = FilterToken::Kind;
using session::TorrentStatus;
using session::TorrentSummary;

constexpr std::string_view too_deep = "expression nested too deeply";

// A sub-tree and its depth (a comparison is 1).
struct Parsed {
    FilterExpr expr;
    std::size_t depth = 1;
};
using Step = std::expected<Parsed, std::string>;

bool next_is(const std::vector<FilterToken>& tokens, std::size_t position, Kind kind) {
    return position < tokens.size() && tokens[position].kind == kind;
}

Step or_level(const std::vector<FilterToken>& tokens, std::size_t& position, std::size_t nesting);

template <class Node>
Step combine(Parsed left, Parsed right, std::size_t nesting) {
    const std::size_t depth = std::max(left.depth, right.depth) + 1;
    if (nesting + depth > max_depth) {
        return std::unexpected(std::string(too_deep));
    }
    Node node{std::make_unique<FilterExpr>(std::move(left.expr)), std::make_unique<FilterExpr>(std::move(right.expr))};
    return Parsed{FilterExpr{std::move(node)}, depth};
}

Step primary_level(const std::vector<FilterToken>& tokens, std::size_t& position, std::size_t nesting) {
    if (next_is(tokens, position, Kind::Word)) {
        FilterComparison comparison;
        comparison.field = tokens[position++].text;
        if (!next_is(tokens, position, Kind::Compare)) {
            return std::unexpected(std::string("expected operator"));
        }
        comparison.op = tokens[position++].op;
        if (next_is(tokens, position, Kind::Word) || next_is(tokens, position, Kind::Text)) {
            comparison.value = tokens[position++].text;
        } else if (next_is(tokens, position, Kind::Number)) {
            comparison.value = tokens[position++].number;
        } else {
            return std::unexpected(std::string("expected value"));
        }
        return Parsed{FilterExpr{std::move(comparison)}, 1};
    }
    if (next_is(tokens, position, Kind::Open)) {
        // What the parentheses hold is at least one level deep.
        if (nesting + 2 > max_depth) {
            return std::unexpected(std::string(too_deep));
        }
        ++position;
        Step inner = or_level(tokens, position, nesting + 1);
        if (!inner) {
            return inner;
        }
        if (!next_is(tokens, position, Kind::Close)) {
            return std::unexpected(std::string("expected )"));
        }
        ++position;
        return inner;
    }
    return std::unexpected(std::string("expected field name"));
}

Step and_level(const std::vector<FilterToken>& tokens, std::size_t& position, std::size_t nesting) {
    Step left = primary_level(tokens, position, nesting);
    while (left && next_is(tokens, position, Kind::And)) {
        ++position;
        Step right = primary_level(tokens, position, nesting);
        if (!right) {
            return right;
        }
        left = combine<FilterAnd>(std::move(*left), std::move(*right), nesting);
    }
    return left;
}

Step or_level(const std::vector<FilterToken>& tokens, std::size_t& position, std::size_t nesting) {
    Step left = and_level(tokens, position, nesting);
    while (left && next_is(tokens, position, Kind::Or)) {
        ++position;
        Step right = and_level(tokens, position, nesting);
        if (!right) {
            return right;
        }
        left = combine<FilterOr>(std::move(*left), std::move(*right), nesting);
    }
    return left;
}

ParseResult tree_of(Step step) {
    if (!step) {
        return std::unexpected(std::move(step.error()));
    }
    return std::move(step->expr);
}

std::string lower(std::string_view text) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::optional<double> number_field(std::string_view field, const TorrentSummary& s) {
    if (field == "dl")
        return static_cast<double>(s.download_rate);
    if (field == "ul")
        return static_cast<double>(s.upload_rate);
    if (field == "size")
        return static_cast<double>(s.size);
    if (field == "ratio")
        return static_cast<double>(s.ratio);
    if (field == "progress")
        return static_cast<double>(s.progress * 100.0F);
    return std::nullopt;
}

std::optional<std::string_view> text_field(std::string_view field, const TorrentSummary& s) {
    if (field == "name")
        return s.name;
    if (field == "label")
        return s.label;
    if (field == "status")
        return status_word(s.state);
    return std::nullopt;
}

bool compare_number(double f, FilterOp op, double v) {
    switch (op) {
    case FilterOp::Equal:
        return f == v;
    case FilterOp::NotEqual:
        return f != v;
    case FilterOp::Greater:
        return f > v;
    case FilterOp::Less:
        return f < v;
    case FilterOp::GreaterOrEqual:
        return f >= v;
    case FilterOp::LessOrEqual:
        return f <= v;
    case FilterOp::Contains:
        return false;
    }
    return false;
}

bool matches_comparison(const FilterComparison& c, const TorrentSummary& s) {
    if (const auto f = number_field(c.field, s)) {
        const double* v = std::get_if<double>(&c.value);
        return v != nullptr && compare_number(*f, c.op, *v);
    }
    if (const auto text = text_field(c.field, s)) {
        return compare_text(*text, c.op, c.value);
    }
    return false;
}

}  // namespace

ParseResult parse_or(const std::vector<FilterToken>& tokens, std::size_t& position) {
    return tree_of(or_level(tokens, position, 0));
}

ParseResult parse_and(const std::vector<FilterToken>& tokens, std::size_t& position) {
    return tree_of(and_level(tokens, position, 0));
}

ParseResult parse_primary(const std::vector<FilterToken>& tokens, std::size_t& position) {
    return tree_of(primary_level(tokens, position, 0));
}

ParseResult parse(std::string_view expression) {
    return core::filter_expr::parse_with(expression, [](const std::vector<FilterToken>& tokens, std::size_t& position) {
        return parse_or(tokens, position);
    });
}

bool matches(const FilterExpr& expression, const TorrentSummary& summary) {
    if (const auto* a = std::get_if<FilterAnd>(&expression.node)) {
        return matches(*a->left, summary) && matches(*a->right, summary);
    }
    if (const auto* o = std::get_if<FilterOr>(&expression.node)) {
        return matches(*o->left, summary) || matches(*o->right, summary);
    }
    return matches_comparison(std::get<FilterComparison>(expression.node), summary);
}

bool compare_text(std::string_view field, FilterOp op, const std::variant<std::string, double>& value) {
    const std::string* v = std::get_if<std::string>(&value);
    if (v == nullptr) {
        return false;
    }
    const std::string a = lower(field);
    const std::string b = lower(*v);
    switch (op) {
    case FilterOp::Equal:
        return a == b;
    case FilterOp::NotEqual:
        return a != b;
    case FilterOp::Contains:
        return a.find(b) != std::string::npos;
    default:
        return false;
    }
}

std::string_view status_word(TorrentStatus state) {
    switch (state) {
    case TorrentStatus::Unknown:
        return "unknown";
    case TorrentStatus::Error:
        return "error";
    case TorrentStatus::CheckingFiles:
        return "checking";
    case TorrentStatus::Downloading:
    case TorrentStatus::DownloadingMetadata:
        return "downloading";
    case TorrentStatus::DownloadingPaused:
    case TorrentStatus::UploadingPaused:
        return "paused";
    case TorrentStatus::DownloadingQueued:
    case TorrentStatus::UploadingQueued:
        return "queued";
    case TorrentStatus::Uploading:
        return "uploading";
    }
    return "unknown";
}

}  // namespace bittorrent::filter_expr
