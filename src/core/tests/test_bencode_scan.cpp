// The in-place bencoded value scanner: lookups return the stored
// encoding of a value, malformed input gives nothing.
#include <gtest/gtest.h>

#include "core/bencode_scan.hpp"

namespace {

namespace scan = core::bencode_scan;
using swarmkeep_bencode::as_bytes;
using swarmkeep_bencode::as_text;

std::optional<std::string> lookup(std::string_view dict, std::string_view key) {
    const auto v = scan::dict_value(as_bytes(dict), key);
    return v ? std::optional<std::string>(std::string(as_text(*v))) : std::nullopt;
}

TEST(DictValue, ReturnsTheWholeEncodingOfANestedDictionary) {
    const auto v = lookup("d4:infod6:lengthi1eee", "info");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "d6:lengthi1ee");
    EXPECT_EQ(v->size(), 13u);
}

TEST(DictValue, FirstOfTwoEqualKeysCounts) { EXPECT_EQ(lookup("d1:ai1e1:ai2ee", "a"), "i1e"); }

TEST(DictValue, KeysNeedNotBeSorted) { EXPECT_EQ(lookup("d1:bi2e1:a3:xyze", "a"), "3:xyz"); }

struct NothingCase {
    const char* name;
    const char* bytes;
    const char* key;
};

class DictValueNothing : public ::testing::TestWithParam<NothingCase> {};

TEST_P(DictValueNothing, GivesNothing) { EXPECT_FALSE(lookup(GetParam().bytes, GetParam().key)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DictValueNothing,
    ::testing::Values(NothingCase{"list", "l1:ae", "a"}, NothingCase{"lone_d", "d", "a"},
                      NothingCase{"missing_key", "d1:ai1ee", "b"},
                      // The last value runs past the end: keys after the last complete entry are not found.
                      NothingCase{"truncated_after", "d1:ai1e1:b5:xye", "b"},
                      NothingCase{"integer_key", "di1ei2ee", "a"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DictValue, EntriesBeforeATruncatedValueAreStillFound) { EXPECT_EQ(lookup("d1:ai1e1:b5:xye", "a"), "i1e"); }

struct StringCase {
    const char* name;
    const char* bytes;
    std::optional<std::string> value;
};

class ReadString : public ::testing::TestWithParam<StringCase> {};

TEST_P(ReadString, ReadsTheLengthAsWritten) {
    const auto s = scan::read_string(as_bytes(GetParam().bytes), 0);
    if (!GetParam().value) {
        EXPECT_FALSE(s);
        return;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(as_text(s->bytes), *GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadString,
    ::testing::Values(StringCase{"plain", "3:abc", "abc"}, StringCase{"leading_plus", "+3:abc", "abc"},
                      StringCase{"leading_zeros", "003:abc", "abc"}, StringCase{"empty", "0:", ""},
                      StringCase{"minus", "-3:abc", std::nullopt}, StringCase{"letter", "3a:abc", std::nullopt},
                      StringCase{"lone_plus", "+:abc", std::nullopt}, StringCase{"two_plus", "++3:abc", std::nullopt},
                      StringCase{"too_long", "4:abc", std::nullopt}, StringCase{"no_colon", "3abc", std::nullopt},
                      StringCase{"overflow", "99999999999999999999:a", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

struct IntCase {
    const char* name;
    const char* bytes;
    std::optional<std::int64_t> value;
};

class ReadInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ReadInt, AcceptsSignsAndLeadingZeros) {
    EXPECT_EQ(scan::read_int(as_bytes(GetParam().bytes)), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInt,
    ::testing::Values(IntCase{"negative", "i-42e", -42}, IntCase{"plus", "i+7e", 7}, IntCase{"zeros", "i007e", 7},
                      IntCase{"minus_zero", "i-0e", 0}, IntCase{"max", "i9223372036854775807e", INT64_MAX},
                      IntCase{"min", "i-9223372036854775808e", INT64_MIN},
                      IntCase{"past_max", "i9223372036854775808e", std::nullopt}, IntCase{"empty", "ie", std::nullopt},
                      IntCase{"lone_minus", "i-e", std::nullopt}, IntCase{"fraction", "i1.5e", std::nullopt},
                      IntCase{"trailing", "i1ex", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SkipValue, NestingIsLimitedTo32LevelsBelowTheStart) {
    const std::string ok = std::string(33, 'l') + std::string(33, 'e');
    const std::string deep = std::string(34, 'l') + std::string(34, 'e');
    EXPECT_EQ(scan::skip_value(as_bytes(ok), 0), ok.size());
    EXPECT_FALSE(scan::skip_value(as_bytes(deep), 0));
}

TEST(ReadText, EmptyStringIsNothingButItsBytesAreEmpty) {
    EXPECT_FALSE(scan::read_text(as_bytes("0:")));
    const auto b = scan::read_bytes(as_bytes("0:"));
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->empty());
    EXPECT_EQ(scan::read_text(as_bytes("3:a\xff"
                                       "b")),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(DictWalker, GivesPairsInStoredOrderAndStopsAtABrokenPair) {
    scan::DictWalker w(as_bytes("d1:bi1e1:a1:xli1ee"));
    auto e = w.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(as_text(e->key), "b");
    e = w.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(as_text(e->key), "a");
    EXPECT_EQ(as_text(e->value), "1:x");
    // "li1ee" in key position is not a string: the walk ends there.
    EXPECT_FALSE(w.next());
    EXPECT_FALSE(w.closed());
}

}  // namespace
