// Torrent references given as text: decimal ids, 40-digit info hashes, bad input.
#include "swarmkeep/torrent_id.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using swarmkeep::TorrentIdOrHash;

struct Case {
    std::string name;
    std::string text;
    std::optional<std::uint64_t> id;  // the id it names
    std::optional<std::string> hash;  // the info hash it names, lower-case hex
    std::string error;                // otherwise the failure's text
};

class ParseReference : public testing::TestWithParam<Case> {};

TEST_P(ParseReference, GivesTheIdTheHashOrTheError) {
    const Case& c = GetParam();
    const auto parsed = TorrentIdOrHash::parse(c.text);
    if (c.id) {
        ASSERT_TRUE(parsed) << parsed.error().chain();
        ASSERT_NE(parsed->id(), nullptr);
        EXPECT_EQ(*parsed->id(), *c.id);
    } else if (c.hash) {
        ASSERT_TRUE(parsed) << parsed.error().chain();
        ASSERT_NE(parsed->info_hash(), nullptr);
        EXPECT_EQ(parsed->info_hash()->to_hex(), *c.hash);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message().substr(0, c.error.size()), c.error);
    }
}

const std::string k_forty_digits = "0123456789012345678901234567890123456789";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseReference,
    testing::Values(Case{"Id", "42", 42, std::nullopt, ""}, Case{"IdWithPlus", "+42", 42, std::nullopt, ""},
                    Case{"Zero", "0", 0, std::nullopt, ""},
                    Case{"LargestId", "18446744073709551615", 18446744073709551615ull, std::nullopt, ""},
                    Case{"SeventeenDigits", "12345678901234567", 12345678901234567ull, std::nullopt, ""},
                    Case{"HashOfDigitsOnly", k_forty_digits, std::nullopt, k_forty_digits, ""},
                    Case{"HashUpperCase", "ABCDEF0123456789ABCDEF0123456789abcdef01", std::nullopt,
                         "abcdef0123456789abcdef0123456789abcdef01", ""},
                    Case{"JustAboveTheLargestId", "18446744073709551616", std::nullopt, std::nullopt,
                         "number too large to fit in target type"},
                    Case{"FortyOneDigits", k_forty_digits + "0", std::nullopt, std::nullopt,
                         "number too large to fit in target type"},
                    Case{"Negative", "-1", std::nullopt, std::nullopt, "invalid digit found in string"},
                    Case{"LonePlus", "+", std::nullopt, std::nullopt, "invalid digit found in string"},
                    Case{"LoneMinus", "-", std::nullopt, std::nullopt, "invalid digit found in string"},
                    Case{"TwoPluses", "++1", std::nullopt, std::nullopt, "invalid digit found in string"},
                    Case{"TrailingLetter", "4a", std::nullopt, std::nullopt, "invalid digit found in string"},
                    Case{"LeadingSpace", " 42", std::nullopt, std::nullopt, "invalid digit found in string"},
                    Case{"Empty", "", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
                    Case{"FortyCharactersNotHex", "0123456789abcdef0123456789abcdef0123456g", std::nullopt,
                         std::nullopt, "invalid hex sha1 hash"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
