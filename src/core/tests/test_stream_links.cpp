// Stream-link tokens and the compatibility Web API's form fields.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/stream_links.hpp"

namespace {

namespace stream_links = core::stream_links;
using std::chrono::seconds;

const std::string hash = "0123456789abcdef0123456789abcdef01234567";

bool is_token(const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class StreamLinks : public ::testing::Test {
protected:
    ~StreamLinks() override { stream_links::clear_store(); }
};

TEST_F(StreamLinks, NoTokenWithoutAWebServer) {
    stream_links::clear_store();
    EXPECT_EQ(stream_links::mint_token(hash, 0), std::nullopt);
}

TEST_F(StreamLinks, TokensAreDistinctAndStored) {
    auto store = std::make_shared<stream_links::TokenStore>();
    stream_links::install_store(store);
    const auto a = stream_links::mint_token(hash, 3);
    const auto b = stream_links::mint_token(hash, 3);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_token(*a)) << *a;
    EXPECT_NE(*a, *b);
    std::lock_guard lock(store->mutex);
    ASSERT_EQ(store->tokens.size(), 2U);
    EXPECT_EQ(store->tokens.at(*a).target, (stream_links::StreamTarget{hash, 3}));
    EXPECT_EQ(store->tokens.at(*b).target, (stream_links::StreamTarget{hash, 3}));
}

TEST_F(StreamLinks, MintingPurgesExpiredTokens) {
    auto store = std::make_shared<stream_links::TokenStore>();
    const auto now = std::chrono::steady_clock::now();
    store->tokens["old"] = {{hash, 0}, now - seconds(1800)};
    store->tokens["young"] = {{hash, 0}, now - seconds(1790)};
    stream_links::install_store(store);
    ASSERT_TRUE(stream_links::mint_token(hash, 1).has_value());
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(store->tokens.count("old"), 0U);
    EXPECT_EQ(store->tokens.count("young"), 1U);
    EXPECT_EQ(store->tokens.size(), 2U);
}

TEST_F(StreamLinks, ExpiryCountsWholeSeconds) {
    const auto t0 = std::chrono::steady_clock::time_point{};
    EXPECT_FALSE(stream_links::expired(t0, t0 + seconds(1799) + std::chrono::milliseconds(999)));
    EXPECT_TRUE(stream_links::expired(t0, t0 + seconds(1800)));
}

TEST_F(StreamLinks, ClearedSlotMintsNothing) {
    stream_links::install_store(std::make_shared<stream_links::TokenStore>());
    stream_links::clear_store();
    EXPECT_EQ(stream_links::mint_token(hash, 0), std::nullopt);
}

TEST_F(StreamLinks, BadHashMintsNothing) {
    auto store = std::make_shared<stream_links::TokenStore>();
    stream_links::install_store(store);
    EXPECT_EQ(stream_links::mint_token("xyz", 0), std::nullopt);
    EXPECT_TRUE(store->tokens.empty());
}

struct TargetCase {
    const char* name;
    std::string text;
    std::optional<std::string> parsed;
};

class ParseTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, Accepts40HexDigits) {
    const auto target = stream_links::parse_target(GetParam().text, 7);
    if (!GetParam().parsed) {
        EXPECT_EQ(target, std::nullopt);
        return;
    }
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, (stream_links::StreamTarget{*GetParam().parsed, 7}));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTarget,
    ::testing::Values(TargetCase{"lower", hash, hash},
                      TargetCase{"upper_with_blanks", "  0123456789ABCDEF0123456789ABCDEF01234567\n", hash},
                      TargetCase{"v2_hash", hash + "0123456789abcdef0123456789ab", std::nullopt},
                      TargetCase{"too_short", hash.substr(1), std::nullopt},
                      TargetCase{"not_hex", "g123456789abcdef0123456789abcdef01234567", std::nullopt},
                      TargetCase{"inner_blank", "0123456789abcdef0123 56789abcdef01234567", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FormField, AbsentFieldIsEmptyText) {
    const webui::qbt::FormFields fields{{"hashes", "abc"}, {"tags", ""}};
    EXPECT_EQ(webui::qbt::form_field(fields, "hashes"), "abc");
    EXPECT_EQ(webui::qbt::form_field(fields, "tags"), "");
    EXPECT_EQ(webui::qbt::form_field(fields, "category"), "");
}

}  // namespace
