// One node on loopback against a bare socket that plays its peers: answers,
// refusals, rate limits, tokens, and replies that do not come from where the
// query went.
#include <gtest/gtest.h>

#include "support/dht_test.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/dht/detail/krpc.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace swarmkeep_dht {
namespace {

using namespace std::chrono_literals;
using detail::decode_message;
using detail::ErrorReply;
using detail::Message;
using detail::Query;
using detail::Response;
using dht_test::RawSocket;
using swarmkeep_bencode::as_bytes;

constexpr auto bound = 5s;

std::optional<Message> decode(const std::string& bytes) {
    auto m = decode_message(as_bytes(bytes));
    if (!m) {
        return std::nullopt;
    }
    return *m;
}

class NodeTest : public ::testing::Test {
protected:
    swarmkeep::runtime::Runtime rt{2};
    std::shared_ptr<Dht> node;

    void SetUp() override {
        auto created = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {}));
        ASSERT_TRUE(created) << created.error().chain();
        node = *created;
    }

    // The node's first answer to `socket`; the node's own queries (it pings new
    // askers to verify them) are passed over.
    std::optional<Message> answer(const RawSocket& socket) {
        for (;;) {
            auto got = socket.receive(bound);
            if (!got) {
                return std::nullopt;
            }
            EXPECT_EQ(got->second, node->listen_addr());
            auto m = decode(got->first);
            if (!m || !std::holds_alternative<Query>(*m)) {
                return m;
            }
        }
    }
};

TEST_F(NodeTest, AnswersAPingWithItsIdAndTheTransactionId) {
    RawSocket peer("127.0.0.2");
    peer.send(dht_test::ping_query("aa"), node->listen_addr());
    auto reply = answer(peer);
    ASSERT_TRUE(reply);
    const auto& r = std::get<Response>(*reply);
    EXPECT_EQ(r.tid, "aa");
    EXPECT_EQ(r.id, node->id());
}

// --- Hostile datagrams: the answer is an error or nothing, and the node goes on.

struct HostileCase {
    std::string name;
    std::string bytes;
    std::optional<std::int64_t> error_code;  // nullopt: no answer at all
};

const std::string id20 = "20:abcdefghij0123456789";

std::vector<HostileCase> hostile_cases() {
    return {
        {"garbage", "\x00\xff garbage", std::nullopt},
        {"not_a_dictionary", "i42e", std::nullopt},
        {"query_without_transaction_id", "d1:ad2:id" + id20 + "e1:q4:ping1:y1:qe", std::nullopt},
        {"unknown_method", "d1:ad2:id" + id20 + "e1:q4:vote1:t2:xx1:y1:qe", 204},
        {"bad_arguments", "d1:ad2:id3:abce1:q4:ping1:t2:xx1:y1:qe", 203},
        {"announce_with_a_made_up_token",
         "d1:ad2:id" + id20 + "9:info_hash" + id20 + "4:porti1000e5:token8:aoeusnthe1:q13:announce_peer1:t2:xx1:y1:qe",
         203},
        {"unsolicited_response", "d1:rd2:id" + id20 + "e1:t2:xx1:y1:re", std::nullopt},
        {"unsolicited_error", "d1:eli201e3:bade1:t2:xx1:y1:ee", std::nullopt},
        {"oversized", "d1:ad2:id" + id20 + "1:x2000:" + std::string(2000, 'x') + "e1:q4:ping1:t2:xx1:y1:qe",
         std::nullopt},
        {"deep_nesting", std::string(500, 'l') + std::string(500, 'e'), std::nullopt},
    };
}

class Hostile : public NodeTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, GetsAnErrorOrNothingAndTheNodeGoesOn) {
    RawSocket peer("127.0.0.2");
    peer.send(GetParam().bytes, node->listen_addr());
    // Datagrams of one source are handled in order, so the ping's answer coming
    // first shows that the hostile datagram got none.
    peer.send(dht_test::ping_query("pp"), node->listen_addr());
    auto first = answer(peer);
    ASSERT_TRUE(first);
    if (GetParam().error_code) {
        const auto* e = std::get_if<ErrorReply>(&*first);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->tid, "xx");
        EXPECT_EQ(e->code, *GetParam().error_code);
        first = answer(peer);
        ASSERT_TRUE(first);
    }
    const auto* pong = std::get_if<Response>(&*first);
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->tid, "pp");
    // Another source is answered as before.
    RawSocket other("127.0.0.3");
    other.send(dht_test::ping_query("oo"), node->listen_addr());
    auto reply = answer(other);
    ASSERT_TRUE(reply);
    const auto* other_pong = std::get_if<Response>(&*reply);
    ASSERT_NE(other_pong, nullptr);
    EXPECT_EQ(other_pong->tid, "oo");
}

INSTANTIATE_TEST_SUITE_P(Node, Hostile, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& tc) { return tc.param.name; });

TEST_F(NodeTest, AFloodFromOneSourceIsCutOffWhileOthersAreStillAnswered) {
    RawSocket flooder("127.0.0.2");
    RawSocket other("127.0.0.3");
    constexpr int sent = 3000;
    for (int i = 0; i < sent; ++i) {
        flooder.send(dht_test::ping_query("f" + std::to_string(i)), node->listen_addr());
        // Malformed queries with a transaction id count against the same budget.
        flooder.send("d1:ad2:id3:abce1:q4:ping1:t2:mm1:y1:qe", node->listen_addr());
    }
    // The kernel may drop datagrams while the node's receive buffer is full of the
    // flood, so the other source asks until it is answered.
    EXPECT_TRUE(dht_test::wait_until(
        [&] {
            other.send(dht_test::ping_query("ok"), node->listen_addr());
            auto got = other.receive(100ms);
            auto m = got ? decode(got->first) : std::nullopt;
            return m && std::holds_alternative<Response>(*m) && std::get<Response>(*m).tid == "ok";
        },
        bound));
    // The flooder got its burst and not much more, nowhere near one answer per datagram.
    const auto answers = flooder.drain(500ms);
    EXPECT_GT(answers.size(), 0u);
    EXPECT_LT(answers.size(), static_cast<std::size_t>(sent) / 4);
    // And the node still answers the flooder's neighbours afterwards.
    RawSocket late("127.0.0.4");
    late.send(dht_test::ping_query("la"), node->listen_addr());
    EXPECT_TRUE(answer(late));
}

TEST_F(NodeTest, AnnouncesNeedTheTokenGivenToThatAddress) {
    RawSocket announcer("127.0.0.2");
    RawSocket thief("127.0.0.3");
    const std::string hash = "20:mnopqrstuvwxyz123456";
    const std::string get_peers = "d1:ad2:id" + id20 + "9:info_hash" + hash + "e1:q9:get_peers1:t2:gp1:y1:qe";
    announcer.send(get_peers, node->listen_addr());
    auto first = answer(announcer);
    ASSERT_TRUE(first);
    const auto& r = std::get<Response>(*first);
    ASSERT_TRUE(r.token);
    EXPECT_TRUE(r.values.empty());
    const auto announce = [&](const std::string& token, std::string_view tid) {
        return "d1:ad2:id" + id20 + "9:info_hash" + hash + "4:porti4242e5:token" + std::to_string(token.size()) + ":" +
               token + "e1:q13:announce_peer1:t2:" + std::string(tid) + "1:y1:qe";
    };
    // The token is no good from another address.
    thief.send(announce(*r.token, "th"), node->listen_addr());
    auto refused = answer(thief);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(std::holds_alternative<ErrorReply>(*refused));
    EXPECT_EQ(std::get<ErrorReply>(*refused).message, "bad token");
    // From the address it was given to, it is.
    announcer.send(announce(*r.token, "an"), node->listen_addr());
    auto accepted = answer(announcer);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(std::holds_alternative<Response>(*accepted));
    EXPECT_TRUE(dht_test::wait_until([&] { return node->stats().stored_peers == 1; }, bound));
    // Anyone asking now gets the announced address: the announcer's IP with its port.
    thief.send(get_peers, node->listen_addr());
    auto values = answer(thief);
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<Response>(*values).values, std::vector<SocketAddr>{*SocketAddr::parse("127.0.0.2:4242")});
}

TEST_F(NodeTest, ImpliedPortAnnouncesTheSourcePort) {
    RawSocket announcer("127.0.0.2");
    const std::string hash = "20:mnopqrstuvwxyz123456";
    announcer.send("d1:ad2:id" + id20 + "9:info_hash" + hash + "e1:q9:get_peers1:t2:gp1:y1:qe", node->listen_addr());
    auto first = answer(announcer);
    ASSERT_TRUE(first);
    const std::string token = *std::get<Response>(*first).token;
    announcer.send("d1:ad2:id" + id20 + "12:implied_porti1e9:info_hash" + hash + "4:porti1e5:token" +
                       std::to_string(token.size()) + ":" + token + "e1:q13:announce_peer1:t2:an1:y1:qe",
                   node->listen_addr());
    ASSERT_TRUE(answer(announcer));
    announcer.send("d1:ad2:id" + id20 + "9:info_hash" + hash + "e1:q9:get_peers1:t2:g21:y1:qe", node->listen_addr());
    auto values = answer(announcer);
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<Response>(*values).values, std::vector<SocketAddr>{announcer.local()});
}

TEST_F(NodeTest, FindNodeAnswersWithTheClosestNodesItKnows) {
    // Two sockets make themselves known by answering the node's verifying pings.
    RawSocket a("127.0.0.2");
    a.send("d1:ad2:id20:AAAAAAAAAAAAAAAAAAAAe1:q4:ping1:t2:p11:y1:qe", node->listen_addr());
    ASSERT_TRUE(answer(a));
    auto ping = a.receive(bound);  // the node's ping back
    ASSERT_TRUE(ping);
    auto q = decode(ping->first);
    ASSERT_TRUE(q && std::holds_alternative<Query>(*q));
    a.send(std::string(swarmkeep_bencode::as_text(detail::encode(Response{
               std::get<Query>(*q).tid, dht_test::id_from_hex(std::string(40, 'a')), {}, {}, {}, std::nullopt}))),
           node->listen_addr());
    ASSERT_TRUE(dht_test::wait_until([&] { return node->stats().routing_table_size == 1; }, bound));
    RawSocket asker("127.0.0.3");
    asker.send("d1:ad2:id" + id20 + "6:target" + id20 + "e1:q9:find_node1:t2:fn1:y1:qe", node->listen_addr());
    auto reply = answer(asker);
    ASSERT_TRUE(reply);
    const auto& r = std::get<Response>(*reply);
    ASSERT_EQ(r.nodes.size(), 1u);
    EXPECT_EQ(r.nodes[0].addr, a.local());
    EXPECT_EQ(r.nodes[0].id, dht_test::id_from_hex(std::string(40, 'a')));
    EXPECT_TRUE(r.nodes6.empty());
}

TEST_F(NodeTest, StopEndsItsPeerStreams) {
    auto stream = node->get_peers(dht_test::id_from_hex(std::string(40, '1')), std::nullopt);
    node->stop();
    EXPECT_FALSE(dht_test::next_peer(rt, stream, bound));
    RawSocket peer("127.0.0.2");
    peer.send(dht_test::ping_query("aa"), node->listen_addr());
    EXPECT_FALSE(peer.receive(500ms));
}

// A bare socket plays the only node the DHT node knows; a second address forges
// replies to the node's queries. Only the reply from where the query went counts.
TEST(NodeReplies, ComeOnlyFromTheAddressTheQueryWentTo) {
    swarmkeep::runtime::Runtime rt(2);
    RawSocket honest("127.0.0.2");
    RawSocket forger("127.0.0.3");
    auto created = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {honest.local().to_string()}));
    ASSERT_TRUE(created) << created.error().chain();
    auto node = *created;
    const NodeId honest_id = dht_test::id_from_hex(std::string(40, 'b'));
    const SocketAddr forged_peer = *SocketAddr::parse("127.0.0.99:1111");
    const SocketAddr honest_peer = *SocketAddr::parse("127.0.0.98:2222");
    auto stream = node->get_peers(dht_test::id_from_hex(std::string(40, 'c')), std::nullopt);

    bool forged_once = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!forged_once && std::chrono::steady_clock::now() < deadline) {
        auto got = honest.receive(500ms);
        if (!got) {
            continue;
        }
        auto m = decode(got->first);
        if (!m || !std::holds_alternative<Query>(*m)) {
            continue;
        }
        const Query& q = std::get<Query>(*m);
        Response r{q.tid, honest_id, {}, {}, {}, std::nullopt};
        if (q.method == detail::Method::get_peers) {
            // The forger answers first, with the right transaction id.
            Response forged{q.tid, dht_test::id_from_hex(std::string(40, 'f')), {}, {}, {forged_peer}, "tok"};
            forger.send(std::string(swarmkeep_bencode::as_text(detail::encode(forged))), node->listen_addr());
            r.values = {honest_peer};
            r.token = "tok";
            forged_once = true;
        }
        honest.send(std::string(swarmkeep_bencode::as_text(detail::encode(r))), node->listen_addr());
    }
    ASSERT_TRUE(forged_once);
    auto first = dht_test::next_peer(rt, stream, bound);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, honest_peer);
    EXPECT_EQ(node->stats().routing_table_size, 1u);
}

TEST(NodeCreate, RefusesBadBootstrapTextsAndBusyPorts) {
    swarmkeep::runtime::Runtime rt(1);
    auto bad = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {"no-port-here"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "invalid DHT bootstrap address \"no-port-here\": expected host:port");

    auto first = Dht::create(rt.executor(), dht_test::loopback_config("127.0.0.1", {}));
    ASSERT_TRUE(first);
    DhtConfig same = dht_test::loopback_config("127.0.0.1", {});
    same.listen_addr = (*first)->listen_addr();
    auto busy = Dht::create(rt.executor(), same);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "error binding DHT socket to " + (*first)->listen_addr().to_string());
    EXPECT_NE(busy.error().chain().find("Address already in use"), std::string::npos) << busy.error().chain();
}

TEST(NodeCreate, BindsDualStackUnlessIpv4Only) {
    swarmkeep::runtime::Runtime rt(1);
    DhtConfig dual;
    dual.bootstrap_addrs = std::vector<std::string>{};
    auto both = Dht::create(rt.executor(), dual);
    ASSERT_TRUE(both) << both.error().chain();
    EXPECT_EQ((*both)->listen_addr().ip(), IpAddr::unspecified(Family::v6));
    EXPECT_NE((*both)->listen_addr().port(), 0);

    DhtConfig v4 = dual;
    v4.ipv4_only = true;
    v4.port = 0;
    auto only = Dht::create(rt.executor(), v4);
    ASSERT_TRUE(only) << only.error().chain();
    EXPECT_EQ((*only)->listen_addr().ip(), IpAddr::unspecified(Family::v4));
}

TEST(NodeCreate, ACancelledTokenStopsTheNode) {
    swarmkeep::runtime::Runtime rt(1);
    swarmkeep::runtime::CancellationToken token;
    DhtConfig config = dht_test::loopback_config("127.0.0.1", {});
    config.cancellation_token = token.child();
    auto node = Dht::create(rt.executor(), config);
    ASSERT_TRUE(node);
    RawSocket peer("127.0.0.2");
    peer.send(dht_test::ping_query("a1"), (*node)->listen_addr());
    ASSERT_TRUE(peer.receive(bound));
    token.cancel();
    // Bounded: the node closes its socket soon after the cancel.
    EXPECT_TRUE(dht_test::wait_until(
        [&] {
            peer.send(dht_test::ping_query("a2"), (*node)->listen_addr());
            return !peer.receive(100ms);
        },
        bound));
}

}  // namespace
}  // namespace swarmkeep_dht
