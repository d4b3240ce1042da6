// Filter expressions: their grammar, error texts, the nesting limit, and which
// torrent rows they let through.
#include "bittorrent/filter_expr.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace fe = bittorrent::filter_expr;
using bittorrent::session::TorrentStatus;
using bittorrent::session::TorrentSummary;

TorrentSummary row(std::string name, TorrentStatus state) {
    TorrentSummary s;
    s.name = std::move(name);
    s.state = state;
    return s;
}

TorrentSummary big_seed() {
    TorrentSummary s = row("Debian 12 netinst", TorrentStatus::Uploading);
    s.size = 3ULL * 1073741824ULL;
    s.upload_rate = 2048;
    s.download_rate = 0;
    s.ratio = 1.5F;
    s.progress = 1.0F;
    s.label = "Linux";
    return s;
}

struct MatchCase {
    const char* name;
    const char* expression;
    TorrentSummary summary;
    bool expected;
};

class Matches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matches, Row) {
    const auto expr = fe::parse(GetParam().expression);
    ASSERT_TRUE(expr.has_value()) << expr.error();
    EXPECT_EQ(fe::matches(*expr, GetParam().summary), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Matches,
    ::testing::Values(
        MatchCase{"paused_unfinished", "status = paused", row("a", TorrentStatus::DownloadingPaused), true},
        MatchCase{"paused_finished", "status = paused", row("a", TorrentStatus::UploadingPaused), true},
        MatchCase{"waiting_for_a_slot_is_queued", "status = queued", row("a", TorrentStatus::DownloadingQueued), true},
        MatchCase{"waiting_for_a_slot_is_not_paused", "status = paused", row("a", TorrentStatus::UploadingQueued),
                  false},
        MatchCase{"downloading", "status = downloading", row("a", TorrentStatus::Downloading), true},
        MatchCase{"fetching_metadata_is_downloading", "status = downloading",
                  row("a", TorrentStatus::DownloadingMetadata), true},
        MatchCase{"checking", "status = checking", row("a", TorrentStatus::CheckingFiles), true},
        MatchCase{"seeding_is_uploading", "status = uploading", big_seed(), true},
        MatchCase{"name_contains_both_sides_lowered", "name contains ubuntu",
                  row("UBUNTU 24.04 Desktop", TorrentStatus::Downloading), true},
        MatchCase{"unicode_lower_case", "name = \"ÉTÉ\"", row("été", TorrentStatus::Downloading), true},
        MatchCase{"quoted_value", "name contains \"12 NET\"", big_seed(), true},
        MatchCase{"not_equal_text", "label != linux", big_seed(), false},
        MatchCase{"size_with_unit", "size > 2GB", big_seed(), true},
        MatchCase{"size_equal_units", "size = 3gb", big_seed(), true},
        MatchCase{"rate_unit", "ul >= 2kbps and dl = 0", big_seed(), true},
        MatchCase{"ratio", "ratio < 1.5", big_seed(), false},
        MatchCase{"progress_in_percent", "progress = 100", big_seed(), true},
        MatchCase{"number_field_text_value", "size = big", big_seed(), false},
        MatchCase{"text_field_number_value", "name = 12", row("12", TorrentStatus::Downloading), false},
        MatchCase{"contains_on_number", "size contains 3", big_seed(), false},
        MatchCase{"order_on_text", "name > a", big_seed(), false},
        MatchCase{"unknown_field", "tracker = x", big_seed(), false},
        MatchCase{"or_binds_looser", "size < 1 and ratio > 100 or label = linux", big_seed(), true},
        MatchCase{"parentheses", "size < 1 and (ratio > 100 or label = linux)", big_seed(), false}),
    [](const auto& p) { return std::string(p.param.name); });

struct ErrorCase {
    const char* name;
    std::string expression;
    std::string error;
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, Text) {
    const auto expr = fe::parse(GetParam().expression);
    ASSERT_FALSE(expr.has_value());
    EXPECT_EQ(expr.error(), GetParam().error);
}

std::string repeated(std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += part;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrors,
    ::testing::Values(
        ErrorCase{"empty", "", "expected field name"}, ErrorCase{"number_first", "5 = size", "expected field name"},
        ErrorCase{"missing_operator", "name ubuntu", "expected operator"},
        ErrorCase{"missing_value", "name =", "expected value"},
        ErrorCase{"operator_as_value", "size > >", "expected value"}, ErrorCase{"unclosed", "(name = a", "expected )"},
        ErrorCase{"dangling_and", "name = a and", "expected field name"},
        ErrorCase{"left_over", "name = a name = b", "unexpected token at position 3"},
        ErrorCase{"stray_close", "name = a)", "unexpected token at position 3"},
        ErrorCase{"tokenizer_error", "name = \"a", "unterminated string"},
        ErrorCase{"deep_parentheses", repeated("(", 100000) + "a = 1" + repeated(")", 100000),
                  "expression nested too deeply"},
        ErrorCase{"just_past_the_limit", repeated("(", 256) + "a = 1" + repeated(")", 256),
                  "expression nested too deeply"},
        ErrorCase{"long_chain", "a = 1" + repeated(" and a = 1", 100000), "expression nested too deeply"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NestingLimit, ExpressionsWithinItParseAndMatch) {
    const auto nested = fe::parse(repeated("(", 255) + "name = a" + repeated(")", 255));
    ASSERT_TRUE(nested.has_value()) << nested.error();
    EXPECT_TRUE(fe::matches(*nested, row("A", TorrentStatus::Downloading)));

    const auto chain = fe::parse("name = x" + repeated(" or name = x", 200) + " or name = a");
    ASSERT_TRUE(chain.has_value()) << chain.error();
    EXPECT_TRUE(fe::matches(*chain, row("a", TorrentStatus::Downloading)));
}

TEST(Grammar, LevelsAdvanceThePosition) {
    const auto tokens = core::filter_expr::tokenize("a = 1 and b = 2 or c = 3");
    ASSERT_TRUE(tokens.has_value());
    std::size_t position = 0;
    ASSERT_TRUE(fe::parse_primary(*tokens, position).has_value());
    EXPECT_EQ(position, 3U);
    position = 0;
    ASSERT_TRUE(fe::parse_and(*tokens, position).has_value());
    EXPECT_EQ(position, 7U);
    position = 0;
    const auto tree = fe::parse_or(*tokens, position);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(position, tokens->size());
    // Or at the top, the and-part on its left.
    const auto* top = std::get_if<fe::FilterOr>(&tree->node);
    ASSERT_NE(top, nullptr);
    EXPECT_NE(std::get_if<fe::FilterAnd>(&top->left->node), nullptr);
    EXPECT_NE(std::get_if<fe::FilterComparison>(&top->right->node), nullptr);
}

TEST(CompareText, OperatorsOnText) {
    EXPECT_TRUE(fe::compare_text("Straße", fe::FilterOp::Contains, std::string("STRASSE").substr(0, 4)));
    EXPECT_TRUE(fe::compare_text("ABC", fe::FilterOp::NotEqual, std::string("abd")));
    EXPECT_FALSE(fe::compare_text("abc", fe::FilterOp::LessOrEqual, std::string("abc")));
    EXPECT_FALSE(fe::compare_text("1", fe::FilterOp::Equal, 1.0));
}

}  // namespace
