// The streaming writer and the owned tree: output byte for byte.
#include "swarmkeep/bencode/writer.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/errc.hpp"

namespace {

using namespace swarmkeep_bencode;

std::string text(const ByteBuffer& b) { return std::string(as_text(b)); }

struct Encoded {
    const char* name;
    BencodeValue value;
    std::string expected;
};

class TreeEncoding : public testing::TestWithParam<Encoded> {};

TEST_P(TreeEncoding, WritesExactBytes) {
    auto out = GetParam().value.encode();
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(text(*out), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bencode, TreeEncoding,
    testing::Values(Encoded{"Zero", BencodeValue(0), "i0e"}, Encoded{"Negative", BencodeValue(-5), "i-5e"},
                    Encoded{"Min", BencodeValue(BencodeValue::Int{INT64_MIN}), "i-9223372036854775808e"},
                    Encoded{"Max", BencodeValue(BencodeValue::Int{INT64_MAX}), "i9223372036854775807e"},
                    Encoded{"EmptyBytes", BencodeValue(""), "0:"}, Encoded{"Bytes", BencodeValue("spam"), "4:spam"},
                    Encoded{"BinaryBytes", BencodeValue(std::string("\0\xff", 2)), std::string("2:\0\xff", 4)},
                    Encoded{"EmptyList", BencodeValue(BencodeValue::List{}), "le"},
                    Encoded{"EmptyDict", BencodeValue(BencodeValue::Dict{}), "de"},
                    Encoded{"List", BencodeValue(BencodeValue::List{"spam", "eggs"}), "l4:spam4:eggse"},
                    Encoded{
                        "KeysSorted",
                        BencodeValue(BencodeValue::Dict{{"name", "a"}, {"length", 1}, {"files", BencodeValue::List{}}}),
                        "d5:filesle6:lengthi1e4:name1:ae"},
                    Encoded{"PrefixKeyFirst", BencodeValue(BencodeValue::Dict{{"ab", 2}, {"a", 1}}), "d1:ai1e2:abi2ee"},
                    Encoded{"KeysBytewiseUnsigned", BencodeValue(BencodeValue::Dict{{"\xc3\xa9", 2}, {"z", 1}}),
                            "d1:zi1e2:\xc3\xa9i2ee"},
                    Encoded{"Nested",
                            BencodeValue(BencodeValue::Dict{{"spam", BencodeValue::List{"a", "b"}},
                                                            {"cow", BencodeValue::Dict{{"moo", 4}}}}),
                            "d3:cowd3:mooi4ee4:spaml1:a1:bee"}),
    [](const testing::TestParamInfo<Encoded>& p) { return std::string(p.param.name); });

TEST(TreeEncoding, RepeatedKeyIsRefusedAndTheBufferKept) {
    ByteBuffer out = to_buffer("keep");
    const BencodeValue dict(BencodeValue::Dict{{"a", 1}, {"b", 2}, {"a", 3}});
    auto r = dict.encode(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::writer_misuse);
    EXPECT_EQ(r.error().chain(), "duplicate dictionary key \"a\"");
    EXPECT_EQ(text(out), "keep");
}

TEST(TreeEncoding, AppendsToTheBuffer) {
    ByteBuffer out = to_buffer("x");
    ASSERT_TRUE(BencodeValue(7).encode(out).has_value());
    EXPECT_EQ(text(out), "xi7e");
}

TEST(Writer, TorrentFileAroundRawInfo) {
    // The dictionary kept for a torrent resolved from peers: the info bytes are
    // embedded as they came (their keys out of order), never re-encoded.
    const std::string info = "d4:name1:x6:lengthi1ee";
    ByteBuffer out;
    Writer w(out);
    w.begin_dict()
        .key("announce")
        .string("udp://127.0.0.1:1/a")
        .key("announce-list")
        .begin_list()
        .begin_list()
        .string("udp://127.0.0.1:1/a")
        .string("http://127.0.0.1:2/b")
        .end()
        .end()
        .key("info")
        .raw(as_bytes(info))
        .end();
    auto n = w.finish();
    ASSERT_TRUE(n.has_value()) << n.error().chain();
    EXPECT_EQ(text(out),
              "d8:announce19:udp://127.0.0.1:1/a13:announce-listll19:udp://127.0.0.1:1/a20:http://127.0.0.1:2/bee"
              "4:infod4:name1:x6:lengthi1eee");
    EXPECT_EQ(*n, out.size());
}

struct Misuse {
    const char* name;
    void (*steps)(Writer&);
    std::string message;
};

class WriterMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(WriterMisuse, IsRefusedAndLeavesNothing) {
    ByteBuffer out = to_buffer("pre");
    Writer w(out);
    GetParam().steps(w);
    auto r = w.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), GetParam().message);
    EXPECT_EQ(text(out), "pre");
}

INSTANTIATE_TEST_SUITE_P(
    Bencode, WriterMisuse,
    testing::Values(
        Misuse{"KeyOutOfOrder", [](Writer& w) { w.begin_dict().key("b").integer(1).key("a").integer(2).end(); },
               "dictionary key \"a\" out of order"},
        Misuse{"KeyRepeated", [](Writer& w) { w.begin_dict().key("a").integer(1).key("a").integer(2).end(); },
               "duplicate dictionary key \"a\""},
        Misuse{"ValueWithoutKey", [](Writer& w) { w.begin_dict().integer(1).end(); }, "dictionary value without a key"},
        Misuse{"KeyWithoutValue", [](Writer& w) { w.begin_dict().key("a").end(); }, "dictionary key without a value"},
        Misuse{"KeyInList", [](Writer& w) { w.begin_list().key("a").end(); }, "dictionary key outside a dictionary"},
        Misuse{"Unclosed", [](Writer& w) { w.begin_list(); }, "unclosed list or dictionary"},
        Misuse{"ExtraEnd", [](Writer& w) { w.begin_list().end().end(); }, "end without an open list or dictionary"},
        Misuse{"TwoTopLevel", [](Writer& w) { w.integer(1).integer(2); }, "more than one top-level value"},
        Misuse{"Nothing", [](Writer&) {}, "nothing written"},
        Misuse{"RawNotBencode", [](Writer& w) { w.raw(as_bytes("d1:ae")); },
               "embedded value is not valid bencode: unexpected byte 0x65 at byte 4"},
        Misuse{"RawTwoValues", [](Writer& w) { w.raw(as_bytes("i1ei2e")); },
               "embedded value is not valid bencode: trailing bytes after the value at byte 3"},
        Misuse{"CallerFailure",
               [](Writer& w) { w.begin_dict().fail(swarmkeep::base::Error("ut_pex id is absent")).end(); },
               "ut_pex id is absent"}),
    [](const testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

TEST(Writer, FixedRangeThatFitsExactly) {
    std::array<std::byte, 14> range{};
    Writer w{std::span<std::byte>(range)};
    w.begin_dict().key("a").integer(1).key("b").string("x").end();
    auto n = w.finish();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 14u);
    EXPECT_EQ(as_text(ByteView(range)), "d1:ai1e1:b1:xe");
}

TEST(Writer, FixedRangeTooSmallFailsToWriteWholeBuffer) {
    std::array<std::byte, 13> range{};
    Writer w{std::span<std::byte>(range)};
    w.begin_dict().key("a").integer(1).key("b").string("x").end();
    auto n = w.finish();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(errc_of(n.error()), Errc::buffer_full);
    EXPECT_EQ(n.error().chain(), "failed to write whole buffer");
}

TEST(Writer, DecodedValueIsWrittenBackWithKeysSorted) {
    auto v = decode("d1:bl1:xi-1ee1:ad2:zz0:1:yi0eee");
    ASSERT_TRUE(v.has_value());
    ByteBuffer out;
    Writer w(out);
    w.value(*v);
    ASSERT_TRUE(w.finish().has_value());
    EXPECT_EQ(text(out), "d1:ad1:yi0e2:zz0:e1:bl1:xi-1eee");
}

}  // namespace
