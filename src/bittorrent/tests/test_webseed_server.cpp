// The web seed's side of the peer wire: the in-memory pipe it talks over, and the
// seed server as the engine meets it (handshake first, a full bitfield, unchoke,
// one fetch per piece while its blocks are asked for, the errors that end a run).
// The test plays the engine on the other end of the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bittorrent/detail/byte_pipe.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = bittorrent::webseed;
namespace pp = swarmkeep_peer_protocol;
using bittorrent::detail::make_byte_pipe;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using Bytes = std::vector<std::byte>;

// Copies the characters only, with no terminating zero, so `bytes_of("x")` is exactly one byte and
// an empty text gives an empty vector.
Bytes bytes_of(std::string_view text) {
    Bytes out(text.size());
    std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
    return out;
}

// ---- the pipe -----------------------------------------------------------------

class Pipe : public ::testing::Test {
protected:
    // Being a fixture member, the runtime outlives the pipes, timers and coroutines that a test
    // body creates on its executor.
    Runtime rt{2, 1};
};

// One coroutine plays both ends in turn, which works only because the pipe buffers: each write has
// to complete before anything reads it.
TEST_F(Pipe, CarriesBytesBothWaysAndEndsWhenTheWriterGoes) {
    auto pipe = make_byte_pipe(rt.executor());
    const Bytes hello = bytes_of("hello engine");
    const Bytes back = bytes_of("hello seed");
    auto run = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await pipe.server.write_all(hello));
        Bytes got(64);
        // `read_some` returns what is there instead of filling the 64 bytes, so 12 are expected
        // here and the buffer is cut to that count before the comparison.
        auto n = co_await pipe.peer.reader->read_some(got);
        EXPECT_EQ(n.value_or(0), hello.size());
        got.resize(n.value_or(0));
        EXPECT_EQ(got, hello);
        EXPECT_EQ((co_await pipe.peer.writer->write_some(back)).value_or(0), back.size());
        Bytes got_back(64);
        auto m = co_await pipe.server.read_some(got_back);
        EXPECT_EQ(m.value_or(0), back.size());
        // Shutting the engine's writer down is the end of the stream for the seed.
        EXPECT_TRUE(co_await pipe.peer.writer->shutdown());
        auto end = co_await pipe.server.read_some(got_back);
        // The end of the stream is a successful read of 0 bytes. The fallback of 99 keeps a read
        // error from passing as that end.
        EXPECT_EQ(end.value_or(99), 0U);
    };
    // The captures live in the closure `run`, not in the coroutine's frame. Blocking here keeps
    // the closure and the pipe alive until the coroutine has finished.
    block_on(rt, run());
}

TEST_F(Pipe, AWriterWaitsWhileItsDirectionIsFull) {
    // Room for 8 bytes against a 16-byte write, so `write_all` can finish only after the reader
    // has taken at least 8.
    auto pipe = make_byte_pipe(rt.executor(), 8);
    // Atomic because the spawned writer sets it while the reader, and later the test's own thread,
    // look at it.
    std::atomic<bool> all_written{false};
    auto writer = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await pipe.server.write_all(bytes_of("0123456789abcdef")));
        all_written = true;
    };
    auto reader = [&]() -> asio::awaitable<Bytes> {
        // Only 8 bytes fit: the writer cannot have finished before anything is read.
        asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
        co_await settle.async_wait(asio::use_awaitable);
        // The 50 ms give the writer time to run into the full pipe; checked at once, the flag
        // could be false merely because the writer had not started. A slow machine can't make this
        // fail.
        EXPECT_FALSE(all_written.load());
        Bytes all;
        while (all.size() < 16) {
            // Parts of 5 don't line up with the capacity of 8 or the total of 16, so the text
            // takes at least four reads and has to be joined in order.
            Bytes part(5);
            auto n = co_await pipe.peer.reader->read_some(part);
            // An error or an early end leaves the loop with a short result, which fails the
            // comparison below instead of looping forever.
            if (!n || *n == 0) {
                break;
            }
            all.insert(all.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return all;
    };
    // The writer has to be running before the reader is waited for, since neither can finish
    // without the other.
    auto done = asio::co_spawn(rt.executor(), writer(), asio::use_future);
    EXPECT_EQ(block_on(rt, reader()), bytes_of("0123456789abcdef"));
    // The last byte can be read before the writer has resumed and set its flag, so wait for the
    // writer to return before checking it. `get` also rethrows what the writer threw.
    done.get();
    EXPECT_TRUE(all_written.load());
}

TEST_F(Pipe, WritesFailOnceTheOtherEndIsGone) {
    auto pipe = make_byte_pipe(rt.executor());
    // Only the reading half goes; the engine's writer stays open. That alone has to fail the
    // seed's writes.
    pipe.peer.reader.reset();
    // The temporary bytes live until the end of this full expression, so they outlast the write.
    // Storing the awaitable first and running it in a later statement would leave it with a
    // dangling view.
    auto r = block_on(rt, pipe.server.write_all(bytes_of("x")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::broken_pipe));
}

TEST_F(Pipe, AWaitingReadCanBeBoundedByATimer) {
    auto pipe = make_byte_pipe(rt.executor());
    auto run = [&]() -> asio::awaitable<bool> {
        Bytes buffer(4);
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto read = pipe.peer.reader->read_some(buffer);
        auto wait = timer.async_wait(asio::use_awaitable);
        // Nothing is ever written, so only the timer can win. `||` cancels the loser and waits for
        // it to wind down, so a read that ignored cancellation would hang here. Index 1 is the
        // right-hand operand, the timer.
        auto outcome = co_await (std::move(read) || std::move(wait));
        co_return outcome.index() == 1;
    };
    EXPECT_TRUE(block_on(rt, run()));
}

// ---- the seed server ----------------------------------------------------------

// Serves every file's bytes as (file offset + i) mod 251 and counts the fetches.
class CountingSource final : public ws::WebSeedSource {
public:
    std::string debug_text() const override { return "CountingSource"; }
    // Makes the server ask by file span, so the calls land in `fetch_span`, and `fetch_piece`
    // below fails the run if it is ever used.
    bool fetches_whole_pieces() const override { return false; }
    asio::awaitable<ws::Result<std::string>> fetch_span(ws::SeedFile file, std::uint64_t offset,
                                                        std::uint64_t length) const override {
        {
            // The lock covers only the record, not the making of the bytes. An entry reads
            // path@offset+length with the offset inside the file, such as "a.bin@80000+40000".
            const std::lock_guard lock(m_mutex);
            m_spans.push_back(file.path + "@" + std::to_string(offset) + "+" + std::to_string(length));
        }
        std::string out(length, '\0');
        for (std::uint64_t i = 0; i < length; ++i) {
            // The value depends on the place in the torrent: piece 2 starts at 80000, and 80000 %
            // 251 is 182. As 16384 % 251 is 69, a block served from the wrong `begin` shows up;
            // modulo 256 the remainder would be 0 and hide it.
            out[i] = static_cast<char>((file.offset + offset + i) % 251);
        }
        co_return out;
    }
    asio::awaitable<ws::Result<std::string>> fetch_piece(std::uint32_t, std::uint64_t) const override {
        co_return swarmkeep::base::fail("this source is fetched by file span");
    }
    // Hands out a copy made under the lock, so a test can compare it while the server is still
    // running.
    std::vector<std::string> spans() const {
        const std::lock_guard lock(m_mutex);
        return m_spans;
    }

private:
    // Mutable, like the list it guards, because the fetch methods are const yet have to record
    // their calls.
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_spans;
};

// The same formula as in `fetch_span`, starting from the torrent offset; the two have to change
// together.
std::byte expected_byte(std::uint64_t torrent_offset) { return static_cast<std::byte>(torrent_offset % 251); }

// The engine's end of the pipe, driven by the test.
class FakeEngine {
public:
    explicit FakeEngine(swarmkeep::vectored_traits::VectoredHalves halves) : m_halves(std::move(halves)) {}

    // Reads until `out` is full. False means an end or an error came first, perhaps with part of
    // `out` filled. An empty span succeeds without reading, which `read_frame` needs for a message
    // of length zero.
    asio::awaitable<bool> read_exact(std::span<std::byte> out) {
        while (!out.empty()) {
            auto n = co_await m_halves.reader->read_some(out);
            if (!n || *n == 0) {
                co_return false;
            }
            out = out.subspan(*n);
        }
        co_return true;
    }

    // The next message's frame (length prefix included), or empty at the end.
    asio::awaitable<Bytes> read_frame() {
        Bytes head(4);
        if (!co_await read_exact(head)) {
            co_return Bytes{};
        }
        std::uint32_t len = 0;
        // The length is big-endian: 00 00 40 09 gives 16393, a Piece with a 16384-byte block after
        // 9 bytes of id, index and begin.
        for (const std::byte b : head) {
            len = (len << 8) | std::to_integer<std::uint32_t>(b);
        }
        Bytes frame(4 + len);
        std::copy(head.begin(), head.end(), frame.begin());
        // A frame cut off midway also comes back empty. A keep-alive does not: it is returned as
        // its four zero bytes.
        if (!co_await read_exact(std::span(frame).subspan(4))) {
            co_return Bytes{};
        }
        co_return frame;
    }

    asio::awaitable<void> send(const pp::Message& m) {
        // Enough for the small messages the tests send, none of which carries a block. If
        // serializing fails, the expectation reports it and nothing is written.
        Bytes buffer(1024);
        auto n = m.serialize(buffer);
        EXPECT_TRUE(n.has_value());
        std::span<const std::byte> rest(buffer.data(), n.value_or(0));
        while (!rest.empty()) {
            auto w = co_await m_halves.writer->write_some(rest);
            // A failed write ends quietly, as the server may already have ended its run; the
            // caller finds out from its next read.
            if (!w) {
                co_return;
            }
            rest = rest.subspan(*w);
        }
    }

    // Bypasses `pp::Message`, so a test can send bytes that no message would serialize to.
    asio::awaitable<void> send_raw(std::span<const std::byte> rest) {
        while (!rest.empty()) {
            auto w = co_await m_halves.writer->write_some(rest);
            if (!w) {
                co_return;
            }
            rest = rest.subspan(*w);
        }
    }

    asio::awaitable<void> request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
        pp::Message::Request r;
        r.index = index;
        r.begin = begin;
        r.length = length;
        co_await send(pp::Message(r));
    }

    // Handshakes as the engine does, and reads the seed's bitfield and unchoke.
    asio::awaitable<std::pair<Bytes, Bytes>> open(pp::Handshake& seed_handshake) {
        std::array<std::byte, pp::handshake_len> theirs{};
        // Reading first relies on the seed sending its handshake unasked; if both sides waited for
        // the other's, this would hang.
        EXPECT_TRUE(co_await read_exact(theirs));
        seed_handshake = pp::Handshake::deserialize(theirs).value().value;
        std::array<std::byte, pp::handshake_len> ours{};
        pp::Handshake engine_handshake;
        engine_handshake.reserved = pp::reserved_bits::extension_protocol | pp::reserved_bits::fast_extension;
        (void)engine_handshake.serialize(ours);
        std::span<const std::byte> rest(ours);
        while (!rest.empty()) {
            auto w = co_await m_halves.writer->write_some(rest);
            // On a write error the rest counts as sent, which ends the loop instead of retrying
            // forever.
            rest = rest.subspan(w.value_or(rest.size()));
        }
        // The two frames are told apart by order alone and returned undecoded, so a test that
        // cares compares their bytes.
        auto bitfield = co_await read_frame();
        auto unchoke = co_await read_frame();
        co_return std::pair{bitfield, unchoke};
    }

    void close() { m_halves = {}; }
    // Ends only the stream towards the seed; the reader stays, so what the seed sends can still be
    // read.
    void close_writer() { m_halves.writer.reset(); }

private:
    swarmkeep::vectored_traits::VectoredHalves m_halves;
};

// 10 pieces of 40,000 bytes over two files (the second one is padding), the last
// piece shorter.
ws::SeedLayout ten_pieces() {
    // The total is 390,100 bytes, so piece 9 holds 390100 - 9 * 40000 = 30,100. A full piece is no
    // multiple of 16384: its blocks are 16384, 16384 and 7232 bytes.
    return ws::SeedLayout{{{"a.bin", 0, 390000, false}, {".pad/1", 390000, 100, true}}, 40000, 10};
}

class SeedServer : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    // Shared with the server, so a test can look at `spans()` in the middle of a run.
    std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
    swarmkeep_bencode::Id20 info_hash =
        swarmkeep_bencode::Id20::from_hex("0123456789abcdef0123456789abcdef01234567").value();

    // Runs the server against the test's engine side; the server's result.
    ws::Status run(const std::function<asio::awaitable<void>(FakeEngine&)>& engine_side,
                   ws::SeedLayout layout = ten_pieces()) {
        auto pipe = make_byte_pipe(rt.executor());
        // Spawned before the engine side starts, because `open` waits for the server's handshake.
        auto server =
            asio::co_spawn(asio::make_strand(rt.executor()),
                           ws::serve_engine(std::move(pipe.server), std::move(layout), info_hash, source, {1ms, 1ms}),
                           asio::use_future);
        FakeEngine engine(std::move(pipe.peer));
        block_on(rt, engine_side(engine));
        // The server serves until the engine's stream ends, so without this close the `get` below
        // would never return in the runs that have no error.
        engine.close();
        return server.get();
    }
};

TEST_F(SeedServer, OpensWithItsHandshakeAFullBitfieldAndAnUnchoke) {
    const auto result = run([&](FakeEngine& engine) -> asio::awaitable<void> {
        pp::Handshake seed;
        auto [bitfield, unchoke] = co_await engine.open(seed);
        // The engine offers two extensions, but the seed announces none.
        EXPECT_EQ(seed.reserved, 0U);
        EXPECT_EQ(seed.info_hash, info_hash.array());
        // The length of 20 is given because the peer id is a plain array with no terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(seed.peer_id.data()), 20), "-FWWS0-webseed000000");
        // Ten pieces: 8 bits, then 2 bits and six spare zero bits.
        EXPECT_EQ(bitfield, (Bytes{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{3}, std::byte{5},
                                   std::byte{0xFF}, std::byte{0xC0}}));
        EXPECT_EQ(unchoke, (Bytes{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{1}}));
    });
    // The engine closing its end is a clean end of the run.
    EXPECT_TRUE(result.has_value()) << result.error().chain();
}

TEST_F(SeedServer, BlocksOfOnePieceCostOneFetchAndAnotherPieceReplacesIt) {
    const auto result = run([&](FakeEngine& engine) -> asio::awaitable<void> {
        pp::Handshake seed;
        (void)co_await engine.open(seed);
        // Other messages are ignored, a Cancel too: the request is answered all the same.
        co_await engine.send(pp::Message(pp::Message::Interested{}));
        // All three requests go out before any answer is read, and the loop below expects the
        // answers in the same order.
        for (const std::uint32_t begin : {0U, 16384U, 32768U}) {
            co_await engine.request(2, begin, begin == 32768U ? 40000 - 32768 : 16384);
        }
        pp::Message::Cancel cancel;
        cancel.index = 2;
        cancel.begin = 32768;
        cancel.length = 40000 - 32768;
        co_await engine.send(pp::Message(cancel));
        for (const std::uint32_t begin : {0U, 16384U, 32768U}) {
            const Bytes frame = co_await engine.read_frame();
            auto decoded = pp::Message::deserialize(frame);
            EXPECT_TRUE(decoded.has_value());
            const auto* piece = decoded ? decoded->value.get_if<pp::Message::Piece>() : nullptr;
            EXPECT_NE(piece, nullptr);
            // An ASSERT can't be used here: it expands to a plain `return`, which a coroutine
            // doesn't allow. Hence the EXPECT followed by `co_return`.
            if (piece == nullptr) {
                co_return;
            }
            EXPECT_EQ(piece->index, 2U);
            EXPECT_EQ(piece->begin, begin);
            const auto block = piece->block.first();
            EXPECT_EQ(block.size(), begin == 32768U ? 40000 - 32768 : 16384U);
            // Stops at the first wrong byte, so a bad block gives one failure and not thousands.
            for (std::size_t i = 0; i < block.size(); ++i) {
                if (block[i] != expected_byte(2 * 40000 + begin + i)) {
                    ADD_FAILURE() << "wrong byte " << i << " of block " << begin;
                    break;
                }
            }
        }
        EXPECT_EQ(source->spans(), std::vector<std::string>{"a.bin@80000+40000"});
        // The last piece: 30,000 bytes of a.bin and 100 zeros of padding, no request for those.
        co_await engine.request(9, 29990, 110);
        const Bytes frame = co_await engine.read_frame();
        auto decoded = pp::Message::deserialize(frame);
        const auto* piece = decoded ? decoded->value.get_if<pp::Message::Piece>() : nullptr;
        EXPECT_NE(piece, nullptr);
        if (piece != nullptr) {
            const auto block = piece->block.first();
            // The block starts at 9 * 40000 + 29990 = 389990, ten bytes before a.bin ends. Index 9
            // is therefore the file's last byte, and the padding starts at index 10.
            EXPECT_EQ(block[9], expected_byte(389999));
            EXPECT_TRUE(std::all_of(block.begin() + 10, block.end(), [](std::byte b) { return b == std::byte{0}; }));
        }
        // Piece 2 is no longer held: asking again fetches it again.
        co_await engine.request(2, 0, 16);
        (void)co_await engine.read_frame();
        // The third entry shows that a request for 16 bytes still fetches the whole piece. No
        // entry names .pad/1.
        EXPECT_EQ(source->spans(),
                  (std::vector<std::string>{"a.bin@80000+40000", "a.bin@360000+30000", "a.bin@80000+40000"}));
    });
    EXPECT_TRUE(result.has_value()) << result.error().chain();
}

struct BadRequestCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::uint32_t index;
    std::uint32_t begin;
    std::uint32_t length;
    const char* error;
};

class SeedServerBadRequest : public SeedServer, public ::testing::WithParamInterface<BadRequestCase> {};

// The handshake succeeds first, so the error can come only from the request. In the first case
// 23617 + 16384 = 40001 is one more than the piece holds; in the second, index 10 follows the last
// valid one, 9.
TEST_P(SeedServerBadRequest, EndsTheRunWithTheError) {
    const BadRequestCase& c = GetParam();
    const auto result = run([&](FakeEngine& engine) -> asio::awaitable<void> {
        pp::Handshake seed;
        (void)co_await engine.open(seed);
        co_await engine.request(c.index, c.begin, c.length);
        // The server ends the run: the engine sees the end of the stream.
        EXPECT_TRUE((co_await engine.read_frame()).empty());
    });
    // An ASSERT, because `error()` below may be read only when there is no value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SeedServerBadRequest,
    ::testing::Values(BadRequestCase{"one_byte_past_its_piece", 1, 23617, 16384,
                                     "engine asked for 23617..40001 of piece 1, which is 40000 bytes"},
                      BadRequestCase{"past_the_end_of_the_torrent", 10, 0, 16384,
                                     "engine asked for piece 10, past the end of the torrent"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SeedServer, AnEngineThatEndsItsStreamBeforeItsHandshakeFailsTheRun) {
    const auto result = run([&](FakeEngine& engine) -> asio::awaitable<void> {
        engine.close_writer();
        // Still reading: the seed's handshake arrives, then the end of its stream.
        std::array<std::byte, pp::handshake_len> handshake{};
        // The handshake must arrive although the engine never sends one, so the server has to
        // write its own before it reads.
        EXPECT_TRUE(co_await engine.read_exact(handshake));
        EXPECT_TRUE((co_await engine.read_frame()).empty());
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "reading handshake: early eof");
}

TEST_F(SeedServer, AnUnreadableMessageFailsTheRun) {
    const auto result = run([&](FakeEngine& engine) -> asio::awaitable<void> {
        pp::Handshake seed;
        (void)co_await engine.open(seed);
        // A keep-alive is ignored; a frame whose id no message has is not.
        co_await engine.send(pp::Message(pp::Message::KeepAlive{}));
        // A well-formed length of 1 followed by the id 99, so it is the id that is refused and not
        // the framing.
        const Bytes bogus{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{99}};
        co_await engine.send_raw(bogus);
        EXPECT_TRUE((co_await engine.read_frame()).empty());
    });
    ASSERT_FALSE(result.has_value());
    // Only the server's own prefix is pinned; the rest may vary, and the whole chain is printed if
    // the check fails.
    EXPECT_TRUE(result.error().chain().starts_with("engine sent something unreadable: ")) << result.error().chain();
}

}  // namespace
