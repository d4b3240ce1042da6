// The strict reader: BEP 3's examples, every refusal rule, raw bytes and prefixes.
#include "swarmkeep/bencode/decode.hpp"

#include <string>

#include <gtest/gtest.h>

#include "swarmkeep/bencode/errc.hpp"

namespace {

using namespace swarmkeep_bencode;

struct Invalid {
    const char* name;
    std::string input;
    Errc code;
    std::string message;
};

class RefusedInput : public testing::TestWithParam<Invalid> {};

TEST_P(RefusedInput, FailsWithCodeAndOffset) {
    const Invalid& c = GetParam();
    auto r = decode(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), c.code);
    EXPECT_EQ(r.error().chain(), c.message);
}

const std::string deep_list = std::string(129, 'l') + std::string(129, 'e');

INSTANTIATE_TEST_SUITE_P(
    Bencode, RefusedInput,
    testing::Values(
        Invalid{"Empty", "", Errc::truncated, "unexpected end of input at byte 0"},
        Invalid{"NegativeZero", "i-0e", Errc::negative_zero, "negative zero at byte 0"},
        Invalid{"LeadingZero", "i03e", Errc::leading_zero, "integer with a leading zero at byte 0"},
        Invalid{"NegativeLeadingZero", "i-03e", Errc::leading_zero, "integer with a leading zero at byte 0"},
        Invalid{"PlusSign", "i+3e", Errc::invalid_integer, "invalid integer at byte 0"},
        Invalid{"NoDigits", "ie", Errc::invalid_integer, "invalid integer at byte 0"},
        Invalid{"LoneMinus", "i-e", Errc::invalid_integer, "invalid integer at byte 0"},
        Invalid{"Fraction", "i1.5e", Errc::invalid_integer, "invalid integer at byte 0"},
        Invalid{"IntegerTooBig", "i9223372036854775808e", Errc::integer_overflow,
                "integer out of the 64-bit range at byte 0"},
        Invalid{"IntegerTooSmall", "i-9223372036854775809e", Errc::integer_overflow,
                "integer out of the 64-bit range at byte 0"},
        Invalid{"UnterminatedInteger", "i42", Errc::truncated, "unexpected end of input at byte 3"},
        Invalid{"LengthLeadingZero", "03:abc", Errc::leading_zero, "string length with a leading zero at byte 0"},
        Invalid{"SignedLength", "-3:abc", Errc::unexpected_byte, "unexpected byte 0x2d at byte 0"},
        Invalid{"LengthPastEnd", "5:abc", Errc::truncated,
                "byte string of length 5 runs past the end of the input at byte 0"},
        Invalid{"HugeLength", "99999999999999999999:x", Errc::invalid_length, "string length out of range at byte 0"},
        Invalid{"LengthWithoutColon", "3abc", Errc::invalid_length, "invalid string length at byte 0"},
        Invalid{"IntegerKey", "di1e3:abce", Errc::key_not_string, "dictionary key is not a byte string at byte 1"},
        Invalid{"ListKey", "dle3:abce", Errc::key_not_string, "dictionary key is not a byte string at byte 1"},
        Invalid{"DuplicateKey", "d1:ai1e1:ai2ee", Errc::duplicate_key, "duplicate dictionary key \"a\" at byte 7"},
        Invalid{"DuplicateKeyUnsorted", "d1:bi1e1:ai1e1:bi2ee", Errc::duplicate_key,
                "duplicate dictionary key \"b\" at byte 13"},
        Invalid{"KeyWithoutValue", "d1:ae", Errc::unexpected_byte, "unexpected byte 0x65 at byte 4"},
        Invalid{"UnterminatedList", "li1e", Errc::truncated, "unexpected end of input at byte 4"},
        Invalid{"UnterminatedDict", "d1:ai1e", Errc::truncated, "unexpected end of input at byte 7"},
        Invalid{"StrayByte", "x", Errc::unexpected_byte, "unexpected byte 0x78 at byte 0"},
        Invalid{"LoneEnd", "e", Errc::unexpected_byte, "unexpected byte 0x65 at byte 0"},
        Invalid{"TrailingBytes", "i1ex", Errc::trailing_bytes, "trailing bytes after the value at byte 3"},
        Invalid{"TwoValues", "i1ei2e", Errc::trailing_bytes, "trailing bytes after the value at byte 3"},
        Invalid{"TooDeep", deep_list, Errc::too_deep, "nesting deeper than 128 levels at byte 128"}),
    [](const testing::TestParamInfo<Invalid>& p) { return std::string(p.param.name); });

TEST(Decode, BepThreeExamples) {
    auto spam = decode("4:spam");
    ASSERT_TRUE(spam.has_value());
    EXPECT_EQ(*spam->if_string(), "spam");

    auto empty = decode("0:");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty->if_string(), "");

    auto three = decode("i3e");
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(*three->if_integer(), 3);

    auto minus = decode("i-3e");
    ASSERT_TRUE(minus.has_value());
    EXPECT_EQ(*minus->if_integer(), -3);

    auto zero = decode("i0e");
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(*zero->if_integer(), 0);

    auto list = decode("l4:spam4:eggse");
    ASSERT_TRUE(list.has_value());
    ASSERT_TRUE(list->is_list());
    ASSERT_EQ(list->if_list()->size(), 2u);
    EXPECT_EQ(*(*list->if_list())[0].if_string(), "spam");
    EXPECT_EQ(*(*list->if_list())[1].if_string(), "eggs");

    auto dict = decode("d3:cow3:moo4:spam4:eggse");
    ASSERT_TRUE(dict.has_value());
    const Dict& d = *dict->if_dict();
    EXPECT_EQ(*d.get_string("cow"), "moo");
    EXPECT_EQ(*d.get_string("spam"), "eggs");

    auto nested = decode("d4:spaml1:a1:bee");
    ASSERT_TRUE(nested.has_value());
    auto spam_list = nested->if_dict()->get_list("spam");
    ASSERT_TRUE(spam_list.has_value());
    EXPECT_EQ((*spam_list)->size(), 2u);
}

TEST(Decode, SixtyFourBitLimitsAreAccepted) {
    auto max = decode("i9223372036854775807e");
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(*max->if_integer(), INT64_MAX);
    auto min = decode("i-9223372036854775808e");
    ASSERT_TRUE(min.has_value());
    EXPECT_EQ(*min->if_integer(), INT64_MIN);
}

TEST(Decode, HundredTwentyEightLevelsAreAccepted) {
    const std::string input = std::string(128, 'l') + std::string(128, 'e');
    EXPECT_TRUE(decode(input).has_value());
    const std::string dicts = [] {
        std::string s;
        for (int i = 0; i < 127; ++i) {
            s += "d1:k";
        }
        s += "de";
        for (int i = 0; i < 127; ++i) {
            s += "e";
        }
        return s;
    }();
    EXPECT_TRUE(decode(dicts).has_value());
}

TEST(Decode, UnsortedKeysAreAcceptedAndLookedUp) {
    auto r = decode("d1:bi2e1:ai1e2:aai3ee");
    ASSERT_TRUE(r.has_value());
    const Dict& d = *r->if_dict();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(as_text(d.entries()[0].key), "a");
    EXPECT_EQ(as_text(d.entries()[1].key), "aa");
    EXPECT_EQ(as_text(d.entries()[2].key), "b");
    EXPECT_EQ(*d.get_integer("a"), 1);
    EXPECT_EQ(*d.get_integer("aa"), 3);
    EXPECT_EQ(*d.get_integer("b"), 2);
    EXPECT_EQ(d.find("c"), nullptr);
}

TEST(Decode, RawBytesAreTheInputItself) {
    // Keys out of order and an odd spelling must survive: the info hash is taken
    // over these bytes.
    const std::string input = "d4:infod6:lengthi5e4:name1:xe1:ai1ee";
    auto r = decode(input);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->raw().data(), reinterpret_cast<const std::byte*>(input.data()));
    EXPECT_EQ(r->raw().size(), input.size());
    const Value* info = r->if_dict()->find("info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(as_text(info->raw()), "d6:lengthi5e4:name1:xe");
    EXPECT_EQ(info->raw().data(), reinterpret_cast<const std::byte*>(input.data()) + 7);
    // Byte strings point into the input as well.
    auto name = info->if_dict()->get_bytes("name");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->data(), reinterpret_cast<const std::byte*>(input.data()) + 27);
}

TEST(Decode, BinaryBytesAreKept) {
    const std::string input("3:\x00\xff\x01", 5);
    auto r = decode(input);
    ASSERT_TRUE(r.has_value());
    auto b = r->to_bytes();
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->size(), 3u);
    EXPECT_EQ((*b)[0], std::byte{0x00});
    EXPECT_EQ((*b)[1], std::byte{0xff});
}

TEST(DecodePrefix, ReportsBytesTakenAndLeavesTheRest) {
    auto r =
        decode_prefix(std::string_view("d1:mdee"
                                       "xyz"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->consumed, 7u);
    EXPECT_TRUE(r->value.is_dict());
}

TEST(DecodePrefix, EveryCutOfAValidValueIsTruncated) {
    const std::string input = "d4:infod6:lengthi-12e4:pathl1:a2:bcee3:numi0ee";
    for (std::size_t n = 0; n < input.size(); ++n) {
        auto r = decode_prefix(std::string_view(input).substr(0, n));
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_TRUE(is_truncated(r.error())) << n << ": " << r.error().chain();
    }
    EXPECT_TRUE(decode_prefix(input).has_value());
}

TEST(DecodePrefix, FaultsMoreBytesCannotMendAreNotTruncation) {
    for (const char* input : {"i01", "i-0", "02:", "d1:ai1e1:a", "i99999999999999999999"}) {
        auto r = decode_prefix(std::string_view(input));
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_FALSE(is_truncated(r.error())) << input << ": " << r.error().chain();
    }
}

TEST(TypedLookup, ErrorsNameTheKeyAndTheTypes) {
    auto r = decode("d6:lengthi5e4:name4:spame");
    ASSERT_TRUE(r.has_value());
    const Dict& d = *r->if_dict();

    auto wrong = d.get_integer("name");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(errc_of(wrong.error()), Errc::wrong_type);
    EXPECT_EQ(wrong.error().chain(), "\"name\": expected an integer, found a byte string");

    auto missing = d.get_list("files");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(errc_of(missing.error()), Errc::missing_key);
    EXPECT_EQ(missing.error().chain(), "missing key \"files\"");

    auto absent = d.find_list("files");
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, nullptr);
    auto absent_int = d.find_integer("private");
    ASSERT_TRUE(absent_int.has_value());
    EXPECT_FALSE(absent_int->has_value());

    auto optional_wrong = d.find_dict("length");
    ASSERT_FALSE(optional_wrong.has_value());
    EXPECT_EQ(optional_wrong.error().chain(), "\"length\": expected a dictionary, found an integer");
}

TEST(DebugString, ShowsStructureAndHidesBinary) {
    const char input[] =
        "d1:al1:xi-2ee1:b3:\x01\x02\x03"
        "1:cdee";
    auto r = decode(std::string_view(input, sizeof input - 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(debug_string(*r),
              "{\n"
              "  \"a\": [\n"
              "    \"x\",\n"
              "    -2,\n"
              "  ],\n"
              "  \"b\": <3 bytes>,\n"
              "  \"c\": {},\n"
              "}");
}

}  // namespace
