// The strict JSON tree: what a reader sees of a document, and where it fails.
#include "swarmkeep/base/json_tree.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using swarmkeep::base::JsonInfinity;
using swarmkeep::base::JsonValue;
using swarmkeep::base::parse_json_tree;
using Kind = JsonValue::Kind;

// A compact outline of a tree: kinds and scalars, object keys before their values.
std::string outline(const JsonValue& v) {
    switch (v.kind) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return v.boolean ? "true" : "false";
    case Kind::int64:
        return "i" + std::to_string(v.int64);
    case Kind::uint64:
        return "u" + std::to_string(v.uint64);
    case Kind::real:
        return "r" + std::to_string(v.real);
    case Kind::string:
        return "s'" + v.string + "'";
    case Kind::array:
    case Kind::object: {
        const bool object = v.kind == Kind::object;
        std::string out = object ? "{" : "[";
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            out += i == 0 ? "" : ",";
            out += object ? v.keys[i] + ":" : "";
            out += outline(v.items[i]);
        }
        return out + (object ? "}" : "]");
    }
    }
    return "?";
}

struct TreeCase {
    std::string name;
    std::string text;
    std::string outline;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class JsonTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(JsonTree, Reads) {
    const auto tree = parse_json_tree(GetParam().text, JsonInfinity::refuse);
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    EXPECT_EQ(outline(*tree), GetParam().outline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTree,
    ::testing::Values(TreeCase{"members_keep_order_and_repeats", R"({"b":1,"a":2,"b":3})", "{b:i1,a:i2,b:i3}"},
                      TreeCase{"scalars", R"([null,true,false,"x"])", "[null,true,false,s'x']"},
                      TreeCase{"negative_is_signed", "-5", "i-5"},
                      TreeCase{"above_int64_is_unsigned", "18446744073709551615", "u18446744073709551615"},
                      TreeCase{"fraction_is_real", "1.5", "r1.500000"},
                      TreeCase{"exponent_is_real", "1e2", "r100.000000"},
                      TreeCase{"escapes_are_decoded", R"(["a\"b\\c\u00e9\n"])", "[s'a\"b\\c\xC3\xA9\n']"},
                      TreeCase{"nested", R"({"a":{"b":[[],{}]}})", "{a:{b:[[],{}]}}"},
                      TreeCase{"white_space_around", " \t\n{} \r\n", "{}"}),
    [](const auto& tc) { return tc.param.name; });

struct BadCase {
    std::string name;
    std::string text;
    std::string message;
    std::size_t offset;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class JsonTreeRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(JsonTreeRefuses, WithMessageAndOffset) {
    const auto tree = parse_json_tree(GetParam().text, JsonInfinity::refuse);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().message, GetParam().message);
    EXPECT_EQ(tree.error().offset, GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonTreeRefuses,
                         ::testing::Values(BadCase{"trailing_characters", R"({"a":1} x)", "trailing characters", 8},
                                           BadCase{"second_value", "1 2", "trailing characters", 2},
                                           BadCase{"empty", "", "incomplete JSON", 0},
                                           BadCase{"only_blanks", "  ", "incomplete JSON", 2},
                                           BadCase{"cut_short", R"({"a":1)", "incomplete JSON", 6},
                                           BadCase{"not_json", "{a:1}", "syntax error", 1}),
                         [](const auto& tc) { return tc.param.name; });

TEST(JsonTreeInfinity, ARefusingReaderFailsOnANumberTooLargeForADouble) {
    EXPECT_FALSE(parse_json_tree("[1e999]", JsonInfinity::refuse).has_value());
    const auto kept = parse_json_tree("[1e999]", JsonInfinity::keep);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->items.size(), 1u);
    EXPECT_EQ(kept->items[0].kind, Kind::real);
    EXPECT_TRUE(kept->items[0].real > 1e308);
}

}  // namespace
