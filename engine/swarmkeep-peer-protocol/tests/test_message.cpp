// Peer wire framing: every message against frames written out by hand from BEP 3,
// BEP 6, BEP 10, BEP 9, BEP 11 and BEP 52, whole and split at every byte
// boundary across the two parts of a ring buffer.
#include "swarmkeep/peer_protocol/message.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"
#include "swarmkeep/bencode/decode.hpp"

namespace pp = swarmkeep_peer_protocol;
using pp::Message;
using pp::MessageDeserializeError;
using test_bytes::Bytes;
using test_bytes::cat;
using test_bytes::hex;
using test_bytes::str;
using test_bytes::view;

namespace {

std::optional<pp::ExtendedMessageIds> ours() { return pp::ExtendedMessageIds::ours(); }

Bytes encode(const Message& m, std::size_t capacity = 16500) {
    Bytes out(capacity);
    auto n = m.serialize(out, ours);
    if (!n) {
        ADD_FAILURE() << "serialize failed: " << n.error().to_string();
        return {};
    }
    out.resize(*n);
    return out;
}

// Payload bytes of the test messages; static so that decoded views stay valid.
const Bytes& bitfield_bytes() {
    static const Bytes b = hex("ff 80");
    return b;
}
const Bytes& block_bytes() {
    static const Bytes b = str("abc");
    return b;
}
const Bytes& pieces_root() {
    static const Bytes b = test_bytes::filled(32, 0x11);
    return b;
}
const Bytes& two_hashes() {
    static const Bytes b = test_bytes::filled(64, 0x40);
    return b;
}
const Bytes& metadata_piece() {
    static const Bytes b = str("tail!!");
    return b;
}
const Bytes& pex_added() {
    static const Bytes b = hex("0a000001 1ae1");
    return b;
}
const Bytes& dyn_body() {
    static const Bytes b = str("d1:xi1ee");
    return b;
}

pp::HashRequest hash_request() {
    pp::HashRequest r;
    std::copy(pieces_root().begin(), pieces_root().end(), r.pieces_root.begin());
    r.base_layer = 0;
    r.index = 0;
    r.length = 2;
    r.proof_layers = 1;
    return r;
}

const std::string metadata_dict = "d8:msg_typei1e5:piecei1e10:total_sizei16390ee";

struct FrameCase {
    std::string name;
    Bytes wire;
    Message expected;
    // Split points strictly inside [contiguous_from, contiguous_to) need a contiguous
    // payload; 0/0 when none.
    std::size_t contiguous_from = 0;
    std::size_t contiguous_to = 0;
};

std::vector<FrameCase> frame_cases() {
    const Bytes root_and_ints = cat({pieces_root(), hex("00000000 00000000 00000002 00000001")});
    auto dyn_value = swarmkeep_bencode::decode(view(dyn_body()));
    EXPECT_TRUE(dyn_value.has_value());
    pp::ExtendedHandshake handshake;
    handshake.m = pp::ExtendedMessageIds::ours();
    pp::UtPex pex;
    pex.added = view(pex_added());

    std::vector<FrameCase> cases = {
        {"keep_alive", hex("00000000"), Message::KeepAlive{}},
        {"choke", hex("00000001 00"), Message::Choke{}},
        {"unchoke", hex("00000001 01"), Message::Unchoke{}},
        {"interested", hex("00000001 02"), Message::Interested{}},
        {"not_interested", hex("00000001 03"), Message::NotInterested{}},
        {"have", hex("00000005 04 00000005"), Message::Have{5}},
        {"bitfield", hex("00000003 05 ff80"), Message::Bitfield{view(bitfield_bytes())}, 5, 7},
        {"request", hex("0000000d 06 00000001 00004000 00004000"), Message::Request{{1, 0x4000, 0x4000}}},
        {"piece", hex("0000000c 07 00000002 00008000 616263"),
         Message::Piece{{2, 0x8000, pp::SplitBytes(view(block_bytes()))}}},
        {"cancel", hex("0000000d 08 00000001 00004000 00004000"), Message::Cancel{{1, 0x4000, 0x4000}}},
        {"suggest_piece", hex("00000005 0d 00000007"), Message::SuggestPiece{7}},
        {"have_all", hex("00000001 0e"), Message::HaveAll{}},
        {"have_none", hex("00000001 0f"), Message::HaveNone{}},
        {"reject_request", hex("0000000d 10 00000003 00000000 00001000"), Message::RejectRequest{{3, 0, 0x1000}}},
        {"allowed_fast", hex("00000005 11 0000002a"), Message::AllowedFast{42}},
        {"extended_handshake", cat({hex("00000025 14 00"), str("d1:md11:ut_metadatai3e6:ut_pexi1eee")}),
         Message::Extended{pp::ExtendedMessage(handshake)}, 6, 41},
        {"ut_metadata_request", cat({hex("0000001b 14 03"), str("d8:msg_typei0e5:piecei2ee")}),
         Message::Extended{pp::ExtendedMessage(pp::UtMetadata(pp::UtMetadata::Request{2}))}, 6, 31},
        {"ut_metadata_data", cat({hex("00000035 14 03"), str(metadata_dict), metadata_piece()}),
         Message::Extended{
             pp::ExtendedMessage(pp::UtMetadata(pp::UtMetadataData{1, 16390, view(metadata_piece()), {}}))},
         6, 6 + metadata_dict.size()},
        {"ut_pex", cat({hex("00000013 14 01"), str("d5:added6:"), pex_added(), str("e")}),
         Message::Extended{pp::ExtendedMessage(pex)}, 6, 23},
        {"extended_dyn", cat({hex("0000000a 14 07"), dyn_body()}),
         Message::Extended{pp::ExtendedMessage(pp::ExtendedMessage::Dyn{7, *dyn_value})}, 6, 14},
        {"hash_request", cat({hex("00000031 15"), root_and_ints}), Message::HashRequest{{hash_request()}}},
        {"hashes", cat({hex("00000071 16"), root_and_ints, two_hashes()}),
         Message::Hashes{{hash_request(), view(two_hashes())}}, 53, 117},
        {"hash_reject", cat({hex("00000031 17"), root_and_ints}), Message::HashReject{{hash_request()}}},
    };
    return cases;
}

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, EncodesToTheWireForm) {
    const auto& c = GetParam();
    EXPECT_EQ(test_bytes::to_hex(encode(c.expected)), test_bytes::to_hex(c.wire));
}

TEST_P(FrameTest, EncodesIntoAnExactBufferButNotOneByteLess) {
    const auto& c = GetParam();
    Bytes exact(c.wire.size());
    auto n = c.expected.serialize(exact, ours);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(*n, c.wire.size());
    Bytes short_buf(c.wire.size() - 1);
    EXPECT_FALSE(c.expected.serialize(short_buf, ours).has_value());
}

TEST_P(FrameTest, DecodesAndReportsItsLength) {
    const auto& c = GetParam();
    auto d = Message::deserialize(view(c.wire));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->len, c.wire.size());
    EXPECT_EQ(d->value.value().index(), c.expected.value().index());
    EXPECT_EQ(d->value.to_string(), c.expected.to_string());
    EXPECT_EQ(test_bytes::to_hex(encode(d->value)), test_bytes::to_hex(c.wire));
}

TEST_P(FrameTest, LeavesTheNextFrameAlone) {
    const auto& c = GetParam();
    const Bytes two = cat({c.wire, hex("00000001 02")});
    auto d = Message::deserialize(view(two));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->len, c.wire.size());
}

TEST_P(FrameTest, DecodesWhenSplitAtEveryByte) {
    const auto& c = GetParam();
    for (std::size_t k = 0; k <= c.wire.size(); ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        const test_bytes::Parts parts(c.wire, k);
        auto d = Message::deserialize(parts.first(), parts.second());
        if (k > c.contiguous_from && k < c.contiguous_to) {
            ASSERT_FALSE(d.has_value());
            EXPECT_TRUE(d.error().is<MessageDeserializeError::NeedContiguous>()) << d.error().to_string();
            continue;
        }
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        EXPECT_EQ(d->len, c.wire.size());
        EXPECT_EQ(test_bytes::to_hex(encode(d->value)), test_bytes::to_hex(c.wire));
        if (const auto* piece = d->value.get_if<Message::Piece>()) {
            const std::size_t in_first = std::clamp<std::size_t>(k, 13, c.wire.size()) - 13;
            EXPECT_EQ(piece->block.first().size(), in_first);
            EXPECT_EQ(piece->block.second().size(), 3 - in_first);
        }
    }
}

TEST_P(FrameTest, AsksForExactlyTheMissingBytes) {
    const auto& c = GetParam();
    const std::uint32_t n = static_cast<std::uint32_t>(c.wire.size() - 4);
    const std::uint8_t id = c.wire.size() > 4 ? std::to_integer<std::uint8_t>(c.wire[4]) : 0;
    for (std::size_t t = 0; t < c.wire.size(); ++t) {
        SCOPED_TRACE("first " + std::to_string(t) + " bytes");
        const Bytes cut(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(t));
        const test_bytes::Parts parts(cut, t / 2);
        auto d = Message::deserialize(parts.first(), parts.second());
        ASSERT_FALSE(d.has_value());
        const auto* e = d.error().get_if<MessageDeserializeError::NotEnoughData>();
        ASSERT_NE(e, nullptr) << d.error().to_string();
        if (t < 4) {
            EXPECT_EQ(e->needed, 4 - t);
            EXPECT_FALSE(e->msg_id.has_value());
        } else if (t == 4) {
            EXPECT_EQ(e->needed, n);
            EXPECT_FALSE(e->msg_id.has_value());
        } else {
            EXPECT_EQ(e->needed, c.wire.size() - t);
            ASSERT_TRUE(e->msg_id.has_value());
            EXPECT_EQ(e->msg_id->value, id);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, FrameTest, testing::ValuesIn(frame_cases()),
                         [](const testing::TestParamInfo<FrameCase>& param_info) { return param_info.param.name; });

// --- reader errors ---

struct ReadErrorCase {
    std::string name;
    Bytes first;
    Bytes second;
    std::string text;
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class ReadErrorTest : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadErrorTest, RefusesWithTheText) {
    const auto& c = GetParam();
    auto d = Message::deserialize(view(c.first), view(c.second));
    ASSERT_FALSE(d.has_value()) << d->value.to_string();
    EXPECT_EQ(d.error().to_string(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadErrorTest,
    testing::Values(ReadErrorCase{"empty", {}, {}, "not enough data (msgid=None): expected at least 4 more bytes"},
                    ReadErrorCase{"prefix_2_plus_1", hex("0000"), hex("00"),
                                  "not enough data (msgid=None): expected at least 1 more bytes"},
                    ReadErrorCase{"length_without_id",
                                  hex("00000005"),
                                  {},
                                  "not enough data (msgid=None): expected at least 5 more bytes"},
                    ReadErrorCase{"have_missing_two",
                                  hex("00000005 04 0000"),
                                  {},
                                  "not enough data (msgid=Some(have)): expected at least 2 more bytes"},
                    ReadErrorCase{"unsupported_id_9", hex("00000003 09 1ae1"), {}, "unsupported message id 9"},
                    ReadErrorCase{"unsupported_id_9_cut_short",
                                  hex("00000003 09 1a"),
                                  {},
                                  "not enough data (msgid=Some(<unknown msg_id 9>)): expected at least 1 more bytes"},
                    ReadErrorCase{"unsupported_id_255_empty", hex("00000001 ff"), {}, "unsupported message id 255"},
                    ReadErrorCase{"have_payload_5",
                                  hex("00000006 04 0000000501"),
                                  {},
                                  "incorrect message length msg_id=have, expected=4, received=5"},
                    ReadErrorCase{"choke_with_payload",
                                  hex("00000002 00 01"),
                                  {},
                                  "incorrect message length msg_id=choke, expected=0, received=1"},
                    ReadErrorCase{"request_short",
                                  hex("0000000c 06 00000001 00004000 000040"),
                                  {},
                                  "incorrect message length msg_id=request, expected=12, received=11"},
                    ReadErrorCase{"empty_bitfield",
                                  hex("00000001 05"),
                                  {},
                                  "incorrect message length msg_id=bitfield, expected=1, received=0"},
                    ReadErrorCase{"piece_without_block",
                                  hex("00000009 07 00000000 00000000"),
                                  {},
                                  "incorrect message length msg_id=piece, expected=9, received=8"},
                    ReadErrorCase{"hashes_short_header",
                                  cat({hex("00000010 16"), test_bytes::filled(15, 1)}),
                                  {},
                                  "incorrect message length msg_id=hashes, expected=48, received=15"},
                    ReadErrorCase{"hashes_48_plus_33",
                                  cat({hex("00000052 16"), test_bytes::filled(81, 1)}),
                                  {},
                                  "incorrect message length msg_id=hashes, expected=112, received=81"},
                    ReadErrorCase{"hash_reject_long",
                                  cat({hex("00000032 17"), test_bytes::filled(49, 1)}),
                                  {},
                                  "incorrect message length msg_id=hash_reject, expected=48, received=49"},
                    ReadErrorCase{"extended_empty",
                                  hex("00000001 14"),
                                  {},
                                  "incorrect message length msg_id=extended, expected=1, received=0"},
                    ReadErrorCase{"bitfield_straddles", hex("00000003 05 ff"), hex("80"),
                                  "need a contiguous input to deserialize"}),
    [](const testing::TestParamInfo<ReadErrorCase>& param_info) { return param_info.param.name; });

TEST(MessageRead, KeepAliveTakesFourBytesEvenWhenMoreFollow) {
    const Bytes wire = hex("00000000 00000001 02");
    auto d = Message::deserialize(view(wire));
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->value.is<Message::KeepAlive>());
    EXPECT_EQ(d->len, 4u);
}

TEST(MessageRead, LengthPrefixSplitThreePlusOne) {
    const Bytes a = hex("000000");
    const Bytes b = hex("05 04 00000009");
    auto d = Message::deserialize(view(a), view(b));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    ASSERT_TRUE(d->value.is<Message::Have>());
    EXPECT_EQ(d->value.get_if<Message::Have>()->index, 9u);
    EXPECT_EQ(d->len, 9u);
}

TEST(MessageRead, BitfieldInFirstAloneDecodes) {
    const Bytes a = hex("00000003 05 ff80");
    auto d = Message::deserialize(view(a), {});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->value.get_if<Message::Bitfield>()->bytes.size(), 2u);
    EXPECT_EQ(d->value.get_if<Message::Bitfield>()->bytes.data(), a.data() + 5);
}

TEST(MessageRead, HashesWithEmptyListDecode) {
    const Bytes wire = cat({hex("00000031 16"), test_bytes::filled(48, 3)});
    auto d = Message::deserialize(view(wire));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_TRUE(d->value.get_if<Message::Hashes>()->hashes.empty());
}

TEST(MessageRead, PieceBlockRefersIntoTheInput) {
    const Bytes a = hex("0000000c 07 00000002 00008000 61");
    const Bytes b = hex("6263");
    auto d = Message::deserialize(view(a), view(b));
    ASSERT_TRUE(d.has_value());
    const auto* piece = d->value.get_if<Message::Piece>();
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->block.first().data(), a.data() + 13);
    EXPECT_EQ(piece->block.second().data(), b.data());
    EXPECT_EQ(d->value.to_string(), "Piece { index: 2, begin: 32768, len: 3, len_0: 1, len_1: 2 }");
}

// A frame whose length the caller's buffer can never hold is refused as soon as
// the prefix is read, rather than asking for bytes that cannot arrive.
struct LimitCase {
    std::string name;
    Bytes wire;
    std::size_t limit;
    bool too_long;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FrameLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(FrameLimitTest, RefusesOnlyFramesBeyondTheLimit) {
    const auto& c = GetParam();
    auto d = Message::deserialize(view(c.wire), {}, c.limit);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().is<MessageDeserializeError::MessageTooLong>(), c.too_long) << d.error().to_string();
    EXPECT_EQ(d.error().is<MessageDeserializeError::NotEnoughData>(), !c.too_long) << d.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameLimitTest,
                         testing::Values(LimitCase{"one_above", hex("00007ffd"), 32768, true},
                                         LimitCase{"exactly_the_buffer", hex("00007ffc 07"), 32768, false},
                                         LimitCase{"huge_bitfield", hex("ffffffff 05 00"), 32768, true},
                                         LimitCase{"no_limit", hex("ffffffff 05"), pp::no_frame_limit, false}),
                         [](const testing::TestParamInfo<LimitCase>& param_info) { return param_info.param.name; });

TEST(MessageRead, TooLongFrameText) {
    auto d = Message::deserialize(view(hex("00008000")), {}, 32768);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().to_string(), "message of 32772 bytes does not fit in a buffer of 32768 bytes");
}

// --- writer ---

TEST(MessageWrite, RequestNeedsSeventeenBytes) {
    const Message m = Message::Request{{1, 2, 3}};
    Bytes small(16);
    auto r = m.serialize(small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "not enough space in buffer");
    Bytes exact(17);
    ASSERT_EQ(m.serialize(exact).value(), 17u);
    EXPECT_EQ(test_bytes::to_hex(exact), "00 00 00 0d 06 00 00 00 01 00 00 00 02 00 00 00 03");
}

// The engine's block descriptor, fields in its order.
struct ChunkInfo {
    std::uint32_t piece_index = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t absolute_index = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

TEST(MessageWrite, PiecePreamble) {
    ChunkInfo chunk;
    chunk.piece_index = 5;
    chunk.chunk_index = 2;
    chunk.absolute_index = 99;
    chunk.size = 16384;
    chunk.offset = 32768;
    std::array<std::byte, 13> out{};
    EXPECT_EQ(pp::serialize_piece_preamble(chunk, out), 13u);
    EXPECT_EQ(test_bytes::to_hex(out), "00 00 40 09 07 00 00 00 05 00 00 80 00");
}

TEST(MessageWrite, FullSizedPieceFitsTheConnectionsWriteBuffer) {
    const Bytes block = test_bytes::filled(16384, 9);
    const Message m =
        Message::Piece{{1, 16384, pp::SplitBytes(pp::ByteView(block).first(100), pp::ByteView(block).subspan(100))}};
    Bytes out(16500);
    auto n = m.serialize(out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 16397u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin() + 13));
}

TEST(MessageWrite, ExtendedNeedsRoomForItsHeadAndOneByte) {
    pp::ExtendedHandshake h;
    h.m = pp::ExtendedMessageIds::ours();
    const Message m = Message::Extended{pp::ExtendedMessage(h)};
    Bytes six(6);
    auto r = m.serialize(six);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<pp::SerializeError::NoSpaceInBuffer>());
    // Room for the head but not the body: the bencode writer's failure.
    Bytes twenty(20);
    r = m.serialize(twenty);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<pp::SerializeError::Bencode>());
    EXPECT_EQ(r.error().to_string(), "failed to write whole buffer");
    EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(MessageWrite, OnlyExtensionMessagesAskForThePeersIds) {
    int calls = 0;
    const auto counting = [&calls]() -> std::optional<pp::ExtendedMessageIds> {
        ++calls;
        return pp::ExtendedMessageIds::ours();
    };
    Bytes out(100);
    ASSERT_TRUE(Message(Message::Have{1}).serialize(out, counting).has_value());
    pp::ExtendedHandshake h;
    h.m = pp::ExtendedMessageIds::ours();
    ASSERT_TRUE(Message(Message::Extended{pp::ExtendedMessage(h)}).serialize(out, counting).has_value());
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(Message(Message::Extended{pp::ExtendedMessage(pp::UtMetadata(pp::UtMetadata::Request{0}))})
                    .serialize(out, counting)
                    .has_value());
    EXPECT_EQ(calls, 1);
}

}  // namespace
