// The bounded pool of open data files: its size from the descriptor limit, closing
// the least recently used idle file, reopening on the next use in the same mode, and
// a process out of descriptors making room instead of failing.
#include "storage/filesystem/file_pool.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/filesystem/fs.hpp"
#include "support/storage_fixtures.hpp"

namespace {

namespace fsx = swarmkeep::storage::filesystem;
using fsx::FilePool;
using fsx::FilesystemStorage;
using storage_test::read_text;
using storage_test::TempDir;
using swarmkeep::FileInfo;

std::vector<FileInfo> files(std::size_t count) {
    std::vector<FileInfo> out;
    for (std::size_t i = 0; i < count; ++i) {
        FileInfo f;
        f.relative_filename = "f" + std::to_string(i);
        f.length = 10;
        out.push_back(f);
    }
    return out;
}

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s)); }

std::string read(const FilesystemStorage& s, std::size_t file, std::size_t length) {
    std::string out(length, '\0');
    auto ok = s.pread_exact(file, 0, std::as_writable_bytes(std::span(out)));
    EXPECT_TRUE(ok.has_value()) << ok.error().chain();
    return out;
}

struct LimitCase {
    const char* name;
    std::size_t descriptors;
    std::size_t files;
};

class PoolLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(PoolLimit, IsAQuarterOfTheDescriptorsWithinBounds) {
    EXPECT_EQ(FilePool::limit_for(GetParam().descriptors), GetParam().files);
}

INSTANTIATE_TEST_SUITE_P(Limits, PoolLimit,
                         testing::Values(LimitCase{"tiny", 16, 8}, LimitCase{"low", 256, 64},
                                         LimitCase{"common_default", 1024, 256}, LimitCase{"raised", 20000, 512}),
                         [](const testing::TestParamInfo<LimitCase>& p) { return std::string(p.param.name); });

TEST(FilePool, TheLeastRecentlyUsedIdleFileIsClosedAndReopensWithItsMode) {
    TempDir dir;
    auto pool = std::make_shared<FilePool>(2);
    FilesystemStorage s(dir.path(), pool);
    ASSERT_TRUE(s.init(files(3), true).has_value());
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.pwrite_all(i, 0, bytes_of("data" + std::to_string(i))).has_value());
    }
    EXPECT_EQ(pool->open_count(), 2u);
    EXPECT_FALSE(s.opened(0).is_open());
    EXPECT_FALSE(s.opened(0).is_absent());
    EXPECT_TRUE(s.opened(0).writeable());

    // Reading the closed file opens it again and closes the oldest, file 1.
    EXPECT_EQ(read(s, 0, 5), "data0");
    EXPECT_TRUE(s.opened(0).is_open());
    EXPECT_FALSE(s.opened(1).is_open());
    EXPECT_TRUE(s.opened(2).is_open());
    // Still writeable, and written through the reopened handle.
    ASSERT_TRUE(s.pwrite_all(1, 4, bytes_of("X")).has_value());
    EXPECT_EQ(read_text(dir.path() / "f1"), "dataX");
    EXPECT_EQ(pool->open_count(), 2u);
    // A write to a file the pool closed never truncates or recreates it.
    EXPECT_TRUE(s.sync_data().has_value());
    EXPECT_EQ(read_text(dir.path() / "f0"), "data0");

    // Read-only files stay read-only when they come back.
    ASSERT_TRUE(s.release_write_access(std::nullopt).has_value());
    EXPECT_EQ(read(s, 0, 5), "data0");
    EXPECT_EQ(read(s, 2, 5), "data2");
    EXPECT_EQ(read(s, 1, 5), "dataX");
    EXPECT_FALSE(s.opened(1).writeable());
}

// In a full pool, a file that will not be written again gives its descriptor
// back rather than opening read-only and closing the oldest (a download of many
// small files completes thousands that nobody reads): the files still being
// written keep their places, and a read of the released file opens it read-only.
TEST(FilePool, AFileReleasedFromWritingLeavesThePool) {
    TempDir dir;
    auto pool = std::make_shared<FilePool>(2);
    FilesystemStorage s(dir.path(), pool);
    ASSERT_TRUE(s.init(files(3), true).has_value());
    ASSERT_TRUE(s.pwrite_all(0, 0, bytes_of("data0")).has_value());
    ASSERT_TRUE(s.pwrite_all(1, 0, bytes_of("data1")).has_value());
    ASSERT_TRUE(s.release_write_access(0).has_value());
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_FALSE(s.opened(0).is_open());
    EXPECT_FALSE(s.opened(0).writeable());
    // File 2 takes the freed place: file 1, still being written, stays open.
    ASSERT_TRUE(s.pwrite_all(2, 0, bytes_of("data2")).has_value());
    EXPECT_TRUE(s.opened(1).is_open());
    EXPECT_TRUE(s.opened(2).is_open());

    EXPECT_EQ(read(s, 0, 5), "data0");
    auto& record = const_cast<fsx::opened_file::OpenedFile&>(s.opened(0));
    auto access = record.read_access();
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(::fcntl(access->file().fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST(FilePool, AFileInUseIsNeverClosedAndTheLimitHoldsOnceItIsIdle) {
    TempDir dir;
    auto pool = std::make_shared<FilePool>(1);
    FilesystemStorage s(dir.path(), pool);
    ASSERT_TRUE(s.init(files(3), true).has_value());
    ASSERT_TRUE(s.pwrite_all(0, 0, bytes_of("a")).has_value());
    {
        auto& record = const_cast<fsx::opened_file::OpenedFile&>(s.opened(0));
        auto access = record.read_access();
        ASSERT_TRUE(access.has_value());
        ASSERT_TRUE(s.pwrite_all(1, 0, bytes_of("b")).has_value());
        EXPECT_TRUE(s.opened(0).is_open());
        EXPECT_TRUE(s.opened(1).is_open());  // over the limit while file 0 is in use
    }
    ASSERT_TRUE(s.pwrite_all(2, 0, bytes_of("c")).has_value());
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_TRUE(s.opened(2).is_open());
}

// A torrent done with its check gives back the descriptors nobody is using: each
// file reopens with its mode on its next use, a file in use keeps its own, and a
// file not created yet stays absent.
TEST(FilePool, IdleFilesOfAStorageCloseOnRequestAndReopenWithTheirMode) {
    TempDir dir;
    auto pool = std::make_shared<FilePool>(8);
    FilesystemStorage s(dir.path(), pool);
    ASSERT_TRUE(s.init(files(4), true).has_value());
    ASSERT_TRUE(s.pwrite_all(0, 0, bytes_of("data0")).has_value());
    ASSERT_TRUE(s.pwrite_all(1, 0, bytes_of("data1")).has_value());
    ASSERT_TRUE(s.pwrite_all(2, 0, bytes_of("data2")).has_value());
    ASSERT_TRUE(s.release_write_access(std::size_t{2}).has_value());
    EXPECT_EQ(pool->open_count(), 3u);
    {
        auto& record = const_cast<fsx::opened_file::OpenedFile&>(s.opened(1));
        auto access = record.read_access();
        ASSERT_TRUE(access.has_value());
        s.close_idle_files();
        EXPECT_FALSE(s.opened(0).is_open());
        EXPECT_TRUE(s.opened(1).is_open());
        EXPECT_FALSE(s.opened(2).is_open());
        EXPECT_EQ(pool->open_count(), 1u);
    }
    EXPECT_TRUE(s.opened(3).is_absent());

    EXPECT_EQ(read(s, 0, 5), "data0");
    EXPECT_EQ(read(s, 2, 5), "data2");
    EXPECT_TRUE(s.opened(0).writeable());
    EXPECT_FALSE(s.opened(2).writeable());
    EXPECT_EQ(pool->open_count(), 3u);
    // What was written before the close still reaches the disk through a sync.
    ASSERT_TRUE(s.pwrite_all(0, 4, bytes_of("X")).has_value());
    s.close_idle_files();
    EXPECT_EQ(pool->open_count(), 0u);
    EXPECT_TRUE(s.sync_data().has_value());
    EXPECT_EQ(read_text(dir.path() / "f0"), "dataX");
    EXPECT_TRUE(s.opened(3).is_absent());

    // Write access given up while closed: the file comes back read-only, and a
    // write made before the close is still synced.
    ASSERT_TRUE(s.pwrite_all(1, 4, bytes_of("Y")).has_value());
    s.close_idle_files();
    ASSERT_TRUE(s.release_write_access(std::nullopt).has_value());
    EXPECT_EQ(pool->open_count(), 0u);
    EXPECT_FALSE(s.opened(1).writeable());
    EXPECT_TRUE(s.sync_data().has_value());
    EXPECT_TRUE(s.opened(1).is_open());  // opened again for its sync
    EXPECT_FALSE(s.opened(1).writeable());
    EXPECT_EQ(read(s, 1, 5), "dataY");
}

TEST(FilePool, HandedOverFilesStayInThePoolAndGoWithTheirStorage) {
    TempDir dir;
    auto pool = std::make_shared<FilePool>(4);
    auto s = std::make_unique<FilesystemStorage>(dir.path(), pool);
    ASSERT_TRUE(s->init(files(2), true).has_value());
    ASSERT_TRUE(s->pwrite_all(0, 0, bytes_of("a")).has_value());
    ASSERT_TRUE(s->pwrite_all(1, 0, bytes_of("b")).has_value());
    auto next = s->take();
    ASSERT_TRUE(next.has_value());
    s.reset();
    EXPECT_EQ(pool->open_count(), 2u);
    next->reset();
    EXPECT_EQ(pool->open_count(), 0u);
}

// Lowers the process's descriptor limit for one test; the tests of this program run
// one at a time on one thread.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    [[nodiscard]] bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// The lowest descriptor number not in use, which is what the next open gets.
int next_descriptor() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Works on the file records themselves: while the process has no descriptor left,
// the sanitizers' checks of virtual calls would fail for want of one.
TEST(FilePool, OutOfDescriptorsAnIdleFileMakesRoomElseTheTorrentGetsTheError) {
    using fsx::opened_file::OpenedFile;
    TempDir dir;
    auto pool = std::make_shared<FilePool>(100);  // far above what the process may open
    std::vector<std::unique_ptr<OpenedFile>> records;
    for (int i = 0; i < 6; ++i) {
        records.push_back(std::make_unique<OpenedFile>(dir.path(), "f" + std::to_string(i), pool));
    }
    {
        auto first = records[0]->ensure_writeable();
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(fsx::write_all_at(first->file(), 0, bytes_of("first")).has_value());
    }
    // The sanitizers' type checks need descriptors of their own: the types of the
    // error path are checked once while there are some.
    EXPECT_FALSE(swarmkeep::base::Error::system(EMFILE).context("reached").chain().empty());
    std::vector<bool> created(records.size(), false);
    std::size_t open_after_creating = 0;
    std::optional<std::string> refused;
    {
        // Room for three more files: the root folder they lie in stays open with
        // the first file, so their opens walk through no folder of their own.
        const DescriptorLimit limit(static_cast<rlim_t>(next_descriptor() + 3));
        ASSERT_TRUE(limit.ok());
        for (std::size_t i = 1; i < records.size(); ++i) {
            created[i] = records[i]->ensure_writeable().has_value();
        }
        open_after_creating = pool->open_count();

        // With every open file in use nothing can be closed: an error, not an abort.
        std::vector<OpenedFile::Access> held;
        for (const auto& record : records) {
            if (record->is_open()) {
                held.push_back(*record->read_access());
            }
        }
        std::vector<int> spare;
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
            spare.push_back(fd);
        }
        auto reopened = records[0]->read_access();
        for (const int fd : spare) {
            ::close(fd);
        }
        if (!reopened) {
            refused = reopened.error().chain();
        }
    }
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_TRUE(created[i]) << i;
    }
    EXPECT_LE(open_after_creating, 4u);
    EXPECT_FALSE(records[0]->is_open());
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("Too many open files"), std::string::npos) << *refused;
    // Once descriptors are free again the file reads as it was written.
    auto again = records[0]->read_access();
    ASSERT_TRUE(again.has_value());
    std::string text(5, '\0');
    ASSERT_TRUE(fsx::read_exact_at(again->file(), 0, std::as_writable_bytes(std::span(text))).has_value());
    EXPECT_EQ(text, "first");
}

}  // namespace
