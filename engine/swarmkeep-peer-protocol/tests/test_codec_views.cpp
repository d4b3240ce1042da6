// The two-part byte view, message id names and the codec's error texts.
#include <gtest/gtest.h>

#include "support/test_bytes.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/peer_protocol/errors.hpp"
#include "swarmkeep/peer_protocol/msg_id.hpp"
#include "swarmkeep/peer_protocol/split_bytes.hpp"

namespace pp = swarmkeep_peer_protocol;
using pp::MessageDeserializeError;
using pp::SerializeError;
using pp::SplitBytes;
using test_bytes::Bytes;
using test_bytes::hex;
using test_bytes::view;

namespace {

// Checks the byte view that treats two separate buffers as one sequence, then the exact texts of
// message ids and errors. The `SplitBytes` tests read, skip and slice across the join, comparing
// pointers where the result must refer to the original buffers. The text tests are tables of value
// and expected string, run through parameterized suites. The last tests follow an error into the
// program's general error type and check its chain and kind.
TEST(SplitBytes, ReadsAFieldSplitThreePlusOne) {
    const Bytes a = hex("12 34 56");
    const Bytes b = hex("78 9a");
    SplitBytes s(view(a), view(b));
    // The value takes 12 34 56 from the first part and 78 from the second, most significant byte
    // first, leaving only 9a unread.
    EXPECT_EQ(s.read_u32().value(), 0x12345678u);
    EXPECT_EQ(s.size(), 1u);
    EXPECT_TRUE(s.first().empty());
}

// The same four bytes are placed wholly in the first part, then wholly in the second behind an
// empty first part. An empty first part must not count as the end of the data.
TEST(SplitBytes, FieldInEitherPartReadsTheSame) {
    const Bytes whole = hex("de ad be ef");
    SplitBytes in_first(view(whole));
    SplitBytes in_second(pp::ByteView{}, view(whole));
    EXPECT_EQ(in_first.read_u32().value(), 0xdeadbeefu);
    EXPECT_EQ(in_second.read_u32().value(), 0xdeadbeefu);
}

TEST(SplitBytes, ShortReadFailsWithTheMissingCount) {
    const Bytes a = hex("01 02");
    const Bytes b = hex("03");
    SplitBytes s(view(a), view(b));
    auto r = s.read_u32();
    ASSERT_FALSE(r.has_value());
    // The error value is the number of bytes missing: 4 wanted, 3 present, so 1.
    EXPECT_EQ(r.error(), 1u);
    EXPECT_EQ(s.size(), 3u);  // a failed read consumes nothing
}

TEST(SplitBytes, AdvanceContinuesInTheSecondPart) {
    const Bytes a = hex("01 02");
    const Bytes b = hex("03 04 05");
    SplitBytes s(view(a), view(b));
    // Two of the three skipped bytes come from `a` and one from `b`, so the rest starts at
    // `b.data() + 1`. The pointer check shows that the view moves along the buffer instead of
    // copying it.
    s.advance(3);
    EXPECT_TRUE(s.first().empty());
    ASSERT_EQ(s.second().size(), 2u);
    EXPECT_EQ(s.second().data(), b.data() + 1);
    // Only 2 bytes remain, so skipping 10 must stop at the end and not wrap the size around.
    s.advance(10);
    EXPECT_TRUE(s.empty());
}

TEST(SplitBytes, IoSlicesCoverTheFirstNBytes) {
    const Bytes a = hex("01 02 03");
    const Bytes b = hex("04 05 06");
    const SplitBytes s(view(a), view(b));
    // Four bytes are covered by all 3 of `a` and 1 of `b`. Asking for 2 shortens the first slice
    // and leaves the second with length 0.
    auto v = s.as_io_slices(4);
    EXPECT_EQ(v[0].iov_base, a.data());
    EXPECT_EQ(v[0].iov_len, 3u);
    EXPECT_EQ(v[1].iov_base, b.data());
    EXPECT_EQ(v[1].iov_len, 1u);
    v = s.as_io_slices(2);
    EXPECT_EQ(v[0].iov_len, 2u);
    EXPECT_EQ(v[1].iov_len, 0u);
}

TEST(SplitBytes, ContiguousTakeRefusesAStraddle) {
    const Bytes a = hex("01 02");
    const Bytes b = hex("03 04");
    SplitBytes s(view(a), view(b));
    // Three bytes would cross the join after byte 2, so no single span can cover them. The refusal
    // consumes nothing, as the next take still starts at `a.data()`.
    EXPECT_FALSE(s.take_contiguous(3).has_value());
    EXPECT_EQ(s.take_contiguous(2)->data(), a.data());
    // With `a` used up, the same request is now served whole from `b`.
    EXPECT_EQ(s.take_contiguous(2)->data(), b.data());
}

struct IdCase {
    std::uint8_t id;
    const char* text;
};

class MsgIdTest : public testing::TestWithParam<IdCase> {};

TEST_P(MsgIdTest, Displays) { EXPECT_EQ(pp::MsgId{GetParam().id}.to_string(), GetParam().text); }

// Besides the named ids, the table takes 9 and 18 from gaps in the numbering and 255 as the
// largest byte, all of which must print the number itself.
INSTANTIATE_TEST_SUITE_P(Ids, MsgIdTest,
                         testing::Values(IdCase{0, "choke"}, IdCase{1, "unchoke"}, IdCase{2, "interested"},
                                         IdCase{3, "not_interested"}, IdCase{4, "have"}, IdCase{5, "bitfield"},
                                         IdCase{6, "request"}, IdCase{7, "piece"}, IdCase{8, "cancel"},
                                         IdCase{13, "suggest_piece"}, IdCase{14, "have_all"}, IdCase{15, "have_none"},
                                         IdCase{16, "reject_request"}, IdCase{17, "allowed_fast"},
                                         IdCase{20, "extended"}, IdCase{21, "hash_request"}, IdCase{22, "hashes"},
                                         IdCase{23, "hash_reject"}, IdCase{18, "<unknown msg_id 18>"},
                                         IdCase{9, "<unknown msg_id 9>"}, IdCase{255, "<unknown msg_id 255>"}),
                         [](const testing::TestParamInfo<IdCase>& param_info) {
                             // googletest needs a unique suffix for each case. `std::to_string`
                             // promotes the byte to an int, so id 18 gives "id_18" and not a
                             // control character.
                             return "id_" + std::to_string(param_info.param.id);
                         });

// `name` becomes the test's suffix, so it must be unique within the suite and hold only letters,
// digits and underscores.
struct TextCase {
    std::string name;
    MessageDeserializeError error;
    std::string text;
};

// googletest finds this by argument-dependent lookup and prints the case name in its output;
// without it, the struct would be shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DeserializeErrorTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(DeserializeErrorTextTest, Displays) { EXPECT_EQ(GetParam().error.to_string(), GetParam().text); }

using E = MessageDeserializeError;

// Several variants hold two numbers of the same kind, so the cases use different values where a
// swap would show. `IncorrectMsgLen{5, 4, ...}` holds the received length first but prints the
// expected one first, and `UtMetadataBufLargerThanTotalSize{100, 200}` holds the total before the
// received size. 16385 is one byte over the limit of 16384.
INSTANTIATE_TEST_SUITE_P(
    Variants, DeserializeErrorTextTest,
    testing::Values(
        TextCase{"not_enough_no_id", E::NotEnoughData{4, std::nullopt},
                 "not enough data (msgid=None): expected at least 4 more bytes"},
        TextCase{"not_enough_have", E::NotEnoughData{2, pp::MsgId{4}},
                 "not enough data (msgid=Some(have)): expected at least 2 more bytes"},
        TextCase{"need_contiguous", E::NeedContiguous{}, "need a contiguous input to deserialize"},
        TextCase{"unsupported", E::UnsupportedMessageId{9}, "unsupported message id 9"},
        TextCase{"bencode",
                 E::Bencode{swarmkeep_bencode::make_error(swarmkeep_bencode::Errc::truncated,
                                                          "unexpected end of input at byte 3")},
                 "unexpected end of input at byte 3"},
        TextCase{"incorrect_len", E::IncorrectMsgLen{5, 4, pp::MsgId{4}},
                 "incorrect message length msg_id=have, expected=4, received=5"},
        TextCase{"buf_larger", E::UtMetadataBufLargerThanTotalSize{100, 200},
                 "ut_metadata:data received 200 >= total_size is 100"},
        TextCase{"too_large", E::UtMetadataTooLarge{16385},
                 "ut_metadata:data length must be <= 16384 but received 16385 bytes"},
        TextCase{"trailing", E::UtMetadataTrailingBytes{}, "ut_metadata: trailing bytes when decoding"},
        TextCase{"missing_total", E::UtMetadataMissingTotalSize{}, "ut_metadata: missing total_size"},
        TextCase{"type_unknown", E::UtMetadataTypeUnknown{3}, "ut_metadata: unrecognized message type: 3"},
        TextCase{"out_of_bounds", E::UtMetadataPieceOutOfBounds{2, 2},
                 "ut_metadata: received piece 2 > total pieces 2"},
        TextCase{"size_mismatch", E::UtMetadataSizeMismatch{3616, 3615},
                 "ut_metadata: expected size 3616 != received size 3615"},
        TextCase{"pstr_content", E::HandshakePstrWrongContent{}, "pstr doesn't match \"BitTorrent protocol\""},
        TextCase{"pstr_length", E::HandshakePstrWrongLength{20}, "pstr should be 19 bytes long but got 20"}),
    [](const testing::TestParamInfo<TextCase>& param_info) { return param_info.param.name; });

TEST(SerializeErrorText, Displays) {
    EXPECT_EQ(SerializeError(SerializeError::NoSpaceInBuffer{}).to_string(), "not enough space in buffer");
    EXPECT_EQ(SerializeError(SerializeError::NeedUtMetadata{}).to_string(),
              "need peer's handshake to serialize ut_metadata, or peer does't support ut_metadata");
    EXPECT_EQ(SerializeError(SerializeError::NeedPex{}).to_string(),
              "need peer's handshake to serialize ut_pex, or peer does't support ut_pex");
    // A variant that wraps no other error has a null cause, so callers must test the pointer
    // before following it.
    EXPECT_EQ(SerializeError(SerializeError::NeedPex{}).cause(), nullptr);
}

TEST(SerializeErrorText, BencodeShowsTheWrappedMessageAndPassesItsCauseOn) {
    const swarmkeep::base::Error wrapped("writing body", swarmkeep::base::Error("failed to write whole buffer"));
    const SerializeError e(SerializeError::Bencode{wrapped});
    // The variant adds no text of its own: it shows the wrapped error's message, and `cause()`
    // goes straight to the error beneath. That way "writing body" appears once in the chain and
    // not twice.
    EXPECT_EQ(e.to_string(), "writing body");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "failed to write whole buffer");
    EXPECT_EQ(e.to_error().chain(), "writing body: failed to write whole buffer");
}

TEST(ErrorValues, CarryTheirTextIntoTheProgramsErrorChain) {
    const swarmkeep::base::Error d = MessageDeserializeError(E::UnsupportedMessageId{9}).to_error();
    EXPECT_EQ(d.chain(), "unsupported message id 9");
    // The kind has to survive the conversion as well as the text, since callers holding the
    // general error no longer see the variant.
    EXPECT_EQ(d.kind(), swarmkeep::base::ErrorKind::protocol);
    EXPECT_EQ(SerializeError(SerializeError::NeedPex{}).to_error().chain(),
              "need peer's handshake to serialize ut_pex, or peer does't support ut_pex");
}

}  // namespace
