// Data file records: reopening on demand, the sparse marking tried once, and the
// module's two positional writes.
#include "storage/filesystem/opened_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace fsx = swarmkeep::storage::filesystem;
using fsx::FileHandle;
using fsx::opened_file::OpenedFile;
using storage_test::random_bytes;
using storage_test::read_file;
using storage_test::TempDir;

// No creation mode is passed, so the flags must not contain O_CREAT: the file has to exist.
FileHandle open_fd(const std::filesystem::path& p, int flags) {
    return FileHandle(::open(p.c_str(), flags | O_CLOEXEC));
}

// Each test starts with its own folder holding "f", a file of eight dots, so a write shows up as
// changed characters among them.
class OpenedFileTest : public testing::Test {
protected:
    OpenedFileTest() { storage_test::write_file(dir.path() / "f", std::vector<std::byte>(8, std::byte{'.'})); }

    // The open flags and the record's writeable argument are derived from the same value, so the
    // record starts out agreeing with its descriptor.
    OpenedFile open(bool writeable) {
        return OpenedFile(open_fd(dir.path() / "f", writeable ? O_RDWR : O_RDONLY), dir.path(), "f", writeable);
    }

    // Counts attempts at sparse marking by their log message. The capture has to exist before the
    // call under test, since only what is logged during its life can be counted.
    std::size_t sparse_records(const swarmkeep::log::Capture& c) const {
        std::size_t n = 0;
        for (const auto& r : c.records()) {
            n += r.message.find("marking sparse") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    TempDir dir;
};

TEST_F(OpenedFileTest, TheFirstWriteReopensReadWriteAndTriesSparseOnce) {
    OpenedFile f = open(false);
    swarmkeep::log::Capture capture;
    {
        // The access object ends with the block, so it is no longer held when the record is
        // queried and asked for write access again.
        auto access = f.ensure_writeable();
        ASSERT_TRUE(access.has_value()) << access.error().chain();
        const std::string text = "ab";
        ASSERT_TRUE(fsx::write_all_at(access->file(), 2, std::as_bytes(std::span(text))).has_value());
    }
    EXPECT_TRUE(f.writeable());
    EXPECT_TRUE(f.sparse_tried());
    EXPECT_EQ(sparse_records(capture), 1u);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "marked=true"));
    {
        auto again = f.ensure_writeable();
        ASSERT_TRUE(again.has_value());
    }
    // Still one: the second request found the record already writeable and marked, and logged no
    // new attempt.
    EXPECT_EQ(sparse_records(capture), 1u);
    EXPECT_EQ(storage_test::read_text(dir.path() / "f"), "..ab....");
}

// No reopening is needed here, which shows that the marking hangs on the first request for write
// access and not on the switch from read-only.
TEST_F(OpenedFileTest, AFileOpenedReadWriteIsStillMarkedOnce) {
    OpenedFile f = open(true);
    swarmkeep::log::Capture capture;
    ASSERT_TRUE(f.ensure_writeable().has_value());
    EXPECT_EQ(sparse_records(capture), 1u);
}

TEST_F(OpenedFileTest, ReopeningReadOnlyAndWritingAgainMarksNoMore) {
    OpenedFile f = open(true);
    ASSERT_TRUE(f.ensure_writeable().has_value());
    ASSERT_TRUE(f.reopen_read_only().has_value());
    EXPECT_FALSE(f.writeable());
    // Already read-only: nothing changes.
    ASSERT_TRUE(f.reopen_read_only().has_value());
    EXPECT_FALSE(f.writeable());
    {
        auto access = f.read_access();
        ASSERT_TRUE(access.has_value());
        // Asks the kernel for the descriptor's real access mode, so the reopening is checked
        // beyond the record's own flag. The mask removes the other status flags.
        EXPECT_EQ(::fcntl(access->file().fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    }
    // Started after the first marking, so a count of zero means that the record remembered the
    // attempt across its time as read-only.
    swarmkeep::log::Capture capture;
    ASSERT_TRUE(f.ensure_writeable().has_value());
    EXPECT_TRUE(f.writeable());
    EXPECT_EQ(sparse_records(capture), 0u);
}

TEST_F(OpenedFileTest, AFailedReopenKeepsTheOldHandle) {
    OpenedFile f = open(false);
    // Only the name goes; the open descriptor keeps the contents alive. Reopening works by path
    // and therefore fails, and the record must not give up its old handle before the new one is
    // open.
    std::filesystem::remove(dir.path() / "f");
    auto access = f.ensure_writeable();
    ASSERT_FALSE(access.has_value());
    EXPECT_EQ(access.error().message(), "error reopening \"" + (dir.path() / "f").string() + "\" read-write");
    EXPECT_FALSE(f.writeable());
    // The deleted file is still readable through the handle kept.
    auto read = f.read_access();
    ASSERT_TRUE(read.has_value());
    std::vector<std::byte> buf(8);
    EXPECT_TRUE(fsx::read_exact_at(read->file(), 0, buf).has_value());
}

// A default-constructed record has neither handle nor path. Reads and writes are refused with the
// same error, while giving up write access succeeds because there is none to give up.
TEST_F(OpenedFileTest, AClosedRecordRefusesEverything) {
    OpenedFile f;
    EXPECT_EQ(f.ensure_writeable().error().chain(), "file is None, torrent was probably paused");
    EXPECT_EQ(f.read_access().error().chain(), "file is None, torrent was probably paused");
    EXPECT_TRUE(f.reopen_read_only().has_value());
}

// The source falls back to the closed state, its path and sparse flag included, while the taken
// record carries the handle and all flags on.
TEST_F(OpenedFileTest, TakingOverLeavesAClosedRecord) {
    OpenedFile f = open(true);
    ASSERT_TRUE(f.ensure_writeable().has_value());
    auto moved = f.take();
    EXPECT_FALSE(f.is_open());
    EXPECT_FALSE(f.writeable());
    EXPECT_FALSE(f.sparse_tried());
    EXPECT_TRUE(f.path().empty());
    EXPECT_TRUE(moved->is_open());
    EXPECT_TRUE(moved->writeable());
    EXPECT_TRUE(moved->sparse_tried());
    EXPECT_EQ(moved->path(), dir.path() / "f");
    EXPECT_EQ(f.ensure_writeable().error().chain(), "file is None, torrent was probably paused");
}

// Built from a folder and a relative path without a handle, the record is absent, which differs
// from closed: its path is known and a write request may create the file. A read request only
// reports the system's "no such file" error.
TEST_F(OpenedFileTest, AFileNotCreatedYetIsMadeByTheFirstWriteWithItsFolders) {
    OpenedFile f(dir.path(), "new/deeper/g");
    EXPECT_TRUE(f.is_absent());
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.path(), dir.path() / "new/deeper/g");
    EXPECT_EQ(f.read_access().error().chain(), "No such file or directory (os error 2)");
    // Giving up write access has nothing to give up and creates nothing.
    EXPECT_TRUE(f.reopen_read_only().has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "new"));

    swarmkeep::log::Capture capture;
    {
        auto access = f.ensure_writeable();
        ASSERT_TRUE(access.has_value()) << access.error().chain();
        const std::string text = "z";
        ASSERT_TRUE(fsx::write_all_at(access->file(), 1, std::as_bytes(std::span(text))).has_value());
    }
    EXPECT_FALSE(f.is_absent());
    EXPECT_TRUE(f.writeable());
    EXPECT_EQ(sparse_records(capture), 1u);
    // The length is given because a plain literal would end at its first zero byte. That byte is
    // the gap left by writing "z" at offset 1 of an empty file.
    EXPECT_EQ(storage_test::read_text(dir.path() / "new/deeper/g"), std::string("\0z", 2));
}

TEST_F(OpenedFileTest, AFileNotCreatedYetThatAppearsIsReadAsFoundAndReadOnly) {
    OpenedFile f(dir.path(), "sub/late");
    // A failed read leaves the record absent, so the next one tries the path again and can find
    // the file made in between.
    EXPECT_FALSE(f.read_access().has_value());
    storage_test::write_file(dir.path() / "sub/late", std::vector<std::byte>(3, std::byte{'l'}));
    {
        auto access = f.read_access();
        ASSERT_TRUE(access.has_value()) << access.error().chain();
        std::vector<std::byte> buf(3);
        ASSERT_TRUE(fsx::read_exact_at(access->file(), 0, buf).has_value());
        EXPECT_EQ(buf, std::vector<std::byte>(3, std::byte{'l'}));
        EXPECT_EQ(::fcntl(access->file().fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    }
    EXPECT_FALSE(f.is_absent());
    EXPECT_FALSE(f.writeable());
}

TEST_F(OpenedFileTest, AFileThatCannotBeCreatedStaysAbsentAndSaysWhere) {
    // A plain file where a folder is needed.
    OpenedFile f(dir.path(), "f/inside");
    const auto access = f.ensure_writeable();
    ASSERT_FALSE(access.has_value());
    EXPECT_EQ(access.error().message(),
              "error opening \"" + (dir.path() / "f/inside").string() + "\" in read/write mode");
    EXPECT_TRUE(f.is_absent());
    EXPECT_FALSE(f.writeable());
}

// Being absent moves along with the record: the source becomes closed and can no longer create the
// file, while the taken one still can. The source is tried first, so that the file's existence at
// the end can only come from the other.
TEST_F(OpenedFileTest, TakingOverAFileNotCreatedYetKeepsItToBeCreated) {
    OpenedFile f(dir.path(), "later");
    auto moved = f.take();
    EXPECT_FALSE(f.is_absent());
    EXPECT_EQ(f.ensure_writeable().error().chain(), "file is None, torrent was probably paused");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "later"));
    EXPECT_TRUE(moved->is_absent());
    ASSERT_TRUE(moved->ensure_writeable().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "later"));
}

// Sizes of the two parts in bytes, and whether the write is expected to be accepted.
struct VectoredCase {
    const char* name;
    std::size_t first;
    std::size_t second;
    bool ok;
};

class VectoredWrite : public testing::TestWithParam<VectoredCase> {};

TEST_P(VectoredWrite, JoinsTwoPartsOfAtMostOneChunk) {
    const VectoredCase& c = GetParam();
    TempDir dir;
    const auto path = dir.path() / "v";
    storage_test::write_file(path, {});
    const FileHandle file = open_fd(path, O_RDWR);
    const auto a = random_bytes(c.first, 1);
    const auto b = random_bytes(c.second, 2);
    // Writing at offset 5 of an empty file leaves five zero bytes in front, which the expected
    // contents include. The parts come from different seeds, so swapped parts would be noticed.
    const auto written = fsx::opened_file::write_all_vectored_at(file, 5, a, b);
    if (!c.ok) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().chain(), "buf too small");
        // The size is refused before anything is written, so the file has not grown.
        EXPECT_TRUE(read_file(path).empty());
        return;
    }
    ASSERT_TRUE(written.has_value()) << written.error().chain();
    EXPECT_EQ(*written, c.first + c.second);
    // A write of no bytes does not extend a file, so with two empty parts the file stays empty
    // instead of gaining the five zeros.
    std::vector<std::byte> expected = c.first + c.second == 0 ? std::vector<std::byte>() : std::vector<std::byte>(5);
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(read_file(path), expected);
}

// The limit of 16384 bytes applies when both parts hold data: 10000 + 6384 just fits, 10000 + 6385
// and 16385 + 1 do not. With one part empty there is nothing to join, and 20000 bytes pass in
// either position.
INSTANTIATE_TEST_SUITE_P(Parts, VectoredWrite,
                         testing::Values(VectoredCase{"one_chunk_in_two_parts", 10000, 6384, true},
                                         VectoredCase{"one_byte_too_many", 10000, 6385, false},
                                         VectoredCase{"first_part_too_long", 16385, 1, false},
                                         VectoredCase{"one_long_part", 20000, 0, true},
                                         VectoredCase{"only_the_second", 0, 20000, true},
                                         VectoredCase{"nothing", 0, 0, true}),
                         [](const testing::TestParamInfo<VectoredCase>& p) { return std::string(p.param.name); });

// Buffers of the given sizes, filled in turn from offset 7 of a file of 300,000
// bytes; more than one read's worth of buffers, empty ones among them, and a read
// that meets the end of the file.
TEST(VectoredRead, FillsEveryBufferInTurnAndStopsAtTheEnd) {
    TempDir dir;
    const auto path = dir.path() / "r";
    const auto data = random_bytes(300000, 3);
    storage_test::write_file(path, data);
    const FileHandle file = open_fd(path, O_RDONLY);
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"one", {16384}},
        {"blocks_with_empty_ones_between", {16384, 0, 16384, 0, 0, 100}},
        {"more_buffers_than_one_read_takes", std::vector<std::size_t>(150, 1000)},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::byte>> buffers;
        for (const std::size_t n : c.sizes) {
            // Filled beforehand, so that a buffer the read skipped would not match the file's
            // data.
            buffers.emplace_back(n, std::byte{0x5A});
        }
        std::vector<std::span<std::byte>> spans(buffers.begin(), buffers.end());
        ASSERT_TRUE(fsx::read_exact_vectored_at(file, 7, spans).has_value()) << c.name;
        // Follows the file position each buffer should start at. In the case with empty ones the
        // starts are 7, 16391, 16391, 32775, 32775 and 32775: an empty buffer takes no bytes and
        // moves nothing.
        std::size_t at = 7;
        for (const auto& b : buffers) {
            EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + static_cast<std::ptrdiff_t>(at))) << c.name;
            at += b.size();
        }
    }
    std::vector<std::byte> tail(200000);
    std::vector<std::byte> past(200000);
    // The first buffer fits, ending at 200007, but the second would need bytes up to 400007 of
    // 300000. A partly filled request is an error, not a short count.
    const std::vector<std::span<std::byte>> too_far = {tail, past};
    const auto read = fsx::read_exact_vectored_at(file, 7, too_far);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().chain(), "eof");
}

// Writes longer than one system call takes, from offsets on and off the 128 KiB
// steps the writes are cut at, land whole and in order over older bytes.
TEST(LongWrite, LandsWholeFromAnyOffset) {
    // The cases place start and end around multiples of 131072. With offset 131071 and length
    // 131074 the write covers one byte before a step, one whole step, and one byte after it,
    // ending at 262145.
    struct Case {
        const char* name;
        std::size_t offset;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"from_the_start_over_several_steps", 0, 3 * 131072 + 5}, {"from_one_byte_on", 1, 2 * 131072},
        {"from_a_block_on", 16384, 5 * 16384 + 131072},           {"ending_on_a_step", 16384, 131072 - 16384},
        {"one_byte_before_a_step", 131071, 131072 + 2},           {"shorter_than_a_step_across_one", 131072 - 100, 200},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto path = dir.path() / "w";
        // Reaches 300 bytes past the end of the write, so a write that runs too far or shortens
        // the file is caught as well as a misplaced one.
        const auto old = random_bytes(c.offset + c.length + 300, 4);
        storage_test::write_file(path, old);
        const FileHandle file = open_fd(path, O_RDWR);
        const auto data = random_bytes(c.length, 5);
        ASSERT_TRUE(fsx::write_all_at(file, c.offset, data).has_value()) << c.name;
        auto expected = old;
        std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(read_file(path), expected) << c.name;
    }
}

// Nine bits take two bytes, with the first bit of each byte in its highest position: bits 0 and 8
// both give 0x80. The third byte keeps its old value, so the image overwrites the start without
// truncating the file.
TEST(BitfieldImage, WritesTheBytesOfTheBitsAtTheStart) {
    TempDir dir;
    const auto path = dir.path() / "b";
    storage_test::write_file(path, std::vector<std::byte>(3, std::byte{0xEE}));
    swarmkeep::Bitfield bits(9);
    bits.set(0, true);
    bits.set(8, true);
    const FileHandle file = open_fd(path, O_WRONLY);
    ASSERT_TRUE(fsx::opened_file::write_bitfield_image(file, bits).has_value());
    EXPECT_EQ(read_file(path), (std::vector<std::byte>{std::byte{0x80}, std::byte{0x80}, std::byte{0xEE}}));
}

}  // namespace
