// The receive ring: its views, rotation, growth, and reading handshakes and
// messages from a scripted reader (short reads, wrapping, closing, silence).
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <cstring>
#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "read_buf.hpp"
#include "support/conn_support.hpp"

namespace {

// Test listings show a case by its name.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
using conn_test::Bytes;
using swarmkeep::Error;
using swarmkeep::read_buf::ReadBuf;
using namespace std::chrono_literals;

// Hands out its chunks one read at a time (each read at most one chunk); when
// they are used up it reports the end of the stream, or waits forever.
class ScriptedReader final : public swarmkeep::vectored_traits::AsyncReadVectored {
public:
    ScriptedReader(std::deque<Bytes> chunks, bool hang_at_end) : m_chunks(std::move(chunks)), m_hang(hang_at_end) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override {
        std::span<std::byte> one[1] = {buffer};
        co_return co_await read_vectored(one);
    }

    asio::awaitable<std::expected<std::size_t, std::error_code>> read_vectored(
        std::span<const std::span<std::byte>> buffers) override {
        ++reads;
        if (m_chunks.empty()) {
            if (!m_hang) {
                co_return std::size_t{0};
            }
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return std::unexpected(std::error_code(ec));
        }
        Bytes& chunk = m_chunks.front();
        std::size_t placed = 0;
        for (auto b : buffers) {
            const std::size_t n = std::min(b.size(), chunk.size() - placed);
            std::memcpy(b.data(), chunk.data() + placed, n);
            placed += n;
        }
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(placed));
        if (chunk.empty()) {
            m_chunks.pop_front();
        }
        co_return placed;
    }

    int reads = 0;

private:
    std::deque<Bytes> m_chunks;
    bool m_hang;
};

std::deque<Bytes> one_byte_chunks(const Bytes& bytes) {
    std::deque<Bytes> out;
    for (std::byte b : bytes) {
        out.push_back(Bytes{b});
    }
    return out;
}

const conn_test::Id20 k_hash = conn_test::id_from_text("info-hash-0123456789");
const conn_test::Id20 k_peer = conn_test::id_from_text("-TR3000-abcdefghijkl");

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

// Runs to the end on a fresh context; every test also checks that nothing was left.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto r = conn_test::run_to_end(io, optional_of(std::move(task)), 10s);
    EXPECT_TRUE(r.ended) << "work left behind";
    return std::move(**r.value);
}

// Puts the ring into a state: bytes commited and consumed in turn.
struct ViewCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> steps;  // {commit, consume}
    std::size_t start, len, filled_first, free_first, free_second;
};

class ReadBufViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ReadBufViews, SlicesFollowStartAndLen) {
    const ViewCase& c = GetParam();
    ReadBuf buf;
    for (auto [commit, consume] : c.steps) {
        buf.commit(commit);
        buf.consume(consume);
    }
    EXPECT_EQ(buf.start(), c.start);
    EXPECT_EQ(buf.len(), c.len);
    const auto filled = buf.filled();
    EXPECT_EQ(filled.first().size(), c.filled_first);
    EXPECT_EQ(filled.second().size(), c.len - c.filled_first);
    const auto free = buf.free_slices();
    EXPECT_EQ(free[0].size(), c.free_first);
    EXPECT_EQ(free[1].size(), c.free_second);
    EXPECT_EQ(free[0].size() + free[1].size() + buf.len(), buf.capacity());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBufViews,
                         ::testing::Values(ViewCase{"empty", {}, 0, 0, 0, 32768, 0},
                                           // Not wrapped: the free space is the tail, then the head before start.
                                           ViewCase{"middle", {{1000, 300}}, 300, 700, 700, 31768, 300},
                                           // Wrapped: one gap between the end of the bytes and start.
                                           ViewCase{"wrapped", {{32768, 32000}, {500, 0}}, 32000, 1268, 768, 31500, 0},
                                           ViewCase{"full", {{32768, 0}}, 0, 32768, 32768, 0, 0},
                                           ViewCase{
                                               "consume_past_len_leaves_zero", {{100, 500}}, 500, 0, 0, 32268, 500}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReadBuf, MakeContiguousRotatesWrappedBytesToTheFront) {
    ReadBuf buf;
    buf.commit(32768);
    buf.consume(32760);  // 8 bytes left at the end
    auto free = buf.free_slices();
    std::memset(free[0].data(), 0xab, 4);
    buf.commit(4);
    std::array<std::byte, 12> before{};
    buf.filled().copy_to(before);
    ASSERT_FALSE(buf.filled().second().empty());
    ASSERT_TRUE(buf.make_contiguous());
    EXPECT_EQ(buf.start(), 0u);
    EXPECT_EQ(buf.len(), 12u);
    ASSERT_TRUE(buf.filled().second().empty());
    EXPECT_EQ(0, std::memcmp(buf.filled().first().data(), before.data(), before.size()));
}

TEST(ReadBuf, MakeContiguousOnContiguousBytesIsABug) {
    ReadBuf buf;
    buf.commit(100);
    buf.consume(40);
    auto r = buf.make_contiguous();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bug: make_contiguous() called on a contiguous buffer; start=40 len=60");
}

struct CapacityCase {
    const char* name;
    std::uint64_t pieces;
    std::size_t capacity;
};

class ReadBufCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(ReadBufCapacity, HoldsTheBitfieldAndAPieceMessage) {
    EXPECT_EQ(ReadBuf::capacity_for(GetParam().pieces), GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBufCapacity,
                         ::testing::Values(CapacityCase{"no_pieces", 0, 32768}, CapacityCase{"small", 1000, 32768},
                                           // 16375-byte bitfield frame + 16397 > 32768
                                           CapacityCase{"just_over", 131000, 65536},
                                           CapacityCase{"half_a_million", 500000, 131072},
                                           CapacityCase{"capped", 100'000'000, ReadBuf::max_capacity}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReadBufHandshake, OneByteAtATimeIsDecodedAfterThe68th) {
    const Bytes hs = conn_test::handshake_bytes(0x100004, k_hash, k_peer);
    ScriptedReader reader(one_byte_chunks(hs), true);
    ReadBuf buf;
    auto got = run(buf.read_handshake(reader));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(reader.reads, 68);
    EXPECT_EQ(got->info_hash, k_hash);
    EXPECT_EQ(got->peer_id, k_peer);
    EXPECT_EQ(got->reserved, 0x100004u);
}

TEST(ReadBufHandshake, BytesAfterTheHandshakeStayUnread) {
    const Bytes bitfield = conn_test::message_bytes(pp::Message::Bitfield{conn_test::bytes_of("\xff\x80")});
    ScriptedReader reader({conn_test::concat({conn_test::handshake_bytes(0x100004, k_hash, k_peer), bitfield})}, true);
    ReadBuf buf;
    ASSERT_TRUE(run(buf.read_handshake(reader)));
    EXPECT_EQ(buf.start(), 68u);
    EXPECT_EQ(buf.len(), bitfield.size());
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_TRUE(msg) << msg.error().chain();
    EXPECT_TRUE(msg->is<pp::Message::Bitfield>());
}

struct BadHandshakeCase {
    const char* name;
    Bytes bytes;
    const char* error;  // the error's name
};

class ReadBufBadHandshake : public ::testing::TestWithParam<BadHandshakeCase> {};

TEST_P(ReadBufBadHandshake, Fails) {
    ScriptedReader reader({GetParam().bytes}, false);
    ReadBuf buf;
    auto got = run(buf.read_handshake(reader));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().name(), GetParam().error) << got.error().chain();
}

Bytes first_67() {
    Bytes b = conn_test::handshake_bytes(0x100004, k_hash, k_peer);
    b.resize(67);
    return b;
}

Bytes bad_first_byte() {
    Bytes b = conn_test::handshake_bytes(0x100004, k_hash, k_peer);
    b[0] = std::byte{18};
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBufBadHandshake,
    ::testing::Values(BadHandshakeCase{"closed_after_67", first_67(), "PeerDisconnectedReadingHandshake"},
                      BadHandshakeCase{"first_byte_not_19", bad_first_byte(), "DeserializeHandshake"}),
    [](const auto& p) { return std::string(p.param.name); });

// Fills the ring so that the next bytes wrap around its end.
void prime_near_end(ReadBuf& buf, std::size_t left) {
    buf.commit(buf.capacity());
    buf.consume(buf.capacity());
    buf.consume(0);
    // start is back at 0 after a full lap: move it to capacity - left.
    buf.commit(buf.capacity() - left);
    buf.consume(buf.capacity() - left);
}

TEST(ReadBufMessage, APieceMessageWrappingTheEndIsDecodedInPlace) {
    Bytes block(16384, std::byte{0x5a});
    const Bytes piece = conn_test::message_bytes(pp::Message::Piece{{7, 16384, pp::SplitBytes(block)}});
    ASSERT_EQ(piece.size(), 16397u);
    ScriptedReader reader({piece}, true);
    ReadBuf buf;
    prime_near_end(buf, 100);
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_TRUE(msg) << msg.error().chain();
    const auto* p = msg->get_if<pp::Message::Piece>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->index, 7u);
    EXPECT_EQ(p->block.size(), 16384u);
    EXPECT_FALSE(p->block.second().empty());  // no copy was made to join it
    EXPECT_EQ(reader.reads, 1);               // both free slices filled in one read
}

TEST(ReadBufMessage, ABitfieldWrappingTheEndIsMadeContiguous) {
    const Bytes bitfield = conn_test::message_bytes(pp::Message::Bitfield{Bytes(500, std::byte{0xff})});
    ScriptedReader reader({bitfield}, true);
    ReadBuf buf;
    prime_near_end(buf, 100);
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_TRUE(msg) << msg.error().chain();
    ASSERT_TRUE(msg->is<pp::Message::Bitfield>());
    EXPECT_EQ(msg->get_if<pp::Message::Bitfield>()->bytes.size(), 500u);
    EXPECT_EQ(buf.start(), bitfield.size());
}

TEST(ReadBufMessage, AFourGibibyteFrameIsRefusedAtOnce) {
    ScriptedReader reader({conn_test::bytes_of("\xff\xff\xff\xff")}, true);
    ReadBuf buf;
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_FALSE(msg);
    ASSERT_TRUE(msg.error().is<Error::ReadBufFull>()) << msg.error().chain();
    EXPECT_EQ(msg.error().message(), "read buffer is full. need_additional_bytes=4294967295");
    EXPECT_EQ(reader.reads, 1);
}

TEST(ReadBufMessage, AFrameLargerThanAFixedBufferIsReadBufFull) {
    const Bytes bitfield = conn_test::message_bytes(pp::Message::Bitfield{Bytes(40000, std::byte{0xff})});
    ScriptedReader reader({bitfield}, true);
    ReadBuf buf;
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_FALSE(msg);
    EXPECT_TRUE(msg.error().is<Error::ReadBufFull>()) << msg.error().chain();
}

TEST(ReadBufMessage, AGrowableBufferTakesALargeBitfieldOnceItArrives) {
    const Bytes bitfield = conn_test::message_bytes(pp::Message::Bitfield{Bytes(40000, std::byte{0xff})});
    // Arrives in pieces so that the buffer fills before it grows.
    std::deque<Bytes> chunks;
    for (std::size_t at = 0; at < bitfield.size(); at += 10000) {
        chunks.emplace_back(bitfield.begin() + static_cast<std::ptrdiff_t>(at),
                            bitfield.begin() + static_cast<std::ptrdiff_t>(std::min(at + 10000, bitfield.size())));
    }
    ScriptedReader reader(std::move(chunks), true);
    ReadBuf buf(ReadBuf::default_capacity, ReadBuf::metadata_capacity);
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_TRUE(msg) << msg.error().chain();
    EXPECT_EQ(msg->get_if<pp::Message::Bitfield>()->bytes.size(), 40000u);
    EXPECT_EQ(buf.capacity(), 65536u);
}

TEST(ReadBufMessage, AClaimedButUnsentFrameDoesNotGrowTheBuffer) {
    // Only the length prefix of a 200 KB frame: nothing is allocated for it yet.
    ScriptedReader reader({conn_test::bytes_of(std::string("\x00\x03\x0d\x40\x05", 5))}, false);
    ReadBuf buf(ReadBuf::default_capacity, ReadBuf::metadata_capacity);
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_FALSE(msg);
    EXPECT_TRUE(msg.error().is<Error::PeerDisconnected>()) << msg.error().chain();
    EXPECT_EQ(buf.capacity(), ReadBuf::default_capacity);
}

TEST(ReadBufMessage, GarbageIsADeserializeError) {
    ScriptedReader reader({conn_test::bytes_of(std::string("\x00\x00\x00\x02\x63\x00", 6))}, true);
    ReadBuf buf;
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message(), "error deserializing message: unsupported message id 99");
}

TEST(ReadBufMessage, SilenceEndsWithTheReadingTimeout) {
    ScriptedReader reader({conn_test::bytes_of(std::string("\x00\x00", 2))}, true);
    ReadBuf buf;
    auto msg = run(buf.read_message(reader, 200ms));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message(), "timeout reading");
}

TEST(ReadBufMessage, ClosingIsPeerDisconnected) {
    ScriptedReader reader({}, false);
    ReadBuf buf;
    auto msg = run(buf.read_message(reader, 1s));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message(), "peer disconnected");
}

}  // namespace
