// The initial check over data on disk: full checks, fast resume from a stored
// bitfield with its spot check, deferred checks, file lengths, and a pause in the
// middle of a full check.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "session_persistence/json.hpp"
#include "support/torrent_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "torrent_state/torrent_state.hpp"

namespace {

using swarmkeep::Bitfield;
using swarmkeep::log::Level;
using swarmkeep::torrent_state::InitializingState;
using swarmkeep::torrent_state::PausedState;
using torrent_test::bits_of;
using torrent_test::k_total;
using torrent_test::set_bits;

// The log line that tells a full check from a fast resume, since both can end with the same bits.
// If the check words its message differently, the lookups that expect it to be absent would pass
// without proving anything, so the two texts have to change together.
constexpr std::string_view k_full_check = "Doing initial checksum validation, this might take a while...";

// co_spawn wants a default-constructible result.
boost::asio::awaitable<std::optional<swarmkeep::base::Result<PausedState>>> run_check(
    std::shared_ptr<InitializingState> state) {
    // The result becomes an engaged optional on success and on failure alike: a failed check
    // arrives as a Result holding an error, not as an empty optional.
    co_return co_await InitializingState::check(std::move(state));
}

// Runs the coroutine to its end and unwraps the optional without testing it, which holds because
// run_check fills it on each return. A failure comes back as a value, so a caller asserts
// has_value() before it touches the paused state. The caller keeps its own reference to the state
// and can read the progress counters afterwards.
swarmkeep::base::Result<PausedState> check(const std::shared_ptr<InitializingState>& state) {
    return *storage_test::run(run_check(state));
}

// The tests share one torrent of seven pieces, 0 to 6. File 0 holds its bytes 0 to 19999 and file
// 1 its bytes 20000 to 69999, so piece 1 spans both files. Seven pieces need one byte of bitfield,
// which leaves bit 7 spare.
class InitialCheckTest : public testing::Test, protected torrent_test::TorrentFixture {
protected:
    // Replaces whatever is stored for this torrent, keyed by its info hash in hex. Call it before
    // check(), which looks the bitfield up while it runs.
    void keep(Bitfield bits) { store->stored.insert_or_assign(shared->info_hash.to_hex(), std::move(bits)); }
    // A null pointer means that nothing is stored, which the tests tell apart from a stored
    // bitfield with no bits set. The pointer leads into the store's map, so don't hold it across
    // another check, which may remove the entry.
    [[nodiscard]] const Bitfield* stored() const {
        const auto it = store->stored.find(shared->info_hash.to_hex());
        return it == store->stored.end() ? nullptr : &it->second;
    }
    swarmkeep::log::Capture capture;
};

TEST_F(InitialCheckTest, FullCheckOfCompleteDataEndsPausedWithEveryPieceAndStoresIt) {
    write_all_files();
    const auto state = initializing();
    auto paused = check(state);
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(paused->chunk_tracker.byte_counts().needed_bytes, 0u);
    EXPECT_FALSE(paused->check_pending);
    EXPECT_TRUE(capture.contains(Level::info, k_full_check));
    EXPECT_TRUE(capture.contains(Level::info, "Initial check results: have 98.6Ki, needed 0, total selected 98.6Ki"));
    ASSERT_NE(stored(), nullptr);
    // The stored copy has to equal the bits handed over, because the next start takes it as the
    // truth after no more than a spot check.
    EXPECT_EQ(*stored(), paused->chunk_tracker.have_bits());
    EXPECT_EQ(state->checked_bytes(), k_total);
}

TEST_F(InitialCheckTest, FullCheckFindsACorruptedPieceMissing) {
    write_all_files();
    corrupt(1, 40000 - 20000 + 5);  // byte 40005 of the torrent: piece 2
    auto paused = check(initializing());
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()), (std::vector<std::size_t>{0, 1, 3, 4, 5, 6}));
    // One changed byte costs a whole piece, since a hash vouches for a piece only as a unit.
    EXPECT_EQ(paused->chunk_tracker.byte_counts().needed_bytes, torrent_test::k_piece);
}

TEST_F(InitialCheckTest, FullCheckWithOnlyTheFirstFileOnDiskHasItsWholePiecesOnly) {
    // The 20000 bytes of file 0 cover all of piece 0 and the front part of piece 1.
    write_file(0);
    auto paused = check(initializing());
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    // Piece 1 also holds bytes of sub/c.bin, which is missing.
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()), (std::vector<std::size_t>{0}));
}

TEST_F(InitialCheckTest, FastResumeTrustsAStoredBitfieldThatPassesTheSpotCheck) {
    write_all_files();
    // A full check would reach the same six pieces, so the bits alone cannot show which path ran.
    // The log and the store's counters below decide that.
    corrupt(3, 100);  // piece 4 in the data, but the stored bitfield does not claim it
    keep(bits_of({0, 1, 2, 3, 5, 6}));
    const auto state = initializing();
    auto paused = check(state);
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()), (std::vector<std::size_t>{0, 1, 2, 3, 5, 6}));
    EXPECT_FALSE(capture.contains(Level::info, k_full_check));
    // Both counters at zero show that the accepted bitfield stayed where it was, neither removed
    // nor created anew.
    EXPECT_EQ(store->created, 0);
    EXPECT_EQ(store->removed, 0);
    // Progress ends at the total here too, as after a full check, although piece 4 was not found.
    EXPECT_EQ(state->checked_bytes(), k_total);
}

TEST_F(InitialCheckTest, FastResumeWithAChangedFirstPieceFallsBackToAFullCheck) {
    write_all_files();
    corrupt(0, 10);  // piece 0, the first claimed piece of a.bin: always verified
    keep(bits_of({0, 1, 2, 3, 4, 5, 6}));
    auto paused = check(initializing());
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_TRUE(capture.contains(Level::warn, "data corrupted, ignoring fastresume data"));
    EXPECT_TRUE(capture.contains(Level::info, k_full_check));
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
    // The rejected bitfield is removed and one without piece 0 takes its place. Left in the store,
    // the old one would bring the same wrong claim to the next start.
    EXPECT_EQ(store->removed, 1);
    ASSERT_NE(stored(), nullptr);
    EXPECT_EQ(set_bits(*stored()), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
}

// One byte to damage and the piece that must then be missing. The name becomes part of the gtest
// test name, so it has to be unique in its suite and made of letters, digits and underscores.
struct FirstPieceCase {
    std::string name;
    std::size_t file;
    std::size_t position;  // within the file
    std::size_t piece;     // the file's first piece
};

class FastResumeFirstPieceTest : public InitialCheckTest, public testing::WithParamInterface<FirstPieceCase> {};

TEST_P(FastResumeFirstPieceTest, TheFirstClaimedPieceOfEveryFileIsAlwaysVerified) {
    write_all_files();
    // For file 1, position 5 is byte 20005 of the torrent. It lies in piece 1, which begins in
    // file 0, so the first piece of a file need not start where the file does.
    corrupt(GetParam().file, GetParam().position);
    // All seven pieces are claimed, so the damaged one is among the claims that the spot check can
    // pick.
    keep(bits_of({0, 1, 2, 3, 4, 5, 6}));
    auto paused = check(initializing());
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_TRUE(capture.contains(Level::warn, "data corrupted, ignoring fastresume data id=7"));
    std::vector<std::size_t> expected{0, 1, 2, 3, 4, 5, 6};
    // The full check that follows the rejection finds the other six pieces. With piece 1 damaged
    // that is 0, 2, 3, 4, 5 and 6.
    std::erase(expected, GetParam().piece);
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, FastResumeFirstPieceTest,
                         testing::Values(FirstPieceCase{"sub_c_starts_in_piece_1", 1, 5, 1},
                                         FirstPieceCase{"sub_deep_d_starts_in_piece_4", 3, 100, 4}),
                         [](const auto& param_info) { return param_info.param.name; });

// The check reads every file it verifies, but a torrent that ends complete may
// wait for its first peer for a long time: it keeps no descriptor, and the first
// read, as a peer's request makes, opens the file again. One that still downloads
// keeps its files open for the writes to come.
struct AfterCheckCase {
    std::string name;
    std::vector<std::size_t> files_on_disk;
    // Without a value nothing is stored and a full check follows. With a value, even an empty
    // list, a bitfield is stored and fast resume is tried first.
    std::optional<std::vector<std::size_t>> stored;  // a stored bitfield's pieces
    bool corrupt_first_piece;
    std::size_t open_after;  // data files still open after the check
    // This must be a file with its real contents. The corrupt case names file 3 because the damage
    // is in the first 100 bytes of file 0, and the case with missing files names file 0, the one
    // that was written.
    std::size_t read_file;   // a file on disk, read after the check

    // gtest finds this function through its argument type and prints the case name in failure
    // messages instead of the raw bytes of the struct.
    friend void PrintTo(const AfterCheckCase& c, std::ostream* os) { *os << c.name; }
};

class AfterCheckTest : public InitialCheckTest, public testing::WithParamInterface<AfterCheckCase> {};

TEST_P(AfterCheckTest, OnlyATorrentStillDownloadingKeepsItsFilesOpen) {
    const AfterCheckCase& c = GetParam();
    for (const std::size_t f : c.files_on_disk) {
        write_file(f);
    }
    if (c.corrupt_first_piece) {
        corrupt(0, 10);
    }
    if (c.stored) {
        // Seven pieces round up to 8 bits. A bitfield with another number of bytes would be
        // ignored for its length, and the case would end in a full check for the wrong reason.
        Bitfield bits(8);
        for (const std::size_t piece : *c.stored) {
            bits.set(piece, true);
        }
        keep(std::move(bits));
    }
    // The storage is built here by hand, not by the fixture, so that the test holds the pool and
    // can count its open files.
    const auto pool = std::make_shared<swarmkeep::storage::filesystem::FilePool>(16);
    auto storage = swarmkeep::storage::filesystem::FilesystemStorageFactory(pool).create_and_init(out(), files(), true);
    ASSERT_TRUE(storage.has_value()) << storage.error().chain();
    // Opening the storage takes a descriptor for a file that is on disk and leaves a missing one
    // alone. In the case with missing files the count is 1 here and 3 after the check, which
    // creates the others.
    EXPECT_EQ(pool->open_count(), c.files_on_disk.size());
    auto paused =
        check(std::make_shared<InitializingState>(shared, metadata, std::move(*storage), std::nullopt, false, false));
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(pool->open_count(), c.open_after);

    std::vector<std::byte> head(100);
    ASSERT_TRUE(paused->storage->pread_exact(c.read_file, 0, head).has_value());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), contents[c.read_file].begin()));
    // For a complete torrent the count goes from 0 to 1, the file just read. For one still
    // downloading it stays at 3, because the read finds its file already open.
    EXPECT_EQ(pool->open_count(), std::max<std::size_t>(c.open_after, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, AfterCheckTest,
    testing::Values(
        AfterCheckCase{"complete_by_a_full_check", {0, 1, 3}, std::nullopt, false, 0, 3},
        AfterCheckCase{
            "complete_by_fast_resume", {0, 1, 3}, std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}, false, 0, 1},
        AfterCheckCase{
            "a_corrupt_piece_to_download_again", {0, 1, 3}, std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}, true, 3, 3},
        // The check creates the missing files at their length.
        AfterCheckCase{"files_missing", {0}, std::nullopt, false, 3, 0}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(InitialCheckTest, FastResumeNeverHashesTheSpareBitsAfterTheLastPiece) {
    write_all_files();
    // Taken as a claim, bit 7 would have no data and no hash to match. The spot check would then
    // fail and force a full check, which the two lookups below rule out.
    keep(bits_of({0, 1, 2, 3, 4, 5, 6, 7}));  // bit 7 is past the last piece
    auto paused = check(initializing());
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_FALSE(capture.contains(Level::warn, "data corrupted"));
    EXPECT_FALSE(capture.contains(Level::info, k_full_check));
}

TEST_F(InitialCheckTest, AnEmptyStoredBitfieldMeansNothingIsPresentWithoutAFullCheck) {
    write_all_files();
    // A bitfield of the right length with no bits set is a valid answer, not a missing one. The
    // data on disk is complete, so an empty result shows that the stored claim won over the data.
    keep(Bitfield(8));
    auto paused = check(initializing());
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_TRUE(set_bits(paused->chunk_tracker.have_bits()).empty());
    EXPECT_FALSE(capture.contains(Level::info, k_full_check));
}

// What the check vouches for while it runs is the torrent's progress: the bytes
// of the pieces it found, never the bytes it read.
struct VerifiedCase {
    std::string name;
    std::vector<std::size_t> files_on_disk;
    std::optional<std::pair<std::size_t, std::size_t>> corrupt;  // file, position
    std::optional<std::vector<std::size_t>> stored;              // a stored bitfield's pieces
    std::uint64_t verified;
};

class InitialCheckVerifiedTest : public InitialCheckTest, public testing::WithParamInterface<VerifiedCase> {};

TEST_P(InitialCheckVerifiedTest, TheVerifiedBytesAreWhatTheCheckFoundNotWhatItRead) {
    const VerifiedCase& c = GetParam();
    for (const std::size_t f : c.files_on_disk) {
        write_file(f);
    }
    if (c.corrupt) {
        corrupt(c.corrupt->first, c.corrupt->second);
    }
    if (c.stored) {
        Bitfield bits(8);
        for (const std::size_t p : *c.stored) {
            bits.set(p, true);
        }
        keep(std::move(bits));
    }
    const auto state = initializing();
    // Nothing is vouched for before the check runs, not even when a stored bitfield is waiting in
    // the store.
    EXPECT_EQ(state->verified_bytes(), 0u);
    auto paused = check(state);
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(state->verified_bytes(), c.verified);
    // The state's own counter and the tracker handed to the paused state have to agree, or the
    // progress shown would jump when one state gives way to the other.
    EXPECT_EQ(paused->chunk_tracker.byte_counts().have_bytes, c.verified);
}

// Lets the expected byte counts below be worked out in 64 bits.
constexpr std::uint64_t k_piece_bytes = torrent_test::k_piece;

// Taking off one full piece is right where piece 2 or piece 4 is the missing one, but not for the
// last piece, which may be shorter. Position 20005 of file 1 is byte 40005 of the torrent and so
// in piece 2. The last case stores an empty set and expects 0 with all the data on disk, while
// "all_data" stores nothing and expects the total.
INSTANTIATE_TEST_SUITE_P(
    Checks, InitialCheckVerifiedTest,
    testing::Values(VerifiedCase{"no_data", {}, std::nullopt, std::nullopt, 0},
                    VerifiedCase{"all_data", {0, 1, 3}, std::nullopt, std::nullopt, k_total},
                    VerifiedCase{"a_corrupted_piece",
                                 {0, 1, 3},
                                 std::pair<std::size_t, std::size_t>{1, 20005},
                                 std::nullopt,
                                 k_total - k_piece_bytes},
                    VerifiedCase{"only_the_first_file", {0}, std::nullopt, std::nullopt, k_piece_bytes},
                    VerifiedCase{"a_stored_set_that_passes",
                                 {0, 1, 3},
                                 std::nullopt,
                                 std::vector<std::size_t>{0, 1, 2, 3, 5, 6},
                                 k_total - k_piece_bytes},
                    VerifiedCase{"a_stored_set_without_data_fails_for_a_full_check",
                                 {},
                                 std::nullopt,
                                 std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6},
                                 0},
                    VerifiedCase{"an_empty_stored_set", {0, 1, 3}, std::nullopt, std::vector<std::size_t>{}, 0}),
    [](const auto& param_info) { return param_info.param.name; });

struct LengthCase {
    std::string name;
    std::size_t bytes;
};

class InitialCheckBitfieldLengthTest : public InitialCheckTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(InitialCheckBitfieldLengthTest, AStoredBitfieldOfAnotherLengthIsIgnoredForAFullCheck) {
    write_all_files();
    // The lengths 2 and 0 give 16 bits and none, where seven pieces call for one byte.
    Bitfield wrong(GetParam().bytes * 8);
    // With all bits set, the longer bitfield would give the right seven pieces if it were
    // believed. The warning and the full check message are therefore what proves that it was
    // ignored. For length 0 the loop does not run.
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        wrong.set(i, true);
    }
    keep(wrong);
    auto paused = check(initializing());
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_TRUE(capture.contains(Level::warn,
                                 "the bitfield loaded isn't of correct length, ignoring it, will do "
                                 "full check actual=" +
                                     std::to_string(GetParam().bytes) + " expected=1"));
    EXPECT_TRUE(capture.contains(Level::info, k_full_check));
    ASSERT_NE(stored(), nullptr);
    // The full check has replaced the bitfield of the wrong length, so the next start can resume
    // from this one.
    EXPECT_EQ(stored()->bytes().size(), 1u);
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()).size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, InitialCheckBitfieldLengthTest,
                         testing::Values(LengthCase{"one_byte_longer", 2}, LengthCase{"one_byte_shorter", 0}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(InitialCheckTest, APreviouslyFailedTorrentNeverTrustsItsStoredBitfield) {
    keep(bits_of({0, 1, 2, 3, 4, 5, 6}));  // claims everything, but nothing is on disk
    auto paused = check(initializing(std::nullopt, /*previously_errored=*/true));
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    // The bitfield is dropped without being read: opened stays at 0 while removed goes to 1.
    EXPECT_EQ(store->opened, 0);
    EXPECT_EQ(store->removed, 1);
    EXPECT_TRUE(set_bits(paused->chunk_tracker.have_bits()).empty());
    // The result of the full check is stored even though it has no pieces. It is a real finding,
    // unlike the unchecked result of a deferred check.
    ASSERT_NE(stored(), nullptr);
    EXPECT_TRUE(set_bits(*stored()).empty());
}

TEST_F(InitialCheckTest, ADeferredCheckTakesAStoredBitfieldUncheckedAndTouchesNoFile) {
    keep(bits_of({0, 5}));
    auto paused = check(initializing(std::nullopt, false, /*defer_check=*/true));
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(set_bits(paused->chunk_tracker.have_bits()), (std::vector<std::size_t>{0, 5}));
    // The flag marks the bits as not yet verified. Pieces 0 and 5 are reported here with no data
    // on disk at all.
    EXPECT_TRUE(paused->check_pending);
    EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_F(InitialCheckTest, ADeferredCheckWithoutAStoredBitfieldHasNothingAndStoresNothing) {
    // The data is complete, yet the result has no pieces, because a deferred check does not look.
    write_all_files();
    auto paused = check(initializing(std::nullopt, false, /*defer_check=*/true));
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_TRUE(set_bits(paused->chunk_tracker.have_bits()).empty());
    EXPECT_TRUE(paused->check_pending);
    // A stored bitfield with no bits set counts as an answer and skips the full check. If this
    // result were stored, a later start could take the complete data for absent.
    EXPECT_EQ(stored(), nullptr);
    EXPECT_TRUE(capture.contains(Level::info, "Initial check results: have 0,"));
}

TEST_F(InitialCheckTest, SelectedFilesGetTheirFullLengthAndOthersAreLeftAlone) {
    write_file(0);
    // Cuts file 0 from 20000 bytes to 100. The check has to lengthen it again, and it creates file
    // 1 at 50000.
    std::filesystem::resize_file(out() / files()[0].relative_filename, 100);
    auto paused = check(initializing(std::vector<std::size_t>{0, 1}));
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(std::filesystem::file_size(out() / files()[0].relative_filename), 20000u);
    EXPECT_EQ(std::filesystem::file_size(out() / files()[1].relative_filename), 50000u);
    // Not selected and not there: stays off the disk.
    EXPECT_FALSE(std::filesystem::exists(out() / files()[3].relative_filename));
    EXPECT_FALSE(std::filesystem::exists(out() / files()[2].relative_filename));
    // Files 0 and 1 cover bytes 0 to 69999, which touch pieces 0 to 4. Selection counts whole
    // pieces, so the amount is five pieces and not 70000 bytes.
    EXPECT_EQ(paused->chunk_tracker.byte_counts().selected_bytes, 5u * torrent_test::k_piece);
}

TEST_F(InitialCheckTest, AnUnselectedFileThatIsThereKeepsItsLength) {
    write_file(3);
    // The file is on disk but shorter than the torrent says. Since it is not selected, the check
    // must neither extend nor remove it.
    std::filesystem::resize_file(out() / files()[3].relative_filename, 100);
    auto paused = check(initializing(std::vector<std::size_t>{0, 1}));
    ASSERT_TRUE(paused.has_value()) << paused.error().chain();
    EXPECT_EQ(std::filesystem::file_size(out() / files()[3].relative_filename), 100u);
    EXPECT_EQ(std::filesystem::file_size(out() / files()[1].relative_filename), 50000u);
}

TEST_F(InitialCheckTest, AGoneSessionFailsTheCheck) {
    // Dropped before the state is built, so the check has no session to reach and reports that as
    // its error.
    link.reset();
    auto paused = check(initializing());
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error().chain(), "session is dead");
}

TEST_F(InitialCheckTest, AFailingBitfieldStoreFailsTheCheckWithContext) {
    // A store that fails to open is not the same as a store with nothing in it. The second leads
    // to a full check, the first ends the check, with the store's own message kept behind the
    // added context.
    store->fail_open = true;
    auto paused = check(initializing());
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error().chain(), "error loading have_pieces: disk on fire");
}

// Forwards to the real storage and asks for a pause after a number of reads, as a
// pause arriving from another thread in the middle of a full check would.
class PausingStorage final : public swarmkeep::storage::TorrentStorage {
public:
    // Takes ownership of the inner storage. The count covers only reads made after arm(), since a
    // read without a flag leaves m_left alone.
    PausingStorage(std::unique_ptr<swarmkeep::storage::TorrentStorage> inner, int reads_before_pause)
        : m_inner(std::move(inner)), m_left(reads_before_pause) {}
    // Separate from the constructor because the flag lives in the state, and the state needs the
    // storage first. Only a plain pointer is kept, so the flag must outlive the reads; a null
    // pointer disarms the hook.
    void arm(std::atomic<bool>* flag) { m_flag = flag; }

    swarmkeep::base::Status init(std::span<const swarmkeep::FileInfo> f, bool o) override {
        return m_inner->init(f, o);
    }
    swarmkeep::base::Status pread_exact(std::size_t id, std::uint64_t off, std::span<std::byte> b) const override {
        // With a count of 3 the third armed read sets the flag and is still served, so the pause
        // comes between reads and not as a failed one. The count then goes below zero, so the
        // request is made once.
        if (m_flag != nullptr && --m_left == 0) {
            m_flag->store(true);
        }
        return m_inner->pread_exact(id, off, b);
    }
    swarmkeep::base::Status pwrite_all(std::size_t id, std::uint64_t off, std::span<const std::byte> b) const override {
        return m_inner->pwrite_all(id, off, b);
    }
    swarmkeep::base::Result<std::size_t> pwrite_all_vectored(std::size_t id, std::uint64_t off,
                                                             std::span<const std::byte> a,
                                                             std::span<const std::byte> b) const override {
        return m_inner->pwrite_all_vectored(id, off, a, b);
    }
    swarmkeep::base::Status remove_file(const std::filesystem::path& p) const override {
        return m_inner->remove_file(p);
    }
    swarmkeep::base::Status remove_directory_if_empty(const std::filesystem::path& p) const override {
        return m_inner->remove_directory_if_empty(p);
    }
    swarmkeep::base::Result<std::uint64_t> ensure_file_length(std::size_t id, std::uint64_t len) const override {
        return m_inner->ensure_file_length(id, len);
    }
    swarmkeep::base::Result<std::unique_ptr<swarmkeep::storage::TorrentStorage>> take() override {
        return m_inner->take();
    }
    swarmkeep::base::Status on_piece_completed(std::uint32_t piece) const override {
        return m_inner->on_piece_completed(piece);
    }
    swarmkeep::base::Status release_write_access(std::optional<std::size_t> id) const override {
        return m_inner->release_write_access(id);
    }

private:
    std::unique_ptr<swarmkeep::storage::TorrentStorage> m_inner;
    std::atomic<bool>* m_flag = nullptr;
    // Mutable because the interface makes pread_exact const, and the hook has to count inside it.
    mutable int m_left;
};

TEST_F(InitialCheckTest, APausedFullCheckStoresNothingAndAResumedOneEndsConsistentWithinTheTotal) {
    write_all_files();
    corrupt(3, 29000);  // piece 6
    auto pausing = std::make_unique<PausingStorage>(opened_storage(), 3);
    // The reference outlives the move of the unique_ptr, since the object itself stays in place.
    // It is used again after the pause, which relies on the state still holding its storage then.
    PausingStorage& hook = *pausing;
    const auto state =
        std::make_shared<InitializingState>(shared, metadata, std::move(pausing), std::nullopt, false, false);
    hook.arm(&state->pause_requested);

    auto first = check(state);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().chain(), "initial check paused");
    // Storing the partial result would make the next start believe that the pieces not yet reached
    // are missing.
    EXPECT_EQ(stored(), nullptr);
    const std::uint64_t after_pause = state->checked_bytes();
    EXPECT_GT(after_pause, 0u);
    EXPECT_LT(after_pause, k_total);
    EXPECT_LE(state->verified_bytes(), after_pause);

    // A start after the pause clears the request and runs the check again.
    hook.arm(nullptr);
    state->pause_requested.store(false);
    auto second = check(state);
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    EXPECT_EQ(set_bits(second->chunk_tracker.have_bits()), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    // The raw counter is compared as well as checked_bytes(). A second run that added to the count
    // of the paused one would end above the total.
    EXPECT_EQ(state->checked_bytes_counter.load(), k_total);
    EXPECT_EQ(state->checked_bytes(), k_total);
    // The damaged piece is the last one, so the six that remain are full pieces and the sum needs
    // no correction for a short one.
    EXPECT_EQ(state->verified_bytes(), 6 * k_piece_bytes);
    ASSERT_NE(stored(), nullptr);
    EXPECT_EQ(*stored(), second->chunk_tracker.have_bits());
}

// Runs a check and releases its paused state inside the run, so that a stored
// bitfield's background writer ends with it.
boost::asio::awaitable<std::optional<swarmkeep::base::Result<std::vector<std::size_t>>>> checked_pieces(
    std::shared_ptr<InitializingState> state) {
    auto paused = co_await InitializingState::check(std::move(state));
    if (!paused) {
        co_return swarmkeep::base::Result<std::vector<std::size_t>>(std::unexpected(paused.error()));
    }
    // The piece numbers are copied into a vector before the paused state is destroyed, so the
    // caller holds nothing that keeps the bitfield alive.
    co_return set_bits(paused->chunk_tracker.have_bits());
}

TEST_F(InitialCheckTest, TheSessionFolderStoreResumesWhatAFullCheckStored) {
    using swarmkeep::session_persistence::JsonSessionPersistenceStore;
    auto opened = storage_test::run(
        JsonSessionPersistenceStore::open(dir.path() / "session", swarmkeep::spawn_utils::BlockingRunner(1, nullptr)));
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    // Swapped in before the first state is built, so both runs use the session folder. The
    // fixture's own store and its counters take no part in this test.
    link->bitfield_factory = *opened;
    write_all_files();
    corrupt(1, 5);  // piece 1

    const auto first = *storage_test::run(checked_pieces(initializing()));
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ(*first, (std::vector<std::size_t>{0, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(capture.contains(Level::info, k_full_check));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "session" / (shared->info_hash.to_hex() + ".bitv")));

    // A fresh capture for the second run, because the first one already holds the full check
    // message that must not appear again.
    swarmkeep::log::Capture second_run;
    const auto second = *storage_test::run(checked_pieces(initializing()));
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    // Piece 1 is still damaged, but the stored bitfield no longer claims it, so the spot check has
    // no reason to fail.
    EXPECT_EQ(*second, *first);
    EXPECT_FALSE(second_run.contains(Level::info, k_full_check));
    EXPECT_FALSE(second_run.contains(Level::warn, "data corrupted"));
}

struct SizeCase {
    std::string name;
    std::uint64_t bytes;
    std::string text;
};

class SizeTextTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeTextTest, WritesAmountsWithABinaryPrefix) {
    EXPECT_EQ(swarmkeep::torrent_state::size_text(GetParam().bytes), GetParam().text);
}

// Below 1024 the number stands alone, and from there on it has one decimal and a prefix:
// 3758096384 / 1073741824 = 3.5. The largest 64-bit value is just under 16 times 2^60 and rounds
// up to 16.0Ei.
INSTANTIATE_TEST_SUITE_P(Amounts, SizeTextTest,
                         testing::Values(SizeCase{"zero", 0, "0"}, SizeCase{"below_a_kibibyte", 512, "512"},
                                         SizeCase{"just_below_a_kibibyte", 1023, "1023"},
                                         SizeCase{"one_kibibyte", 1024, "1.0Ki"},
                                         SizeCase{"one_and_a_half_kibibytes", 1536, "1.5Ki"},
                                         SizeCase{"one_mebibyte", 1048576, "1.0Mi"},
                                         SizeCase{"three_and_a_half_gibibytes", 3758096384ull, "3.5Gi"},
                                         SizeCase{"largest", 18446744073709551615ull, "16.0Ei"}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
