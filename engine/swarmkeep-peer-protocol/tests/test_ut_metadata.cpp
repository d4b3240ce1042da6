// ut_metadata bodies (BEP 9): requests, rejects and data pieces of an info
// dictionary, read from two-part buffers without copying the piece bytes.
#include "swarmkeep/peer_protocol/ut_metadata.hpp"

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"

namespace pp = swarmkeep_peer_protocol;
using pp::MessageDeserializeError;
using pp::SplitBytes;
using pp::UtMetadata;
using pp::UtMetadataData;
using test_bytes::Bytes;
using test_bytes::cat;
using test_bytes::str;
using test_bytes::view;

namespace {

// These tests drive ut_metadata messages both ways: typed values are serialized and compared as
// text with literal bencode, and wire bodies are parsed and checked by field, view and error. One
// helper builds the data message that serves as expected output in the write tests and as input in
// the read tests, so both directions are held to the same layout. Parsed data messages point into
// the input, so the source buffer must outlive them. Two parameterized suites cover refusals, one
// by exact text and one by error kind.
std::string text_of(std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The buffer has room for the largest message written here, a 45-byte dictionary plus 16384 raw
// bytes. A failed serialize marks the test failed and returns an empty string, so the caller's
// comparison fails as well.
std::string write(const UtMetadata& m) {
    Bytes out(20000);
    auto n = m.serialize(out);
    if (!n) {
        ADD_FAILURE() << n.error().to_string();
        return {};
    }
    return text_of(std::span(out).first(*n));
}

// A data message for a piece of a 20000-byte info dictionary.
Bytes data_message(std::uint32_t piece, std::size_t data_len, std::string_view total = "20000") {
    // The raw bytes follow the closing "e" of the dictionary with no length prefix, so the parser
    // must find where the dictionary ends. The total is text so that a case can put 0 or an
    // oversized number on the wire, whatever length of data follows.
    return cat({str("d8:msg_typei1e5:piecei" + std::to_string(piece) + "e10:total_sizei" + std::string(total) + "ee"),
                test_bytes::filled(data_len, 5)});
}

TEST(UtMetadataWrite, RequestAndReject) {
    EXPECT_EQ(write(UtMetadata::Request{2}), "d8:msg_typei0e5:piecei2ee");
    EXPECT_EQ(write(UtMetadata::Reject{2}), "d8:msg_typei2e5:piecei2ee");
}

// The payload is handed over as two views of 1000 and 15384 bytes, so the output matches only if
// the writer joins them in order with nothing between.
TEST(UtMetadataWrite, DataCarriesTotalSizeThenTheBytes) {
    const Bytes piece = test_bytes::filled(16384, 5);
    const std::string out =
        write(UtMetadataData{0, 20000, pp::ByteView(piece).first(1000), pp::ByteView(piece).subspan(1000)});
    EXPECT_EQ(out, text_of(data_message(0, 16384)));
}

// The two ways of running out of room give different errors. With total_size 100 the dictionary
// takes 43 bytes: a 60-byte buffer holds it but leaves 17 for 100 raw bytes, which gives
// NoSpaceInBuffer. A 10-byte buffer cannot hold even the dictionary, so the bencode writer's own
// error comes back.
TEST(UtMetadataWrite, RawBytesThatDoNotFitHaveNoSpace) {
    const Bytes piece = test_bytes::filled(100, 5);
    Bytes out(60);
    auto n = UtMetadata(UtMetadataData{0, 100, view(piece), {}}).serialize(out);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is<pp::SerializeError::NoSpaceInBuffer>());
    Bytes tiny(10);
    n = UtMetadata(UtMetadataData{0, 100, view(piece), {}}).serialize(tiny);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is<pp::SerializeError::Bencode>());
    EXPECT_EQ(n.error().to_string(), "failed to write whole buffer");
}

TEST(UtMetadataRead, RequestAndReject) {
    const Bytes request = str("d8:msg_typei0e5:piecei2ee");
    auto r = UtMetadata::deserialize(SplitBytes(view(request)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->is<UtMetadata::Request>());
    EXPECT_EQ(r->get_if<UtMetadata::Request>()->piece, 2u);
    // Here piece comes before msg_type, against bencode's sorted key order, so the reader must not
    // depend on the order of keys.
    const Bytes reject = str("d5:piecei7e8:msg_typei2ee");
    r = UtMetadata::deserialize(SplitBytes(view(reject)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get_if<UtMetadata::Reject>()->piece, 7u);
}

TEST(UtMetadataRead, DataOfTheFirstAndLastPiece) {
    const Bytes first = data_message(0, 16384);
    auto r = UtMetadata::deserialize(SplitBytes(view(first)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto* d = r->get_if<UtMetadataData>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->piece, 0u);
    EXPECT_EQ(d->total_size, 20000u);
    EXPECT_EQ(d->len(), 16384u);
    // Comparing addresses rather than contents proves that the view points into the input and that
    // nothing was copied.
    EXPECT_EQ(d->data_0.data(), first.data() + first.size() - 16384);

    // The last piece holds what remains: 20000 - 16384 = 3616 bytes. Any other length for piece 1
    // is refused.
    const Bytes last = data_message(1, 3616);
    r = UtMetadata::deserialize(SplitBytes(view(last)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->get_if<UtMetadataData>()->len(), 3616u);
}

TEST(UtMetadataRead, DataStraddlingThePartsIsKeptInTwoViews) {
    const Bytes msg = data_message(1, 3616);
    // The cut falls inside the raw bytes: the first part ends with the dictionary and 2616 of
    // them, and the second holds the last 1000.
    const test_bytes::Parts parts(msg, msg.size() - 1000);
    auto r = UtMetadata::deserialize(SplitBytes(parts.first(), parts.second()));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto* d = r->get_if<UtMetadataData>();
    EXPECT_EQ(d->data_0.size(), 2616u);
    EXPECT_EQ(d->data_1.size(), 1000u);
    EXPECT_EQ(d->data_1.data(), parts.b.data());
    Bytes assembled(3616);
    // copy_to has to put data_0 before data_1 to rebuild the piece, and the destination is sized
    // to exactly len().
    d->copy_to(assembled);
    EXPECT_TRUE(std::equal(assembled.begin(), assembled.end(), msg.end() - 3616));
}

TEST(UtMetadataRead, DictionaryInTheSecondPartLeavesDataZeroEmpty) {
    const Bytes msg = data_message(1, 3616);
    // Splitting at 0 makes the first part empty, so the parser has to move on to the second part
    // to find the dictionary.
    const test_bytes::Parts parts(msg, 0);
    auto r = UtMetadata::deserialize(SplitBytes(parts.first(), parts.second()));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->get_if<UtMetadataData>()->data_0.empty());
    EXPECT_EQ(r->get_if<UtMetadataData>()->data_1.size(), 3616u);
}

TEST(UtMetadataRead, DictionaryStraddlingThePartsNeedsContiguousInput) {
    const Bytes msg = data_message(1, 3616);
    // Offset 20 lies inside the 45-byte dictionary. The parser does not join the halves itself but
    // reports NeedContiguous, a separate error kind that lets a caller tell this from a malformed
    // body. The same bytes in one part then parse, which shows that only the split was at fault.
    const test_bytes::Parts parts(msg, 20);
    auto r = UtMetadata::deserialize(SplitBytes(parts.first(), parts.second()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<MessageDeserializeError::NeedContiguous>());
    EXPECT_TRUE(UtMetadata::deserialize(SplitBytes(view(msg))).has_value());
}

struct BadCase {
    std::string name;
    Bytes body;
    std::string text;
};

// GoogleTest finds this overload by argument type and prints the name on failure instead of
// dumping a body that can exceed 16 KiB.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class UtMetadataErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(UtMetadataErrorTest, RefusesWithTheText) {
    const auto& c = GetParam();
    auto r = UtMetadata::deserialize(SplitBytes(view(c.body)));
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error().to_string(), c.text);
}

// Piece numbers start at 0, so with two pieces in total, number 2 is already past the end. A
// total_size of 0 gives the same text as an absent one. Bytes after the dictionary are allowed for
// data messages alone, hence the stray-byte cases for request and reject. The names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtMetadataErrorTest,
    testing::Values(
        BadCase{"last_piece_one_short", data_message(1, 3615), "ut_metadata: expected size 3616 != received size 3615"},
        BadCase{"piece_past_the_end", data_message(2, 3616), "ut_metadata: received piece 2 > total pieces 2"},
        BadCase{"total_size_zero", data_message(0, 10, "0"), "ut_metadata: missing total_size"},
        BadCase{"total_size_absent", cat({str("d8:msg_typei1e5:piecei0ee"), test_bytes::filled(10, 1)}),
                "ut_metadata: missing total_size"},
        // The length check comes before the piece number check.
        BadCase{"too_much_data", data_message(9, 16385),
                "ut_metadata:data length must be <= 16384 but received 16385 bytes"},
        BadCase{"request_with_stray_byte", str("d8:msg_typei0e5:piecei2eex"),
                "ut_metadata: trailing bytes when decoding"},
        BadCase{"reject_with_stray_byte", str("d8:msg_typei2e5:piecei2ee\x01"),
                "ut_metadata: trailing bytes when decoding"},
        BadCase{"type_three", str("d8:msg_typei3e5:piecei0ee"), "ut_metadata: unrecognized message type: 3"},
        // The engine never fetches metadata above 32 MiB, so no piece of it is taken.
        BadCase{"total_size_above_the_limit", data_message(0, 16384, "33554433"),
                "ut_metadata: total_size 33554433 is too big"}),
    [](const testing::TestParamInfo<BadCase>& param_info) { return param_info.param.name; });

struct BencodeCase {
    std::string name;
    Bytes body;
};

void PrintTo(const BencodeCase& c, std::ostream* os) { *os << c.name; }

class UtMetadataBencodeTest : public testing::TestWithParam<BencodeCase> {};

// Only the error kind is checked, so the wording of bencode messages may change without breaking
// these cases.
TEST_P(UtMetadataBencodeTest, IsABencodeError) {
    auto r = UtMetadata::deserialize(SplitBytes(view(GetParam().body)));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<MessageDeserializeError::Bencode>()) << r.error().to_string();
}

// The number 4294967296 is 2^32, one more than a 32-bit piece can hold. In the last case the
// 30-byte pad value brings an otherwise valid request to 63 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, UtMetadataBencodeTest,
                         testing::Values(BencodeCase{"empty", {}}, BencodeCase{"no_piece", str("d8:msg_typei0ee")},
                                         BencodeCase{"not_a_dict", str("i1e")},
                                         BencodeCase{"negative_piece", str("d8:msg_typei0e5:piecei-1ee")},
                                         BencodeCase{"piece_beyond_32_bits", str("d8:msg_typei0e5:piecei4294967296ee")},
                                         BencodeCase{"repeated_key", str("d8:msg_typei0e8:msg_typei0e5:piecei0ee")},
                                         // Longer than the 55-byte window: never accepted.
                                         BencodeCase{
                                             "dictionary_over_55_bytes",
                                             str("d8:msg_typei0e5:piecei0e3:pad30:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxe")}),
                         [](const testing::TestParamInfo<BencodeCase>& param_info) { return param_info.param.name; });

TEST(UtMetadataRead, TotalSizeAtTheLimitIsAccepted) {
    // The limit itself is allowed: 33554432 / 16384 = 2048 full pieces, so 2047 is the last valid
    // number and its piece is a whole 16384 bytes. One byte more in total_size is refused in the
    // table above.
    const Bytes msg = data_message(2047, 16384, "33554432");
    auto r = UtMetadata::deserialize(SplitBytes(view(msg)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->get_if<UtMetadataData>()->piece, 2047u);
}

TEST(UtMetadataRead, ExtraKeysAreSkipped) {
    const Bytes body = str("d1:ai1e8:msg_typei0e5:piecei4ee");
    auto r = UtMetadata::deserialize(SplitBytes(view(body)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->get_if<UtMetadata::Request>()->piece, 4u);
}

TEST(UtMetadataRead, DebugFormNeverShowsTheBytes) {
    const Bytes msg = data_message(1, 3616);
    auto r = UtMetadata::deserialize(SplitBytes(view(msg)));
    ASSERT_TRUE(r.has_value());
    // The text gives the length in place of the payload, which keeps it short however large the
    // piece is.
    EXPECT_EQ(r->to_string(), "Data { piece: 1, total_size: 20000, len: 3616 }");
}

}  // namespace
