// Extension protocol payloads (BEP 10): the extended handshake, the "m" ids, the
// choice of the id byte, pass-through of unknown extensions and the body rules.
#include "swarmkeep/peer_protocol/extended.hpp"

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/peer_protocol/message.hpp"

namespace pp = swarmkeep_peer_protocol;
using pp::ExtendedHandshake;
using pp::ExtendedMessage;
using pp::ExtendedMessageIds;
using pp::MessageDeserializeError;
using pp::SerializeError;
using pp::SplitBytes;
using test_bytes::Bytes;
using test_bytes::cat;
using test_bytes::hex;
using test_bytes::str;
using test_bytes::view;

namespace {

// Exercises extension payloads in both directions: an id byte followed by a bencoded body. The
// `write` and `read` helpers run whole payloads through `ExtendedMessage`, while other tests call
// the handshake and id types directly to pin down the body bytes. Handshakes carry id 0; outgoing
// extension messages take the id that the peer announced, supplied by a callable. Bad bodies must
// fail as bencode errors and leave a trace record.
std::string text_of(std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// An ids source that exists but has nothing to give, as opposed to passing `{}`, which is no
// source at all.
std::optional<ExtendedMessageIds> none() { return std::nullopt; }

// `ids` may stay empty for handshakes and unknown extensions, which need no id from the peer. A
// failure is recorded with `ADD_FAILURE` because the fatal assertions can't be used in a function
// that returns a value; the caller then gets an empty buffer.
Bytes write(const ExtendedMessage& m, pp::PeerExtendedIds ids = {}) {
    Bytes out(1000);
    auto n = m.serialize(out, ids);
    if (!n) {
        ADD_FAILURE() << n.error().to_string();
        return {};
    }
    out.resize(*n);
    return out;
}

// The payload goes in as a view, and parsed fields can refer into it, so keep it alive while using
// such fields of the result.
pp::DeserializeResult<ExtendedMessage> read(const Bytes& payload) {
    return ExtendedMessage::deserialize(SplitBytes(view(payload)));
}

TEST(ExtendedMessageIds, OursIsWrittenSorted) {
    Bytes out(100);
    auto n = ExtendedMessageIds::ours().serialize(out);
    ASSERT_TRUE(n.has_value());
    // The ids are written as 3 for `ut_metadata` and 1 for `ut_pex`, with the keys in byte order.
    EXPECT_EQ(text_of(std::span(out).first(*n)), "d11:ut_metadatai3e6:ut_pexi1ee");
}

TEST(ExtendedMessageIds, AnAbsentMetadataIdCannotBeWritten) {
    Bytes out(100);
    // The initializer order is `ut_metadata`, then `ut_pex`. Only the second may be absent when
    // writing, as the next test shows.
    auto n = ExtendedMessageIds{std::nullopt, 1}.serialize(out);
    EXPECT_FALSE(n.has_value());
}

TEST(ExtendedMessageIds, WithoutPeerExchangeTheKeyIsLeftOut) {
    Bytes out(100);
    auto n = ExtendedMessageIds{3, std::nullopt}.serialize(out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(text_of(std::span(out).first(*n)), "d11:ut_metadatai3ee");
}

TEST(ExtendedHandshake, OnlyMIsWrittenWithIdZero) {
    ExtendedHandshake h;
    h.m = ExtendedMessageIds::ours();
    const Bytes payload = write(ExtendedMessage(h));
    // One id byte plus a 35-byte body: the 30-byte dict of ids, "d1:m" before it and the closing
    // "e".
    EXPECT_EQ(payload.size(), 36u);
    EXPECT_EQ(payload[0], std::byte{0});
    EXPECT_EQ(text_of(std::span(payload).subspan(1)), "d1:md11:ut_metadatai3e6:ut_pexi1eee");

    Bytes frame(100);
    auto n = pp::Message(pp::Message::Extended{ExtendedMessage(h)}).serialize(frame);
    ASSERT_TRUE(n.has_value());
    // The length prefix 0x25 is 37: the message id 0x14 (20, extended) plus the 36-byte payload.
    // The prefix doesn't count its own 4 bytes, so the frame totals 41.
    EXPECT_EQ(test_bytes::to_hex(std::span(frame).first(6)), "00 00 00 25 14 00");
    EXPECT_EQ(*n, 41u);
}

TEST(ExtendedHandshake, KeysComeOutInByteOrder) {
    ExtendedHandshake h;
    const Bytes v = str("Ferrowisp 0.4.8");
    // The fields are set in a different order from the output, so the result can't depend on
    // assignment order.
    h.yourip = pp::Ipv4Addr{{127, 0, 0, 1}};
    h.v = view(v);
    h.m = ExtendedMessageIds::ours();
    Bytes out(200);
    auto n = h.serialize(out);
    ASSERT_TRUE(n.has_value());
    // The address is 4 raw bytes, two of them zero. The explicit length of 4 is needed because a
    // plain C string would end at the first zero.
    const std::string expected = std::string("d1:md11:ut_metadatai3e6:ut_pexi1ee1:v15:Ferrowisp 0.4.86:yourip4:") +
                                 std::string("\x7f\x00\x00\x01", 4) + "e";
    EXPECT_EQ(text_of(std::span(out).first(*n)), expected);
}

TEST(ExtendedHandshake, EveryFieldRoundTripsInKeyOrder) {
    ExtendedHandshake h;
    const Bytes v = str("aria2/1.36.0");
    h.m = {2, 9};
    h.p = 70000;  // ports above 65535 can arrive and are kept
    h.v = view(v);
    h.yourip = pp::Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}};
    h.ipv6 = pp::Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    h.ipv4 = pp::Ipv4Addr{{10, 0, 0, 1}};
    h.reqq = 250;
    h.metadata_size = 31235;
    h.complete_ago = -1;
    h.upload_only = 1;
    Bytes out(400);
    auto n = h.serialize(out);
    ASSERT_TRUE(n.has_value());
    const std::string body = text_of(std::span(out).first(*n));
    std::vector<std::size_t> at;
    // Each key is searched with its length prefix, so that "1:p" doesn't match a stray letter p.
    // The order is that of the keys themselves, not of their prefixes: "complete_ago" comes first
    // although its prefix is 12.
    for (const char* key : {"12:complete_ago", "4:ipv4", "4:ipv6", "1:m", "13:metadata_size", "1:p", "4:reqq",
                            "11:upload_only", "1:v", "6:yourip"}) {
        at.push_back(body.find(key));
        EXPECT_NE(at.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << body;

    // The result's `v` refers into `out`, which therefore has to stay unchanged until the
    // comparisons are done.
    auto back = ExtendedHandshake::deserialize(std::span(out).first(*n));
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    EXPECT_EQ(back->m, h.m);
    EXPECT_EQ(back->p, h.p);
    EXPECT_EQ(text_of(*back->v), "aria2/1.36.0");
    EXPECT_EQ(back->yourip, h.yourip);
    EXPECT_EQ(back->ipv6, h.ipv6);
    EXPECT_EQ(back->ipv4, h.ipv4);
    EXPECT_EQ(back->reqq, h.reqq);
    EXPECT_EQ(back->metadata_size, h.metadata_size);
    EXPECT_EQ(back->complete_ago, h.complete_ago);
    EXPECT_EQ(back->upload_only, h.upload_only);
}

TEST(ExtendedHandshake, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    // Keys are unsorted at both levels, and each level has an unknown one: "unknown" holds a
    // nested dict and list that must be skipped whole, and "lt_" sits inside "m".
    const Bytes body =
        str("d4:reqqi500e1:v3:abc7:unknownd1:xli1eee1:pi6881e1:md6:ut_pexi5e3:lt_i2e11:ut_metadatai4eee");
    auto h = ExtendedHandshake::deserialize(view(body));
    ASSERT_TRUE(h.has_value()) << h.error().chain();
    EXPECT_EQ(h->reqq, 500u);
    EXPECT_EQ(h->p, 6881u);
    EXPECT_EQ(h->m.ut_pex, 5);
    EXPECT_EQ(h->m.ut_metadata, 4);
    EXPECT_EQ(text_of(*h->v), "abc");
    // The text "abc" starts at offset 17: 1 byte for "d", 6 for the key "4:reqq", 5 for "i500e", 3
    // for "1:v" and 2 for "3:".
    EXPECT_EQ(h->v->data(), body.data() + 17);  // refers into the input
}

TEST(ExtendedHandshake, WithoutMHasNoIds) {
    // The body is a temporary that is gone after this statement, so only the ids, which are held
    // by value, are looked at below.
    auto h = ExtendedHandshake::deserialize(view(str("d1:pi1ee")));
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->m.ut_metadata.has_value());
    EXPECT_FALSE(h->m.ut_pex.has_value());
}

// `id` selects the reader under test: 0 is the handshake, 1 is peer exchange, and 7 is an id
// without a reader of its own.
struct BadBody {
    std::string name;
    std::uint8_t id;
    Bytes body;
    std::string text;  // the reader's error as carried and logged; empty: the bencode reader's own
};

void PrintTo(const BadBody& c, std::ostream* os) { *os << c.name; }

class BadBodyTest : public testing::TestWithParam<BadBody> {};

TEST_P(BadBodyTest, IsRefusedAsBencodeAndLogged) {
    const auto& c = GetParam();
    // The capture has to exist before `read` runs, or the trace record would be missed.
    swarmkeep::log::Capture capture;
    auto m = read(cat({Bytes{std::byte{c.id}}, c.body}));
    ASSERT_FALSE(m.has_value()) << m->to_string();
    const auto* e = m.error().get_if<MessageDeserializeError::Bencode>();
    ASSERT_NE(e, nullptr) << m.error().to_string();
    const std::string text = m.error().to_string();
    EXPECT_FALSE(text.empty());
    if (!c.text.empty()) {
        EXPECT_EQ(text, c.text);
    }
    const auto records = capture.records();
    // Level, target and full message must match in one record; other records may be present. The
    // logged text must equal the error's own text, so the two can't drift apart.
    const bool logged = std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return r.level == swarmkeep::log::Level::trace && r.target == "swarmkeep_peer_protocol::extended" &&
               r.message == "error deserializing extended: " + text;
    });
    EXPECT_TRUE(logged);
}

// The cases sit close to the limits: 256 is one past what an id byte holds, 7 bytes are one more
// than a single IPv4 peer, and 17 are one short of a single IPv6 peer. A stray "x" after a
// complete dict and a second integer after the first show that the body must be exactly one value.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBodyTest,
    testing::Values(
        BadBody{"yourip_six_bytes", 0, str("d1:mde6:yourip6:abcdefe"),
                "invalid length 6, expected 16 bytes for IPv6 or 4 bytes for IPv4"},
        BadBody{"ipv6_four_bytes", 0, str("d4:ipv64:abcde"), "invalid length 4, expected 16 bytes for IPv6"},
        BadBody{"ipv4_sixteen_bytes", 0, str("d4:ipv416:abcdefghijklmnope"),
                "invalid length 16, expected 4 bytes for IPv4"},
        BadBody{"repeated_p", 0, str("d1:pi1e1:pi2ee"), ""}, BadBody{"trailing_bytes", 0, str("d1:mdeex"), ""},
        BadBody{"negative_reqq", 0, str("d4:reqqi-1ee"), ""}, BadBody{"wide_id", 0, str("d1:md6:ut_pexi256eee"), ""},
        BadBody{"m_not_a_dict", 0, str("d1:mi1ee"), ""}, BadBody{"empty_handshake_body", 0, {}, ""},
        BadBody{"pex_seven_bytes", 1, str("d5:added7:abcdefge"), "invalid length 7, expected 6 bytes for SocketAddrV4"},
        BadBody{"pex_added6_seventeen", 1, cat({str("d6:added617:"), Bytes(17), str("e")}),
                "invalid length 17, expected 18 bytes for SocketAddrV6"},
        BadBody{"dyn_not_bencode", 7, str("x"), ""}, BadBody{"dyn_trailing", 7, str("i1ei2e"), ""}),
    [](const testing::TestParamInfo<BadBody>& param_info) { return param_info.param.name; });

TEST(ExtendedRead, SignedCompleteAgoIsAccepted) {
    auto h = ExtendedHandshake::deserialize(view(str("d12:complete_agoi-5ee")));
    ASSERT_TRUE(h.has_value()) << h.error().chain();
    // The same minus sign is refused for `reqq` in the table above; `complete_ago` is read as a
    // signed number.
    EXPECT_EQ(h->complete_ago, -5);
}

TEST(ExtendedRead, UnknownIdPassesThroughAndWritesBackSorted) {
    const Bytes payload = cat({hex("07"), str("d1:xi1ee")});
    auto m = read(payload);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    const auto* dyn = m->get_if<ExtendedMessage::Dyn>();
    ASSERT_NE(dyn, nullptr);
    // An id without a reader isn't an error: the body is kept as a decoded value together with its
    // id, so it can be sent on.
    EXPECT_EQ(dyn->id, 7);
    ASSERT_TRUE(dyn->value.is_dict());
    EXPECT_EQ(dyn->value.if_dict()->size(), 1u);
    // The literal is split because a hex escape takes in every hex digit that follows: in "\x07d1"
    // the "d1" would become part of the escape.
    EXPECT_EQ(text_of(write(*m)),
              "\x07"
              "d1:xi1ee");

    // Here "b" precedes "a" in the input. Reading accepts that, but writing puts the keys back in
    // order, so the bytes aren't always reproduced as received.
    const Bytes unsorted_payload = cat({hex("02"), str("d1:bi1e1:ai2ee")});
    auto unsorted = read(unsorted_payload);
    ASSERT_TRUE(unsorted.has_value());
    EXPECT_EQ(text_of(write(*unsorted)),
              "\x02"
              "d1:ai2e1:bi1ee");
}

TEST(ExtendedRead, BodyStraddlingThePartsNeedsContiguousInput) {
    const Bytes payload = cat({hex("00"), str("d1:md11:ut_metadatai3e6:ut_pexi1eee")});
    // The split leaves the id byte and 9 body bytes in the first part, so the body has no single
    // span to decode from. The same payload in one piece is read correctly below.
    const test_bytes::Parts parts(payload, 10);
    auto m = ExtendedMessage::deserialize(SplitBytes(parts.first(), parts.second()));
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is<MessageDeserializeError::NeedContiguous>());
    auto whole = read(payload);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->get_if<ExtendedHandshake>()->m, ExtendedMessageIds::ours());
    // The id byte alone in the first part leaves the body whole in the second.
    const test_bytes::Parts after_id(payload, 1);
    EXPECT_TRUE(ExtendedMessage::deserialize(SplitBytes(after_id.first(), after_id.second())).has_value());
}

TEST(ExtendedRead, EmptyPayloadAsksForTheIdByte) {
    auto m = ExtendedMessage::deserialize(SplitBytes());
    ASSERT_FALSE(m.has_value());
    // Even the id byte is missing, so 1 more byte is asked for, and the error names the enclosing
    // extended message.
    EXPECT_EQ(m.error().to_string(), "not enough data (msgid=Some(extended)): expected at least 1 more bytes");
}

// --- choosing the id byte ---

struct IdChoice {
    std::string name;
    std::optional<ExtendedMessageIds> peer;
    bool pex;         // a ut_pex message, else ut_metadata
    int expected_id;  // -1: refused
};

void PrintTo(const IdChoice& c, std::ostream* os) { *os << c.name; }

class IdChoiceTest : public testing::TestWithParam<IdChoice> {};

TEST_P(IdChoiceTest, UsesThePeersIdOrRefuses) {
    const auto& c = GetParam();
    // The serializer asks this callable for the peer's ids, so each case can imitate a peer whose
    // handshake hasn't arrived by returning nothing.
    const auto peer = [&c]() { return c.peer; };
    const ExtendedMessage m =
        c.pex ? ExtendedMessage(pp::UtPex{}) : ExtendedMessage(pp::UtMetadata(pp::UtMetadata::Request{0}));
    // The 0xee fill makes a stray write visible: after a refusal the first byte must still be
    // 0xee, so the id has to be settled before output starts.
    Bytes out(100, std::byte{0xee});
    auto n = m.serialize(out, peer);
    if (c.expected_id < 0) {
        ASSERT_FALSE(n.has_value());
        if (c.pex) {
            EXPECT_TRUE(n.error().is<SerializeError::NeedPex>());
        } else {
            EXPECT_TRUE(n.error().is<SerializeError::NeedUtMetadata>());
        }
        EXPECT_EQ(out[0], std::byte{0xee});  // nothing written
        return;
    }
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(std::to_integer<int>(out[0]), c.expected_id);
}

// An announced id of 0 must be refused just like an absent one, and with the error of the
// extension that was asked for. The accepted cases use 9 and 200, which differ from our own 3 and
// 1, so using our ids by mistake would fail.
INSTANTIATE_TEST_SUITE_P(Cases, IdChoiceTest,
                         testing::Values(IdChoice{"pex_no_handshake", std::nullopt, true, -1},
                                         IdChoice{"metadata_no_handshake", std::nullopt, false, -1},
                                         IdChoice{"metadata_not_announced", ExtendedMessageIds{std::nullopt, 1}, false,
                                                  -1},
                                         IdChoice{"pex_not_announced", ExtendedMessageIds{3, std::nullopt}, true, -1},
                                         // BEP 10: an id of 0 switches the extension off.
                                         IdChoice{"metadata_switched_off", ExtendedMessageIds{0, 1}, false, -1},
                                         IdChoice{"pex_switched_off", ExtendedMessageIds{3, 0}, true, -1},
                                         IdChoice{"metadata_peer_id", ExtendedMessageIds{9, 1}, false, 9},
                                         IdChoice{"pex_peer_id", ExtendedMessageIds{3, 200}, true, 200}),
                         [](const testing::TestParamInfo<IdChoice>& param_info) { return param_info.param.name; });

TEST(ExtendedWrite, NoIdsSourceRefusesExtensionsButWritesHandshakes) {
    Bytes out(100);
    EXPECT_FALSE(ExtendedMessage(pp::UtPex{}).serialize(out, none).has_value());
    // A source that yields nothing and a missing source are refused alike, so the empty callable
    // must never be invoked. The handshake passes because its id is fixed at 0.
    EXPECT_FALSE(ExtendedMessage(pp::UtPex{}).serialize(out, {}).has_value());
    ExtendedHandshake h;
    h.m = ExtendedMessageIds::ours();
    EXPECT_TRUE(ExtendedMessage(h).serialize(out, {}).has_value());
}

TEST(ExtendedWrite, EmptyOutputHasNoSpace) {
    // Not even the id byte fits in an empty span, so the failure is reported as lack of space and
    // not as a bencode error.
    auto n = ExtendedMessage(ExtendedHandshake{}).serialize(std::span<std::byte>(), {});
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is<SerializeError::NoSpaceInBuffer>());
}

TEST(ExtendedWrite, HandshakeWithoutAnIdFailsAsBencode) {
    ExtendedHandshake h;
    // The buffer is large enough; the body fails because the metadata id is absent, so the error
    // is the wrapped bencode one.
    h.m = {std::nullopt, 1};
    Bytes out(100);
    auto n = ExtendedMessage(h).serialize(out, {});
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is<SerializeError::Bencode>());
}

}  // namespace
