// The file-backed bitfield: what its flushes and its release leave in the file,
// and what happens once a write has failed.
#include "bitv/disk_backed.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using boost::asio::awaitable;
using storage_test::read_text;
using storage_test::run;
using storage_test::TempDir;
using storage_test::write_text;
using swarmkeep::bitv::DiskBackedBitV;
using swarmkeep::spawn_utils::BlockingRunner;

TEST(DiskBackedBitV, OpensTheFileAsItsBits) {
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string("\x80\x01", 2));
    run([&]() -> awaitable<void> {
        auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
        EXPECT_TRUE(opened.has_value());
        EXPECT_EQ((*opened)->bits().size(), 16u);
        EXPECT_TRUE((*opened)->bits().get(0));
        EXPECT_TRUE((*opened)->bits().get(15));
        EXPECT_FALSE((*opened)->bits().get(1));
    }());
    // Released without a change: the final write puts the same bytes back.
    EXPECT_EQ(read_text(path), std::string("\x80\x01", 2));
}

TEST(DiskBackedBitV, AMissingFileIsAnErrorNamingIt) {
    TempDir dir;
    const auto path = dir.path() / "missing.bitv";
    run([&]() -> awaitable<void> {
        auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
        EXPECT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message(), "error reading \"" + path.string() + "\"");
    }());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Flushes made before the flusher gets to run collapse: the file ends with the
// newest bits, never an older snapshot written after a newer one.
TEST(DiskBackedBitV, TheNewestSnapshotWins) {
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string(2, '\0'));
    run([&]() -> awaitable<void> {
        auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
        auto& b = **opened;
        for (std::size_t piece : {0, 1, 9}) {
            b.bits_mut().set(piece, true);
            EXPECT_TRUE(b.flush().has_value());
        }
    }());
    EXPECT_EQ(read_text(path), std::string("\xC0\x40", 2));
}

// Released with the bits it flushed last, a bitfield writes nothing more: a session
// stopped for a rebuild lets its bitfields go late, when the next session of the
// same folder may have written newer bits into the file.
TEST(DiskBackedBitV, ReleasingWithTheBitsFlushedLastLeavesTheFileAlone) {
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string(1, '\0'));
    std::unique_ptr<DiskBackedBitV> kept;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
            kept = std::move(*opened);
            kept->bits_mut().set(0, true);
            EXPECT_TRUE(kept->flush().has_value());
        },
        boost::asio::detached);
    // The flusher waits for more once it wrote: run until the write is there.
    for (int i = 0; i < 500 && read_text(path) != std::string("\x80", 1); ++i) {
        io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(read_text(path), std::string("\x80", 1));
    write_text(path, std::string("\xC0", 1));  // the newer session's bits
    io.restart();
    kept.reset();
    io.run();
    EXPECT_EQ(read_text(path), std::string("\xC0", 1));
}

// A copy taken earlier is what a flush of it stores, whatever the bits are by
// then; the release stores the bits as they are.
TEST(DiskBackedBitV, FlushingACopyStoresTheCopy) {
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string(1, '\0'));
    std::unique_ptr<DiskBackedBitV> kept;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
            kept = std::move(*opened);
            kept->bits_mut().set(0, true);
            const swarmkeep::Bitfield copy = kept->bits();
            kept->bits_mut().set(1, true);
            EXPECT_TRUE(kept->flush_bits(copy).has_value());
        },
        boost::asio::detached);
    for (int i = 0; i < 500 && read_text(path) != std::string("\x80", 1); ++i) {
        io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_text(path), std::string("\x80", 1));
    io.restart();
    kept.reset();
    io.run();
    EXPECT_EQ(read_text(path), std::string("\xC0", 1));
}

// The same on the runtime's blocking threads, released right after a change.
TEST(DiskBackedBitV, ReleasingRightAfterAChangeStoresIt) {
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string(1, '\0'));
    {
        swarmkeep::runtime::Runtime rt(2, 2);
        const BlockingRunner runner = BlockingRunner::for_runtime(rt, 1);
        swarmkeep::runtime::block_on(rt, [&]() -> awaitable<void> {
            auto opened = co_await DiskBackedBitV::open(path, runner);
            EXPECT_TRUE(opened.has_value());
            (*opened)->bits_mut().set(7, true);
            auto boxed = std::move(**opened).into_boxed();
            opened->reset();  // the moved-from object writes nothing
            boxed->bits_mut().set(6, true);
        }());
        // The flusher ends after its last write; stopping waits for the pool's jobs.
        for (int spins = 0; read_text(path) != std::string("\x03", 1) && spins < 30000; ++spins) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(read_text(path), std::string("\x03", 1));
}

// A bitfield that outlives the io_context its flusher ran on: the flusher went
// with the io_context, so the last flush cannot be written, and releasing the
// bitfield says so instead of reaching into the io_context that is gone.
TEST(DiskBackedBitV, ReleasedAfterItsFlusherWentWithTheIoContext) {
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string(1, '\0'));
    std::unique_ptr<DiskBackedBitV> kept;
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
                if (opened) {
                    kept = std::move(*opened);
                }
            },
            boost::asio::detached);
        io.poll();  // opened; the flusher waits for a snapshot
        ASSERT_TRUE(kept);
    }
    swarmkeep::log::Capture capture;
    kept->bits_mut().set(0, true);
    const auto flushed = kept->flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().chain(), "flusher task is dead");
    kept.reset();
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "error flushing bitv on drop: flusher task is dead"));
    EXPECT_EQ(read_text(path), std::string(1, '\0'));
}

// A write that fails (the file size limit forbids any byte) removes the file, so
// that the next start checks the torrent in full, and ends the flusher. Run in a
// child process, whose limit cannot disturb anything else.
TEST(DiskBackedBitVDeathTest, AFailedWriteRemovesTheFileAndEndsTheFlusher) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string(1, '\0'));
    const auto scenario = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        swarmkeep::log::Capture capture;
        bool ok = true;
        std::unique_ptr<DiskBackedBitV> kept;
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
                ok = ok && opened.has_value();
                if (opened) {
                    kept = std::move(*opened);
                    kept->bits_mut().set(0, true);
                    ok = ok && kept->flush().has_value();
                }
            },
            boost::asio::detached);
        io.run();  // the flusher has run, failed and ended
        ok = ok && kept && !std::filesystem::exists(path);
        ok = ok && capture.contains(swarmkeep::log::Level::error, "error writing to bitv: ");
        const auto again = kept ? kept->flush() : swarmkeep::base::Status();
        ok = ok && !again.has_value() && again.error().chain() == "flusher task is dead";
        kept.reset();
        ok = ok && capture.contains(swarmkeep::log::Level::warn, "error flushing bitv on drop: flusher task is dead");
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
}

// An idle bitfield holds no descriptor. A flush that cannot open the file (the
// process may be out of descriptors; here a folder stands in its place) removes
// nothing and leaves the flusher alive, so the next flush writes.
TEST(DiskBackedBitV, HoldsNoDescriptorAndAFlushItCannotOpenRemovesNothing) {
    TempDir dir;
    const auto path = dir.path() / "x.bitv";
    write_text(path, std::string(1, '\0'));
    const auto next_descriptor = [] {
        const int fd = ::dup(0);
        ::close(fd);
        return fd;
    };
    swarmkeep::log::Capture capture;
    boost::asio::io_context io;
    // The context's reactor opens its own descriptors on first use.
    boost::asio::steady_timer first(io, std::chrono::milliseconds(1));
    first.async_wait([](const boost::system::error_code&) {});
    io.run_for(std::chrono::milliseconds(50));
    io.restart();
    const int before = next_descriptor();
    std::unique_ptr<DiskBackedBitV> kept;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto opened = co_await DiskBackedBitV::open(path, BlockingRunner(1, nullptr));
            if (opened) {
                kept = std::move(*opened);
            }
        },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(kept);
    EXPECT_EQ(next_descriptor(), before);

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    kept->bits_mut().set(0, true);
    ASSERT_TRUE(kept->flush().has_value());
    // Nothing waited on the context since the open: the flusher starts with the first flush.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::error, "error opening bitv: "));
    EXPECT_TRUE(std::filesystem::is_directory(path));

    std::filesystem::remove(path);
    write_text(path, std::string(1, '\0'));
    ASSERT_TRUE(kept->flush().has_value());
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(read_text(path), std::string(1, '\x80'));
    EXPECT_EQ(next_descriptor(), before);
    kept.reset();
    io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
