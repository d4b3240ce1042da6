// JSON writing (escapes, shortest reals) and the strict reader (syntax errors
// with their places, the record rules).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "swarmkeep/base/quote.hpp"
#include "webui/server/json_read.hpp"
#include "webui/server/json_write.hpp"

namespace {

namespace json = webui::json;

struct RealCase {
    std::string name;
    double value;
    std::string expected;
};

class ShortestDouble : public testing::TestWithParam<RealCase> {};

TEST_P(ShortestDouble, Text) { EXPECT_EQ(json::real(GetParam().value), GetParam().expected); }

// The forms the page's readers print: a point always, scientific from 1e16 up
// and below 1e-5.
INSTANTIATE_TEST_SUITE_P(Table, ShortestDouble,
                         testing::Values(RealCase{"zero", 0.0, "0.0"}, RealCase{"negative_zero", -0.0, "-0.0"},
                                         RealCase{"tenth", 0.1, "0.1"}, RealCase{"two", 2.0, "2.0"},
                                         RealCase{"hundred", 100.0, "100.0"}, RealCase{"fraction", 12.34, "12.34"},
                                         RealCase{"negative", -1.5, "-1.5"},
                                         RealCase{"e15", 1e15, "1000000000000000.0"}, RealCase{"e16", 1e16, "1e16"},
                                         RealCase{"e16_digits", 1.234e20, "1.234e20"},
                                         RealCase{"small", 0.00001, "0.00001"}, RealCase{"smaller", 0.000001, "1e-6"},
                                         RealCase{"widened_tenth", static_cast<double>(0.1F), "0.10000000149011612"},
                                         RealCase{"nan", std::nan(""), "null"},
                                         RealCase{"infinity", std::numeric_limits<double>::infinity(), "null"}),
                         [](const auto& tc) { return tc.param.name; });

TEST(ShortestFloat, SinglePrecisionKeepsItsOwnShortestForm) {
    EXPECT_EQ(json::real(0.1F), "0.1");
    EXPECT_EQ(json::real(1.0F), "1.0");
    EXPECT_EQ(json::real(0.333333343F), "0.33333334");
    EXPECT_EQ(json::real(1e13F), "1e13");
    EXPECT_EQ(json::real(std::nanf("")), "null");
}

TEST(JsonString, EscapesOnlyWhatMustBe) {
    const auto member = [](std::string_view text) { return json::Object().string("s", text).text(); };
    EXPECT_EQ(member("a\"b\\c"), R"({"s":"a\"b\\c"})");
    EXPECT_EQ(member("\b\t\n\f\r"), R"({"s":"\b\t\n\f\r"})");
    EXPECT_EQ(member(std::string("\x01\x1f", 2)), R"({"s":"\u0001\u001f"})");
    EXPECT_EQ(member("caf\xC3\xA9 /"), "{\"s\":\"caf\xC3\xA9 /\"}");
}

struct QuoteCase {
    std::string name;
    std::string text;
    std::string expected;
};

class AppendQuoted : public testing::TestWithParam<QuoteCase> {};

// Appended after what the text holds already, escapes at the start, the end
// and between plain runs.
TEST_P(AppendQuoted, AfterExistingText) {
    std::string out = "[1,";
    swarmkeep::base::append_json_quoted(out, GetParam().text);
    EXPECT_EQ(out, "[1," + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendQuoted,
    testing::Values(QuoteCase{"empty", "", R"("")"}, QuoteCase{"plain", "ubuntu 24.04.iso", R"("ubuntu 24.04.iso")"},
                    QuoteCase{"quote_first", "\"a", R"("\"a")"}, QuoteCase{"backslash_last", "a\\", R"("a\\")"},
                    QuoteCase{"between_runs", "a\tb\nc", R"("a\tb\nc")"},
                    QuoteCase{"only_escapes", "\"\\\b\f\r", R"("\"\\\b\f\r")"},
                    QuoteCase{"controls", std::string("x\x00y\x1f", 4), R"("x\u0000y\u001f")"},
                    QuoteCase{"delete_and_utf8_kept", "\x7f caf\xC3\xA9 /", "\"\x7f caf\xC3\xA9 /\""}),
    [](const auto& tc) { return tc.param.name; });

TEST(JsonObject, MembersInWrittenOrderOrSortedByName) {
    json::Object o;
    o.integer("b", 1).string("a", "x").boolean("c", false).optional_string("d", std::nullopt);
    EXPECT_EQ(o.text(), R"({"b":1,"a":"x","c":false,"d":null})");
    EXPECT_EQ(o.sorted_text(), R"({"a":"x","b":1,"c":false,"d":null})");
}

struct SyntaxCase {
    std::string name;
    std::string text;
    std::string expected;
};

class JsonSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntax, ErrorWithItsPlace) {
    const auto parsed = json::parse(GetParam().text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntax,
    testing::Values(SyntaxCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
                    SyntaxCase{"bare_word", "hello", "expected value at line 1 column 1"},
                    SyntaxCase{"trailing", "{} x", "trailing characters at line 1 column 4"},
                    SyntaxCase{"key_not_string", "{a:1}", "key must be a string at line 1 column 2"},
                    SyntaxCase{"missing_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
                    SyntaxCase{"open_object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                    SyntaxCase{"trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
                    SyntaxCase{"second_line", "{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
                    SyntaxCase{"control_in_string", "\"a\tb\"",
                               "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                    SyntaxCase{"bad_escape", "\"\\x\"", "invalid escape at line 1 column 3"},
                    SyntaxCase{"lone_low_surrogate", "\"\\udc00\"",
                               "lone leading surrogate in hex escape at line 1 column 7"},
                    SyntaxCase{"bad_utf8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
                    SyntaxCase{"number_without_digits", "-x", "invalid number at line 1 column 2"},
                    SyntaxCase{"huge_real", "1e400", "number out of range at line 1 column 5"},
                    SyntaxCase{"too_deep", std::string(129, '['), "recursion limit exceeded at line 1 column 129"}),
    [](const auto& tc) { return tc.param.name; });

TEST(JsonParse, KeepsRepeatedMembersAndNumberKinds) {
    const auto v = json::parse(R"({"a":1,"a":-2,"b":1.5,"c":18446744073709551616,"d":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->members.size(), 5u);
    EXPECT_EQ(v->members[0].value.number, json::Value::Number::unsigned_integer);
    EXPECT_EQ(v->members[1].value.number, json::Value::Number::signed_integer);
    EXPECT_EQ(v->members[1].value.i, -2);
    EXPECT_EQ(v->members[2].value.number, json::Value::Number::real);
    // Too large for 64 bits: read as a real.
    EXPECT_EQ(v->members[3].value.number, json::Value::Number::real);
    EXPECT_EQ(v->members[4].value.text, "\xC3\xA9\xF0\x9F\x98\x80");
}

struct Sample {
    bool flag = true;
    std::optional<std::int32_t> small;
    std::uint64_t big = 0;
    std::vector<std::string> names;
    std::size_t choice = 0;
};

json::ReadResult<Sample> read_sample(const json::Value& v) {
    static constexpr std::array<std::string_view, 3> choices = {"top", "up", "down"};
    Sample s;
    json::ObjectReader r(v, "struct Sample");
    r.field("flag", [&](const json::Value& m) { return json::read(m, s.flag); });
    r.field("small", [&](const json::Value& m) { return json::read(m, s.small); });
    r.field("big", [&](const json::Value& m) { return json::read(m, s.big); });
    r.field("names", [&](const json::Value& m) { return json::read(m, s.names); });
    r.field("choice", [&](const json::Value& m) { return json::read_variant(m, choices, "enum Choice", s.choice); });
    if (auto e = r.run()) {
        return std::unexpected(*e);
    }
    if (!r.seen("big")) {
        return std::unexpected(r.missing("big"));
    }
    return s;
}

struct RecordCase {
    std::string name;
    std::string text;
    std::string expected;  // empty: reads
};

class RecordRules : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordRules, Reading) {
    const auto v = json::parse(GetParam().text);
    ASSERT_TRUE(v) << v.error().text();
    const auto s = read_sample(*v);
    if (GetParam().expected.empty()) {
        EXPECT_TRUE(s) << s.error().text();
    } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordRules,
    testing::Values(RecordCase{"complete", R"({"flag":false,"small":-5,"big":7,"names":["a"],"choice":"up"})", ""},
                    RecordCase{"unknown_member_ignored", R"({"big":1,"paused":[1,{"x":null}]})", ""},
                    RecordCase{"optional_null", R"({"big":1,"small":null})", ""},
                    RecordCase{"variant_as_object", R"({"big":1,"choice":{"down":null}})", ""},
                    RecordCase{"missing", R"({"flag":true})", "missing field `big` at line 1 column 13"},
                    RecordCase{"duplicate", R"({"big":1,"big":2})", "duplicate field `big` at line 1 column 14"},
                    RecordCase{"default_refuses_null", R"({"big":1,"flag":null})",
                               "invalid type: null, expected a boolean at line 1 column 20"},
                    RecordCase{"string_for_boolean", R"({"big":1,"flag":"true"})",
                               "invalid type: string \"true\", expected a boolean at line 1 column 22"},
                    RecordCase{"i32_overflow", R"({"big":1,"small":2147483648})",
                               "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
                    RecordCase{"negative_unsigned", R"({"big":-1})",
                               "invalid value: integer `-1`, expected u64 at line 1 column 9"},
                    RecordCase{"fraction_for_integer", R"({"big":1.0})",
                               "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
                    RecordCase{"unknown_variant", R"({"big":1,"choice":"Top"})",
                               "unknown variant `Top`, expected one of `top`, `up`, `down` at line 1 column 23"},
                    RecordCase{"number_for_variant", R"({"big":1,"choice":2})",
                               "invalid type: integer `2`, expected enum Choice at line 1 column 19"},
                    RecordCase{"not_an_object", R"([1])",
                               "invalid type: sequence, expected struct Sample at line 1 column 3"}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace
