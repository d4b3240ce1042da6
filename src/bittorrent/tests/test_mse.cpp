// Message stream encryption over real loopback TCP connections: our initiator
// against our responder, and both against scripted peers that bend the
// protocol's limits (padding, crypto fields, bad keys, stalls).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bittorrent/mse.hpp"
#include "support/loopback.hpp"

namespace {

namespace asio = boost::asio;
namespace mse = bittorrent::mse;
using bittorrent::testing::connected_pair;
using bittorrent::testing::read_all;
using bittorrent::testing::run_bounded;
using bittorrent::testing::socket_halves;
using bittorrent::testing::spawn_into;
using bittorrent::testing::write_all;
using swarmkeep::StreamHalves;
using swarmkeep_dualstack_sockets::IpAddr;
using swarmkeep_dualstack_sockets::SocketAddr;
using HalvesResult = swarmkeep::base::Result<StreamHalves>;
using namespace std::chrono_literals;

std::vector<std::byte> hex(std::string_view text) {
    std::vector<std::byte> out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::byte>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<std::byte> random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) {
        b = static_cast<std::byte>(rng());
    }
    return out;
}

swarmkeep::InfoHash20 hash_of(std::uint8_t fill) {
    swarmkeep::InfoHash20 h;
    h.fill(std::byte{fill});
    return h;
}

std::vector<swarmkeep::InfoHash20> hashes(std::initializer_list<std::uint8_t> fills) {
    std::vector<swarmkeep::InfoHash20> out;
    for (const auto f : fills) {
        out.push_back(hash_of(f));
    }
    return out;
}

SocketAddr loopback_peer() { return SocketAddr(*IpAddr::parse("127.0.0.1"), 6881); }

std::string chain(const HalvesResult& r) { return r ? std::string("success") : r.error().chain(); }

mse::Key96 key_from_hex(std::string_view text) { return mse::to_96_bytes(hex(text)); }

// --- RC4 ---

struct Rc4Case {
    const char* name;
    const char* key;
    std::size_t offset;
    const char* keystream;
};

class Rc4Vectors : public ::testing::TestWithParam<Rc4Case> {};

// RFC 6229, section 2: in place over zeros, as a copy of zeros, and as the
// keystream itself.
TEST_P(Rc4Vectors, KeystreamAtOffsetMatchesRfc6229) {
    const Rc4Case& c = GetParam();
    mse::Rc4 rc4(hex(c.key));
    rc4.discard(c.offset);
    std::vector<std::byte> out(16);
    rc4.apply(out);
    EXPECT_EQ(out, hex(c.keystream));

    mse::Rc4 copy(hex(c.key));
    copy.discard(c.offset);
    const std::vector<std::byte> zeros(16);
    std::vector<std::byte> copied(16, std::byte{0xEE});
    copy.apply(zeros, copied);
    EXPECT_EQ(copied, hex(c.keystream));

    mse::Rc4 raw(hex(c.key));
    raw.discard(c.offset);
    std::vector<std::byte> keys(16, std::byte{0xEE});
    raw.keystream(keys);
    EXPECT_EQ(keys, hex(c.keystream));
}

INSTANTIATE_TEST_SUITE_P(
    Rfc6229, Rc4Vectors,
    ::testing::Values(
        Rc4Case{"key40_offset0", "0102030405", 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
        Rc4Case{"key40_offset16", "0102030405", 16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
        Rc4Case{"key40_offset240", "0102030405", 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
        Rc4Case{"key40_offset256", "0102030405", 256, "1c fc f6 2b 03 ed db 64 1d 77 df cf 7f 8d 8c 93"},
        Rc4Case{"key40_offset1024", "0102030405", 1024, "30 ab bc c7 c2 0b 01 60 9f 23 ee 2d 5f 6b b7 df"},
        Rc4Case{"key40_offset4096", "0102030405", 4096, "ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"},
        Rc4Case{"key56_offset0", "01020304050607", 0, "29 3f 02 d4 7f 37 c9 b6 33 f2 af 52 85 fe b4 6b"},
        Rc4Case{"key56_offset16", "01020304050607", 16, "e6 20 f1 39 0d 19 bd 84 e2 e0 fd 75 20 31 af c1"},
        Rc4Case{"key128_offset0", "0102030405060708090a0b0c0d0e0f10", 0,
                "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
        Rc4Case{"key128_offset240", "0102030405060708090a0b0c0d0e0f10", 240,
                "06 59 02 e4 b6 20 f6 cc 36 c8 58 9f 66 43 2f 2b"},
        Rc4Case{"key128_random_offset0", "ebb46227c6cc8b37641910833222772a", 0,
                "72 0c 94 b6 3e df 44 e1 31 d9 50 ca 21 1a 5a 30"}),
    [](const auto& p) { return std::string(p.param.name); });

// The cipher works on eight bytes at a time with a tail of single bytes: calls of
// every length must continue one keystream, whatever the split.
class Rc4Splits : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Rc4Splits, CallsOfAnyLengthContinueTheRfc6229Keystream) {
    const std::size_t step = GetParam();
    mse::Rc4 rc4(hex("0102030405"));
    std::vector<std::byte> stream(4096 + 16);
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const auto part = std::span(stream).subspan(at, std::min(step, stream.size() - at));
        if ((at / step) % 2 == 0) {
            rc4.apply(part);
        } else {
            const std::vector<std::byte> zeros(part.size());
            rc4.apply(zeros, part);
        }
    }
    EXPECT_EQ(std::vector(stream.begin(), stream.begin() + 16), hex("b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"));
    EXPECT_EQ(std::vector(stream.begin() + 240, stream.begin() + 256),
              hex("28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"));
    EXPECT_EQ(std::vector(stream.begin() + 4096, stream.end()), hex("ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"));
}

INSTANTIATE_TEST_SUITE_P(Steps, Rc4Splits, ::testing::Values(1, 3, 7, 8, 9, 15, 16, 17, 1000, 4095, 4112),
                         [](const auto& p) { return "step" + std::to_string(p.param); });

TEST(Rc4, StateCarriesAcrossCalls) {
    mse::Rc4 whole(hex("0102030405"));
    std::vector<std::byte> one(32);
    whole.apply(one);
    mse::Rc4 split(hex("0102030405"));
    std::vector<std::byte> two(32);
    split.apply(std::span(two).first(5));
    split.apply(std::span(two).subspan(5));
    EXPECT_EQ(one, two);
}

// --- numbers ---

TEST(To96Bytes, PadsInFrontAndKeepsTheLastBytesOfLongerValues) {
    EXPECT_EQ(mse::to_96_bytes({}), mse::Key96{});
    const auto two = mse::to_96_bytes(hex("0102"));
    EXPECT_EQ(two[94], std::byte{1});
    EXPECT_EQ(two[95], std::byte{2});
    EXPECT_EQ(std::count(two.begin(), two.end() - 2, std::byte{0}), 94);
    std::vector<std::byte> long_value(100);
    for (std::size_t i = 0; i < long_value.size(); ++i) {
        long_value[i] = static_cast<std::byte>(i);
    }
    const auto cut = mse::to_96_bytes(long_value);
    EXPECT_EQ(cut.front(), std::byte{4});
    EXPECT_EQ(cut.back(), std::byte{99});
}

TEST(KeyExchange, BothSidesReachTheSameSecret) {
    const auto a = mse::generate_keypair();
    const auto b = mse::generate_keypair();
    ASSERT_TRUE(a && b);
    const auto sa = mse::shared_secret(b->public_key, *a);
    const auto sb = mse::shared_secret(a->public_key, *b);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(*sa, *sb);
    EXPECT_NE(a->public_key, b->public_key);
}

TEST(KeyExchange, PrivateKeyTwoGivesFour) {
    std::array<std::byte, 20> x{};
    x[19] = std::byte{2};
    const auto pair = mse::keypair_from_private(x);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->public_key, key_from_hex("04"));
}

struct BadKeyCase {
    const char* name;
    mse::Key96 key;
};

mse::Key96 p_plus(int delta) {
    // P ends in ...0563; its neighbours differ only in the last byte.
    auto p = key_from_hex(mse::P_HEX);
    p[95] = static_cast<std::byte>(static_cast<int>(p[95]) + delta);
    return p;
}

const BadKeyCase bad_keys[] = {
    {"zero", mse::Key96{}}, {"one", key_from_hex("01")}, {"p_minus_one", p_plus(-1)},
    {"p", p_plus(0)},       {"above_p", p_plus(1)},
};

class BadPublicKey : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(BadPublicKey, IsRefusedBeforeAnySecretIsUsed) {
    const auto own = mse::generate_keypair();
    ASSERT_TRUE(own);
    const auto s = mse::shared_secret(GetParam().key, *own);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain(), "peer DH public key out of range");
}

INSTANTIATE_TEST_SUITE_P(Keys, BadPublicKey, ::testing::ValuesIn(bad_keys),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KeyExchange, SmallestAndLargestGoodKeysAreAccepted) {
    const auto own = mse::generate_keypair();
    ASSERT_TRUE(own);
    EXPECT_TRUE(mse::shared_secret(key_from_hex("02"), *own));
    EXPECT_TRUE(mse::shared_secret(p_plus(-2), *own));
}

// --- addresses ---

struct AddressCase {
    const char* name;
    const char* address;
    bool is_public;
};

class PublicAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PublicAddress, FollowsTheReservedRanges) {
    const auto ip = IpAddr::parse(GetParam().address);
    ASSERT_TRUE(ip);
    EXPECT_EQ(mse::is_public_address(*ip), GetParam().is_public);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PublicAddress,
    ::testing::Values(
        AddressCase{"private_10", "10.1.2.3", false}, AddressCase{"loopback", "127.0.0.1", false},
        AddressCase{"private_172_16", "172.31.255.255", false}, AddressCase{"outside_172_16", "172.32.0.1", true},
        AddressCase{"private_192_168", "192.168.1.5", false}, AddressCase{"link_local", "169.254.10.1", false},
        AddressCase{"test_net_1", "192.0.2.7", false}, AddressCase{"test_net_2", "198.51.100.7", false},
        AddressCase{"test_net_3", "203.0.113.7", false}, AddressCase{"shared_space", "100.100.0.1", false},
        AddressCase{"above_shared_space", "100.128.0.1", true}, AddressCase{"this_network", "0.1.2.3", false},
        AddressCase{"broadcast", "255.255.255.255", false}, AddressCase{"public_v4", "8.8.8.8", true},
        AddressCase{"v6_unspecified", "::", false}, AddressCase{"v6_loopback", "::1", false},
        AddressCase{"v6_link_local", "fe80::1", false}, AddressCase{"v6_unique_local", "fd00::1", false},
        AddressCase{"v6_documentation", "2001:db8::1", true},
        AddressCase{"v6_mapped_private", "::ffff:192.168.1.1", true}),
    [](const auto& p) { return std::string(p.param.name); });

// --- our initiator and our responder ---

// The handshake of both sides over one loopback connection.
struct Exchange {
    asio::io_context io;
    std::optional<HalvesResult> outgoing;
    std::optional<HalvesResult> incoming;

    void run(swarmkeep::InfoHash20 skey, std::vector<swarmkeep::InfoHash20> hashes, bool require = false) {
        auto [client, server] = connected_pair(io);
        const mse::MseTransform out;
        const mse::IncomingMseTransform in(require);
        spawn_into(io, out.transform(loopback_peer(), skey, socket_halves(std::move(client))), outgoing);
        spawn_into(io, in.transform(loopback_peer(), std::move(hashes), socket_halves(std::move(server))), incoming);
        run_bounded(io);
    }
};

asio::awaitable<void> send_and_close(swarmkeep::AsyncByteWriter& writer, std::vector<std::byte> data) {
    EXPECT_TRUE(co_await write_all(writer, data));
    EXPECT_TRUE(co_await writer.shutdown());
}

asio::awaitable<void> receive_all(swarmkeep::AsyncByteReader& reader, std::vector<std::byte>& into) {
    std::array<std::byte, 4096> buf;
    for (;;) {
        auto n = co_await reader.read_some(buf);
        if (!n || *n == 0) {
            co_return;
        }
        into.insert(into.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

TEST(MseHandshake, InitiatorAndResponderCarryDataBothWaysByteForByte) {
    Exchange x;
    x.run(hash_of(7), hashes({1, 7, 9}));
    ASSERT_TRUE(x.outgoing && x.incoming);
    ASSERT_TRUE(*x.outgoing) << chain(*x.outgoing);
    ASSERT_TRUE(*x.incoming) << chain(*x.incoming);

    StreamHalves a = std::move(**x.outgoing);
    StreamHalves b = std::move(**x.incoming);
    const auto to_responder = random_bytes(1 << 20, 1);
    const auto to_initiator = random_bytes((1 << 20) + 77, 2);
    std::vector<std::byte> got_by_responder;
    std::vector<std::byte> got_by_initiator;
    asio::co_spawn(x.io, send_and_close(*a.writer, to_responder), asio::detached);
    asio::co_spawn(x.io, send_and_close(*b.writer, to_initiator), asio::detached);
    asio::co_spawn(x.io, receive_all(*b.reader, got_by_responder), asio::detached);
    asio::co_spawn(x.io, receive_all(*a.reader, got_by_initiator), asio::detached);
    run_bounded(x.io);
    EXPECT_EQ(got_by_responder, to_responder);
    EXPECT_EQ(got_by_initiator, to_initiator);
}

TEST(MseHandshake, EncryptedPeerIsAcceptedEvenWhenEncryptionIsRequired) {
    Exchange x;
    x.run(hash_of(3), hashes({3}), true);
    ASSERT_TRUE(x.outgoing && x.incoming);
    EXPECT_TRUE(*x.outgoing) << chain(*x.outgoing);
    EXPECT_TRUE(*x.incoming) << chain(*x.incoming);
}

TEST(MseHandshake, UnknownSkeyIsRefused) {
    for (const auto& known : {hashes({1, 2}), std::vector<swarmkeep::InfoHash20>{}}) {
        Exchange x;
        x.run(hash_of(7), known);
        ASSERT_TRUE(x.incoming && x.outgoing);
        ASSERT_FALSE(*x.incoming);
        EXPECT_EQ(x.incoming->error().chain(), "no active torrent matched the incoming peer's SKEY");
        // The responder drops the stream, so the initiator fails too, without fallback.
        EXPECT_FALSE(*x.outgoing);
    }
}

// --- plain peers ---

std::vector<std::byte> plain_handshake_and_message() {
    std::vector<std::byte> bytes;
    bytes.push_back(std::byte{19});
    for (char c : std::string_view("BitTorrent protocol")) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    const auto rest = random_bytes(48, 3);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // A keep-alive and an interested message after the handshake.
    for (const int b : {0, 0, 0, 0, 0, 0, 0, 1, 2}) {
        bytes.push_back(static_cast<std::byte>(b));
    }
    return bytes;
}

TEST(IncomingMse, PlainPeerIsReplayedFromItsFirstByte) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    const auto sent = plain_handshake_and_message();
    auto peer = socket_halves(std::move(client));
    asio::co_spawn(io, send_and_close(*peer.writer, sent), asio::detached);
    std::optional<HalvesResult> result;
    const mse::IncomingMseTransform in(false);
    spawn_into(io, in.transform(loopback_peer(), hashes({1}), socket_halves(std::move(server))), result);
    run_bounded(io);
    ASSERT_TRUE(result && *result) << chain(*result);
    std::vector<std::byte> got;
    asio::co_spawn(io, receive_all(*(*result)->reader, got), asio::detached);
    run_bounded(io);
    EXPECT_EQ(got, sent);
}

TEST(IncomingMse, PlainPeerIsRefusedWhenEncryptionIsRequired) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    auto peer = socket_halves(std::move(client));
    asio::co_spawn(io, send_and_close(*peer.writer, plain_handshake_and_message()), asio::detached);
    std::optional<HalvesResult> result;
    const mse::IncomingMseTransform in(true);
    spawn_into(io, in.transform(loopback_peer(), hashes({1}), socket_halves(std::move(server))), result);
    run_bounded(io);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().chain(), "plaintext incoming peer rejected (encryption required)");
}

TEST(IncomingMse, PeerClosingAfterTenBytesFailsReadingTheHeader) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    auto peer = socket_halves(std::move(client));
    asio::co_spawn(io, send_and_close(*peer.writer, random_bytes(10, 4)), asio::detached);
    std::optional<HalvesResult> result;
    const mse::IncomingMseTransform in(false);
    spawn_into(io, in.transform(loopback_peer(), hashes({1}), socket_halves(std::move(server))), result);
    run_bounded(io);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "reading incoming header");
}

// --- counting public peers ---

struct CountCase {
    const char* name;
    const char* address;
    std::uint64_t increment;
};

class IncomingCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(IncomingCount, CountsPublicAddressesEvenWhenTheHandshakeFails) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    client.close();  // the handshake fails at once
    const auto before = mse::INCOMING_PUBLIC_CONNECTIONS.load();
    const mse::IncomingMseTransform in(false);
    const SocketAddr peer(*IpAddr::parse(GetParam().address), 51413);
    auto task = in.transform(peer, {}, socket_halves(std::move(server)));
    // Counted when called, before the handshake runs.
    EXPECT_EQ(mse::INCOMING_PUBLIC_CONNECTIONS.load() - before, GetParam().increment);
    std::optional<HalvesResult> result;
    spawn_into(io, std::move(task), result);
    run_bounded(io);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

INSTANTIATE_TEST_SUITE_P(Addresses, IncomingCount,
                         ::testing::Values(CountCase{"private", "192.168.1.5", 0},
                                           CountCase{"shared", "100.100.0.1", 0}, CountCase{"v6_loopback", "::1", 0},
                                           CountCase{"public", "100.128.0.1", 1},
                                           CountCase{"v6_public", "2001:db8::1", 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- scripted peers ---

// What a scripted initiator sends.
struct InitiatorScript {
    std::optional<mse::Key96> public_key;  // sent instead of our own
    std::size_t pad_a = 0;
    std::array<std::byte, 4> crypto_provide{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}};
    std::size_t pad_c = 0;
    std::vector<std::byte> ia;
    std::vector<std::byte> after;  // sent encrypted once the responder has answered
};

// The responder's answer as the scripted initiator read it.
struct InitiatorOutcome {
    bool answered = false;
    std::array<std::byte, 4> crypto_select{};
    std::optional<mse::Rc4> encrypt;  // keyA state after the handshake
};

asio::awaitable<void> scripted_initiator(StreamHalves stream, swarmkeep::InfoHash20 skey, InitiatorScript script,
                                         InitiatorOutcome& outcome) {
    const auto own = *mse::generate_keypair();
    const mse::Key96 sent_key = script.public_key.value_or(own.public_key);
    std::vector<std::byte> first(sent_key.begin(), sent_key.end());
    const auto pad = random_bytes(script.pad_a, 5);
    first.insert(first.end(), pad.begin(), pad.end());
    co_await write_all(*stream.writer, first);
    mse::Key96 peer{};
    if (!co_await read_all(*stream.reader, peer)) {
        co_return;
    }
    const auto secret = mse::shared_secret(peer, own);
    if (!secret) {
        co_return;
    }
    const auto as = [](std::string_view t) { return swarmkeep_bencode::as_bytes(t); };
    const auto req1 = mse::sha1_of({as("req1"), *secret});
    const auto req2 = mse::sha1_of({as("req2"), skey});
    const auto req3 = mse::sha1_of({as("req3"), *secret});
    std::vector<std::byte> msg(req1.bytes().begin(), req1.bytes().end());
    for (std::size_t i = 0; i < 20; ++i) {
        msg.push_back(req2.bytes()[i] ^ req3.bytes()[i]);
    }
    std::vector<std::byte> tail(8);
    tail.insert(tail.end(), script.crypto_provide.begin(), script.crypto_provide.end());
    tail.push_back(static_cast<std::byte>(script.pad_c >> 8));
    tail.push_back(static_cast<std::byte>(script.pad_c & 0xFF));
    tail.resize(tail.size() + script.pad_c);
    tail.push_back(static_cast<std::byte>(script.ia.size() >> 8));
    tail.push_back(static_cast<std::byte>(script.ia.size() & 0xFF));
    tail.insert(tail.end(), script.ia.begin(), script.ia.end());
    auto encrypt = mse::rc4_for("keyA", *secret, skey);
    encrypt.apply(tail);
    msg.insert(msg.end(), tail.begin(), tail.end());
    co_await write_all(*stream.writer, msg);

    std::array<std::byte, 14> answer{};
    if (!co_await read_all(*stream.reader, answer)) {
        co_return;
    }
    auto decrypt = mse::rc4_for("keyB", *secret, skey);
    decrypt.apply(answer);
    outcome.answered = std::all_of(answer.begin(), answer.begin() + 8, [](std::byte b) { return b == std::byte{0}; });
    std::copy(answer.begin() + 8, answer.begin() + 12, outcome.crypto_select.begin());
    outcome.encrypt = encrypt;
    if (!script.after.empty()) {
        auto bytes = script.after;
        encrypt.apply(bytes);
        co_await write_all(*stream.writer, bytes);
    }
    // Keep the stream open until the responder is done with it.
    std::array<std::byte, 1> rest{};
    co_await stream.reader->read_some(rest);
}

struct ResponderRun {
    std::optional<std::string> error;  // none: the handshake succeeded
    bool finished = false;
    InitiatorOutcome initiator;
};

ResponderRun run_against_initiator(InitiatorScript script) {
    ResponderRun run;
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    asio::co_spawn(io,
                   scripted_initiator(socket_halves(std::move(client)), hash_of(5), std::move(script), run.initiator),
                   asio::detached);
    // The responder drops the stream when done, which ends the scripted peer too.
    // (The hash list is made outside the coroutine: g++ 12 mishandles
    // initializer lists inside coroutine bodies.)
    auto responder = [](StreamHalves s, std::vector<swarmkeep::InfoHash20> known,
                        ResponderRun& out) -> asio::awaitable<void> {
        auto r = co_await mse::incoming_handshake(std::move(s), std::move(known), false);
        out.finished = true;
        if (!r) {
            out.error = r.error().chain();
        }
    };
    asio::co_spawn(io, responder(socket_halves(std::move(server)), hashes({4, 5}), run), asio::detached);
    run_bounded(io);
    return run;
}

struct InitiatorCase {
    const char* name;
    InitiatorScript script;
    const char* error;  // null: accepted
};

class ResponderLimits : public ::testing::TestWithParam<InitiatorCase> {};

TEST_P(ResponderLimits, AcceptsUpToTheLimitsAndRefusesBeyond) {
    const InitiatorCase& c = GetParam();
    auto run = run_against_initiator(c.script);
    ASSERT_TRUE(run.finished);
    if (c.error == nullptr) {
        ASSERT_FALSE(run.error) << *run.error;
        EXPECT_TRUE(run.initiator.answered);
        // We always select RC4, whatever else was offered.
        EXPECT_EQ(run.initiator.crypto_select,
                  (std::array<std::byte, 4>{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}}));
    } else {
        ASSERT_TRUE(run.error);
        EXPECT_EQ(*run.error, c.error);
    }
}

InitiatorScript with_pad_a(std::size_t n) {
    InitiatorScript s;
    s.pad_a = n;
    return s;
}
InitiatorScript with_pad_c(std::size_t n) {
    InitiatorScript s;
    s.pad_c = n;
    return s;
}
InitiatorScript with_ia(std::size_t n) {
    InitiatorScript s;
    s.ia = random_bytes(n, 6);
    return s;
}
InitiatorScript with_provide(std::uint8_t last) {
    InitiatorScript s;
    s.crypto_provide[3] = std::byte{last};
    return s;
}
InitiatorScript with_key(mse::Key96 key) {
    InitiatorScript s;
    s.public_key = key;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ResponderLimits,
    ::testing::Values(InitiatorCase{"pad_a_512", with_pad_a(512), nullptr},
                      InitiatorCase{"pad_a_513", with_pad_a(513),
                                    "MSE req1 synchronisation: did not find sync pattern within padding bounds"},
                      InitiatorCase{"pad_c_512", with_pad_c(512), nullptr},
                      InitiatorCase{"pad_c_513", with_pad_c(513), "PadC too large (513)"},
                      InitiatorCase{"ia_1024", with_ia(1024), nullptr},
                      InitiatorCase{"ia_1025", with_ia(1025), "IA too large (1025)"},
                      InitiatorCase{"provide_plain_and_rc4", with_provide(3), nullptr},
                      InitiatorCase{"provide_plain_only", with_provide(1),
                                    "incoming peer did not offer RC4 (crypto_provide=[0, 0, 0, 1])"},
                      InitiatorCase{"key_zero", with_key(mse::Key96{}), "peer DH public key out of range"},
                      InitiatorCase{"key_one", with_key(key_from_hex("01")), "peer DH public key out of range"},
                      InitiatorCase{"key_p_minus_one", with_key(p_plus(-1)), "peer DH public key out of range"},
                      InitiatorCase{"key_p", with_key(p_plus(0)), "peer DH public key out of range"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ResponderPayload, ReaderStartsWithTheInitialPayloadThenTheStream) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    InitiatorScript script;
    script.ia = plain_handshake_and_message();
    script.after = random_bytes(3000, 8);
    std::vector<std::byte> expected = script.ia;
    expected.insert(expected.end(), script.after.begin(), script.after.end());

    InitiatorOutcome initiator;
    std::optional<HalvesResult> result;
    std::vector<std::byte> got(expected.size());
    const auto known = hashes({5});
    auto responder = [&](StreamHalves s) -> asio::awaitable<void> {
        auto r = co_await mse::incoming_handshake(std::move(s), known, false);
        if (r) {
            EXPECT_TRUE(co_await read_all(*r->reader, got));
            // Drop the stream so that the scripted peer ends.
            r = HalvesResult(StreamHalves{});
        }
        result.emplace(std::move(r));
    };
    asio::co_spawn(io, scripted_initiator(socket_halves(std::move(client)), hash_of(5), script, initiator),
                   asio::detached);
    asio::co_spawn(io, responder(socket_halves(std::move(server))), asio::detached);
    run_bounded(io);
    ASSERT_TRUE(result && *result) << chain(*result);
    EXPECT_EQ(got, expected);
}

TEST(ResponderPayload, EmptyInitialPayloadStartsWithTheDecryptedStream) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    InitiatorScript script;
    script.after = random_bytes(100, 13);
    InitiatorOutcome initiator;
    std::vector<std::byte> got(100);
    bool read_ok = false;
    const auto known = hashes({5});
    auto responder = [&](StreamHalves s) -> asio::awaitable<void> {
        auto r = co_await mse::incoming_handshake(std::move(s), known, false);
        if (r) {
            read_ok = co_await read_all(*r->reader, got);
        }
    };
    asio::co_spawn(io, scripted_initiator(socket_halves(std::move(client)), hash_of(5), script, initiator),
                   asio::detached);
    asio::co_spawn(io, responder(socket_halves(std::move(server))), asio::detached);
    run_bounded(io);
    ASSERT_TRUE(read_ok);
    EXPECT_EQ(got, script.after);
}

// What a scripted responder sends.
struct ResponderScript {
    std::optional<mse::Key96> public_key;
    std::size_t pad_b = 0;
    std::array<std::byte, 4> crypto_select{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}};
    std::size_t pad_d = 0;
};

asio::awaitable<void> scripted_responder(StreamHalves stream, swarmkeep::InfoHash20 skey, ResponderScript script) {
    mse::Key96 peer{};
    if (!co_await read_all(*stream.reader, peer)) {
        co_return;
    }
    const auto own = *mse::generate_keypair();
    const mse::Key96 sent_key = script.public_key.value_or(own.public_key);
    std::vector<std::byte> first(sent_key.begin(), sent_key.end());
    const auto pad = random_bytes(script.pad_b, 9);
    first.insert(first.end(), pad.begin(), pad.end());
    co_await write_all(*stream.writer, first);
    const auto secret = mse::shared_secret(peer, own);
    std::array<std::byte, 56> request{};
    if (!secret || !co_await read_all(*stream.reader, request)) {
        co_return;
    }
    std::vector<std::byte> answer(8);
    answer.insert(answer.end(), script.crypto_select.begin(), script.crypto_select.end());
    answer.push_back(static_cast<std::byte>(script.pad_d >> 8));
    answer.push_back(static_cast<std::byte>(script.pad_d & 0xFF));
    answer.resize(answer.size() + script.pad_d);
    auto encrypt = mse::rc4_for("keyB", *secret, skey);
    encrypt.apply(answer);
    co_await write_all(*stream.writer, answer);
    std::array<std::byte, 1> rest{};
    co_await stream.reader->read_some(rest);
}

struct ResponderCase {
    const char* name;
    ResponderScript script;
    const char* error;
};

class InitiatorLimits : public ::testing::TestWithParam<ResponderCase> {};

TEST_P(InitiatorLimits, AcceptsUpToTheLimitsAndRefusesBeyond) {
    const ResponderCase& c = GetParam();
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    asio::co_spawn(io, scripted_responder(socket_halves(std::move(server)), hash_of(6), c.script), asio::detached);
    std::optional<HalvesResult> result;
    auto initiator = [](StreamHalves s, std::optional<HalvesResult>& out) -> asio::awaitable<void> {
        auto r = co_await mse::outgoing_handshake(std::move(s), hash_of(6));
        // Only the outcome is kept: the stream closes here, which ends the scripted peer.
        out.emplace(r ? HalvesResult(StreamHalves{}) : std::move(r));
    };
    asio::co_spawn(io, initiator(socket_halves(std::move(client)), result), asio::detached);
    run_bounded(io);
    ASSERT_TRUE(result);
    if (c.error == nullptr) {
        EXPECT_TRUE(*result) << chain(*result);
    } else {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().chain(), c.error);
    }
}

ResponderScript with_pad_b(std::size_t n) {
    ResponderScript s;
    s.pad_b = n;
    return s;
}
ResponderScript with_pad_d(std::size_t n) {
    ResponderScript s;
    s.pad_d = n;
    return s;
}
ResponderScript with_select(std::uint8_t last) {
    ResponderScript s;
    s.crypto_select[3] = std::byte{last};
    return s;
}
ResponderScript responder_key(mse::Key96 key) {
    ResponderScript s;
    s.public_key = key;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, InitiatorLimits,
    ::testing::Values(ResponderCase{"pad_b_512", with_pad_b(512), nullptr},
                      ResponderCase{"pad_b_513", with_pad_b(513),
                                    "MSE VC synchronisation: did not find sync pattern within padding bounds"},
                      ResponderCase{"pad_d_512", with_pad_d(512), nullptr},
                      ResponderCase{"pad_d_513", with_pad_d(513), "peer PadD too large (513)"},
                      ResponderCase{"select_plaintext", with_select(1),
                                    "peer did not select RC4 encryption (crypto_select=[0, 0, 0, 1])"},
                      ResponderCase{"select_both", with_select(3),
                                    "peer did not select RC4 encryption (crypto_select=[0, 0, 0, 3])"},
                      ResponderCase{"key_zero", responder_key(mse::Key96{}), "peer DH public key out of range"},
                      ResponderCase{"key_one", responder_key(key_from_hex("01")), "peer DH public key out of range"},
                      ResponderCase{"key_p_minus_one", responder_key(p_plus(-1)), "peer DH public key out of range"},
                      ResponderCase{"key_p", responder_key(p_plus(0)), "peer DH public key out of range"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- time limits ---

TEST(MseTimeLimit, StalledResponderEndsTheOutgoingHandshake) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);  // the server end never answers
    std::optional<HalvesResult> result;
    const mse::MseTransform out(200ms);
    spawn_into(io, out.transform(loopback_peer(), hash_of(1), socket_halves(std::move(client))), result);
    run_bounded(io);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().chain(), "MSE handshake timed out");
}

TEST(MseTimeLimit, StalledInitiatorEndsTheIncomingHandshake) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    // A peer that sends half a public key and then nothing.
    auto peer = socket_halves(std::move(client));
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await write_all(*peer.writer, random_bytes(48, 10)); }, asio::detached);
    std::optional<HalvesResult> result;
    const mse::IncomingMseTransform in(false, 200ms);
    spawn_into(io, in.transform(loopback_peer(), hashes({1}), socket_halves(std::move(server))), result);
    run_bounded(io);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().chain(), "MSE handshake timed out");
}

// --- the writer half ---

// An inner writer that takes a few bytes per call and can be told to fail.
class TrickleWriter final : public swarmkeep::AsyncByteWriter {
public:
    std::vector<std::byte> received;
    int fail_after_calls = -1;  // -1: never
    int calls = 0;

    asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(std::span<const std::byte> b) override {
        if (fail_after_calls >= 0 && calls++ >= fail_after_calls) {
            fail_after_calls = -1;
            co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        }
        const std::size_t n = std::min<std::size_t>(b.size(), 7);
        received.insert(received.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<std::expected<void, std::error_code>> flush() override {
        co_return std::expected<void, std::error_code>{};
    }
    asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
        co_return std::expected<void, std::error_code>{};
    }
};

TEST(Rc4Writer, ReportsTheWholeWriteAndEncryptsEachByteOnce) {
    asio::io_context io;
    auto inner = std::make_unique<TrickleWriter>();
    TrickleWriter* sink = inner.get();
    const std::vector<std::byte> key = hex("00112233");
    mse::Rc4Writer writer(std::move(inner), mse::Rc4(key));
    const auto data = random_bytes(1000, 11);
    const auto more = random_bytes(500, 12);
    std::optional<std::expected<std::size_t, std::error_code>> first;
    std::optional<std::expected<std::size_t, std::error_code>> second;
    std::optional<std::expected<void, std::error_code>> flushed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The inner writer breaks halfway through the first write: the error is
            // reported, and the bytes it did not take stay pending, encrypted once.
            sink->fail_after_calls = 50;
            first = co_await writer.write_some(data);
            second = co_await writer.write_some(more);
            flushed = co_await writer.flush();
        },
        asio::detached);
    run_bounded(io);
    ASSERT_TRUE(first && second && flushed);
    EXPECT_FALSE(*first);
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, more.size());
    EXPECT_TRUE(*flushed);

    std::vector<std::byte> expected = data;
    expected.insert(expected.end(), more.begin(), more.end());
    mse::Rc4(key).apply(expected);
    EXPECT_EQ(sink->received, expected);
}

// --- the reader halves ---

// Serves its script of chunks, one chunk a read, spread over the buffers in order.
class ScatteringReader final : public swarmkeep::vectored_traits::AsyncReadVectored {
public:
    explicit ScatteringReader(std::vector<std::vector<std::byte>> chunks) : m_chunks(std::move(chunks)) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override {
        std::span<std::byte> one[1] = {buffer};
        co_return co_await read_vectored(one);
    }
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_vectored(
        std::span<const std::span<std::byte>> buffers) override {
        if (m_next == m_chunks.size()) {
            co_return std::size_t{0};
        }
        auto& chunk = m_chunks[m_next];
        std::size_t placed = 0;
        for (const auto& b : buffers) {
            const std::size_t n = std::min(b.size(), chunk.size() - placed);
            if (n > 0) {
                std::memcpy(b.data(), chunk.data() + placed, n);
            }
            placed += n;
        }
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(placed));
        if (chunk.empty()) {
            ++m_next;
        }
        co_return placed;
    }
    bool reads_scattered() const noexcept override { return true; }
    std::optional<std::size_t> ready_bytes() override {
        std::size_t n = 0;
        for (std::size_t k = m_next; k < m_chunks.size(); ++k) {
            n += m_chunks[k].size();
        }
        return n;
    }

private:
    std::vector<std::vector<std::byte>> m_chunks;
    std::size_t m_next = 0;
};

// Cuts the bytes into chunks of the given sizes (the last takes the rest).
std::vector<std::vector<std::byte>> cut(const std::vector<std::byte>& bytes, std::vector<std::size_t> sizes) {
    std::vector<std::vector<std::byte>> out;
    std::size_t at = 0;
    for (const auto n : sizes) {
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return out;
}

// Reads everything with vectored reads into three buffers of uneven sizes (one
// of them empty), collecting the bytes in the order the buffers give them.
std::vector<std::byte> read_scattered_to_end(asio::io_context& io, swarmkeep::vectored_traits::AsyncReadVectored& r) {
    std::vector<std::byte> got;
    auto task = [&]() -> asio::awaitable<void> {
        std::vector<std::byte> a(5);
        std::vector<std::byte> b(40000);
        std::vector<std::byte> c(70000);
        for (;;) {
            const std::span<std::byte> parts[4] = {a, std::span<std::byte>(), b, c};
            auto n = co_await r.read_vectored(parts);
            if (!n || *n == 0) {
                co_return;
            }
            std::size_t left = *n;
            for (const auto& p : parts) {
                const std::size_t k = std::min(left, p.size());
                got.insert(got.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k));
                left -= k;
            }
        }
    };
    asio::co_spawn(io, task(), asio::detached);
    run_bounded(io);
    return got;
}

// Large reads turn on the keystream computed ahead, short ones come between.
TEST(Rc4Reader, ServesScatteredReadsDecryptedInStreamOrder) {
    asio::io_context io;
    const std::vector<std::byte> key = hex("a1b2c3d4e5");
    const auto plain = random_bytes(3 << 20, 21);
    auto wire = plain;
    mse::Rc4(key).apply(wire);
    auto inner = std::make_unique<ScatteringReader>(cut(wire, {3, 100000, 9, 110005, 1, 70000, 70000, 50000, 7}));
    mse::Rc4Reader reader(std::move(inner), mse::Rc4(key));
    EXPECT_TRUE(reader.reads_scattered());
    EXPECT_EQ(reader.ready_bytes(), wire.size());
    EXPECT_TRUE(read_scattered_to_end(io, reader) == plain);
}

TEST(Rc4Reader, OverAPlainReaderReadsIntoOneBufferAndKnowsNothingWaiting) {
    asio::io_context io;
    auto [client, server] = connected_pair(io);
    auto halves = socket_halves(std::move(server));
    mse::Rc4Reader reader(std::move(halves.reader), mse::Rc4(hex("0102030405")));
    EXPECT_FALSE(reader.reads_scattered());
    EXPECT_EQ(reader.ready_bytes(), std::nullopt);
    const std::vector<std::byte> zeros(10);
    asio::write(client, asio::buffer(zeros.data(), zeros.size()));
    client.close();
    // The fallback fills the first non-empty buffer only: five bytes, then five.
    const auto got = read_scattered_to_end(io, reader);
    EXPECT_EQ(got, hex("b2 39 63 05 f0 3d c0 27 cc c3"));
}

TEST(PrefixedReader, GivesThePrefixFirstThenTheInnerReadersBytes) {
    asio::io_context io;
    const auto prefix = random_bytes(70, 31);
    const auto rest = random_bytes(200000, 32);
    mse::PrefixedReader reader(prefix, std::make_unique<ScatteringReader>(cut(rest, {50000})));
    EXPECT_TRUE(reader.reads_scattered());
    EXPECT_EQ(reader.ready_bytes(), prefix.size() + rest.size());
    auto expected = prefix;
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(read_scattered_to_end(io, reader), expected);
}

TEST(MseTransforms, DebugTexts) {
    EXPECT_EQ(mse::MseTransform().debug_text(), "MseTransform");
    EXPECT_EQ(mse::IncomingMseTransform(true).debug_text(), "IncomingMseTransform { require: true }");
    EXPECT_EQ(mse::IncomingMseTransform(false).debug_text(), "IncomingMseTransform { require: false }");
}

}  // namespace
