// The stored intents of adds under way, as the next start reads them after a
// crash: each line whole, or left out when it cannot be read.
#include <gtest/gtest.h>

#include "bittorrent/add_intents.hpp"

namespace {

namespace bs = bittorrent::session;

const std::string k_hash(40, 'a');

struct ReadCase {
    const char* name;
    std::string text;
    std::map<std::string, bs::AddIntent> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class StoredIntents : public testing::TestWithParam<ReadCase> {};

TEST_P(StoredIntents, AreReadWholeOrLeftOut) { EXPECT_EQ(bs::read_add_intents(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, StoredIntents,
    testing::Values(
        ReadCase{
            "everything",
            k_hash + " 3 1,2 1.5 90\n",
            {{k_hash, bs::AddIntent{.label_id = 3, .tag_ids = {1, 2}, .ratio_limit = 1.5, .seed_time_limit = 90}}}},
        ReadCase{"tags_alone", k_hash + " - 7 - -\n", {{k_hash, bs::AddIntent{.tag_ids = {7}}}}},
        ReadCase{"no_last_line_break", k_hash + " 3 - - -", {{k_hash, bs::AddIntent{.label_id = 3}}}},
        ReadCase{"a_field_missing", k_hash + " 3 1,2 1.5\n", {}},
        ReadCase{"not_a_hash", std::string(39, 'a') + " 3 - - -\n", {}},
        ReadCase{"a_broken_number", k_hash + " 3x - - -\n" + k_hash + " - 1,,2 - -\n", {}},
        ReadCase{"a_ratio_that_is_no_number", k_hash + " - - nan -\n", {}},
        ReadCase{"a_broken_line_among_good_ones",
                 k_hash + " 3 - - -\nrubbish\n" + std::string(40, 'b') + " - - 0 0\n",
                 {{k_hash, bs::AddIntent{.label_id = 3}},
                  {std::string(40, 'b'), bs::AddIntent{.ratio_limit = 0.0, .seed_time_limit = 0}}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// What is written is read back as it was given.
TEST(StoredIntents, AreReadBackAsWritten) {
    const std::map<std::string, bs::AddIntent> intents{
        {k_hash, bs::AddIntent{.label_id = -1, .tag_ids = {4, 5, 6}, .ratio_limit = 0.1, .seed_time_limit = 0}},
        {std::string(40, 'c'), bs::AddIntent{.label_id = 2}}};
    EXPECT_EQ(bs::read_add_intents(bs::add_intents_text(intents)), intents);
}

// An add that gives its torrent nothing beyond a row of its own needs no intent.
TEST(StoredIntents, AreNeededOnlyForWhatARowOfItsOwnLacks) {
    EXPECT_FALSE(bs::add_intent_of(bs::AddTorrentOptions{}));
    bs::AddTorrentOptions tagged;
    tagged.tag_ids = {1};
    EXPECT_TRUE(bs::add_intent_of(tagged));
}

}  // namespace
