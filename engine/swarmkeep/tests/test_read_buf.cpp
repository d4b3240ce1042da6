// The receive ring: its views, rotation, growth, and reading handshakes and
// messages from a scripted reader (short reads, wrapping, closing, silence), and
// blocks read straight into the places a landing gives.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

// Hands out fresh room for as many blocks as asked, up to `most`, and never
// reuses it, so that each landed block can be told by where it lies.
class ArenaLanding final : public swarmkeep::read_buf::BlockLanding {
public:
    explicit ArenaLanding(std::size_t most) : m_most(most) {}

    std::span<std::byte> block_place(std::size_t len, std::size_t count) override {
        ++calls;
        const std::size_t blocks = std::min(count, m_most);
        if (blocks == 0) {
            return {};
        }
        m_places.emplace_back(len * blocks);
        return m_places.back();
    }

    [[nodiscard]] bool holds(const pp::SplitBytes& block) const {
        if (!block.second().empty()) {
            return false;
        }
        const std::byte* at = block.first().data();
        return std::ranges::any_of(m_places, [&](const Bytes& place) {
            return at >= place.data() && at + block.size() <= place.data() + place.size();
        });
    }

    int calls = 0;

private:
    std::size_t m_most;
    std::deque<Bytes> m_places;  // a deque: earlier places never move
};

struct Item {
    enum class Kind { piece, have, keep_alive, bitfield } kind = Kind::piece;
    std::uint32_t index = 0;
    std::uint32_t begin = 0;
    std::size_t len = 0;
};

Item piece(std::uint32_t index, std::uint32_t begin, std::size_t len = 16384) {
    return {Item::Kind::piece, index, begin, len};
}

// Different bytes for every block and position.
Bytes block_bytes(const Item& item) {
    Bytes out(item.len);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = std::byte(static_cast<unsigned char>(item.index * 31 + item.begin / 512 + i * 7 + i / 251));
    }
    return out;
}

std::string describe_block(std::uint32_t index, std::uint32_t begin, const Bytes& bytes) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const std::byte b : bytes) {
        h = (h ^ std::to_integer<std::uint64_t>(b)) * 1099511628211ULL;
    }
    return "piece " + std::to_string(index) + "/" + std::to_string(begin) + " len " + std::to_string(bytes.size()) +
           " fnv " + std::to_string(h);
}

std::string describe(const pp::Message& m) {
    if (const auto* p = m.get_if<pp::Message::Piece>()) {
        Bytes bytes(p->block.size());
        p->block.copy_to(bytes);
        return describe_block(p->index, p->begin, bytes);
    }
    return m.to_string();
}

Bytes stream_of(const std::vector<Item>& items) {
    std::vector<Bytes> frames;
    for (const Item& item : items) {
        switch (item.kind) {
        case Item::Kind::piece: {
            const Bytes block = block_bytes(item);
            frames.push_back(
                conn_test::message_bytes(pp::Message::Piece{{item.index, item.begin, pp::SplitBytes(block)}}));
            break;
        }
        case Item::Kind::have:
            frames.push_back(conn_test::message_bytes(pp::Message::Have{item.index}));
            break;
        case Item::Kind::keep_alive:
            frames.push_back(conn_test::message_bytes(pp::Message::KeepAlive{}));
            break;
        case Item::Kind::bitfield: {
            const Bytes bits(item.len, std::byte{0xa5});
            frames.push_back(conn_test::message_bytes(pp::Message::Bitfield{pp::ByteView(bits)}));
            break;
        }
        }
    }
    Bytes out;
    for (const Bytes& f : frames) {
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::vector<std::string> expected_of(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& item : items) {
        switch (item.kind) {
        case Item::Kind::piece:
            out.push_back(describe_block(item.index, item.begin, block_bytes(item)));
            break;
        case Item::Kind::have:
            out.push_back(pp::Message(pp::Message::Have{item.index}).to_string());
            break;
        case Item::Kind::keep_alive:
            out.push_back(pp::Message(pp::Message::KeepAlive{}).to_string());
            break;
        case Item::Kind::bitfield: {
            const Bytes bits(item.len, std::byte{0xa5});
            out.push_back(pp::Message(pp::Message::Bitfield{pp::ByteView(bits)}).to_string());
            break;
        }
        }
    }
    return out;
}

// The stream cut at the given offsets, one read per chunk.
std::deque<Bytes> chunks_at(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    std::deque<Bytes> out;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(cut));
        from = cut;
    }
    if (from < stream.size()) {
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end());
    }
    return out;
}

struct ReadAll {
    std::vector<std::string> messages;
    std::size_t landed = 0;
    // Landed messages handed out while the buffer claimed to need the peer: a
    // caller would then flush the places the later ones still lie in.
    std::size_t needs_more_too_soon = 0;
    // Messages take_ready gave while the buffer claimed to need the peer.
    std::size_t ready_while_needing_more = 0;
    std::string end;
};

// Reads every message; with take_ready_first as a connection does: a message
// that is here already is taken without the read.
asio::awaitable<ReadAll> read_all(ReadBuf& buf, ScriptedReader& reader, ArenaLanding& landing,
                                  bool take_ready_first = false) {
    ReadAll out;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool needed_more = false;
    for (;;) {
        const int reads_before = reader.reads;
        std::optional<pp::Message> ready = take_ready_first ? buf.take_ready() : std::nullopt;
        if (ready && needed_more) {
            ++out.ready_while_needing_more;
        }
        std::optional<swarmkeep::Result<pp::Message>> got;
        if (ready) {
            got.emplace(std::move(*ready));
        } else {
            got.emplace(co_await buf.read_message_watched(reader, 1s, deadline, &landing));
        }
        auto& m = *got;
        if (!m) {
            out.end = m.error().message();
            co_return out;
        }
        const auto* p = m->get_if<pp::Message::Piece>();
        const bool landed = p != nullptr && landing.holds(p->block);
        if (landed && needed_more && reader.reads == reads_before) {
            ++out.needs_more_too_soon;
        }
        out.landed += landed ? 1 : 0;
        out.messages.push_back(describe(*m));
        needed_more = buf.needs_more();
    }
}

constexpr std::size_t k_block = 16384;
constexpr std::size_t k_frame = k_block + 13;

std::vector<Item> pieces_of(std::uint32_t index, std::size_t count, std::size_t len = k_block) {
    std::vector<Item> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(piece(index, static_cast<std::uint32_t>(i * len), len));
    }
    return out;
}

struct LandingCase {
    const char* name;
    std::vector<Item> items;
    std::vector<std::size_t> cuts;  // where reads end; empty with one_byte
    std::size_t most = 64;          // blocks the landing has room for at once
    std::size_t landed = 0;         // pieces expected read into their places
    int reads = 0;                  // reads expected in all, 0 for any
    bool one_byte = false;          // the stream comes one byte per read
};

class ReadBufLanding : public ::testing::TestWithParam<LandingCase> {};

// Whatever lands and whatever does not, the messages come out as sent, in order.
TEST_P(ReadBufLanding, MessagesComeOutAsSent) {
    const LandingCase& c = GetParam();
    const Bytes stream = stream_of(c.items);
    ScriptedReader reader(c.one_byte ? one_byte_chunks(stream) : chunks_at(stream, c.cuts), false);
    ReadBuf buf(262144, 262144);
    ArenaLanding landing(c.most);
    const ReadAll got = run(read_all(buf, reader, landing));
    EXPECT_EQ(got.messages, expected_of(c.items));
    EXPECT_EQ(got.end, "peer disconnected");
    EXPECT_EQ(got.landed, c.landed);
    EXPECT_EQ(got.needs_more_too_soon, 0U);
    if (c.reads != 0) {
        EXPECT_EQ(reader.reads, c.reads);
    }
}

// Taking the messages already here first, as a connection does, gives the same
// messages in the same order with the same reads, and none while the buffer
// claims to need the peer.
TEST_P(ReadBufLanding, TakingReadyMessagesFirstChangesNothing) {
    const LandingCase& c = GetParam();
    const Bytes stream = stream_of(c.items);
    ScriptedReader reader(c.one_byte ? one_byte_chunks(stream) : chunks_at(stream, c.cuts), false);
    ReadBuf buf(262144, 262144);
    ArenaLanding landing(c.most);
    const ReadAll got = run(read_all(buf, reader, landing, true));
    EXPECT_EQ(got.messages, expected_of(c.items));
    EXPECT_EQ(got.end, "peer disconnected");
    EXPECT_EQ(got.landed, c.landed);
    EXPECT_EQ(got.needs_more_too_soon, 0U);
    EXPECT_EQ(got.ready_while_needing_more, 0U);
    if (c.reads != 0) {
        EXPECT_EQ(reader.reads, c.reads);
    }
}

std::vector<Item> with(std::vector<Item> items, std::size_t at, Item extra) {
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), extra);
    return items;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBufLanding,
    ::testing::Values(
        // The header of the first, then the rest: the rest of its block and the
        // seven behind it come in one read.
        LandingCase{"a_run_behind_a_header", pieces_of(0, 8), {100}, 64, 8, 3},
        // Guessed to be a block, it is a have: it and what follows come from the ring.
        LandingCase{"a_have_where_a_block_was_guessed", with(pieces_of(0, 3), 1, {Item::Kind::have, 5}), {100}, 64, 1},
        LandingCase{
            "a_keep_alive_where_a_block_was_guessed", with(pieces_of(0, 3), 1, {Item::Kind::keep_alive}), {100}, 64, 1},
        // A frame of a block's length but another kind is not taken for one.
        LandingCase{"a_frame_as_long_as_a_block",
                    with(pieces_of(0, 3), 1, {Item::Kind::bitfield, 0, 0, k_block + 8}),
                    {100},
                    64,
                    1},
        // The third frame comes with its header and part of its block only: that
        // part waits in the ring and the block lands once the rest comes.
        LandingCase{"a_guessed_frame_cut_short", pieces_of(0, 4), {100, k_frame * 2 + 13 + 5000}, 64, 4},
        // A piece's last block is shorter than the guess: it is not taken for one.
        LandingCase{
            "a_shorter_last_block", {piece(0, 0), piece(0, 16384), piece(0, 32768, 5000), piece(1, 0)}, {100}, 64, 2},
        // Once a frame's length is known the ring reads to its end, so reads this
        // short never leave a header waiting alone: nothing lands.
        LandingCase{"one_byte_at_a_time", pieces_of(2, 3, 2048), {}, 64, 0, 0, true},
        // A run guessed with nothing buffered: the first block came to its end exactly.
        LandingCase{"a_run_guessed_after_a_block", pieces_of(0, 5), {100, k_frame}, 64, 5, 4},
        LandingCase{"blocks_under_a_kibibyte_stay_in_the_ring", pieces_of(0, 4, 512), {100}, 64, 0},
        LandingCase{"no_room_takes_every_block_through_the_ring", pieces_of(0, 4), {100}, 0, 0},
        LandingCase{"room_for_one_block_at_a_time", pieces_of(0, 4), {100}, 1, 4}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReadBufLandingEnd, AStreamEndingInsideALandedBlockIsPeerDisconnected) {
    Bytes stream = stream_of(pieces_of(0, 2));
    stream.resize(stream.size() - 3000);
    ScriptedReader reader(chunks_at(stream, {100}), false);
    ReadBuf buf(262144, 262144);
    ArenaLanding landing(64);
    const ReadAll got = run(read_all(buf, reader, landing));
    EXPECT_EQ(got.messages, std::vector<std::string>{expected_of(pieces_of(0, 1))});
    EXPECT_EQ(got.end, "peer disconnected");
    EXPECT_EQ(got.landed, 1U);
}

}  // namespace
