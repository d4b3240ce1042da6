// The UDP tracker bytes (BEP 15): requests written, datagrams read, debug texts.
#include <gtest/gtest.h>

#include "support/fake_udp_tracker.hpp"
#include "support/helpers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/tracker/udp_wire.hpp"

namespace {

namespace log = swarmkeep::log;
using namespace swarmkeep_tracker_comms::tracker_comms_udp;
using tracker_test::addr;
using tracker_test::announce_reply;
using tracker_test::Bytes;
using tracker_test::compact;
using tracker_test::connect_reply;
using tracker_test::error_reply;
using tracker_test::raw;

// Comparing as hex text keeps a mismatch readable and lets the expected bytes be split into one
// literal per field.
std::string hex(std::span<const std::byte> b) { return swarmkeep_bencode::to_hex(b); }

TEST(UdpRequest, ConnectIsSixteenBytes) {
    std::array<std::byte, 16> buf{};
    auto n = serialize(ConnectRequest{}, 0xA1B2C3D4, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 16U);
    // BEP 15 fixes the first 8 bytes to a protocol id. After it come action 0 and the transaction
    // id, with all numbers big-endian.
    EXPECT_EQ(hex(buf),
              "0000041727101980"
              "00000000"
              "a1b2c3d4");
}

TEST(UdpRequest, AnnounceLayout) {
    AnnounceRequest a;
    // Each field gets a value of its own, so two fields written in the wrong order or width would
    // show up in the comparison.
    a.connection_id = 0x0102030405060708ULL;
    a.downloaded = 0x10;
    a.left = 0x20;
    a.uploaded = 0x30;
    a.info_hash = swarmkeep_bencode::Id20::from_hex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").value();
    a.peer_id = swarmkeep_bencode::Id20::from_hex("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb").value();
    a.event = event_started;
    a.key = 0xDEADBEEF;
    a.port = 6881;
    std::array<std::byte, 1024> buf{};
    auto n = serialize(a, 7, buf);
    ASSERT_TRUE(n.has_value());
    // The fields add up to 98: 16 bytes of connection id, action and transaction id, 40 for the
    // two ids, 24 for the three counters, 16 for event, address, key and wanted peers, and 2 for
    // the port.
    EXPECT_EQ(*n, 98U);
    // The buffer is larger than the request, so only the written part is compared. The address
    // field is zero, which lets the tracker use the sender's address; ffffffff is the default for
    // wanted peers, and 1ae1 is port 6881.
    EXPECT_EQ(hex(std::span(buf).first(98)),
              "0102030405060708"
              "00000001"
              "00000007"
              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
              "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
              "0000000000000010"
              "0000000000000020"
              "0000000000000030"
              "00000002"
              "00000000"
              "deadbeef"
              "ffffffff"
              "1ae1");
}

struct SpaceCase {
    const char* name;
    bool announce;
    std::size_t size;
    bool fits;
};

class BufferSpace : public ::testing::TestWithParam<SpaceCase> {};

// A request is written whole or refused. The returned length would otherwise vouch for a datagram
// that is cut short.
TEST_P(BufferSpace, ShortBufferIsRefused) {
    std::vector<std::byte> buf(GetParam().size);
    // Both branches are wrapped in Request because the conditional operator needs one common type.
    const Request r = GetParam().announce ? Request(AnnounceRequest{}) : Request(ConnectRequest{});
    auto n = serialize(r, 1, buf);
    if (GetParam().fits) {
        EXPECT_TRUE(n.has_value());
    } else {
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().chain(), "not enough space in buffer");
    }
}

// Each kind is tried at its exact size and one byte below it, which pins the limit from both
// sides.
INSTANTIATE_TEST_SUITE_P(Sizes, BufferSpace,
                         ::testing::Values(SpaceCase{"announce_97", true, 97, false},
                                           SpaceCase{"announce_98", true, 98, true},
                                           SpaceCase{"connect_15", false, 15, false},
                                           SpaceCase{"connect_16", false, 16, true}),
                         [](const auto& p) { return std::string(p.param.name); });

struct GoodDatagram {
    const char* name;
    Bytes bytes;
    // Tells the reader which family the tracker's address has. The datagram does not say so
    // itself, yet the size of a peer entry depends on it.
    bool ipv6;
    std::uint32_t tid;
    Response response;
};

class ReadsDatagram : public ::testing::TestWithParam<GoodDatagram> {};

// An unreadable body is still a success with UnknownResponse, as long as the transaction id could
// be read. The client needs that id to end the right request at once instead of letting it time
// out.
TEST_P(ReadsDatagram, GivesTransactionIdAndResponse) {
    auto r = parse_response(GetParam().bytes, GetParam().ipv6);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->first, GetParam().tid);
    EXPECT_EQ(r->second, GetParam().response) << debug_string(r->second);
}

// Takes the first part by value, so it can be extended and returned without changing the caller's
// bytes.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A packed IPv4 peer is 4 + 2 = 6 bytes and an IPv6 one 16 + 2 = 18. Behind the 20-byte announce
// header that makes datagrams of 26 and 38 bytes.
const std::string peer4 = compact(addr("10.0.0.1:6881"));
const std::string peer6 = compact(addr("[2001:db8::7]:51413"));

// The numbers in the names are datagram sizes. 26 bytes from an IPv6 tracker leave 6 for peers,
// too few for a 16-byte address, and 37 leave 17, one short of a full entry. Repeated peers are
// kept, so removing duplicates is up to the caller. Counters with the top bit set are read as
// unsigned. For error texts only a NUL at the end is dropped; one inside stays, and a text that is
// not UTF-8 is replaced by a fixed one instead of failing the parse.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, ReadsDatagram,
    ::testing::Values(
        GoodDatagram{"connect", connect_reply(5, 0x1122334455667788ULL), false, 5,
                     ConnectResponse{0x1122334455667788ULL}},
        GoodDatagram{"connect_17_bytes", cat(connect_reply(5, 9), raw("x")), false, 5, UnknownResponse{}},
        GoodDatagram{"connect_short", raw(std::string("\0\0\0\0\0\0\0\x05\0\0\0", 11)), false, 5, UnknownResponse{}},
        GoodDatagram{"announce_no_peers", announce_reply(9, 1800, 1, 2, ""), false, 9,
                     AnnounceResponse{1800, 1, 2, {}}},
        GoodDatagram{"announce_v4_peer", announce_reply(9, 60, 0, 0, peer4), false, 9,
                     AnnounceResponse{60, 0, 0, {addr("10.0.0.1:6881")}}},
        GoodDatagram{"announce_26_from_v6", announce_reply(9, 60, 0, 0, peer4), true, 9, UnknownResponse{}},
        GoodDatagram{"announce_v6_peer", announce_reply(9, 60, 0, 0, peer6), true, 9,
                     AnnounceResponse{60, 0, 0, {addr("[2001:db8::7]:51413")}}},
        GoodDatagram{"announce_37_from_v6", announce_reply(9, 60, 0, 0, peer6.substr(0, 17)), true, 9,
                     UnknownResponse{}},
        GoodDatagram{"announce_duplicates_kept", announce_reply(9, 60, 0, 0, peer4 + peer4), false, 9,
                     AnnounceResponse{60, 0, 0, {addr("10.0.0.1:6881"), addr("10.0.0.1:6881")}}},
        GoodDatagram{"announce_top_bit_counts", announce_reply(9, 0xFFFFFFFF, 0x80000000, 0, ""), false, 9,
                     AnnounceResponse{0xFFFFFFFF, 0x80000000, 0, {}}},
        GoodDatagram{"announce_cut_interval", raw(std::string("\0\0\0\x01\0\0\0\x09\0\0", 10)), false, 9,
                     UnknownResponse{}},
        GoodDatagram{"error_nul_terminated", error_reply(3, std::string("abc\0", 4)), false, 3, ErrorResponse{"abc"}},
        GoodDatagram{"error_inner_nul_kept", error_reply(3, std::string("a\0bc", 4)), false, 3,
                     ErrorResponse{std::string("a\0bc", 4)}},
        GoodDatagram{"error_not_utf8", error_reply(3, "\xff\xfe"), false, 3, ErrorResponse{"<invalid UTF-8>"}},
        GoodDatagram{"error_empty", error_reply(3, ""), false, 3, ErrorResponse{""}},
        GoodDatagram{"scrape_unsupported", raw(std::string("\0\0\0\x02\0\0\0\x04", 8)), false, 4, UnknownResponse{}},
        GoodDatagram{"action_nine", raw(std::string("\0\0\0\x09\0\0\0\x04xyz", 11)), false, 4, UnknownResponse{}}),
    [](const auto& p) { return std::string(p.param.name); });

struct HeaderCase {
    const char* name;
    std::size_t length;
    const char* error;
};

class RefusesHeader : public ::testing::TestWithParam<HeaderCase> {};

// Without a transaction id there is no request to hand the datagram to, so this is an error and
// not an UnknownResponse.
TEST_P(RefusesHeader, WhenTheTransactionIdCannotBeRead) {
    // Zero bytes are enough here, because parsing stops for lack of length before the values
    // matter.
    auto r = parse_response(Bytes(GetParam().length), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), GetParam().error);
}

// Action and transaction id take 4 bytes each. With 7 bytes the action is readable and 3 are left
// for the id, so the message names the second field.
INSTANTIATE_TEST_SUITE_P(Headers, RefusesHeader,
                         ::testing::Values(HeaderCase{"empty", 0, "can't parse action: expected 4 bytes"},
                                           HeaderCase{"three_bytes", 3, "can't parse action: expected 4 bytes"},
                                           HeaderCase{"seven_bytes", 7,
                                                      "can't parse transaction id: expected 4 bytes"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct LogCase {
    const char* name;
    Bytes bytes;
    bool ipv6;
    const char* line;
};

class LogsUnreadableBody : public ::testing::TestWithParam<LogCase> {};

// UnknownResponse does not say what was wrong, so this log line is the only place where the cause
// can be found.
TEST_P(LogsUnreadableBody, AtDebugWithItsCauses) {
    // Has to exist before the parse, or the line would be written with nobody collecting it.
    log::Capture capture;
    auto r = parse_response(GetParam().bytes, GetParam().ipv6);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<UnknownResponse>(r->second));
    const auto records = capture.records();
    // Exactly one record: a bad datagram costs one line, not one for each layer the error passes
    // through.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, log::Level::debug);
    EXPECT_EQ(records[0].target, "swarmkeep_tracker_comms::tracker_comms_udp");
    EXPECT_EQ(records[0].message, GetParam().line);
}

// The shortfalls, worked out: the surplus connect has 17 bytes where 16 are used, so 1 remains; a
// 6-byte entry is too short for a 16-byte address; 17 bytes cover that address but leave 1 of the
// 2 port bytes; "abc" is 3 bytes of a 4-byte address. In the cut interval only 2 of 4 bytes follow
// the header.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LogsUnreadableBody,
    ::testing::Values(
        LogCase{"connect_surplus", cat(connect_reply(5, 42), raw("x")), false,
                "error parsing: parsed Connect(42) so far, but got 1 remaining bytes"},
        LogCase{"interval_cut", raw(std::string("\0\0\0\x01\0\0\0\x09\0\0", 10)), false,
                "error parsing: can't parse interval: expected 4 bytes"},
        LogCase{"v4_entry_from_v6", announce_reply(9, 60, 0, 0, peer4), true, "error parsing: expected 16 bytes"},
        LogCase{"v6_port_cut", announce_reply(9, 60, 0, 0, peer6.substr(0, 17)), true,
                "error parsing: expected 2 bytes"},
        LogCase{"v4_address_cut", announce_reply(9, 60, 0, 0, "abc"), false, "error parsing: expected 4 bytes"},
        LogCase{"scrape", raw(std::string("\0\0\0\x02\0\0\0\x04", 8)), false, "error parsing: unsupported action 2"}),
    [](const auto& p) { return std::string(p.param.name); });

// These texts end up in error messages, such as the one for a connect reply to an announce, so a
// change in format here also changes what users and logs see.
TEST(UdpResponse, DebugTexts) {
    EXPECT_EQ(debug_string(ConnectResponse{5}), "Connect(5)");
    EXPECT_EQ(debug_string(AnnounceResponse{1800, 1, 2, {addr("1.2.3.4:5"), addr("[::1]:6")}}),
              "Announce(AnnounceResponse { interval: 1800, leechers: 1, seeders: 2, addrs: [1.2.3.4:5, [::1]:6] })");
    EXPECT_EQ(debug_string(AnnounceResponse{}),
              "Announce(AnnounceResponse { interval: 0, leechers: 0, seeders: 0, addrs: [] })");
    // Quotes and line breaks from the tracker are escaped, so its text stays within one line and
    // inside its quotes.
    EXPECT_EQ(debug_string(ErrorResponse{"say \"no\"\n"}), "Error(\"say \\\"no\\\"\\n\")");
    EXPECT_EQ(debug_string(UnknownResponse{}), "Unknown");
}

}  // namespace
