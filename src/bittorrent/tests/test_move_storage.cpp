// Moving and relocating data on a real engine: to another folder and to another
// file system, never over existing files, and set-location with and without data.
#include "bittorrent/move_storage.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "bittorrent/own_files.hpp"
#include "support/engine_fixture.hpp"
#include "support/made_torrents.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/session/readd.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Missing parent folders are made first, so callers can name nested paths such as sub/b.bin at
// once. An existing file is truncated. The stream is a temporary, closed at the end of its
// statement, so the bytes have left its buffer before the caller's next step reads or moves the
// file.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string. Comparing the result with a non-empty
// text therefore also proves that the file exists; absence itself is checked with fs::exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MoveFiles, MovesEveryFileAndSkipsMissingOnes) {
    fw_test::TempDir dir;
    write(dir.path() / "old" / "a.bin", "A");
    write(dir.path() / "old" / "sub" / "b.bin", "B");
    // gone.bin exists in neither folder, and the move still counts as a success.
    ASSERT_TRUE(bs::move_torrent_files(dir.path() / "old", dir.path() / "new", {"a.bin", "sub/b.bin", "gone.bin"}));
    EXPECT_EQ(read(dir.path() / "new" / "a.bin"), "A");
    EXPECT_EQ(read(dir.path() / "new" / "sub" / "b.bin"), "B");
    EXPECT_FALSE(fs::exists(dir.path() / "old" / "a.bin"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "old" / "sub"));  // empty folders stay
}

// a.bin comes first in the list and its target is free, yet it must still be in the old folder
// afterwards. A clash on a later file thus refuses the whole list, not just the files from the
// clash onwards.
TEST(MoveFiles, RefusesToOverwriteAndMovesNothing) {
    fw_test::TempDir dir;
    write(dir.path() / "old" / "a.bin", "A");
    write(dir.path() / "old" / "b.bin", "B");
    write(dir.path() / "new" / "b.bin", "theirs");
    const auto moved = bs::move_torrent_files(dir.path() / "old", dir.path() / "new", {"a.bin", "b.bin"});
    ASSERT_FALSE(moved);
    // The message names the path at the target, not the source, because that is the file the user
    // has to deal with.
    EXPECT_EQ(moved.error().message(), (dir.path() / "new" / "b.bin").string() + " already exists");
    EXPECT_EQ(read(dir.path() / "new" / "b.bin"), "theirs");
    EXPECT_EQ(read(dir.path() / "old" / "a.bin"), "A");
    EXPECT_FALSE(fs::exists(dir.path() / "new" / "a.bin"));
}

// A file of the torrent that was never written must not take over the file
// found in its place: the move is refused all the same.
TEST(MoveFiles, AFileNeverWrittenDoesNotTakeOverTheFileInItsPlace) {
    fw_test::TempDir dir;
    write(dir.path() / "old" / "a.bin", "A");
    write(dir.path() / "new" / "skipped.bin", "theirs");
    const auto moved = bs::move_torrent_files(dir.path() / "old", dir.path() / "new", {"a.bin", "skipped.bin"});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), (dir.path() / "new" / "skipped.bin").string() + " already exists");
    // The same question can be asked without moving anything: the refusal text for the same
    // folders and files must match the error of the real attempt.
    EXPECT_EQ(bs::move_refusal(dir.path() / "old", dir.path() / "new", {"a.bin", "skipped.bin"}),
              (dir.path() / "new" / "skipped.bin").string() + " already exists");
    EXPECT_EQ(read(dir.path() / "old" / "a.bin"), "A");
    EXPECT_FALSE(fs::exists(dir.path() / "new" / "a.bin"));
}

// A crash during a copy across file systems leaves a part of the file at the
// target beside the whole file at the source: finishing the move copies it again
// from the source, whole, and moves the files not yet moved.
TEST(MoveFiles, FinishingAnInterruptedMoveReplacesTheUnfinishedCopy) {
    fw_test::TempDir dir;
    write(dir.path() / "new" / "a.bin", "A");          // moved before the crash
    write(dir.path() / "old" / "b.bin", "BBBB");       // being copied
    write(dir.path() / "new" / "b.bin", "BB");         // the copy cut short
    write(dir.path() / "old" / "sub" / "c.bin", "C");  // not reached
    // Each file is in a different state. a.bin is only at the target and counts as done. b.bin is
    // at both, and "BB" is the start of "BBBB", so it passes for the move's own unfinished copy
    // and is replaced. sub/c.bin is only at the source and is moved now, its sub-folder being made
    // on the way.
    ASSERT_TRUE(bs::finish_move(dir.path() / "old", dir.path() / "new", {"a.bin", "b.bin", "sub/c.bin"}));
    EXPECT_EQ(read(dir.path() / "new" / "a.bin"), "A");
    EXPECT_EQ(read(dir.path() / "new" / "b.bin"), "BBBB");
    EXPECT_EQ(read(dir.path() / "new" / "sub" / "c.bin"), "C");
    EXPECT_FALSE(fs::exists(dir.path() / "old" / "b.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "old" / "sub" / "c.bin"));
}

// A file at a target that is not the start of its source was not written by
// the move: it stays, and the move is taken back.
struct ForeignFileCase {
    // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    // What lies at new/b.bin when the move is resumed, to be judged against a source of "BBBB".
    std::string at_target;
};

class FinishingAMove : public testing::TestWithParam<ForeignFileCase> {};

TEST_P(FinishingAMove, LeavesAFileItDidNotWriteAndTakesTheMoveBack) {
    fw_test::TempDir dir;
    write(dir.path() / "new" / "a.bin", "A");     // moved before the crash
    write(dir.path() / "old" / "b.bin", "BBBB");  // being copied
    write(dir.path() / "new" / "b.bin", GetParam().at_target);
    write(dir.path() / "old" / "c.bin", "C");  // not reached
    const auto finished = bs::finish_move(dir.path() / "old", dir.path() / "new", {"a.bin", "b.bin", "c.bin"});
    // Taking the move back is a normal outcome, not an error: the result holds a value, and its
    // foreign field tells which file stood in the way. The error is only read when the assertion
    // fails.
    ASSERT_TRUE(finished) << finished.error().chain();
    EXPECT_EQ(finished->foreign, dir.path() / "new" / "b.bin");
    EXPECT_EQ(read(dir.path() / "new" / "b.bin"), GetParam().at_target);
    // a.bin had reached the target before the crash, so its return shows that the rollback also
    // covers files moved by the earlier run, not only those moved by this call.
    EXPECT_EQ(read(dir.path() / "old" / "a.bin"), "A");
    EXPECT_EQ(read(dir.path() / "old" / "b.bin"), "BBBB");
    EXPECT_EQ(read(dir.path() / "old" / "c.bin"), "C");
    EXPECT_FALSE(fs::exists(dir.path() / "new" / "a.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "new" / "c.bin"));
}

// Against the source "BBBB", "XY" differs from the first byte, "BBBBB" holds the whole source but
// has one byte too many, and "BBBX" has the right length and differs only in its last byte. The
// last two would slip past a check that compared only the beginning or only the size.
INSTANTIATE_TEST_SUITE_P(Cases, FinishingAMove,
                         testing::Values(ForeignFileCase{"other_bytes", "XY"},
                                         ForeignFileCase{"longer_than_the_source", "BBBBB"},
                                         ForeignFileCase{"same_length_other_end", "BBBX"}),
                         [](const testing::TestParamInfo<ForeignFileCase>& p) { return std::string(p.param.name); });

// A move the last run was making into the client's own files is not finished at
// the start: what it had moved goes back, and the torrent with it.
TEST(MoveFiles, AnInterruptedMoveAmongTheClientsOwnFilesIsTakenBack) {
    fw_test::TempDir dir;
    const fs::path profile = dir.path() / "profile";
    fs::create_directories(profile / "plugins");
    write(dir.path() / "old" / "plugins" / "a.rhai", "A");  // not reached
    write(profile / "plugins" / "b.rhai", "B");             // moved before the crash
    // The target folder of this move is the profile itself, which is what puts its files among the
    // client's own.
    const bs::OwnFiles own(profile, dir.path() / "program");
    swarmkeep::session::InterruptedReadd readd;
    // The record left by the interrupted run: from is the folder the data came from, and the
    // request's output folder is where it was going.
    readd.from = dir.path() / "old";
    readd.request.output_folder = profile;
    readd.request.operation = "move";
    readd.files = {"plugins/a.rhai", "plugins/b.rhai"};
    // The result is the folder the torrent is to be added back into. Here it is the old one, and
    // by then b.rhai has to be back there beside a.rhai, which never left.
    EXPECT_EQ(bs::finish_interrupted_readd(readd, &own), dir.path() / "old");
    EXPECT_EQ(read(dir.path() / "old" / "plugins" / "a.rhai"), "A");
    EXPECT_EQ(read(dir.path() / "old" / "plugins" / "b.rhai"), "B");
    EXPECT_FALSE(fs::exists(profile / "plugins" / "a.rhai"));
    EXPECT_FALSE(fs::exists(profile / "plugins" / "b.rhai"));
}

TEST(MoveFiles, TheSameFolderIsNoMove) {
    fw_test::TempDir dir;
    write(dir.path() / "a.bin", "A");
    // The two paths differ as text but name one folder. Were they taken for different folders,
    // a.bin would be found at its own target and the move refused as a clash.
    EXPECT_TRUE(bs::move_torrent_files(dir.path(), dir.path() / ".", {"a.bin"}));
    EXPECT_EQ(read(dir.path() / "a.bin"), "A");
}

// Where the files lie after a move, and the folder the torrent is added back into.
struct AfterMoveCase {
    const char* name;
    // Files created below the new folder; at_old does the same for the old one. A file in neither
    // list exists nowhere.
    std::vector<std::string> at_target;
    std::vector<std::string> at_old;
    // True when the new folder is the expected answer, false for the old one.
    bool to_target;
};

class AfterMove : public testing::TestWithParam<AfterMoveCase> {};

// Both folders are created in every case, so the mere existence of a folder cannot settle the
// answer; only the files in them can. Their content does not matter.
TEST_P(AfterMove, TheFirstFileFoundDecides) {
    const auto& c = GetParam();
    fw_test::TempDir dir;
    fs::create_directories(dir.path() / "old");
    fs::create_directories(dir.path() / "new");
    for (const auto& f : c.at_target) {
        write(dir.path() / "new" / f, "x");
    }
    for (const auto& f : c.at_old) {
        write(dir.path() / "old" / f, "x");
    }
    // The order counts: the files are looked for in this sequence, and the first one present in
    // either folder decides.
    const std::vector<fs::path> files{"skipped.bin", "a.bin", "sub/b.bin"};
    EXPECT_EQ(bs::folder_after_move(dir.path() / "old", dir.path() / "new", files),
              c.to_target ? dir.path() / "new" : dir.path() / "old");
}

// In stopped_after_the_first, skipped.bin is nowhere and is passed over, then a.bin is found in
// the new folder, so the answer is the new folder although sub/b.bin is still in the old one. With
// no file found at all, the answer falls back to the old folder.
INSTANTIATE_TEST_SUITE_P(Cases, AfterMove,
                         testing::Values(AfterMoveCase{"all_moved", {"skipped.bin", "a.bin", "sub/b.bin"}, {}, true},
                                         // A skipped file never created does not keep the torrent behind.
                                         AfterMoveCase{"first_file_never_created", {"a.bin", "sub/b.bin"}, {}, true},
                                         AfterMoveCase{"stopped_after_the_first", {"a.bin"}, {"sub/b.bin"}, true},
                                         AfterMoveCase{"nothing_moved", {}, {"a.bin", "sub/b.bin"}, false},
                                         AfterMoveCase{"no_data_anywhere", {}, {}, false}),
                         [](const testing::TestParamInfo<AfterMoveCase>& p) { return std::string(p.param.name); });

TEST(DataFolder, AFirstFileNeverCreatedDoesNotHideTheData) {
    fw_test::TempDir dir;
    write(dir.path() / "set" / "sub" / "b.bin", "B");
    const std::vector<fs::path> files{"skipped.bin", "sub/b.bin"};
    // Neither file lies directly in the given folder, so the search goes on in its sub-folder
    // "set". skipped.bin is missing there too, but sub/b.bin is enough to call the data found.
    const auto down = bs::find_data_folder(dir.path(), std::string("set"), files);
    EXPECT_TRUE(down.found);
    EXPECT_TRUE(down.one_level_down);
    EXPECT_EQ(down.folder, dir.path() / "set");
    // Given the inner folder itself, the files are found directly. The name "set" must then not
    // make the search descend further.
    const auto here = bs::find_data_folder(dir.path() / "set", std::string("set"), files);
    EXPECT_TRUE(here.found);
    EXPECT_FALSE(here.one_level_down);
    // Without a name there is no sub-folder to try, and the only listed file does not exist, so
    // nothing is found.
    EXPECT_FALSE(bs::find_data_folder(dir.path() / "set", std::nullopt, std::vector<fs::path>{"skipped.bin"}).found);
}

struct NameCase {
    // The suffix of the test's name; the string under test is text, and plain is the expected
    // verdict.
    std::string name;
    std::string text;
    bool plain;
};
class PlainName : public ::testing::TestWithParam<NameCase> {};
TEST_P(PlainName, Judges) { EXPECT_EQ(bs::is_plain_name(GetParam().text), GetParam().plain); }
// The NUL case passes its length of 3 explicitly. Built from the literal alone, the string would
// end at the NUL and become "a", which is a plain name. The backslash is refused on every
// platform, though on POSIX it is an ordinary character in a file name.
INSTANTIATE_TEST_SUITE_P(Cases, PlainName,
                         ::testing::Values(NameCase{"plain", "Season 1", true}, NameCase{"empty", "", false},
                                           NameCase{"dot", ".", false}, NameCase{"dotdot", "..", false},
                                           NameCase{"slash", "a/b", false}, NameCase{"backslash", "a\\b", false},
                                           NameCase{"nul", std::string("a\0b", 3), false},
                                           NameCase{"root", "/", false}),
                         [](const auto& case_info) { return case_info.param.name; });

class MoveOnEngine : public ::testing::Test {
protected:
    // The data is on disk before the torrent is added, so the engine completes it by checking,
    // without any peer. The files lie in data/set, which is the torrent's output folder at the
    // start of each test. A failed assertion here keeps the test body from running.
    void SetUp() override {
        torrent.write_data(engines.dir() / "data");
        engine = engines.start("seed");
        engines.add(*engine, torrent, engines.dir() / "data");
        ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    }
    // Keeps each report as its key and first argument, such as "error_no_data_at: /some/folder".
    // The callback holds a pointer to the fixture, so it must not be called after the fixture is
    // gone, and at(0) throws for a report without arguments.
    bs::ReportError report() {
        return [this](std::string_view key, std::vector<std::string> args) {
            reports.push_back(std::string(key) + ": " + args.at(0));
        };
    }
    // Runs the move to its end, so a test can look at the reports and the disk right after the
    // call. The target is the folder that will hold a.bin itself, not the parent of a "set"
    // folder.
    void move_to(const fs::path& target) {
        swarmkeep::runtime::block_on(
            engines.rt(),
            bs::move_storage_task(engines.rt(), engine, fw_test::hash_text(torrent), target.string(), report()));
    }

    // Declared before the session handle, since members are destroyed in reverse order: the
    // fixture's handle to the session is released before the engines go.
    fw_test::EngineFixture engines;
    // The files make 49000 bytes in pieces of 16384, so a.bin ends at byte 40000 inside the third
    // piece and shares that piece with sub/b.bin. Both files are needed for the torrent to be
    // complete.
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("set", {{"a.bin", 40000}, {"sub/b.bin", 9000}}, 16384, 3);
    std::shared_ptr<swarmkeep::session::Session> engine;
    std::vector<std::string> reports;
};

TEST(MoveSkipped, ATorrentWhoseFirstFileWasSkippedFollowsItsDataToTheTarget) {
    fw_test::EngineFixture engines;
    // a.bin fills pieces 0-1 exactly, so sub/b.bin shares no piece with it.
    const auto torrent = live_test::generate_torrent("set", {{"a.bin", 32768}, {"sub/b.bin", 9000}}, 16384, 5);
    torrent.write_data(engines.dir() / "data");
    // Removed before the add, so the engine meets a torrent whose first file has never existed at
    // this place.
    fs::remove(engines.dir() / "data" / "set" / "a.bin");
    auto engine = engines.start("seed");
    swarmkeep::session::AddParams params;
    // The index follows the torrent's file order: 0 is a.bin, 1 is sub/b.bin. With only the second
    // selected, the torrent can be complete without a.bin.
    params.only_files = std::vector<std::size_t>{1};
    engines.add(*engine, torrent, engines.dir() / "data", params);
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    // Guards the premise of the test: had the engine created the skipped file on its own, the move
    // below would no longer start from a missing first file.
    EXPECT_FALSE(fs::exists(engines.dir() / "data" / "set" / "a.bin"));

    std::vector<std::string> reports;
    const bs::ReportError report = [&](std::string_view key, std::vector<std::string> args) {
        reports.push_back(std::string(key) + ": " + args.at(0));
    };
    const auto target = engines.dir() / "moved" / "set";
    swarmkeep::runtime::block_on(engines.rt(), bs::move_storage_task(engines.rt(), engine, fw_test::hash_text(torrent),
                                                                     target.string(), report));
    // The streamed part is evaluated only when the expectation fails, that is when there is a
    // report, so front() is never called on an empty vector. The same form is used in the tests
    // below.
    EXPECT_TRUE(reports.empty()) << reports.front();
    // Looked up again after the move, because a completed move takes the torrent out of the engine
    // and adds it back.
    const auto back = fw_test::EngineFixture::current(*engine, torrent);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.output_folder(), target);
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    EXPECT_FALSE(fs::exists(engines.dir() / "data" / "set" / "sub" / "b.bin"));
    EXPECT_FALSE(fs::exists(target / "a.bin"));
    // The generated bytes are the reference. The size is passed along so that zero bytes inside
    // the data do not cut the comparison short.
    const auto& b = torrent.files[1].second;
    EXPECT_EQ(read(target / "sub" / "b.bin"), std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

TEST_F(MoveOnEngine, MovesToAnotherFolderAndSeedsFromThere) {
    move_to(engines.dir() / "moved" / "set");
    EXPECT_TRUE(reports.empty()) << reports.front();
    // compare takes the folder above "set" and returns an empty string when the files match, so a
    // failure prints the difference.
    EXPECT_EQ(torrent.compare(engines.dir() / "moved"), "");
    EXPECT_FALSE(fs::exists(engines.dir() / "data" / "set" / "a.bin"));
    const auto back = fw_test::EngineFixture::current(*engine, torrent);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.output_folder(), engines.dir() / "moved" / "set");
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));

    // A second session downloads it from the moved data.
    auto leecher = engines.start("leech");
    swarmkeep::session::AddParams params;
    // The seeding session's own address is given as a peer, so the second session needs no tracker
    // or other discovery to find it. Since a.bin is gone from the old folder, the download can
    // only be served from the new one.
    params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*engine->listen_addr()};
    engines.add(*leecher, torrent, engines.dir() / "leech", params);
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*leecher, torrent));
    EXPECT_EQ(torrent.compare(engines.dir() / "leech"), "");
}

TEST_F(MoveOnEngine, AMoveOntoExistingFilesIsRefusedAndTheTorrentStaysWhereItWas) {
    // The clash is on the torrent's second file while the place of a.bin is free, so the refusal
    // must come from looking at more than the first file.
    write(engines.dir() / "taken" / "set" / "sub" / "b.bin", "theirs");
    move_to(engines.dir() / "taken" / "set");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("error_move_data_failed: ")) << reports[0];
    EXPECT_TRUE(reports[0].ends_with(" already exists")) << reports[0];
    EXPECT_EQ(read(engines.dir() / "taken" / "set" / "sub" / "b.bin"), "theirs");
    // All the data has to be back or untouched in the old folder, and the torrent still attached
    // to it, as the checks below confirm.
    EXPECT_EQ(torrent.compare(engines.dir() / "data"), "");
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    EXPECT_EQ(fw_test::EngineFixture::current(*engine, torrent).output_folder(), engines.dir() / "data" / "set");
}

// Refused before anything happens: the torrent never leaves the engine, so it
// keeps its running state and is not checked again.
TEST_F(MoveOnEngine, ARefusedMoveNeverTakesTheTorrentOut) {
    const auto before = fw_test::EngineFixture::current(*engine, torrent);
    ASSERT_TRUE(before);
    write(engines.dir() / "taken" / "set" / "a.bin", "theirs");
    move_to(engines.dir() / "taken" / "set");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0],
              "error_move_data_failed: " + (engines.dir() / "taken" / "set" / "a.bin").string() + " already exists");
    const auto after = fw_test::EngineFixture::current(*engine, torrent);
    ASSERT_TRUE(after);
    // The comparison of managed() is what tells the two outcomes apart: a torrent taken out and
    // added back would look the same by hash and folder, but would be a new object in the engine.
    EXPECT_EQ(after.managed(), before.managed());
    EXPECT_EQ(read(engines.dir() / "taken" / "set" / "a.bin"), "theirs");
}

TEST_F(MoveOnEngine, MovesToAnotherFileSystem) {
    // A tmpfs mounted for the test when we may; else /dev/shm when it is another file system.
    fs::path target_root;
    // Declared before the mount, so its clean-up runs at the end of the test, after the file
    // system has been detached from it.
    fw_test::TempDir mount_point;
    // Mounting needs privileges that a normal user lacks, and the test is skipped where it fails.
    // A second file system is the whole point: a rename across file systems fails with EXDEV, so
    // the data must be copied and the source then removed. The 8 MB are ample for 49000 bytes.
    bool mounted = ::mount("fwtest", mount_point.path().c_str(), "tmpfs", 0, "size=8m") == 0;
    if (mounted) {
        target_root = mount_point.path();
    } else {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    move_to(target_root / "set");
    EXPECT_TRUE(reports.empty()) << reports.front();
    EXPECT_EQ(torrent.compare(target_root), "");
    EXPECT_FALSE(fs::exists(engines.dir() / "data" / "set" / "a.bin"));
    // A plain expectation rather than an assertion, so that a failure does not leave the test
    // early and the steps below still take the torrent out and detach the mount.
    EXPECT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    // The engine lets go of the files before the file system goes.
    swarmkeep::runtime::block_on(
        engines.rt(),
        engine->delete_torrent(swarmkeep_bencode::Id20::from_hex(fw_test::hash_text(torrent)).value(), false));
    ::umount2(mount_point.path().c_str(), MNT_DETACH);
}

TEST_F(MoveOnEngine, SetLocationFindsTheDataOneLevelDown) {
    // Starts capturing before the task is made, so that the message about the folder actually used
    // cannot be missed.
    swarmkeep::log::Capture capture;
    // The given folder is the parent of "set", so none of the files lies directly in it.
    auto task = bs::set_location_task(engine, fw_test::hash_text(torrent), (engines.dir() / "data").string(), report());
    // The call may yield no task, so the result is tested before it is moved out and run.
    ASSERT_TRUE(task);
    swarmkeep::runtime::block_on(engines.rt(), std::move(*task));
    EXPECT_TRUE(reports.empty()) << reports.front();
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info,
                                 "data is one level down; using " + (engines.dir() / "data" / "set").string()));
    EXPECT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
}

TEST_F(MoveOnEngine, SetLocationOnAnEmptyFolderReportsAndChecksAgain) {
    fs::create_directories(engines.dir() / "empty");
    auto task =
        bs::set_location_task(engine, fw_test::hash_text(torrent), (engines.dir() / "empty").string(), report());
    ASSERT_TRUE(task);
    swarmkeep::runtime::block_on(engines.rt(), std::move(*task));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "error_no_data_at: " + (engines.dir() / "empty").string());
    const auto back = fw_test::EngineFixture::current(*engine, torrent);
    ASSERT_TRUE(back);
    // The new location is adopted even though no data was found there; the report is a notice, not
    // a refusal.
    EXPECT_EQ(back.output_folder(), engines.dir() / "empty");
    // The old pieces are not carried over: nothing is there, so nothing is complete.
    ASSERT_TRUE(fw_test::wait_until([&] { return back.live().has_value(); }));
    EXPECT_FALSE(back.live()->finished);
}

}  // namespace

namespace {

TEST_F(MoveOnEngine, RenamingTheOwnFolderReaddsTheTorrentThere) {
    const auto hash = fw_test::hash_text(torrent);
    const fs::path own = engines.dir() / "data" / "set";
    EXPECT_EQ(bs::own_folder(*engine, hash, std::nullopt), own);
    // The name is trimmed before it is compared. " set " becomes the present name, so the folder
    // is returned as it is instead of being reported as already existing.
    EXPECT_EQ(bs::rename_folder(engines.rt(), engine, hash, " set ", std::nullopt), own);

    // Names that would lead out of the parent folder or into another level are refused, and so is
    // an empty one. The message repeats the name as given, so for the empty one it begins with a
    // space.
    for (const char* bad : {"..", "a/b", "a\\b", ""}) {
        const auto refused = bs::rename_folder(engines.rt(), engine, hash, bad, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string(bad) + " is not a folder name");
    }
    // An empty folder is enough to block the name: the rename does not merge into what is there.
    fs::create_directories(engines.dir() / "data" / "taken");
    const auto clash = bs::rename_folder(engines.rt(), engine, hash, "taken", std::nullopt);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), (engines.dir() / "data" / "taken").string() + " already exists");

    const auto renamed = bs::rename_folder(engines.rt(), engine, hash, "Season 1", std::nullopt);
    ASSERT_TRUE(renamed) << renamed.error();
    // Only the last part of the path changes; the folder stays below the same parent.
    EXPECT_EQ(*renamed, engines.dir() / "data" / "Season 1");
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(fw_test::EngineFixture::current(*engine, torrent).output_folder(), *renamed);
    EXPECT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
}

TEST_F(MoveOnEngine, AFolderIsTheTorrentsOwnByNameOrByHoldingOnlyItsEntries) {
    const auto hash = fw_test::hash_text(torrent);
    // The files now lie directly in "other", which contains nothing but a.bin and sub.
    move_to(engines.dir() / "other");
    ASSERT_TRUE(reports.empty()) << reports.front();
    // Named neither after the torrent nor its display name, holding only its entries.
    EXPECT_EQ(bs::own_folder(*engine, hash, std::nullopt), engines.dir() / "other");
    // One entry that is not the torrent's takes away the second ground for ownership, so from here
    // on only the name can decide.
    write(engines.dir() / "other" / "extra.txt", "mine");
    EXPECT_FALSE(bs::own_folder(*engine, hash, std::nullopt));
    // The name passed in matches the folder's, and that suffices in spite of the extra file.
    EXPECT_EQ(bs::own_folder(*engine, hash, std::string("other")), engines.dir() / "other");
    EXPECT_FALSE(bs::own_folder(*engine, hash, std::string("Other")));  // bytes, not letter case
    // Renaming relies on the same judgement, so that a folder shared with a user's files is not
    // renamed along with the torrent.
    const auto refused = bs::rename_folder(engines.rt(), engine, hash, "x", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this torrent has no folder of its own to rename");
}

// The folders a torrent's own files made go once a move or a removal with data
// has emptied them: its own folder and the sub-folders inside it. A folder that
// still holds a user's file stays, and so does the save folder, whether it was
// there before the add or is the default one.
struct FoldersCase {
    const char* name;
    // True for a torrent whose single file lies directly in the save folder, false for one with
    // its own folder "Album" inside it.
    bool one_file;
    // The save folder below the profile: "save" (made before the add) or "downloads" (the default).
    const char* save;
    // True moves the torrent below "moved"; false removes it together with its data.
    bool move;
    // Below the profile: a user's file written before the act, what stays and what goes.
    std::vector<std::string> user_files;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
};

// Lets GoogleTest print the case's name in its messages instead of a dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const FoldersCase& c) { return os << c.name; }

class FoldersLeft : public testing::TestWithParam<FoldersCase> {
protected:
    fw_test::ServiceFixture fixture;
    // Started by the member above, which therefore has to stay declared first.
    std::shared_ptr<bs::Session> service = fixture.start();
};

// Tells whether the session folder is free of .operation files. Entries can vanish while it is
// being read, so errors go to an error code instead of being thrown; an error, or a folder that
// does not exist, ends the loop and counts as nothing left.
bool no_operation_left(const fs::path& session) {
    std::error_code ec;
    for (fs::directory_iterator it(session, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".operation") {
            return false;
        }
    }
    return true;
}

TEST_P(FoldersLeft, OnlyTheFoldersTheTorrentMadeGoOnceEmpty) {
    ASSERT_TRUE(service);
    const FoldersCase& c = GetParam();
    const fs::path profile = fixture.store.folder();
    const fs::path save = profile / c.save;
    fs::create_directories(save);
    // disc1 holds both a file and a sub-folder, and disc2 only a file, so the cases can tell
    // nested folders that were emptied from those still in use.
    const std::vector<fw_test::MadeFile> files{
        {"disc1/a.bin", "AAAA"}, {"disc1/deep/b.bin", "BBBB"}, {"disc2/c.bin", "CCCC"}};
    std::vector<std::byte> bytes;
    if (c.one_file) {
        write(save / "one.bin", "ONE");
        bytes = fw_test::single_file_torrent("one.bin", "ONE");
    } else {
        for (const auto& f : files) {
            write(save / "Album" / f.path, f.data);
        }
        bytes = fw_test::folder_torrent("Album", files);
    }
    // The promise is shared with the callback, so it stays alive for a late answer even if the
    // wait below times out and the test has already ended.
    auto done = std::make_shared<std::promise<bs::StoredAdd>>();
    auto outcome = done->get_future();
    service->add_torrent_stored(bs::TorrentFile{bytes}, bs::AddTorrentOptions{.save_path = save.string()},
                                [done](bs::StoredAdd a) { done->set_value(std::move(a)); });
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    const auto hash = outcome.get().info_hash;
    // Waits until the files written above have been checked and accepted. Only then do the user's
    // files arrive and the move or removal start.
    ASSERT_TRUE(
        fw_test::wait_until([&] { return fw_test::state_of(*service, hash) == bs::TorrentStatus::Uploading; }, 60s));
    for (const auto& f : c.user_files) {
        write(profile / f, "mine");
    }
    if (c.move) {
        // The target is the folder that directly holds the torrent's files: "moved" for the single
        // file, "moved/Album" for the torrent with a folder.
        const fs::path target = c.one_file ? profile / "moved" : profile / "moved" / "Album";
        service->move_storage(hash, target.string());
        ASSERT_TRUE(fw_test::wait_until(
            [&] {
                // The move is only started by the call above, so its end is polled for. The row
                // can be absent for a moment, and both the new path and the Uploading state are
                // required, as the path alone would not show that the data was accepted there.
                const auto row = service->torrent(hash);
                return row && fs::path(row->save_path) == target && row->state == bs::TorrentStatus::Uploading;
            },
            60s));
    } else {
        service->remove_torrent(hash, true);
        // The torrent's absence from the list is not taken as proof that its files are gone; the
        // test also waits until no .operation file remains in the session folder.
        ASSERT_TRUE(fw_test::wait_until(
            [&] { return !service->contains(hash) && no_operation_left(profile / "session"); }, 60s));
    }
    for (const auto& k : c.kept) {
        EXPECT_TRUE(fs::exists(profile / k)) << k;
    }
    for (const auto& g : c.gone) {
        EXPECT_FALSE(fs::exists(profile / g)) << g;
    }
}

// Take removal_keeps_a_folder_with_a_users_file: a.bin, deep and disc2 go, while notes.txt keeps
// disc1, and so Album above it, from being empty. In the matching move case notes.txt stays at the
// old place and does not travel with the torrent.
INSTANTIATE_TEST_SUITE_P(
    Service, FoldersLeft,
    testing::Values(
        FoldersCase{
            "removal_keeps_a_save_folder_made_before_the_add", true, "save", false, {}, {"save"}, {"save/one.bin"}},
        FoldersCase{"removal_keeps_the_default_save_folder",
                    true,
                    "downloads",
                    false,
                    {},
                    {"downloads"},
                    {"downloads/one.bin"}},
        FoldersCase{"removal_takes_the_nested_folders", false, "save", false, {}, {"save"}, {"save/Album"}},
        FoldersCase{"removal_keeps_a_folder_with_a_users_file",
                    false,
                    "save",
                    false,
                    {"save/Album/disc1/notes.txt"},
                    {"save/Album/disc1/notes.txt"},
                    {"save/Album/disc1/a.bin", "save/Album/disc1/deep", "save/Album/disc2"}},
        FoldersCase{"move_keeps_a_save_folder_made_before_the_add",
                    true,
                    "save",
                    true,
                    {},
                    {"save", "moved/one.bin"},
                    {"save/one.bin"}},
        FoldersCase{"move_takes_the_nested_folders",
                    false,
                    "save",
                    true,
                    {},
                    {"save", "moved/Album/disc1/deep/b.bin"},
                    {"save/Album"}},
        FoldersCase{"move_keeps_a_folder_with_a_users_file",
                    false,
                    "downloads",
                    true,
                    {"downloads/Album/disc1/notes.txt"},
                    {"downloads/Album/disc1/notes.txt", "moved/Album/disc2/c.bin"},
                    {"downloads/Album/disc1/deep", "downloads/Album/disc2"}}),
    [](const testing::TestParamInfo<FoldersCase>& p) { return std::string(p.param.name); });

}  // namespace
