// The whole-torrent check over a multi-file torrent that mktorrent made from
// random files: every piece is found, and after damage exactly the damaged ones
// are missing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_ops.hpp"
#include "storage/filesystem/fs.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/file_info.hpp"
#include "swarmkeep/lengths.hpp"

namespace {

// The test builds a small album of random files, has mktorrent describe it, and runs the initial
// check over it twice: once intact and once with a single byte changed. The helpers look for the
// program in PATH, run it with a time limit and turn a bitfield into a list of piece numbers.
// Piece hashes and file offsets come from the parsed torrent, so the expected result follows the
// file order mktorrent chose.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        // Without a colon, substr gets npos as its length and takes all that is left, which is the
        // last directory.
        const std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (::access((dir / program).c_str(), X_OK) == 0) {
            return true;
        }
        // For "/usr/bin:/bin" the first round leaves "/bin" and the second leaves an empty view,
        // which ends the loop.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// Runs the program (looked up in PATH) and waits at most a minute; its output is
// thrown away. Returns the exit code, or -1.
int run(std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        // The pointers refer to the strings in argv, which the child has as its own copy after the
        // fork. execvp needs the closing null pointer to find the end of the list.
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // 6000 polls of 10 ms make up the minute. After that the child is killed and then waited for,
    // so that no zombie stays behind.
    for (int waited = 0; waited < 60000; waited += 10) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // A child ended by a signal has no exit code and gives -1. A program that could not be
            // started shows as 127, from the child's own exit.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// A list of indices lets a failed comparison print which pieces differ.
std::vector<std::size_t> set_bits(const swarmkeep::Bitfield& b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b.get(i)) {
            out.push_back(i);
        }
    }
    return out;
}

TEST(MktorrentCheck, FindsExactlyThePiecesPresent) {
    if (!on_path("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    storage_test::TempDir dir;
    const auto root = dir.path() / "album";
    // Sizes chosen so that files start and end inside pieces of 32768 bytes.
    const std::vector<std::pair<std::string, std::size_t>> made{
        {"01.flac", 70001}, {"02.flac", 1}, {"art/cover.jpg", 40000}, {"notes.txt", 12345}};
    std::uint32_t seed = 1;
    for (const auto& [name, size] : made) {
        // A new seed for each file keeps their contents different, so a piece read from the wrong
        // file cannot match by chance.
        storage_test::write_file(root / name, storage_test::random_bytes(size, seed++));
    }
    const auto torrent_path = dir.path() / "album.torrent";
    // The argument 15 is a power of two: 2^15 = 32768 bytes a piece. The announce address only has
    // to be present, as nothing here contacts it.
    ASSERT_EQ(
        run({"mktorrent", "-a", "http://127.0.0.1:1/announce", "-l", "15", "-o", torrent_path.string(), root.string()}),
        0);

    const auto bytes = storage_test::read_file(torrent_path);
    const auto torrent = swarmkeep_bencode::parse_torrent(bytes);
    ASSERT_TRUE(torrent.has_value()) << torrent.error().chain();
    const auto& info = torrent->info;
    const auto files = swarmkeep::file_infos(info, std::nullopt);
    ASSERT_TRUE(files.has_value()) << files.error().chain();
    const auto lengths = swarmkeep::Lengths::make(info.total_length, info.piece_length).value();
    // Three full pieces cover 98304 bytes and the fourth holds the remaining 24043. The loops
    // further down rely on this count of four.
    ASSERT_EQ(lengths.total_pieces(), 4u);  // 122347 bytes

    // Rooted at the album folder itself, because the file names in the torrent are relative to it.
    swarmkeep::storage::filesystem::FilesystemStorage storage(root);
    ASSERT_TRUE(storage.init(*files, true).has_value());
    const swarmkeep::file_ops::FileOps ops(lengths, *files, storage, info.pieces);
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};

    const auto all = ops.initial_check(progress, cancel);
    ASSERT_TRUE(all.has_value()) << all.error().chain();
    EXPECT_EQ(set_bits(*all), (std::vector<std::size_t>{0, 1, 2, 3}));

    // Damage one byte of cover.jpg: the piece that holds it, and only that one, goes.
    const auto cover = std::find_if(files->begin(), files->end(), [](const swarmkeep::FileInfo& f) {
        return f.relative_filename == "art/cover.jpg";
    });
    ASSERT_NE(cover, files->end());
    auto data = storage_test::read_file(root / "art/cover.jpg");
    // Flipping all bits is sure to change the byte, whatever its random value. The size stays the
    // same, so only the hash can reveal the damage.
    data[30000] ^= std::byte{0xFF};
    storage_test::write_file(root / "art/cover.jpg", data);
    // Files lie end to end in the torrent, so the byte's position is the file's offset plus 30000.
    // In the order listed above cover.jpg starts at 70002, and 100002 / 32768 gives piece 3.
    const auto damaged_piece = static_cast<std::size_t>((cover->offset + 30000) / lengths.piece_length());

    // A new storage is opened after the file was rewritten, so the second check does not depend on
    // anything the first one had open.
    swarmkeep::storage::filesystem::FilesystemStorage reopened(root);
    ASSERT_TRUE(reopened.init(*files, true).has_value());
    const swarmkeep::file_ops::FileOps again(lengths, *files, reopened, info.pieces);
    const auto after = again.initial_check(progress, cancel);
    ASSERT_TRUE(after.has_value());
    std::vector<std::size_t> expected;
    for (std::size_t p = 0; p < 4; ++p) {
        if (p != damaged_piece) {
            expected.push_back(p);
        }
    }
    EXPECT_EQ(set_bits(*after), expected);
    // Asking for one piece at a time must give the same answer as the whole check: false for the
    // damaged piece and true for the others.
    for (std::uint32_t p = 0; p < 4; ++p) {
        EXPECT_EQ(again.compare_hash(p).value(), p != damaged_piece) << p;
    }
}

}  // namespace
