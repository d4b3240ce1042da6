// KRPC decoding and encoding, checked against the example messages of BEP 5 and
// the shape rules every field must meet.
#include <gtest/gtest.h>

#include <string>

#include "swarmkeep/dht/detail/compact.hpp"
#include "swarmkeep/dht/detail/krpc.hpp"

namespace swarmkeep_dht::detail {
namespace {

using swarmkeep_bencode::as_bytes;
using swarmkeep_bencode::as_text;

NodeId id_of(std::string_view text) { return *NodeId::from_bytes(as_bytes(text)); }

std::string text_of(const ByteBuffer& bytes) { return std::string(as_text(bytes)); }

// --- BEP 5's examples: each decodes to the message it describes and our encoder
// writes back exactly the same bytes.

struct ExampleCase {
    std::string name;
    std::string bytes;
    Message message;
};

std::vector<ExampleCase> examples() {
    Query ping;
    ping.tid = "aa";
    ping.method = Method::ping;
    ping.id = id_of("abcdefghij0123456789");

    Query find_node = ping;
    find_node.method = Method::find_node;
    find_node.target = id_of("mnopqrstuvwxyz123456");

    Query get_peers = ping;
    get_peers.method = Method::get_peers;
    get_peers.target = id_of("mnopqrstuvwxyz123456");

    Query announce = ping;
    announce.method = Method::announce_peer;
    announce.target = id_of("mnopqrstuvwxyz123456");
    announce.implied_port = true;
    announce.port = 6881;
    announce.token = "aoeusnth";

    Response pong;
    pong.tid = "aa";
    pong.id = id_of("mnopqrstuvwxyz123456");

    Response values;
    values.tid = "aa";
    values.id = id_of("abcdefghij0123456789");
    values.token = "aoeusnth";
    // "axje.u" and "idhtnm" read as compact peers: four address bytes, then the port.
    values.values = {SocketAddr(IpAddr::v4({'a', 'x', 'j', 'e'}), '.' * 256 + 'u'),
                     SocketAddr(IpAddr::v4({'i', 'd', 'h', 't'}), 'n' * 256 + 'm')};

    return {
        {"ping_query", "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe", ping},
        {"ping_response", "d1:rd2:id20:mnopqrstuvwxyz123456e1:t2:aa1:y1:re", pong},
        {"find_node_query",
         "d1:ad2:id20:abcdefghij01234567896:target20:mnopqrstuvwxyz123456e1:q9:find_node1:t2:aa1:y1:qe", find_node},
        {"get_peers_query",
         "d1:ad2:id20:abcdefghij01234567899:info_hash20:mnopqrstuvwxyz123456e1:q9:get_peers1:t2:aa1:y1:qe", get_peers},
        {"get_peers_values",
         "d1:rd2:id20:abcdefghij01234567895:token8:aoeusnth6:valuesl6:axje.u6:idhtnmee1:t2:aa1:y1:re", values},
        {"announce_peer_query",
         "d1:ad2:id20:abcdefghij012345678912:implied_porti1e9:info_hash20:mnopqrstuvwxyz1234564:porti6881e5:token8:"
         "aoeusnthe1:q13:announce_peer1:t2:aa1:y1:qe",
         announce},
        {"error", "d1:eli201e23:A Generic Error Ocurrede1:t2:aa1:y1:ee",
         ErrorReply{"aa", 201, "A Generic Error Ocurred"}},
    };
}

class Bep5Example : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(Bep5Example, DecodesToTheMessage) {
    auto decoded = decode_message(as_bytes(GetParam().bytes));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, GetParam().message);
}

TEST_P(Bep5Example, EncodesToTheSameBytes) {
    const ByteBuffer out = std::visit([](const auto& m) { return encode(m); }, GetParam().message);
    EXPECT_EQ(text_of(out), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Krpc, Bep5Example, ::testing::ValuesIn(examples()),
                         [](const auto& tc) { return tc.param.name; });

// --- Refused datagrams: some may get an error reply, the rest get nothing.

struct RefusedCase {
    std::string name;
    std::string bytes;
    std::optional<ErrorCode> reply;  // nullopt: dropped without an answer
};

const std::string id20 = "20:abcdefghij0123456789";
const std::string hash20 = "20:mnopqrstuvwxyz123456";

std::vector<RefusedCase> refused() {
    return {
        {"not_bencoded", "hello", std::nullopt},
        {"not_a_dictionary", "li1ei2ee", std::nullopt},
        {"trailing_bytes", "d1:ad2:id" + id20 + "e1:q4:ping1:t2:aa1:y1:qex", std::nullopt},
        {"no_transaction_id", "d1:ad2:id" + id20 + "e1:q4:ping1:y1:qe", std::nullopt},
        {"empty_transaction_id", "d1:ad2:id" + id20 + "e1:q4:ping1:t0:1:y1:qe", std::nullopt},
        {"long_transaction_id", "d1:ad2:id" + id20 + "e1:q4:ping1:t21:aaaaaaaaaaaaaaaaaaaaa1:y1:qe", std::nullopt},
        {"integer_transaction_id", "d1:ad2:id" + id20 + "e1:q4:ping1:ti7e1:y1:qe", std::nullopt},
        {"no_type", "d1:ad2:id" + id20 + "e1:q4:ping1:t2:aae", std::nullopt},
        {"unknown_type", "d1:ad2:id" + id20 + "e1:q4:ping1:t2:aa1:y1:xe", std::nullopt},
        {"unknown_method", "d1:ad2:id" + id20 + "e1:q4:vote1:t2:aa1:y1:qe", ErrorCode::method_unknown},
        {"no_method", "d1:ad2:id" + id20 + "e1:t2:aa1:y1:qe", ErrorCode::protocol},
        {"no_arguments", "d1:q4:ping1:t2:aa1:y1:qe", ErrorCode::protocol},
        {"arguments_not_a_dictionary", "d1:ali1ee1:q4:ping1:t2:aa1:y1:qe", ErrorCode::protocol},
        {"short_id", "d1:ad2:id19:abcdefghij012345678e1:q4:ping1:t2:aa1:y1:qe", ErrorCode::protocol},
        {"find_node_without_target", "d1:ad2:id" + id20 + "e1:q9:find_node1:t2:aa1:y1:qe", ErrorCode::protocol},
        {"get_peers_short_hash", "d1:ad2:id" + id20 + "9:info_hash3:abce1:q9:get_peers1:t2:aa1:y1:qe",
         ErrorCode::protocol},
        {"want_not_a_list", "d1:ad2:id" + id20 + "6:target" + hash20 + "4:want2:n4e1:q9:find_node1:t2:aa1:y1:qe",
         ErrorCode::protocol},
        {"announce_without_token",
         "d1:ad2:id" + id20 + "9:info_hash" + hash20 + "4:porti6881ee1:q13:announce_peer1:t2:aa1:y1:qe",
         ErrorCode::protocol},
        {"announce_without_port",
         "d1:ad2:id" + id20 + "9:info_hash" + hash20 + "5:token8:aoeusnthe1:q13:announce_peer1:t2:aa1:y1:qe",
         ErrorCode::protocol},
        {"announce_port_out_of_range",
         "d1:ad2:id" + id20 + "9:info_hash" + hash20 +
             "4:porti70000e5:token8:aoeusnthe1:q13:announce_peer1:t2:aa1:y1:qe",
         ErrorCode::protocol},
        {"announce_implied_port_two",
         "d1:ad2:id" + id20 + "12:implied_porti2e9:info_hash" + hash20 +
             "4:porti1e5:token8:aoeusnthe1:q13:announce_peer1:t2:aa1:y1:qe",
         ErrorCode::protocol},
        {"response_without_id", "d1:rd5:token2:xxe1:t2:aa1:y1:re", std::nullopt},
        {"response_nodes_not_whole", "d1:rd2:id" + id20 + "5:nodes25:" + std::string(25, 'n') + "e1:t2:aa1:y1:re",
         std::nullopt},
        {"response_nodes6_not_whole", "d1:rd2:id" + id20 + "6:nodes626:" + std::string(26, 'n') + "e1:t2:aa1:y1:re",
         std::nullopt},
        {"response_values_not_a_list", "d1:rd2:id" + id20 + "6:values6:axje.ue1:t2:aa1:y1:re", std::nullopt},
        {"response_long_token", "d1:rd2:id" + id20 + "5:token65:" + std::string(65, 't') + "e1:t2:aa1:y1:re",
         std::nullopt},
        {"error_not_a_list", "d1:e3:bad1:t2:aa1:y1:ee", std::nullopt},
        {"too_deep", std::string(200, 'l') + std::string(200, 'e'), std::nullopt},
        {"oversized", "d1:ad2:id" + id20 + "3:padi" + std::string(max_datagram_size, '1') + "ee1:q4:ping1:t2:aa1:y1:qe",
         std::nullopt},
    };
}

class RefusedDatagram : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDatagram, IsRefusedWithTheRightAnswer) {
    auto decoded = decode_message(as_bytes(GetParam().bytes));
    ASSERT_FALSE(decoded);
    if (GetParam().reply) {
        ASSERT_TRUE(decoded.error().reply_tid);
        EXPECT_EQ(*decoded.error().reply_tid, "aa");
        EXPECT_EQ(decoded.error().code, *GetParam().reply);
    } else {
        EXPECT_FALSE(decoded.error().reply_tid);
    }
}

INSTANTIATE_TEST_SUITE_P(Krpc, RefusedDatagram, ::testing::ValuesIn(refused()),
                         [](const auto& tc) { return tc.param.name; });

// --- BEP 32: "want", "nodes6" and the compact forms of both families.

TEST(Krpc, WantListIsWrittenAndReadBack) {
    Query q;
    q.tid = "xy";
    q.method = Method::find_node;
    q.id = id_of("abcdefghij0123456789");
    q.target = id_of("mnopqrstuvwxyz123456");
    q.want_v4 = true;
    q.want_v6 = true;
    const ByteBuffer out = encode(q);
    EXPECT_NE(text_of(out).find("4:wantl2:n42:n6e"), std::string::npos);
    auto back = decode_message(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Query>(*back), q);
}

TEST(Krpc, UnknownWantEntriesAndExtraKeysAreIgnored) {
    auto decoded = decode_message(
        as_bytes("d1:ad2:id" + id20 + "6:target" + hash20 + "4:wantl2:n92:n6ee1:q9:find_node1:t2:aa1:v4:XX011:y1:qe"));
    ASSERT_TRUE(decoded) << decoded.error().message;
    const Query& q = std::get<Query>(*decoded);
    EXPECT_FALSE(q.want_v4);
    EXPECT_TRUE(q.want_v6);
}

TEST(Krpc, ReadOnlyFlagIsTopLevel) {
    auto decoded = decode_message(as_bytes("d1:ad2:id" + id20 + "e1:q4:ping2:roi1e1:t2:aa1:y1:qe"));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::get<Query>(*decoded).read_only);
}

TEST(Krpc, NodesAndNodes6AreReadFromTheirCompactForms) {
    // One IPv4 node 127.0.0.1:6881 (port 0x1AE1) and one IPv6 node [::1]:6882 (0x1AE2).
    std::string v4 = "abcdefghij0123456789";
    v4 += std::string("\x7f\x00\x00\x01\x1a\xe1", 6);
    std::string v6 = "mnopqrstuvwxyz123456";
    v6 += std::string(15, '\0') + "\x01" + std::string("\x1a\xe2", 2);
    const std::string bytes = "d1:rd2:id" + id20 + "5:nodes26:" + v4 + "6:nodes638:" + v6 + "e1:t2:aa1:y1:re";
    auto decoded = decode_message(as_bytes(bytes));
    ASSERT_TRUE(decoded) << decoded.error().message;
    const Response& r = std::get<Response>(*decoded);
    ASSERT_EQ(r.nodes.size(), 1u);
    EXPECT_EQ(r.nodes[0].id, id_of("abcdefghij0123456789"));
    EXPECT_EQ(r.nodes[0].addr.to_string(), "127.0.0.1:6881");
    ASSERT_EQ(r.nodes6.size(), 1u);
    EXPECT_EQ(r.nodes6[0].id, id_of("mnopqrstuvwxyz123456"));
    EXPECT_EQ(r.nodes6[0].addr.to_string(), "[::1]:6882");
    // And our encoder writes the same compact strings.
    EXPECT_EQ(text_of(encode(r)), bytes);
}

TEST(Krpc, UnusableAddressesAreLeftOut) {
    // Port 0, 0.0.0.0 and a multicast address cannot be sent to.
    std::string nodes;
    nodes += "abcdefghij0123456789" + std::string("\x7f\x00\x00\x01\x00\x00", 6);
    nodes += "abcdefghij0123456780" + std::string("\x00\x00\x00\x00\x1a\xe1", 6);
    nodes += "abcdefghij0123456781" + std::string("\xe0\x00\x00\x01\x1a\xe1", 6);
    auto parsed = parse_compact_nodes(as_bytes(nodes), Family::v4);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
}

TEST(Krpc, ValuesOfAnUnknownSizeAreSkipped) {
    auto decoded = decode_message(as_bytes("d1:rd2:id" + id20 + "6:valuesl5:abcde6:axje.uee1:t2:aa1:y1:re"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<Response>(*decoded).values.size(), 1u);
}

}  // namespace
}  // namespace swarmkeep_dht::detail
