// File streams over a fake torrent: bytes served only from present pieces, waits and
// wake-ups as pieces arrive, seeking, the end of the file, dropping a waiting
// stream, the read-ahead windows, and the permits streams may hold.
#include "torrent_state/streaming.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "spawn_utils.hpp"
#include "swarmkeep/lengths.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace streaming = swarmkeep::torrent_state::streaming;
using streaming::FileReadStream;
using streaming::PieceLengths;
using streaming::StreamErrorKind;
using streaming::StreamFile;
using streaming::TorrentStreams;
using swarmkeep::spawn_utils::BlockingRunner;
using namespace std::chrono_literals;

// A torrent's bytes in memory with a have set the test fills piece by piece.
class FakeTorrent final : public streaming::StreamSource {
public:
    // Builds one contiguous buffer for the whole torrent, which files then address by absolute
    // offset. No piece is present at first, so a stream has to wait unless the test calls set_have
    // or set_have_all.
    FakeTorrent(std::uint64_t total, std::uint32_t piece_length)
        : m_lengths(PieceLengths::of(swarmkeep::Lengths::make(total, piece_length).value())),
          m_data(total),
          m_have(m_lengths.last_piece_id + 1, false) {
        for (std::size_t i = 0; i < m_data.size(); ++i) {
            // Multiplying by 131 alone would repeat every 256 bytes, so equal offsets in two
            // pieces would hold the same value. The i / 251 term breaks that: byte 0 is 0 and byte
            // 1024 is 4, so data taken from the wrong piece fails a comparison.
            m_data[i] = static_cast<std::byte>((i * 131 + i / 251) & 0xff);
        }
    }

    [[nodiscard]] const PieceLengths& lengths() const { return m_lengths; }
    [[nodiscard]] std::span<const std::byte> bytes(std::uint64_t offset, std::uint64_t length) const {
        // A view into m_data, not a copy, so it is valid only while the torrent lives. It takes no
        // lock because the bytes never change after construction.
        return std::span<const std::byte>(m_data).subspan(offset, length);
    }

    void set_have(std::uint32_t piece) {
        std::lock_guard lock(m_mutex);
        // Only records the piece. It wakes no stream, so a test follows it with
        // wake_waiting_on_piece, in that order, because a woken reader tests the piece again. A
        // piece past the last one throws from at().
        m_have.at(piece) = true;
    }
    void set_have_all() {
        std::lock_guard lock(m_mutex);
        std::fill(m_have.begin(), m_have.end(), true);
    }
    void fail_have(std::optional<std::string> message) {
        std::lock_guard lock(m_mutex);
        // A message makes each later have_piece call fail, even for a present piece; nullopt
        // restores normal answers.
        m_have_error = std::move(message);
    }
    void fail_reads(std::optional<std::string> message) {
        std::lock_guard lock(m_mutex);
        // Checked in read() only after the gate, so a read held at a closed gate reports the error
        // set at the time it gets through.
        m_read_error = std::move(message);
    }
    // Reads block until the gate opens.
    void close_gate() {
        std::lock_guard lock(m_mutex);
        // Needs no notification: closing the gate cannot make a waiting condition come true. A
        // read already past the gate is not held back.
        m_gate_open = false;
    }
    void open_gate() {
        {
            // The inner scope releases the mutex before the notification, so woken threads do not
            // block on it at once.
            std::lock_guard lock(m_mutex);
            m_gate_open = true;
        }
        // Held reads and wait_until share this condition variable, so all waiters are woken and
        // each checks its own condition.
        m_changed.notify_all();
    }

    // Waits (bounded) until the predicate over (missing pieces asked for, reads
    // running) holds.
    template <class P>
    bool wait_until(P predicate) {
        std::unique_lock lock(m_mutex);
        // The predicate runs with m_mutex held, so it must look only at its arguments; calling a
        // locking method of this class from it would lock the same mutex twice. The result is
        // false if 30 seconds pass first, which lets a stuck reader fail the test instead of
        // hanging it.
        return m_changed.wait_for(lock, 30s, [&] { return predicate(m_missing_asked, m_reads_running); });
    }
    [[nodiscard]] std::vector<std::uint32_t> missing_asked() const {
        std::lock_guard lock(m_mutex);
        return m_missing_asked;
    }
    [[nodiscard]] std::size_t have_tests() const {
        std::lock_guard lock(m_mutex);
        return m_have_tests;
    }
    // Every read as (absolute offset, length).
    [[nodiscard]] std::vector<std::pair<std::uint64_t, std::size_t>> reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

    swarmkeep::base::Result<bool> have_piece(std::uint32_t piece) const override {
        std::lock_guard lock(m_mutex);
        // Counted before the error check, so failing tests count too. The tests use this number to
        // tell whether a stream was woken, since a woken reader asks again.
        ++m_have_tests;
        if (m_have_error) {
            return swarmkeep::base::fail(*m_have_error);
        }
        const bool have = m_have.at(piece);
        if (!have) {
            // One entry per unanswered request, duplicates included: two streams stopped at piece
            // 1 leave {1, 1}. An injected error returns earlier and adds nothing here.
            m_missing_asked.push_back(piece);
            m_changed.notify_all();
        }
        return have;
    }

    swarmkeep::base::Status read(std::size_t file_id, std::uint64_t offset,
                                 std::span<std::byte> buffer) const override {
        std::unique_lock lock(m_mutex);
        // The offset is relative to the file, while m_data covers the torrent. With a file at
        // 2500, offset 572 becomes absolute byte 3072.
        const std::uint64_t absolute = m_files.at(file_id).offset + offset;
        // Raised before the gate, so wait_until can see a read that is being held there.
        ++m_reads_running;
        m_changed.notify_all();
        // Waiting releases the mutex, which lets the test thread inspect the counters and call
        // open_gate while this read is held.
        m_changed.wait(lock, [&] { return m_gate_open; });
        --m_reads_running;
        m_changed.notify_all();
        if (m_read_error) {
            return swarmkeep::base::fail(*m_read_error);
        }
        // Only successful reads are logged; one that ends with the injected error has already
        // returned.
        m_reads.emplace_back(absolute, buffer.size());
        // There is no range check here, so the caller must ask only for bytes inside the torrent.
        std::memcpy(buffer.data(), m_data.data() + absolute, buffer.size());
        return {};
    }

    StreamFile add_file(std::uint64_t offset, std::uint64_t length) {
        // The file's id is the vector's size before the push, so it equals the index that read()
        // looks up. This takes no lock, so files are added before any other thread reads.
        m_files.push_back({m_files.size(), offset, length});
        return m_files.back();
    }

private:
    // Must stay declared ahead of m_have: members are initialised in declaration order, and m_have
    // takes its size from last_piece_id.
    PieceLengths m_lengths;
    std::vector<std::byte> m_data;
    std::vector<StreamFile> m_files;
    mutable std::mutex m_mutex;
    // Mutable, like the mutex and the counters, because have_piece and read are const in the
    // interface but still record what they were asked.
    mutable std::condition_variable m_changed;
    std::vector<bool> m_have;
    std::optional<std::string> m_have_error;
    std::optional<std::string> m_read_error;
    bool m_gate_open = true;
    mutable std::size_t m_have_tests = 0;
    mutable std::size_t m_reads_running = 0;
    mutable std::vector<std::uint32_t> m_missing_asked;
    mutable std::vector<std::pair<std::uint64_t, std::size_t>> m_reads;
};

// The registry, a fake torrent and the permits of a session on one test.
struct Fixture {
    // The same permit_count sizes both the runner's blocking permits and the stream permits, so a
    // test can compare the two limits. Tests that need real threads pass the runtime's blocking
    // pool; the ones driven by a single io_context leave it null.
    Fixture(std::uint64_t total, std::uint32_t piece_length, std::size_t permit_count = 8,
            asio::thread_pool* pool = nullptr)
        : torrent(std::make_shared<FakeTorrent>(total, piece_length)),
          runner(permit_count, pool),
          permits(std::make_shared<streaming::StreamPermits>(runner, permit_count)) {}

    asio::awaitable<FileReadStream> open(const StreamFile& file) {
        return streams->open(torrent, torrent->lengths(), file, permits);
    }
    // For co_spawn, whose result type must be default-constructible.
    asio::awaitable<std::optional<FileReadStream>> open_optional(StreamFile file) { co_return co_await open(file); }

    std::shared_ptr<TorrentStreams> streams = TorrentStreams::create();
    std::shared_ptr<FakeTorrent> torrent;
    // Declared before permits, whose construction uses the runner.
    BlockingRunner runner;
    std::shared_ptr<streaming::StreamPermits> permits;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The future carries the task's result, and an exception thrown by the task comes out of
    // get().
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped, and run() would then return at once.
    // Restarting it lets one test call this helper several times on the same context.
    io.restart();
    // Returns only when no work is left, so coroutines that the task spawned on this context also
    // get to finish before the caller checks their results.
    io.run();
    return future.get();
}

// Lets the other tasks of a single-threaded io_context run once.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Reads the stream to its end with a 64 KiB buffer.
asio::awaitable<std::vector<std::byte>> read_to_end(FileReadStream& stream) {
    std::vector<std::byte> out;
    std::vector<std::byte> buffer(65536);
    for (;;) {
        // One read may give less than the buffer holds, since it stops at the end of a piece; only
        // a count of zero means the end of the file.
        auto n = co_await stream.read(buffer);
        if (!n) {
            // An error is reported as a test failure and the bytes read so far are returned, so
            // the caller's comparison also shows how far the stream got.
            ADD_FAILURE() << n.error().error.chain();
            co_return out;
        }
        if (*n == 0) {
            co_return out;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

std::vector<std::byte> copy(std::span<const std::byte> bytes) { return {bytes.begin(), bytes.end()}; }

// Pieces of 1024 bytes; the streamed file runs from byte 2500 to 6500 (pieces 2 to
// 6, starting and ending inside pieces); a last piece of 32 bytes.
TEST(FileReadStream, ReadsAFileAsItsPiecesArriveOneByOne) {
    swarmkeep::runtime::Runtime rt(2, 2);
    Fixture f(7200, 1024, 8, &rt.blocking_pool());
    // The neighbouring files give the streamed one id 1 and a non-zero offset, so mixing up file
    // and torrent offsets would show in the bytes.
    f.torrent->add_file(0, 2500);
    const StreamFile file = f.torrent->add_file(2500, 4000);
    f.torrent->add_file(6500, 700);

    auto stream = *swarmkeep::runtime::block_on(rt, f.open_optional(file));
    auto reader = [&]() -> asio::awaitable<std::vector<std::byte>> { co_return co_await read_to_end(stream); };
    auto result = asio::co_spawn(rt.executor(), reader, asio::use_future);

    // Each piece arrives only once the reader waits for it. A piece outside the file
    // arrives first and must not wake it.
    ASSERT_TRUE(f.torrent->wait_until([](const auto& asked, std::size_t) { return !asked.empty(); }));
    // Taken once the reader has asked for piece 2 and found it missing. Waking it for piece 0
    // would make it ask again and raise the count.
    const std::size_t tests = f.torrent->have_tests();
    f.torrent->set_have(0);
    f.streams->wake_waiting_on_piece(0, f.torrent->lengths());
    EXPECT_EQ(f.torrent->have_tests(), tests);
    for (std::uint32_t piece = 2; piece <= 6; ++piece) {
        // Looks at the last piece asked for, so each round starts only when the reader has used up
        // the previous piece and stopped at this one.
        ASSERT_TRUE(f.torrent->wait_until([&](const auto& asked, std::size_t) {
            return !asked.empty() && asked.back() == piece;
        })) << "reader never waited for piece "
            << piece;
        f.torrent->set_have(piece);
        f.streams->wake_waiting_on_piece(piece, f.torrent->lengths());
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), copy(f.torrent->bytes(2500, 4000)));
    // Each piece is asked for once while missing; a reader woken too early would have put its
    // piece in the list twice.
    EXPECT_EQ(f.torrent->missing_asked(), (std::vector<std::uint32_t>{2, 3, 4, 5, 6}));

    // No read crossed a piece boundary.
    for (const auto& [offset, length] : f.torrent->reads()) {
        // Compares the pieces of the first and last byte. The - 1 matters for a read that ends
        // exactly on a boundary: 572 bytes from 2500 end at 3071, still piece 2, while 3072 would
        // already count as piece 3.
        EXPECT_EQ(offset / 1024, (offset + length - 1) / 1024) << offset << "+" << length;
    }
    // The position counts from the start of the file, so it ends at 4000 and not at the torrent
    // offset 6500.
    EXPECT_EQ(stream.position(), 4000u);
}

struct ReadCase {
    std::string name;
    std::uint64_t file_offset;
    std::uint64_t file_length;
    // Relative to the file, unlike file_offset, which is relative to the torrent.
    std::uint64_t position;
    std::size_t buffer;
    std::size_t expected;  // bytes of one read
    // Whether the read should ask for a piece at all. With nothing left in the file it returns
    // zero bytes without a have test.
    bool have_tested;
};

class SingleRead : public testing::TestWithParam<ReadCase> {};

// Pieces of 1 MiB, 4 pieces and 100 bytes in all, every piece present.
TEST_P(SingleRead, ReturnsAtMostTheRestOfPieceBufferAndFile) {
    const auto& c = GetParam();
    asio::io_context io;
    Fixture f(4 * 1048576 + 100, 1048576);
    f.torrent->set_have_all();
    const StreamFile file = f.torrent->add_file(c.file_offset, c.file_length);
    auto stream = *run(io, f.open_optional(file));
    ASSERT_TRUE(stream.seek(streaming::SeekStart{c.position}));
    std::vector<std::byte> buffer(c.buffer);
    const auto n = run(io, stream.read(buffer));
    ASSERT_TRUE(n) << n.error().error.chain();
    EXPECT_EQ(*n, c.expected);
    EXPECT_EQ(std::vector<std::byte>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
              copy(f.torrent->bytes(c.file_offset + c.position, c.expected)));
    EXPECT_EQ(stream.position(), c.position + c.expected);
    EXPECT_EQ(f.torrent->have_tests() != 0, c.have_tested);
}

// Each case makes a different limit the smallest. At position 1048566 only 10 bytes of piece 0
// remain; a 1000-byte file at 990 has 10 left; a 7-byte buffer takes 7; the final 100-byte piece
// read from 40 gives 60.
INSTANTIATE_TEST_SUITE_P(Cases, SingleRead,
                         testing::Values(ReadCase{"TenBytesBeforeAPieceEnd", 0, 3 * 1048576, 1048576 - 10, 1048576, 10,
                                                  true},
                                         ReadCase{"FileEndingInsideAPiece", 1048576, 1000, 990, 1048576, 10, true},
                                         ReadCase{"SmallBuffer", 500, 5000, 0, 7, 7, true},
                                         ReadCase{"LastPieceOfTheTorrent", 4 * 1048576, 100, 40, 4096, 60, true},
                                         ReadCase{"AtTheEndOfTheFile", 0, 2000, 2000, 4096, 0, false},
                                         ReadCase{"ZeroLengthFile", 1048576 + 3, 0, 0, 4096, 0, false}),
                         [](const testing::TestParamInfo<ReadCase>& p) { return p.param.name; });

struct SeekCase {
    std::string name;
    std::uint64_t start;  // position before the seek
    streaming::SeekFrom from;
    std::optional<std::uint64_t> expected;  // none: the seek fails
    // The kind and message are compared only when expected is empty; successful cases just fill
    // them in.
    StreamErrorKind kind = StreamErrorKind::other;
    std::string message;
};

class Seek : public testing::TestWithParam<SeekCase> {};

// A 5000-byte file.
TEST_P(Seek, MovesWithinTheFileOrFailsLeavingThePosition) {
    const auto& c = GetParam();
    asio::io_context io;
    Fixture f(8192, 1024);
    auto stream = *run(io, f.open_optional(f.torrent->add_file(1000, 5000)));
    // Starting from a known position matters for relative seeks, and for failures it is the value
    // that must still be there afterwards.
    ASSERT_TRUE(stream.seek(streaming::SeekStart{c.start}));
    const auto result = stream.seek(c.from);
    if (c.expected) {
        ASSERT_TRUE(result) << result.error().error.chain();
        EXPECT_EQ(*result, *c.expected);
        EXPECT_EQ(stream.position(), *c.expected);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().error.chain(), c.message);
        EXPECT_EQ(stream.position(), c.start);
    }
}

constexpr auto k_i64_max = std::numeric_limits<std::int64_t>::max();

// The end itself is a valid target, so 5000 succeeds and 5001 does not. Relative seeks are judged
// by their sum: 100 - 40 gives 60, while 7 - 8 falls below zero. An absolute offset of 2^63 does
// not fit a signed 64-bit integer and reports a different kind and message from the ordinary
// invalid seek.
INSTANTIATE_TEST_SUITE_P(
    Cases, Seek,
    testing::Values(SeekCase{"FromStart", 10, streaming::SeekStart{1234}, 1234, StreamErrorKind::other, ""},
                    SeekCase{"ToTheEnd", 0, streaming::SeekStart{5000}, 5000, StreamErrorKind::other, ""},
                    SeekCase{"FromEndByZero", 0, streaming::SeekEnd{0}, 5000, StreamErrorKind::other, ""},
                    SeekCase{"FromEndBackwards", 0, streaming::SeekEnd{-5000}, 0, StreamErrorKind::other, ""},
                    SeekCase{"FromCurrent", 100, streaming::SeekCurrent{-40}, 60, StreamErrorKind::other, ""},
                    SeekCase{"PastTheEnd", 7, streaming::SeekStart{5001}, std::nullopt, StreamErrorKind::invalid_input,
                             "invalid seek"},
                    SeekCase{"FromEndPastTheEnd", 7, streaming::SeekEnd{1}, std::nullopt,
                             StreamErrorKind::invalid_input, "invalid seek"},
                    SeekCase{"BeforeTheStart", 7, streaming::SeekCurrent{-8}, std::nullopt,
                             StreamErrorKind::invalid_input, "invalid seek"},
                    SeekCase{"SumBeyondSignedRange", 7, streaming::SeekEnd{k_i64_max}, std::nullopt,
                             StreamErrorKind::invalid_input, "invalid seek"},
                    SeekCase{"OffsetBeyondSignedRange", 7, streaming::SeekStart{std::uint64_t{1} << 63}, std::nullopt,
                             StreamErrorKind::other, "out of range integral type conversion attempted"}),
    [](const testing::TestParamInfo<SeekCase>& p) { return p.param.name; });

TEST(FileReadStream, SeekToTheEndThenReadGivesEndOfFile) {
    asio::io_context io;
    Fixture f(8192, 1024);
    auto stream = *run(io, f.open_optional(f.torrent->add_file(1000, 5000)));
    ASSERT_TRUE(stream.seek(streaming::SeekEnd{0}));
    std::vector<std::byte> buffer(100);
    // No piece is present in this torrent, so a read that asked for one here would wait for ever
    // instead of returning zero.
    const auto n = run(io, stream.read(buffer));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

// A failing have test or storage read is the read's error; the position stays and
// the next read starts over.
TEST(FileReadStream, FailedReadsLeaveThePositionAndTheStreamUsable) {
    asio::io_context io;
    Fixture f(8192, 1024);
    f.torrent->set_have_all();
    auto stream = *run(io, f.open_optional(f.torrent->add_file(1000, 5000)));
    ASSERT_TRUE(stream.seek(streaming::SeekStart{100}));
    std::vector<std::byte> buffer(50);

    // All pieces are present, so the failure can come only from the injected error.
    f.torrent->fail_have("no chunk tracker, torrent neither paused nor live");
    auto n = run(io, stream.read(buffer));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, StreamErrorKind::other);
    EXPECT_EQ(n.error().error.chain(), "no chunk tracker, torrent neither paused nor live");
    EXPECT_EQ(stream.position(), 100u);

    // The have error is cleared first, because the have test comes before the storage read and
    // would hide the second failure.
    f.torrent->fail_have(std::nullopt);
    f.torrent->fail_reads("eof");
    n = run(io, stream.read(buffer));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().error.chain(), "eof");
    EXPECT_EQ(stream.position(), 100u);

    f.torrent->fail_reads(std::nullopt);
    n = run(io, stream.read(buffer));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 50u);
    // Position 100 in a file that starts at 1000 is torrent byte 1100: the two failures moved
    // nothing.
    EXPECT_EQ(copy(std::span(buffer)), copy(f.torrent->bytes(1100, 50)));
}

// A file record beyond the torrent's data has no piece under its position.
TEST(FileReadStream, APositionBeyondTheLastPieceIsInvalid) {
    asio::io_context io;
    Fixture f(4096, 1024);
    // Offset 5000 falls in piece 4, but 4096 bytes in pieces of 1024 give only pieces 0 to 3.
    auto stream = *run(io, f.open_optional(f.torrent->add_file(5000, 10)));
    std::vector<std::byte> buffer(10);
    const auto n = run(io, stream.read(buffer));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().error.chain(), "invalid position");
    // The position is rejected before the torrent is asked about any piece.
    EXPECT_EQ(f.torrent->have_tests(), 0u);
}

// Piece 1 (bytes 1024..2047) holds the end of file 0 and the start of file 1.
TEST(TorrentStreams, OneCompletionWakesEveryStreamWaitingOnThatPieceOnce) {
    asio::io_context io;
    Fixture f(4096, 1024);
    const StreamFile first = f.torrent->add_file(0, 1500);
    const StreamFile second = f.torrent->add_file(1500, 2596);
    f.torrent->set_have(0);
    auto a = *run(io, f.open_optional(first));
    auto b = *run(io, f.open_optional(second));
    // Moves the first stream into piece 1; from its start it would read piece 0, which is present,
    // and not wait.
    ASSERT_TRUE(a.seek(streaming::SeekStart{1024}));

    std::vector<std::byte> buffer_a(4096);
    std::vector<std::byte> buffer_b(4096);
    // Empty while the read is still pending, so the scenario can tell a waiting reader from one
    // that finished with an error.
    std::optional<streaming::StreamResult<std::size_t>> got_a;
    std::optional<streaming::StreamResult<std::size_t>> got_b;
    auto scenario = [&]() -> asio::awaitable<void> {
        auto read_a = [&]() -> asio::awaitable<void> { got_a = co_await a.read(buffer_a); };
        auto read_b = [&]() -> asio::awaitable<void> { got_b = co_await b.read(buffer_b); };
        asio::co_spawn(io, read_a, asio::detached);
        asio::co_spawn(io, read_b, asio::detached);
        // Everything runs on one thread, so the readers advance only when this coroutine gives up
        // its turn. Ten turns let both reach their wait.
        for (int i = 0; i < 10; ++i) {
            co_await yield();
        }
        EXPECT_EQ(f.torrent->missing_asked(), (std::vector<std::uint32_t>{1, 1}));
        // Pieces 2 and 3 belong to the second file but are not the piece its stream is waiting
        // for, so their arrival must leave both readers asleep.
        f.torrent->set_have(2);
        f.streams->wake_waiting_on_piece(2, f.torrent->lengths());
        f.torrent->set_have(3);
        f.streams->wake_waiting_on_piece(3, f.torrent->lengths());
        for (int i = 0; i < 10; ++i) {
            co_await yield();
        }
        EXPECT_EQ(f.torrent->have_tests(), 2u);
        EXPECT_FALSE(got_a || got_b);
        f.torrent->set_have(1);
        f.streams->wake_waiting_on_piece(1, f.torrent->lengths());
        // The repeated wake must find nobody left. The final count of four have tests is two from
        // before the wait and one more for each woken reader.
        f.streams->wake_waiting_on_piece(1, f.torrent->lengths());
    };
    run(io, scenario());
    ASSERT_TRUE(got_a && *got_a);
    ASSERT_TRUE(got_b && *got_b);
    // Both reads start in piece 1 but stop at different limits: the first at the end of its file,
    // 476 bytes on, the second at the end of the piece, 548 bytes on.
    EXPECT_EQ(**got_a, 1500u - 1024u);
    EXPECT_EQ(**got_b, 2048u - 1500u);
    EXPECT_EQ(copy(std::span(buffer_b).first(**got_b)), copy(f.torrent->bytes(1500, **got_b)));
    EXPECT_EQ(f.torrent->have_tests(), 4u);
}

// The reader is cancelled while it waits: the stream it owned goes with it and
// gives back its entry, its registry handle, its torrent and its permit.
TEST(TorrentStreams, AStreamDroppedWhileWaitingReleasesEverything) {
    asio::io_context io;
    Fixture f(4096, 1024, 2);
    const StreamFile file = f.torrent->add_file(0, 4096);
    asio::cancellation_signal cancel;
    bool finished = false;
    std::optional<streaming::StreamResult<std::size_t>> got;
    // Lets the end of the test check that no stream or waiter still keeps the registry alive once
    // the fixture's own pointer is gone.
    const std::weak_ptr<TorrentStreams> weak_streams = f.streams;

    auto scenario = [&]() -> asio::awaitable<void> {
        auto opened = co_await f.open(file);
        // Held in a shared optional so that the reader can destroy the stream itself by emptying
        // the optional, whoever else still has the pointer. The checks below also show that moving
        // a stream leaves one registry entry and one permit in use.
        auto stream = std::make_shared<std::optional<FileReadStream>>(std::move(opened));
        EXPECT_EQ(f.streams->size(), 1u);
        EXPECT_EQ(f.permits->open_streams().available(), 1u);
        auto reader = [&, stream]() mutable -> asio::awaitable<void> {
            std::vector<std::byte> buffer(100);
            got = co_await (*stream)->read(buffer);
            // A cancelled read comes back as an error result, as the checks on got show, so
            // control reaches this line. It empties the optional, which destroys the stream.
            stream->reset();
        };
        asio::co_spawn(io, reader,
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
        stream.reset();
        // Cancelling is useful only after the reader has found piece 0 missing, so the scenario
        // gives it turns until that request shows up.
        for (int i = 0; i < 10 && f.torrent->missing_asked().empty(); ++i) {
            co_await yield();
        }
        EXPECT_EQ(f.torrent->missing_asked(), (std::vector<std::uint32_t>{0}));
        // Coroutines started with co_spawn react by default only to terminal cancellation; a
        // weaker type would leave the reader waiting.
        cancel.emit(asio::cancellation_type::terminal);
        for (int i = 0; i < 10 && !finished; ++i) {
            co_await yield();
        }
    };
    run(io, scenario());
    ASSERT_TRUE(finished);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(f.streams->size(), 0u);
    EXPECT_EQ(f.permits->open_streams().available(), 2u);
    // Only the fixture's own pointers remain; a leaked stream or waiter would raise one of these
    // counts.
    EXPECT_EQ(f.torrent.use_count(), 1);
    EXPECT_EQ(f.streams.use_count(), 1);

    // A later completion of the awaited piece finds nobody to wake.
    f.torrent->set_have(0);
    f.streams->wake_waiting_on_piece(0, f.torrent->lengths());
    f.streams.reset();
    EXPECT_TRUE(weak_streams.expired());
    // Still the single test made before the wait, so the late wake ran no reader.
    EXPECT_EQ(f.torrent->have_tests(), 1u);
}

// Pieces of 16 MiB; a 100 MiB file starts the torrent, a 60 MiB one follows it.
TEST(TorrentStreams, TheWindowOfAStreamMovesWithItsPosition) {
    constexpr std::uint64_t mib = 1048576;
    asio::io_context io;
    Fixture f(160 * mib, 16 * mib);
    // The read further down needs piece 5; without it, that read would wait for ever.
    f.torrent->set_have_all();
    const StreamFile file = f.torrent->add_file(0, 100 * mib);
    auto stream = *run(io, f.open_optional(file));
    const auto windows = [&] { return f.streams->piece_windows(f.torrent->lengths()); };
    using W = streaming::StreamWindow;

    // A window is a half-open range of pieces, so {0, 2} means pieces 0 and 1. The figures in this
    // test fit a reach of 32 MiB from the position, cut off at the file's last piece: from 90 MiB,
    // in piece 5, it stops after piece 6, where the file ends.
    EXPECT_EQ(windows(), (std::vector<W>{{0, 2}}));
    ASSERT_TRUE(stream.seek(streaming::SeekStart{90 * mib}));
    EXPECT_EQ(windows(), (std::vector<W>{{5, 7}}));
    // A read moves it too: one read takes the rest of piece 5, up to 96 MiB.
    std::vector<std::byte> buffer(16 * mib);
    const auto n = run(io, stream.read(buffer));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 6 * mib);
    EXPECT_EQ(windows(), (std::vector<W>{{6, 7}}));
    ASSERT_TRUE(stream.seek(streaming::SeekEnd{0}));
    // The file ends at 100 MiB, inside piece 6, so even at its end the position still falls in
    // that piece and the window is not empty.
    EXPECT_EQ(windows(), (std::vector<W>{{6, 7}}));
    EXPECT_EQ(f.streams->streamed_files(), (std::vector<std::size_t>{0}));

    // At the end of a file that ends on a piece boundary no piece is wanted.
    Fixture g(160 * mib, 16 * mib);
    auto last = *run(io, g.open_optional(g.torrent->add_file(100 * mib, 60 * mib)));
    // This file starts 4 MiB into piece 6, so reaching 32 MiB ahead, to 132 MiB, touches three
    // pieces: 6, 7 and 8.
    EXPECT_EQ(g.streams->piece_windows(g.torrent->lengths()), (std::vector<W>{{6, 9}}));
    ASSERT_TRUE(last.seek(streaming::SeekEnd{0}));
    // The end at 160 MiB gives piece 10, one past the last, so the range is empty.
    EXPECT_EQ(g.streams->piece_windows(g.torrent->lengths()), (std::vector<W>{{10, 10}}));
}

// Three streams give three windows, in an order that changes between calls; the
// one 1 MiB before the end of its file stops at the file's last piece.
TEST(TorrentStreams, WindowsOfSeveralStreamsComeInRandomOrder) {
    constexpr std::uint64_t mib = 1048576;
    asio::io_context io;
    Fixture f(160 * mib, 16 * mib);
    auto a = *run(io, f.open_optional(f.torrent->add_file(0, 100 * mib)));
    auto b = *run(io, f.open_optional(f.torrent->add_file(100 * mib, 60 * mib)));
    auto c = *run(io, f.open_optional(f.torrent->add_file(0, 100 * mib)));
    // Converted to signed before the minus, since negating an unsigned value would wrap to a huge
    // number. The stream lands at 99 MiB, in piece 6.
    ASSERT_TRUE(c.seek(streaming::SeekEnd{-static_cast<std::int64_t>(mib)}));
    using W = streaming::StreamWindow;
    // A multiset compares the windows without regard to order, so each call is checked for content
    // while the orders are collected separately.
    const std::multiset<std::pair<std::uint32_t, std::uint32_t>> expected{{0, 2}, {6, 9}, {6, 7}};

    std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> orders;
    for (int i = 0; i < 60; ++i) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
        for (const W& w : f.streams->piece_windows(f.torrent->lengths())) {
            got.emplace_back(w.first_piece, w.end_piece);
        }
        EXPECT_EQ(std::multiset(got.begin(), got.end()), expected);
        orders.insert(got);
    }
    // Three distinct windows have six possible orders. If these are equally likely, 60 calls
    // giving the same one is practically impossible.
    EXPECT_GT(orders.size(), 1u);
    auto files = f.streams->streamed_files();
    // Sorted because the check is about which files are streamed, not their order. The first and
    // third cover the same bytes but are separate records, so both ids appear.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::size_t>{0, 1, 2}));
}

// With two blocking permits: two open streams waiting for pieces hold none of them,
// and while both streams read at once (their reads held up in storage) one permit
// stays free, so a block write still runs.
TEST(StreamPermits, OpenStreamsNeverHoldEveryBlockingPermit) {
    swarmkeep::runtime::Runtime rt(2, 4);
    Fixture f(4096, 1024, 2, &rt.blocking_pool());
    const StreamFile file = f.torrent->add_file(0, 4096);
    auto a = *swarmkeep::runtime::block_on(rt, f.open_optional(file));
    auto b = *swarmkeep::runtime::block_on(rt, f.open_optional(file));
    // Puts the second stream in piece 2, so the two wait for different pieces and each needs its
    // own wake.
    ASSERT_TRUE(b.seek(streaming::SeekStart{2048}));
    EXPECT_EQ(f.permits->open_streams().available(), 0u);

    std::vector<std::byte> buffer_a(100);
    std::vector<std::byte> buffer_b(100);
    auto read_a = [&]() -> asio::awaitable<streaming::StreamResult<std::size_t>> {
        co_return co_await a.read(buffer_a);
    };
    auto read_b = [&]() -> asio::awaitable<streaming::StreamResult<std::size_t>> {
        co_return co_await b.read(buffer_b);
    };
    auto got_a = asio::co_spawn(rt.executor(), read_a, asio::use_future);
    auto got_b = asio::co_spawn(rt.executor(), read_b, asio::use_future);
    ASSERT_TRUE(f.torrent->wait_until([](const auto& asked, std::size_t) { return asked.size() == 2; }));

    auto write = [&]() -> asio::awaitable<int> {
        auto job = [] { return 7; };
        auto op = f.runner.run_blocking_limited(std::move(job));
        co_return co_await std::move(op);
    };
    // Both streams are open and waiting, yet every blocking permit is free: a permit is needed for
    // the storage read, not for the wait.
    EXPECT_EQ(f.runner.semaphore().available(), 2u);
    EXPECT_EQ(swarmkeep::runtime::block_on(rt, write()), 7);

    // Closed before the pieces arrive, so a woken read is held in storage with its permit while
    // the checks run.
    f.torrent->close_gate();
    f.torrent->set_have(0);
    f.torrent->set_have(2);
    f.streams->wake_waiting_on_piece(0, f.torrent->lengths());
    f.streams->wake_waiting_on_piece(2, f.torrent->lengths());
    // Both readers have been woken, but only one read is in storage; the other waits its turn
    // without taking the last blocking permit.
    ASSERT_TRUE(f.torrent->wait_until([](const auto&, std::size_t running) { return running == 1; }));
    EXPECT_EQ(f.runner.semaphore().available(), 1u);
    // Finishes while the gate is still closed; if the reads held both permits, this call would
    // block for ever.
    EXPECT_EQ(swarmkeep::runtime::block_on(rt, write()), 7);
    // Lets the held read finish, after which the second one can run.
    f.torrent->open_gate();

    ASSERT_EQ(got_a.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(got_b.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got_a.get().value(), 100u);
    EXPECT_EQ(got_b.get().value(), 100u);
    EXPECT_EQ(copy(std::span(buffer_b)), copy(f.torrent->bytes(2048, 100)));
    EXPECT_EQ(f.runner.semaphore().available(), 2u);
}

// Opening waits while as many streams as permits are open, and goes on once one of
// them is dropped.
TEST(StreamPermits, OpeningWaitsForAnOpenStreamToClose) {
    asio::io_context io;
    Fixture f(4096, 1024, 1);
    const StreamFile file = f.torrent->add_file(0, 4096);
    auto scenario = [&]() -> asio::awaitable<void> {
        // Kept in an optional so that the scenario can close this stream at a chosen moment with
        // reset().
        std::optional<FileReadStream> first(co_await f.open(file));
        bool opened = false;
        auto second = [&]() -> asio::awaitable<void> {
            // This stream lives only until the coroutine ends, right after setting the flag, which
            // is why no stream is open and the permit is back when the test finishes.
            auto stream = co_await f.open(file);
            opened = true;
        };
        asio::co_spawn(io, second, asio::detached);
        for (int i = 0; i < 10; ++i) {
            co_await yield();
        }
        // With a single permit, ten turns are not enough for the second open to finish; only
        // closing the first stream lets it go on.
        EXPECT_FALSE(opened);
        first.reset();
        for (int i = 0; i < 10 && !opened; ++i) {
            co_await yield();
        }
        EXPECT_TRUE(opened);
    };
    run(io, scenario());
    EXPECT_EQ(f.streams->size(), 0u);
    EXPECT_EQ(f.permits->open_streams().available(), 1u);
}

}  // namespace
