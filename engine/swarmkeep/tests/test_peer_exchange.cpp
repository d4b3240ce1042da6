/*
 * Checks both directions of peer exchange. For sending, collect_pex_tick compares the live
 * addresses with those already sent and returns what to announce and what to drop, pex_message
 * turns that into a message with separate IPv4 and IPv6 keys, and send_pex_to_peer repeats this on
 * a timer into a writer queue. For receiving, pex_candidates reduces a message to usable
 * addresses. A tick leaves the sent set alone, so its caller must add what went out before the
 * next tick.
 */
#include "torrent_state/live/peer_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace swarmkeep::torrent_state::live;
namespace ds = swarmkeep_dualstack_sockets;
namespace pp = swarmkeep_peer_protocol;
namespace pc = swarmkeep::peer_connection;

SocketAddr addr(std::string_view text) { return SocketAddr::parse(text).value(); }

// The index becomes the last octet through a cast to one byte, so n may be at most 256; beyond
// that, values wrap and the set holds fewer than n addresses.
std::unordered_set<SocketAddr> many_v4(int n) {
    std::unordered_set<SocketAddr> out;
    for (int i = 0; i < n; ++i) {
        out.insert(SocketAddr(ds::IpAddr::v4({198, 51, 100, static_cast<std::uint8_t>(i)}), 6881));
    }
    return out;
}

// What a receiving peer would see: the message's lists as addresses.
struct Seen {
    std::vector<std::string> added;
    std::vector<std::string> dropped;
    bool has_added4 = false;
    bool has_added6 = false;
};

Seen decode(const pc::WriterRequest::UtPex& m) {
    Seen s;
    s.has_added4 = m.message.added.has_value();
    s.has_added6 = m.message.added6.has_value();
    for (const auto& p : m.message.added_peers()) {
        s.added.push_back(p.addr.to_string());
    }
    for (const auto& p : m.message.dropped_peers()) {
        s.dropped.push_back(p.addr.to_string());
    }
    // The live addresses come from an unordered set, so their order within a message is arbitrary;
    // sorting makes the lists comparable with fixed expectations.
    std::sort(s.added.begin(), s.added.end());
    std::sort(s.dropped.begin(), s.dropped.end());
    return s;
}

TEST(PexTick, AnnouncesFiftyAtATimeUntilAllAreSent) {
    const auto live = many_v4(120);
    SentSet sent;
    std::vector<std::size_t> sizes;
    for (int tick = 0; tick < 4; ++tick) {
        const auto t = collect_pex_tick(addr("203.0.113.5:1"), live, sent);
        sizes.push_back(t.connected.size());
        EXPECT_TRUE(t.dropped.empty());
        // Records what this tick announced. The 120 addresses then go out as 50, 50 and 20, and
        // the fourth tick finds nothing new; without this step every tick would return 50.
        sent.insert(t.connected.begin(), t.connected.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
}

TEST(PexTick, DropsOnlyWhatWasAnnounced) {
    SentSet sent{addr("198.51.100.1:1"), addr("198.51.100.2:1")};
    const std::unordered_set<SocketAddr> live{addr("198.51.100.2:1")};
    const auto t = collect_pex_tick(addr("203.0.113.5:1"), live, sent);
    EXPECT_TRUE(t.connected.empty());
    ASSERT_EQ(t.dropped.size(), 1u);
    EXPECT_EQ(t.dropped[0], addr("198.51.100.1:1"));
}

TEST(PexTick, PrivateAddressesOnlyForPrivateRecipients) {
    const std::unordered_set<SocketAddr> live{addr("192.168.1.10:6881"), addr("198.51.100.7:6881"),
                                              addr("[fd00::5]:6881")};
    struct Case {
        const char* recipient;
        std::size_t expected;
    };
    // One of the three live addresses is public. A public recipient gets just that one, and so
    // does a link-local IPv6 recipient, while private IPv4, loopback and unique local IPv6
    // recipients get all three.
    for (const Case c : {Case{"203.0.113.5:1", 1}, Case{"192.168.1.20:1", 3}, Case{"[fe80::1]:1", 1},
                         Case{"[::1]:1", 3}, Case{"[fd00::1]:1", 3}}) {
        const auto t = collect_pex_tick(addr(c.recipient), live, {});
        EXPECT_EQ(t.connected.size(), c.expected) << c.recipient;
    }
}

TEST(PexMessage, ListsGoToTheirFamilyKeys) {
    PexTick t;
    t.connected = {addr("[2001:db8::1]:6881"), addr("[2001:db8::2]:51413")};
    const auto only6 = decode(pex_message(t));
    EXPECT_FALSE(only6.has_added4);
    EXPECT_TRUE(only6.has_added6);
    EXPECT_EQ(only6.added, (std::vector<std::string>{"[2001:db8::1]:6881", "[2001:db8::2]:51413"}));

    t.connected.push_back(addr("198.51.100.7:6881"));
    t.dropped = {addr("198.51.100.9:1"), addr("[2001:db8::9]:2")};
    const auto both = decode(pex_message(t));
    EXPECT_TRUE(both.has_added4);
    EXPECT_EQ(both.added.size(), 3u);
    EXPECT_EQ(both.dropped, (std::vector<std::string>{"198.51.100.9:1", "[2001:db8::9]:2"}));
}

TEST(PexSender, SendsChangesAndEndsWhenTheWriterIsGone) {
    boost::asio::io_context io;
    auto queue = pc::make_writer_queue(io.get_executor());
    std::unordered_set<SocketAddr> live{addr("198.51.100.1:1"), addr("198.51.100.2:1")};
    bool ended = false;
    // The visitor lends the set by reference, so an erase in the test body is what the sender sees
    // at its next tick. No lock is needed because the coroutine runs on this thread, inside
    // run_one.
    const LiveAddressVisitor visitor = [&live](const auto& f) { f(live); };
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await send_pex_to_peer(addr("203.0.113.5:1"), visitor, queue.first,
                                      PexSenderTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(5)});
            ended = true;
        },
        boost::asio::detached);

    std::vector<Seen> messages;
    // Takes what is queued without waiting. The lambda returns nothing because ASSERT_NE leaves
    // its function with a bare return, here the lambda and not the whole test.
    const auto drain = [&] {
        for (;;) {
            auto polled = queue.second.try_recv();
            if (!polled.request) {
                break;
            }
            const auto* m = polled.request->get_if<pc::WriterRequest::UtPex>();
            ASSERT_NE(m, nullptr);
            messages.push_back(decode(*m));
        }
    };
    while (messages.empty()) {
        io.run_one();
        drain();
    }
    EXPECT_EQ(messages[0].added, (std::vector<std::string>{"198.51.100.1:1", "198.51.100.2:1"}));
    live.erase(addr("198.51.100.1:1"));
    while (messages.size() < 2) {
        io.run_one();
        drain();
    }
    EXPECT_TRUE(messages[1].added.empty());
    EXPECT_EQ(messages[1].dropped, (std::vector<std::string>{"198.51.100.1:1"}));

    // Once the connection's writer is gone the task ends at its next tick.
    { auto gone = std::move(queue.second); }
    while (!ended) {
        io.run_one();
    }
    EXPECT_EQ(messages.size(), 2u);
}

// The message holds views, so the bytes are stored in a static vector that outlives the call.
// Finish with one message before building the next, because growing the vector may move short
// strings.
pp::UtPex message_with(const std::string& added4, const std::string& added6 = {}, const std::string& dropped4 = {}) {
    static std::vector<std::string> keep;
    keep.push_back(added4 + added6 + dropped4);
    const auto* base = reinterpret_cast<const std::byte*>(keep.back().data());
    pp::UtPex m;
    if (!added4.empty()) {
        m.added = pp::ByteView(base, added4.size());
    }
    if (!added6.empty()) {
        m.added6 = pp::ByteView(base + added4.size(), added6.size());
    }
    if (!dropped4.empty()) {
        m.dropped = pp::ByteView(base + added4.size() + added6.size(), dropped4.size());
    }
    return m;
}

// Builds the six-byte compact form: four address octets, then the port with its high byte first,
// so 6881 becomes 0x1a 0xe1.
std::string v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return {static_cast<char>(a), static_cast<char>(b),         static_cast<char>(c),
            static_cast<char>(d), static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

TEST(PexCandidates, DropsAddressesNoPeerCanHave) {
    PexIntakeFilter filter;
    filter.own_addrs = {addr("192.0.2.1:6881")};
    const std::string v6_mapped = std::string(10, '\0') + "\xff\xff" + "\xc6\x33\x64\x08" + "\x1a\xe1";
    // Seven IPv4 entries shrink to one: the repeat, the unspecified, multicast and broadcast
    // addresses, the zero port and our own address all go. The mapped entry makes two, and the
    // dropped list adds no candidate.
    const auto m = message_with(v4(198, 51, 100, 7, 6881) + v4(198, 51, 100, 7, 6881) + v4(0, 0, 0, 0, 6881) +
                                    v4(224, 0, 0, 1, 6881) + v4(255, 255, 255, 255, 6881) + v4(198, 51, 100, 8, 0) +
                                    v4(192, 0, 2, 1, 6881),
                                v6_mapped, v4(198, 51, 100, 99, 6881));
    const auto got = pex_candidates(m, filter);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], addr("198.51.100.7:6881"));
    // An IPv4-mapped entry counts as its IPv4 address.
    EXPECT_EQ(got[1], addr("198.51.100.8:6881"));
}

TEST(PexCandidates, BoundedPerMessage) {
    std::string many;
    for (int i = 0; i < 1000; ++i) {
        // The third octet runs from 0 to 3 and the fourth from 1 to 250, giving 1000 distinct
        // addresses, so a lower count comes from the limit and not from removing duplicates.
        many += v4(198, 51, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1), 6881);
    }
    EXPECT_EQ(pex_candidates(message_with(many), {}).size(), k_pex_max_candidates);
}

}  // namespace
