// Deleting a removed torrent's files and the folders they leave empty, through the
// filesystem storage, and nothing outside the torrent's folder.
#include "session/delete_files.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/filesystem/fs.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace fs = std::filesystem;
using swarmkeep::FileInfo;
using swarmkeep::log::Level;

FileInfo record(const std::string& path, bool padding = false) {
    FileInfo f;
    f.relative_filename = path;
    f.length = 3;
    f.attributes.padding = padding;
    return f;
}

class DeleteFilesTest : public testing::Test {
protected:
    [[nodiscard]] fs::path out() const { return dir.path() / "torrent"; }
    void make(const fs::path& path) const {
        fs::create_directories(path.parent_path());
        storage_test::write_text(path, "abc");
    }
    void run(const std::vector<FileInfo>& files) const {
        const swarmkeep::storage::filesystem::FilesystemStorage storage(out());
        swarmkeep::session::delete_torrent_files(files, storage);
    }
    // Indices of the DEBUG "removed" lines, in order.
    [[nodiscard]] std::vector<std::string> removed_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : capture.records()) {
            if (r.level == Level::debug && r.target == "swarmkeep::session" && r.message.starts_with("removed ")) {
                lines.push_back(r.message);
            }
        }
        return lines;
    }

    storage_test::TempDir dir;
    swarmkeep::log::Capture capture;
};

TEST_F(DeleteFilesTest, RemovesTheFilesAndTheFoldersTheyLeaveEmptyInnermostFirst) {
    make(out() / "a" / "b" / "x");
    make(out() / "a" / "y");
    make(out() / "top.txt");
    run({record("a/b/x"), record("a/y"), record("top.txt")});
    EXPECT_FALSE(fs::exists(out() / "a"));
    EXPECT_FALSE(fs::exists(out() / "top.txt"));
    EXPECT_EQ(removed_lines(), (std::vector<std::string>{"removed \"a/b\"", "removed \"a\""}));
    EXPECT_TRUE(capture.contains(Level::debug, "deleted the file fi.relative_filename=\"a/y\""));
}

TEST_F(DeleteFilesTest, TopLevelFilesAloneRemoveNoFolder) {
    make(out() / "one");
    make(out() / "two");
    run({record("one"), record("two")});
    EXPECT_FALSE(fs::exists(out() / "one"));
    EXPECT_FALSE(fs::exists(out() / "two"));
    EXPECT_TRUE(removed_lines().empty());
    EXPECT_TRUE(fs::exists(out()));
}

TEST_F(DeleteFilesTest, AFolderHoldingAnotherFileStaysWithThatFile) {
    make(out() / "a" / "x");
    make(out() / "a" / "not-ours.txt");
    run({record("a/x")});
    EXPECT_FALSE(fs::exists(out() / "a" / "x"));
    EXPECT_EQ(storage_test::read_text(out() / "a" / "not-ours.txt"), "abc");
    // Still reported: the storage leaves a non-empty folder and succeeds.
    EXPECT_EQ(removed_lines(), (std::vector<std::string>{"removed \"a\""}));
}

// A file never written, or removed by a run a crash cut short, is no failure.
TEST_F(DeleteFilesTest, AFileAlreadyGoneIsNoFailureAndItsFoldersAreStillTried) {
    make(out() / "a" / "b" / "present");
    run({record("a/b/missing"), record("a/b/present")});
    EXPECT_FALSE(capture.contains(Level::warn, "could not delete file"));
    EXPECT_FALSE(fs::exists(out() / "a"));
}

// A folder with a file in it where the torrent's file should be cannot be deleted.
TEST_F(DeleteFilesTest, AFileThatCannotBeDeletedIsLoggedAndTheOtherFoldersAreStillTried) {
    make(out() / "a" / "blocked" / "inside");
    make(out() / "a" / "c" / "present");
    run({record("a/blocked"), record("a/c/present")});
    EXPECT_TRUE(capture.contains(Level::warn, "could not delete file fi.relative_filename=\"a/blocked\""));
    EXPECT_TRUE(fs::exists(out() / "a" / "blocked" / "inside"));
    EXPECT_FALSE(fs::exists(out() / "a" / "c"));
}

TEST_F(DeleteFilesTest, PaddingFilesAreNeitherDeletedNorUsedForFolders) {
    make(out() / ".pad" / "1000");
    make(out() / "data");
    run({record("data"), record(".pad/1000", /*padding=*/true)});
    EXPECT_TRUE(fs::exists(out() / ".pad" / "1000"));
    EXPECT_FALSE(fs::exists(out() / "data"));
    EXPECT_TRUE(removed_lines().empty());
}

TEST_F(DeleteFilesTest, NothingOutsideTheTorrentsFolderIsTouched) {
    make(dir.path() / "outside" / "keep.txt");
    make(dir.path() / "sibling.txt");
    make(out() / "inside");
    run({record("../outside/keep.txt"), record("../sibling.txt"), record("/etc/hostname-copy"), record("inside")});
    EXPECT_EQ(storage_test::read_text(dir.path() / "outside" / "keep.txt"), "abc");
    EXPECT_EQ(storage_test::read_text(dir.path() / "sibling.txt"), "abc");
    EXPECT_TRUE(fs::exists(dir.path() / "outside"));
    EXPECT_FALSE(fs::exists(out() / "inside"));
    EXPECT_TRUE(capture.contains(Level::warn, "could not delete file fi.relative_filename=\"../outside/keep.txt\""));
}

}  // namespace
