// A torrent's data files below its output folder: creation on first use, refused
// paths and links, positional I/O, lengths, hand-over, write access and removal.
#include "storage/filesystem/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace fsx = swarmkeep::storage::filesystem;
using fsx::FilesystemStorage;
using storage_test::read_file;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
using swarmkeep::FileInfo;

FileInfo file(const std::string& path, std::uint64_t length = 10, bool padding = false) {
    FileInfo f;
    f.relative_filename = path;
    f.length = length;
    f.attributes.padding = padding;
    return f;
}

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s)); }

class StorageTest : public testing::Test {
protected:
    std::filesystem::path out() const { return dir.path() / "out"; }
    TempDir dir;
};

TEST_F(StorageTest, InitCreatesNothingAndTheFirstWriteOrLengthCreatesTheFile) {
    FilesystemStorage s(out());
    const std::vector<FileInfo> files{file("a"), file("sub/deeper/b"), file(".pad/1", 10, true), file("never")};
    ASSERT_TRUE(s.init(files, true).has_value());
    EXPECT_FALSE(std::filesystem::exists(out()));
    ASSERT_EQ(s.file_count(), 4u);
    EXPECT_TRUE(s.opened(0).is_absent());
    EXPECT_FALSE(s.opened(2).is_absent());  // padding is closed, never absent

    // A file not there yet reads as not found, and reading creates nothing.
    std::vector<std::byte> one(1);
    EXPECT_EQ(s.pread_exact(1, 0, one).error().chain(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(out()));

    ASSERT_TRUE(s.pwrite_all(0, 2, bytes_of("x")).has_value());
    EXPECT_EQ(read_text(out() / "a"), std::string("\0\0x", 3));
    EXPECT_TRUE(s.opened(0).writeable());
    EXPECT_TRUE(s.opened(0).sparse_tried());
    ASSERT_TRUE(s.ensure_file_length(1, 10).has_value());
    EXPECT_EQ(std::filesystem::file_size(out() / "sub/deeper/b"), 10u);
    EXPECT_FALSE(s.opened(1).is_absent());
    EXPECT_FALSE(std::filesystem::exists(out() / ".pad"));
    EXPECT_FALSE(std::filesystem::exists(out() / "never"));
    EXPECT_TRUE(s.opened(3).is_absent());

    std::vector<std::byte> buf(1);
    EXPECT_EQ(s.pread_exact(2, 0, buf).error().chain(), "file is None, torrent was probably paused");
    EXPECT_EQ(s.pwrite_all(2, 0, buf).error().chain(), "file is None, torrent was probably paused");
    EXPECT_EQ(s.pread_exact(4, 0, buf).error().chain(), "no such file");
    EXPECT_EQ(s.ensure_file_length(4, 1).error().chain(), "no such file");
}

struct BadPath {
    const char* name;
    const char* path;
    const char* quoted;  // the path as the message shows it
    const char* component;
};

class RefusedPath : public testing::TestWithParam<BadPath> {};

TEST_P(RefusedPath, NothingIsCreatedForItOrAfterIt) {
    const BadPath& c = GetParam();
    TempDir dir;
    const auto out = dir.path() / "out" / "deep";
    FilesystemStorage s(out);
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("kept")}, true).has_value());
    const auto result = s.init(std::vector<FileInfo>{file("first"), file(c.path), file("after")}, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(),
              std::string("refusing to use torrent path ") + c.quoted + ": " + c.component + " is not a plain name");
    EXPECT_FALSE(std::filesystem::exists(out / "after"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "x"));
    // The files held before stay.
    EXPECT_EQ(s.file_count(), 1u);
    EXPECT_TRUE(s.pwrite_all(0, 0, bytes_of("k")).has_value());
    // Removal applies the same check.
    EXPECT_FALSE(s.remove_file(c.path).has_value());
    EXPECT_FALSE(s.remove_directory_if_empty(c.path).has_value());
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedPath,
                         testing::Values(BadPath{"parent", "../x", R"("../x")", "ParentDir"},
                                         BadPath{"absolute", "/etc/x", R"("/etc/x")", "RootDir"},
                                         BadPath{"backslash_parents", R"(a\..\..\x)", R"("a\\..\\..\\x")", "ParentDir"},
                                         BadPath{"drive", R"(C:\x)", R"("C:\\x")", R"(Prefix("C:"))"},
                                         BadPath{"share", R"(\\server\x)", R"("\\\\server\\x")",
                                                 R"(Prefix("\\\\server\\x"))"},
                                         BadPath{"dot", "./x", R"("./x")", "CurDir"}),
                         [](const testing::TestParamInfo<BadPath>& p) { return std::string(p.param.name); });

TEST_F(StorageTest, AnExistingFileIsOpenedReadWriteWithItsContents) {
    write_text(out() / "a", "old");
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a"), file("b")}, true).has_value());
    EXPECT_FALSE(s.opened(0).is_absent());
    EXPECT_TRUE(s.opened(0).writeable());
    EXPECT_FALSE(s.opened(0).sparse_tried());
    std::vector<std::byte> buf(3);
    ASSERT_TRUE(s.pread_exact(0, 0, buf).has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "old");
    EXPECT_FALSE(std::filesystem::exists(out() / "b"));
}

// A folder found missing is not searched again for the files below it; files
// in folders that are there are still found, whatever went before them.
TEST_F(StorageTest, InitFindsTheFilesThatExistBesideMissingFolders) {
    write_text(out() / "here" / "a", "a");
    write_text(out() / "here" / "c", "c");
    write_text(out() / "top", "t");
    write_text(out() / "gone2" / "deep" / "z", "z");
    FilesystemStorage s(out());
    const std::vector<FileInfo> files{file("gone/x"), file("gone/deeper/y"), file("here/a"),       file("here/b"),
                                      file("here/c"), file("gone2/y"),       file("gone2/deep/z"), file("top")};
    ASSERT_TRUE(s.init(files, true).has_value());
    const std::vector<bool> absent{true, true, false, true, false, true, false, false};
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(s.opened(i).is_absent(), absent[i]) << files[i].relative_filename;
    }
    // The same walk without overwriting meets the first file that is there.
    FilesystemStorage refusing(out());
    const auto refused = refusing.init(
        std::vector<FileInfo>{file("gone/x"), file("gone/deeper/y"), file("here/b"), file("here/c")}, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find((out() / "here" / "c").string()), std::string::npos);
}

TEST_F(StorageTest, WithoutOverwriteAnExistingFileIsAnError) {
    write_text(out() / "a", "old");
    FilesystemStorage s(out());
    const auto refused = s.init(std::vector<FileInfo>{file("a")}, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "error creating a new file (because allow_overwrite = false) \"" + (out() / "a").string() + "\"");
    EXPECT_EQ(read_text(out() / "a"), "old");

    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a")}, true).has_value());
    EXPECT_EQ(read_text(out() / "a"), "old");

    // A file that is not there is no conflict; it is made when written.
    FilesystemStorage fresh(dir.path() / "fresh");
    ASSERT_TRUE(fresh.init(std::vector<FileInfo>{file("d/n")}, false).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh"));
    ASSERT_TRUE(fresh.pwrite_all(0, 0, bytes_of("new")).has_value());
    EXPECT_EQ(read_text(dir.path() / "fresh" / "d" / "n"), "new");
}

// Opens reuse the folder a file before them was opened in (a torrent of many files
// in few folders): a folder swapped for a link since, or removed and made again,
// is walked to afresh, so no link is followed and new files land where the path
// now leads.
TEST_F(StorageTest, AFolderOpenedBeforeIsWalkedAgainOnceItWasReplaced) {
    std::filesystem::create_directories(dir.path() / "elsewhere");
    FilesystemStorage s(out());
    ASSERT_TRUE(
        s.init(std::vector<FileInfo>{file("sub/a"), file("sub/b"), file("sub/c"), file("sub/d")}, true).has_value());
    ASSERT_TRUE(s.pwrite_all(0, 0, bytes_of("a")).has_value());

    std::filesystem::rename(out() / "sub", dir.path() / "moved");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", out() / "sub");
    const auto via_link = s.pwrite_all(1, 0, bytes_of("b"));
    ASSERT_FALSE(via_link.has_value());
    EXPECT_NE(via_link.error().chain().find("not following the symbolic link"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "b"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "moved" / "b"));

    std::filesystem::remove(out() / "sub");
    ASSERT_TRUE(s.pwrite_all(2, 0, bytes_of("c")).has_value());
    std::filesystem::remove_all(out() / "sub");
    ASSERT_TRUE(s.pwrite_all(3, 0, bytes_of("d")).has_value());
    EXPECT_EQ(read_text(out() / "sub" / "d"), "d");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "moved" / "c"));
}

TEST_F(StorageTest, SymbolicLinksBelowTheOutputFolderAreNotFollowed) {
    std::filesystem::create_directories(out());
    std::filesystem::create_directories(dir.path() / "elsewhere");
    write_text(dir.path() / "elsewhere" / "target", "precious");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", out() / "linkdir");
    std::filesystem::create_symlink(dir.path() / "elsewhere" / "target", out() / "linkfile");

    FilesystemStorage s(out());
    const auto through_dir = s.init(std::vector<FileInfo>{file("linkdir/new")}, true);
    ASSERT_FALSE(through_dir.has_value());
    EXPECT_NE(through_dir.error().chain().find("not following the symbolic link"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "new"));

    const auto onto_file = s.init(std::vector<FileInfo>{file("linkfile")}, true);
    ASSERT_FALSE(onto_file.has_value());
    EXPECT_NE(onto_file.error().chain().find("not following the symbolic link"), std::string::npos);
    EXPECT_EQ(read_text(dir.path() / "elsewhere" / "target"), "precious");

    // Removing through a link leaves the target alone.
    EXPECT_FALSE(s.remove_file("linkdir/target").has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "elsewhere" / "target"));

    // A link planted after init, where a file is still to be created, is not
    // followed either when the first write creates the file.
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("later/new"), file("linked")}, true).has_value());
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", out() / "later");
    std::filesystem::create_symlink(dir.path() / "elsewhere" / "target", out() / "linked");
    const auto via_dir = s.pwrite_all(0, 0, bytes_of("x"));
    ASSERT_FALSE(via_dir.has_value());
    EXPECT_NE(via_dir.error().chain().find("not following the symbolic link"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "new"));
    const auto via_file = s.ensure_file_length(1, 0);
    ASSERT_FALSE(via_file.has_value());
    EXPECT_NE(via_file.error().chain().find("not following the symbolic link"), std::string::npos);
    EXPECT_EQ(read_text(dir.path() / "elsewhere" / "target"), "precious");
}

TEST_F(StorageTest, TheOutputFolderItselfMayBeALink) {
    std::filesystem::create_directories(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "out");
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("d/a")}, true).has_value());
    ASSERT_TRUE(s.ensure_file_length(0, 1).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "real" / "d" / "a"));
}

TEST_F(StorageTest, AFifoInPlaceOfADataFileIsRefused) {
    std::filesystem::create_directories(out());
    ASSERT_EQ(::mkfifo((out() / "pipe").c_str(), 0600), 0);
    FilesystemStorage s(out());
    const auto result = s.init(std::vector<FileInfo>{file("pipe")}, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().chain().find("is not a regular file"), std::string::npos);
}

TEST_F(StorageTest, ReadsAndWritesAtPositions) {
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a")}, true).has_value());
    ASSERT_TRUE(s.pwrite_all(0, 3, bytes_of("xyz")).has_value());
    const std::string tail = "QRS";
    const auto written = s.pwrite_all_vectored(0, 6, bytes_of("12"), bytes_of(tail));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, 5u);
    EXPECT_EQ(read_text(out() / "a"), std::string("\0\0\0xyz12QRS", 11));

    std::vector<std::byte> buf(4);
    ASSERT_TRUE(s.pread_exact(0, 4, buf).has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 4), "yz12");
    // A range past the end fails even though part of it was read.
    std::vector<std::byte> beyond(5);
    EXPECT_EQ(s.pread_exact(0, 8, beyond).error().chain(), "eof");
    // Both parts empty: nothing written.
    EXPECT_EQ(s.pwrite_all_vectored(0, 0, {}, {}).value(), 0u);
}

TEST_F(StorageTest, FileLengthsGrowButNeverShrink) {
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a")}, true).has_value());
    EXPECT_EQ(s.ensure_file_length(0, 1 << 20).value(), 1u << 20);
    EXPECT_EQ(std::filesystem::file_size(out() / "a"), 1u << 20);
    EXPECT_TRUE(s.opened(0).sparse_tried());
    EXPECT_EQ(s.ensure_file_length(0, 7).value(), 1u << 20);
    EXPECT_EQ(std::filesystem::file_size(out() / "a"), 1u << 20);
}

// A file that lies where a torrent's file goes before the torrent has written
// anything, in the output folder or in the folder the output folder links to.
struct ExistingFileCase {
    const char* name;
    std::optional<std::size_t> existing;  // none: no file there
    std::uint64_t length;                 // the torrent's
    bool folder_is_link;
};

class ExistingFileTest : public StorageTest, public testing::WithParamInterface<ExistingFileCase> {};

TEST_P(ExistingFileTest, ALengthOnlyGrowsTheFileAndKeepsEveryByteItHeld) {
    const ExistingFileCase& c = GetParam();
    const std::filesystem::path real = dir.path() / (c.folder_is_link ? "real" : "out");
    std::filesystem::create_directories(real / "d");
    if (c.folder_is_link) {
        std::filesystem::create_directory_symlink(real, out());
    }
    const auto before = storage_test::random_bytes(c.existing.value_or(0), 9);
    if (c.existing) {
        storage_test::write_file(real / "d" / "f", before);
    }
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("d/f", c.length)}, true).has_value());
    const auto set = s.ensure_file_length(0, c.length);
    ASSERT_TRUE(set.has_value()) << set.error().chain();
    const std::uint64_t expected = std::max<std::uint64_t>(before.size(), c.length);
    EXPECT_EQ(*set, expected);
    const auto after = read_file(real / "d" / "f");
    ASSERT_EQ(after.size(), expected);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + std::ptrdiff_t(before.size()), after.end(),
                            [](std::byte b) { return b == std::byte{0}; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingFileTest,
    testing::Values(ExistingFileCase{"missing_is_created", std::nullopt, 5000, false},
                    ExistingFileCase{"shorter_grows", 1000, 5000, false},
                    ExistingFileCase{"same_length_is_left", 5000, 5000, false},
                    ExistingFileCase{"longer_keeps_its_length", 108894, 5000, false},
                    ExistingFileCase{"longer_than_an_empty_file_keeps_its_length", 108894, 0, false},
                    ExistingFileCase{"shorter_grows_through_a_linked_folder", 1000, 5000, true},
                    ExistingFileCase{"longer_keeps_its_length_through_a_linked_folder", 108894, 5000, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StorageTest, ReservingSpacePlacesItWithoutChangingLengthOrContents) {
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a")}, true).has_value());
    constexpr std::uint64_t len = 1 << 20;
    ASSERT_TRUE(s.ensure_file_length(0, len).has_value());
    ASSERT_TRUE(s.pwrite_all(0, 100, bytes_of("abc")).has_value());
    auto allocated = [&] {
        struct stat st {};
        EXPECT_EQ(::stat((out() / "a").c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    EXPECT_LT(allocated(), len / 2);

    s.reserve_space(0, 0, len);
    EXPECT_GE(allocated(), len);
    // Past the end too: the length stays, and reading there still ends the file.
    s.reserve_space(0, len, len);
    EXPECT_EQ(std::filesystem::file_size(out() / "a"), len);
    const std::string text = read_text(out() / "a");
    ASSERT_EQ(text.size(), len);
    EXPECT_EQ(text.substr(100, 3), "abc");
    EXPECT_EQ(text.find_first_not_of('\0', 103), std::string::npos);
    EXPECT_EQ(text.find_first_not_of('\0'), 100u);
}

TEST_F(StorageTest, TakeMovesTheFilesToTheNewStorage) {
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a"), file("b")}, true).has_value());
    ASSERT_TRUE(s.pwrite_all(1, 0, bytes_of("bee")).has_value());
    auto taken = s.take();
    ASSERT_TRUE(taken.has_value());
    std::vector<std::byte> buf(3);
    EXPECT_EQ(s.pread_exact(1, 0, buf).error().chain(), "file is None, torrent was probably paused");
    EXPECT_EQ(s.pwrite_all(0, 0, buf).error().chain(), "file is None, torrent was probably paused");
    ASSERT_TRUE((*taken)->pread_exact(1, 0, buf).has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "bee");
    // A file not created yet stays to be created by the new storage.
    EXPECT_FALSE(std::filesystem::exists(out() / "a"));
    ASSERT_TRUE((*taken)->pwrite_all(0, 0, bytes_of("a")).has_value());
    EXPECT_EQ(read_text(out() / "a"), "a");
}

TEST_F(StorageTest, ReleasingWriteAccessReopensReadOnlyAndTheNextWriteReopens) {
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a"), file("b")}, true).has_value());
    ASSERT_TRUE(s.release_write_access(std::nullopt).has_value());
    EXPECT_FALSE(s.opened(0).writeable());
    EXPECT_FALSE(s.opened(1).writeable());
    ASSERT_TRUE(s.pwrite_all(1, 0, bytes_of("b")).has_value());
    EXPECT_TRUE(s.opened(1).writeable());
    ASSERT_TRUE(s.release_write_access(1).has_value());
    EXPECT_FALSE(s.opened(1).writeable());
    EXPECT_EQ(s.release_write_access(2).error().chain(), "no such file");
}

// Pages of a file not yet on stable storage (dirty or under writeback), from the
// kernel's page cache; none when the kernel cannot tell (before Linux 6.5).
std::optional<std::uint64_t> unsynced_pages(const std::filesystem::path& path) {
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;  // to the end
    } range;
    struct Stat {
        std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
    } stat{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const long rc = ::syscall(451 /* cachestat */, fd, &range, &stat, 0);
    ::close(fd);
    if (rc != 0) {
        return std::nullopt;
    }
    return stat.dirty + stat.writeback;
}

struct SyncCase {
    const char* name;
    std::size_t files;
    std::size_t pool_limit;
    bool release_each;  // else every file at once
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncAfterRelease : public StorageTest, public testing::WithParamInterface<SyncCase> {};

// A completed file loses its writeable handle (reopened read-only, or closed when
// the pool is full) before the have bits that claim it are flushed; the flush's
// sync must still put what was written through that handle on disk, or a power
// cut leaves bits for data that never got there.
TEST_P(SyncAfterRelease, PutsWhatTheDroppedHandleWroteOnDisk) {
    const SyncCase& c = GetParam();
    FilesystemStorage s(out(), std::make_shared<fsx::FilePool>(c.pool_limit));
    std::vector<FileInfo> files;
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < c.files; ++i) {
        files.push_back(file("f" + std::to_string(i), 65536));
        ids.push_back(i);
    }
    ASSERT_TRUE(s.init(files, true).has_value());
    const std::vector<std::byte> data(65536, std::byte{7});
    for (const std::size_t i : ids) {
        ASSERT_TRUE(s.pwrite_all(i, 0, data).has_value());
        if (c.release_each) {
            ASSERT_TRUE(s.release_write_access(i).has_value());
        }
    }
    if (!c.release_each) {
        ASSERT_TRUE(s.release_write_access(std::nullopt).has_value());
    }
    const auto before = unsynced_pages(out() / "f0");
    if (!before) {
        GTEST_SKIP() << "the kernel does not tell a file's dirty pages";
    }
    if (*before == 0) {
        GTEST_SKIP() << "the kernel wrote the pages back on its own";
    }
    for (const std::size_t i : ids) {
        EXPECT_FALSE(s.opened(i).writeable()) << i;
    }
    ASSERT_TRUE(s.sync_files(ids).has_value());
    for (const std::size_t i : ids) {
        EXPECT_EQ(unsynced_pages(out() / ("f" + std::to_string(i))), 0u) << "file " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncAfterRelease,
                         testing::Values(SyncCase{"ReopenedReadOnly", 1, 8, true},
                                         SyncCase{"ClosedWithThePoolFull", 2, 1, true},
                                         SyncCase{"AllReleasedAtOnce", 3, 8, false},
                                         SyncCase{"ManyFilesThroughOneFileSystemSync", 40, 4, true}),
                         [](const testing::TestParamInfo<SyncCase>& param) { return param.param.name; });

TEST_F(StorageTest, ReleasingWriteAccessReportsTheLastFailure) {
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("a"), file("b"), file("c")}, true).has_value());
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.ensure_file_length(i, 1).has_value());
    }
    std::filesystem::remove(out() / "a");
    std::filesystem::remove(out() / "b");
    const auto result = s.release_write_access(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "error reopening \"" + (out() / "b").string() + "\" read-only");
    // The file that could be reopened was.
    EXPECT_FALSE(s.opened(2).writeable());
    EXPECT_TRUE(s.opened(0).writeable());
}

TEST_F(StorageTest, RemovingFilesAndEmptyFolders) {
    FilesystemStorage s(out());
    ASSERT_TRUE(s.init(std::vector<FileInfo>{file("d/a"), file("d/e/b")}, true).has_value());
    ASSERT_TRUE(s.ensure_file_length(0, 1).has_value());
    ASSERT_TRUE(s.ensure_file_length(1, 1).has_value());
    write_text(out() / "d" / "foreign", "not ours");

    ASSERT_TRUE(s.remove_file("d/e/b").has_value());
    EXPECT_FALSE(std::filesystem::exists(out() / "d/e/b"));
    EXPECT_FALSE(s.remove_file("d/e/b").has_value());  // gone already

    ASSERT_TRUE(s.remove_directory_if_empty("d/e").has_value());
    EXPECT_FALSE(std::filesystem::exists(out() / "d/e"));

    ASSERT_TRUE(s.remove_file("d/a").has_value());
    swarmkeep::log::Capture capture;
    ASSERT_TRUE(s.remove_directory_if_empty("d").has_value());
    EXPECT_TRUE(std::filesystem::exists(out() / "d"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn,
                                 "did not remove \"" + (out() / "d").string() + "\" as it was not empty"));

    EXPECT_EQ(s.remove_directory_if_empty("d/foreign").error().chain(),
              "cannot remove dir: \"" + (out() / "d/foreign").string() + "\" is not a directory");
    EXPECT_EQ(s.remove_directory_if_empty("missing").error().chain(),
              "cannot remove dir: \"" + (out() / "missing").string() + "\" is not a directory");

    // The empty path is the output folder itself: kept while it holds anything.
    ASSERT_TRUE(s.remove_directory_if_empty("").has_value());
    EXPECT_TRUE(std::filesystem::exists(out() / "d" / "foreign"));
    EXPECT_TRUE(
        capture.contains(swarmkeep::log::Level::warn, "did not remove \"" + out().string() + "\" as it was not empty"));
    std::filesystem::remove_all(out() / "d");
    ASSERT_TRUE(s.remove_directory_if_empty("").has_value());
    EXPECT_FALSE(std::filesystem::exists(out()));
    EXPECT_TRUE(std::filesystem::exists(dir.path()));
    EXPECT_EQ(s.remove_directory_if_empty("").error().chain(),
              "cannot remove dir: \"" + out().string() + "\" is not a directory");
}

TEST(FilesystemStorageFactory, CreatesWithoutOpeningAndWithOpening) {
    TempDir dir;
    const fsx::FilesystemStorageFactory factory;
    auto empty = factory.create(dir.path() / "x");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
    std::vector<std::byte> buf(1);
    EXPECT_EQ((*empty)->pread_exact(0, 0, buf).error().chain(), "no such file");

    auto opened = factory.create_and_init(dir.path() / "x", std::vector<FileInfo>{file("f")}, true);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x" / "f"));
    ASSERT_TRUE((*opened)->ensure_file_length(0, 4).has_value());
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "x" / "f"), 4u);
    EXPECT_NE(dynamic_cast<fsx::FilesystemStorageFactory*>(factory.clone().get()), nullptr);
}

}  // namespace
