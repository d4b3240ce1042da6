// The sealed database file: sealing and unsealing, tampered and short files,
// the key file, the write-back after changes, failed conversions and the
// readable copy of another profile.
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/records.hpp"
#include "core/sealed.hpp"
#include "core/torrent_records.hpp"
#include "database_fixtures.hpp"

namespace {

using namespace db_test;
namespace database = core::database;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// MissingKeyFileIsReportedAndNothingIsWritten compares this with the complete error chain, so a
// changed word or an added cause after it fails that test.
constexpr const char* missing_key_text =
    "the settings database is encrypted but its key file is missing. The key is stored beside the database and, on "
    "Windows, is readable only by the account that created it - so a profile copied from another machine or another "
    "user cannot be opened. Without the key file the database cannot be recovered.";

// Used as a prefix only: the chain goes on with ": " and the underlying read error. The
// "with_key_file" case near the end spells the same sentence out in full, so a change of wording
// has to be made in both places.
constexpr const char* damaged_header_text =
    "there is a key file beside this database, so it was probably encrypted and its header has been damaged";

// Helpers for tests that need a sealed profile on disk. Most tests drop or bypass the first handle
// and open the folder again, so that they check what reached the file and not what one handle
// holds in memory.
class SealedTest : public ProfileTest {
protected:
    // A migrated profile with one changed setting, sealed.
    core::DatabaseHandle sealed_profile() {
        // The setting is written while the file is still plain, so "dark" has to come through the
        // conversion. Later tests read it back as the sign that the content survived.
        auto db = new_profile(folder());
        core::configuration::set_string(core::Configuration(db), "theme_id", "dark");
        // The result has two levels: an error, or a bool that tells whether anything was switched.
        // Both are checked, since a false here would leave a plain file and make the tests built
        // on it meaningless. EXPECT is used because ASSERT cannot stand in a function that returns
        // a value.
        auto switched = database::set_encryption(db, folder(), true);
        EXPECT_TRUE(switched.has_value() && *switched) << (switched ? "" : switched.error().chain());
        return db;
    }

    // Gives the whole error chain of a failed open. If the open succeeds, the failure is recorded
    // here and the empty string makes the caller's comparison fail as well, instead of reading an
    // error that is not there.
    std::string open_error() {
        auto db = database::open(folder());
        EXPECT_FALSE(db.has_value());
        return db ? std::string() : db.error().chain();
    }
};

TEST_F(SealedTest, SealedDatabaseReopensWithItsSettings) {
    {
        // The inner block ends this handle before the file is read, so the reopening below starts
        // from the disk alone.
        auto db = sealed_profile();
        EXPECT_TRUE(database::is_sealed(db));
    }
    // Kept as the reference for the last check. A write picks a new nonce, so even rewriting
    // identical content would change these bytes; equality at the end therefore proves that
    // neither the repeated sealing nor the migration wrote.
    const std::string file = file_bytes(db_path());
    EXPECT_THAT(file, StartsWith("FWSQLDB1"));
    EXPECT_EQ(file.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(file_bytes(key_path()).size(), 32U);
    // Octal 0600: the owner may read and write the key, and group and others get nothing.
    EXPECT_EQ(file_mode(key_path()), 0600U);

    auto reopened = open_handle(folder());
    EXPECT_TRUE(database::is_sealed(reopened));
    EXPECT_EQ(core::configuration::get_string(core::Configuration(reopened), "theme_id"), "dark");
    // Already sealed: nothing changes and nothing is written.
    auto again = database::set_encryption(reopened, folder(), true);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    ASSERT_TRUE(database::migrate(reopened).has_value());
    EXPECT_EQ(file_bytes(db_path()), file);
}

TEST_F(SealedTest, UnsealingGivesAPlainFileAgain) {
    // The same handle is used across the conversion: set_encryption switches what it points to,
    // and is_sealed must follow without a reopen.
    auto db = sealed_profile();
    auto switched = database::set_encryption(db, folder(), false);
    ASSERT_TRUE(switched.has_value()) << switched.error().chain();
    EXPECT_TRUE(*switched);
    EXPECT_FALSE(database::is_sealed(db));
    EXPECT_FALSE(std::filesystem::exists(key_path()));
    // SQLite's header is 16 bytes including a closing NUL. The explicit length keeps that NUL,
    // which would be lost if the string were built from the literal alone.
    EXPECT_THAT(file_bytes(db_path()), StartsWith(std::string("SQLite format 3\0", 16)));
    // The handle now writes to the plain file.
    core::configuration::set_string(core::Configuration(db), "theme_id", "light");
    // Opened while the first handle is still alive, so "light" can only be found if the write went
    // to the plain file on disk.
    auto reopened = open_handle(folder());
    EXPECT_FALSE(database::is_sealed(reopened));
    EXPECT_EQ(core::configuration::get_string(core::Configuration(reopened), "theme_id"), "light");
}

TEST_F(SealedTest, EveryWriteUsesAFreshNonce) {
    auto db = sealed_profile();
    const core::Configuration config(db);
    core::configuration::set_bool(config, "ui.autostart", true);
    const std::string first = file_bytes(db_path());
    // Sets the value it already has, so a difference between the two files cannot come from
    // changed data.
    core::configuration::set_bool(config, "ui.autostart", true);
    const std::string second = file_bytes(db_path());
    // The nonce follows the 8 magic bytes and is 24 bytes long, so it fills offsets 8 to 31.
    EXPECT_NE(first.substr(8, 24), second.substr(8, 24));
    // An update that matches no row still commits a write and rewrites the file.
    auto none = database::set_setting(db, "no.such.key", "1");
    ASSERT_TRUE(none.has_value());
    // The value is the number of rows matched. Zero counts as success, not as an error, for a key
    // that does not exist.
    EXPECT_EQ(*none, 0);
    EXPECT_NE(file_bytes(db_path()), second);
    // A read commits nothing.
    const std::string third = file_bytes(db_path());
    (void)core::configuration::get_bool(config, "ui.autostart");
    EXPECT_EQ(file_bytes(db_path()), third);
}

// One changed byte and the start of the error it must cause. The name becomes part of the test's
// name, so it has to be unique in the list and made of letters, digits and underscores.
struct Tamper {
    const char* name;
    long offset;  // from the start, or from the end when negative
    const char* error;
};

class TamperedFile : public SealedTest, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperedFile, IsRefusedAndLeftUntouched) {
    { auto db = sealed_profile(); }
    std::string file = file_bytes(db_path());
    // A negative offset counts back from the end: for a file of n bytes, -1 gives n - 1, the last
    // byte. The cast to long comes first because adding a negative number to an unsigned size
    // would be computed unsigned.
    const long at = GetParam().offset >= 0 ? GetParam().offset : static_cast<long>(file.size()) + GetParam().offset;
    // Flipping one bit with XOR is sure to change the byte, whatever it was. At offset 3 the
    // magic's 'Q' (0x51) becomes 'P' (0x50).
    file[static_cast<std::size_t>(at)] = static_cast<char>(file[static_cast<std::size_t>(at)] ^ 0x01);
    write_bytes(db_path(), file);
    EXPECT_THAT(open_error(), StartsWith(GetParam().error));
    // A refused open must not repair, replace or re-encrypt the file: the damaged bytes may be the
    // user's only copy.
    EXPECT_EQ(file_bytes(db_path()), file);
}

// The cases cover the layout: magic at 0 to 7, nonce at 8 to 31 with both ends tried, ciphertext
// from 32, and the tag at the very end. With a damaged magic the file no longer counts as sealed,
// so it fails as a plain database and the key file beside it brings the header message; the other
// four get as far as decryption.
INSTANTIATE_TEST_SUITE_P(Bytes, TamperedFile,
                         ::testing::Values(Tamper{"magic", 3, damaged_header_text},
                                           Tamper{"nonce", 8, "the database could not be read with this key"},
                                           Tamper{"nonce_end", 31, "the database could not be read with this key"},
                                           Tamper{"ciphertext", 40, "the database could not be read with this key"},
                                           Tamper{"tag", -1, "the database could not be read with this key"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SealedTest, DamagedMagicTextNamesTheCause) {
    { auto db = sealed_profile(); }
    std::string file = file_bytes(db_path());
    file[0] = 'X';
    write_bytes(db_path(), file);
    // Checks the order of the chain as well: the explanation drawn from the key file comes first,
    // then the read error it wraps.
    EXPECT_THAT(open_error(), StartsWith(std::string(damaged_header_text) + ": the database could not be read: "));
}

TEST_F(SealedTest, ShortFilesWithTheMagic) {
    { auto db = sealed_profile(); }
    const std::string file = file_bytes(db_path());
    // 20 bytes hold the magic and 12 of the 24 nonce bytes, so there is nothing to decrypt and the
    // format itself is refused.
    write_bytes(db_path(), file.substr(0, 20));
    EXPECT_EQ(open_error(), "this is not a sealed Ferrowisp database");
    // 40 bytes hold the magic, the whole nonce and 8 more bytes, fewer than the 16 of a tag. That
    // is reported like a failed decryption, not like a wrong format.
    write_bytes(db_path(), file.substr(0, 40));
    EXPECT_EQ(open_error(), "the database could not be read with this key");
}

TEST_F(SealedTest, MissingKeyFileIsReportedAndNothingIsWritten) {
    { auto db = sealed_profile(); }
    const std::string file = file_bytes(db_path());
    std::filesystem::remove(key_path());
    EXPECT_EQ(open_error(), missing_key_text);
    EXPECT_EQ(file_bytes(db_path()), file);
    // Opening must not make a new key in place of the lost one. It could not decrypt this file,
    // and it would hide the real cause at the next open.
    EXPECT_FALSE(std::filesystem::exists(key_path()));
}

TEST_F(SealedTest, KeyOfTheWrongLengthIsRefused) {
    { auto db = sealed_profile(); }
    // One byte short of the 32 a key needs. The length is checked before the key is used, so the
    // message names both numbers instead of blaming the database.
    write_bytes(key_path(), file_bytes(key_path()).substr(0, 31));
    EXPECT_EQ(open_error(),
              "the key in " + key_path().string() +
                  " could not be read. On Windows a key is bound to the account that created it, so a "
                  "copied profile cannot be opened by another user.: stored key is 31 bytes, expected 32");
}

// In a sealed profile a change is made in memory first and then written back as a whole file. This
// test makes only the second step fail and follows the change until it reaches the disk.
TEST_F(SealedTest, FailedWriteBackIsReportedAndRetried) {
    auto db = sealed_profile();
    // The row has to exist before the folder blocks the write-back; otherwise the queue position
    // would have no row to change, and the reference bytes below would lack the torrent.
    ASSERT_TRUE(database::insert_torrent(db, "aa", std::nullopt, std::chrono::system_clock::now(), false).has_value());
    const std::string before = file_bytes(db_path());
    // The write-back goes through "Ferrowisp.new"; a folder there makes it fail.
    const auto blocker = folder() / "Ferrowisp.new";
    std::filesystem::create_directory(blocker);
    auto moved = database::set_queue_position(db, "aa", 7);
    ASSERT_FALSE(moved.has_value());
    // The failed write-back comes out of the accessor as an SQLite I/O error, so callers handle it
    // like any other database error although the file step failed.
    EXPECT_EQ(moved.error().kind(), core::ErrorKind::sqlite);
    EXPECT_EQ(moved.error().code(), database::sqlite_ioerr);
    EXPECT_THAT(moved.error().message(), StartsWith("creating " + blocker.string() + ": "));
    // The old file stays whole because the new content goes to a second file first and only then
    // takes its place.
    EXPECT_EQ(file_bytes(db_path()), before);

    std::filesystem::remove(blocker);
    // The next accessor's flush writes the change that stayed in memory.
    ASSERT_TRUE(database::list_info_hashes(db).has_value());
    // A separate handle reads from the file, so finding position 7 there proves that the flush
    // wrote it; the first handle would show 7 from memory in either case.
    auto reopened = open_handle(folder());
    auto torrents = database::list_torrents(reopened);
    ASSERT_TRUE(torrents.has_value());
    ASSERT_EQ(torrents->size(), 1U);
    EXPECT_EQ((*torrents)[0].queue_position, 7);
}

// When unsealing fails, the sealed file and its key stay as a pair, while the handle becomes
// unusable. Recovery means opening the folder again, which the last lines do.
TEST_F(SealedTest, FailedUnsealKeepsTheFileAndRefusesFurtherUse) {
    auto db = sealed_profile();
    const std::string before = file_bytes(db_path());
    std::filesystem::create_directory(folder() / "Ferrowisp.new");
    auto switched = database::set_encryption(db, folder(), false);
    ASSERT_FALSE(switched.has_value());
    EXPECT_THAT(switched.error().chain(), StartsWith("creating "));
    EXPECT_EQ(file_bytes(db_path()), before);
    // The key may go only once a plain file has replaced the sealed one. Removing it earlier would
    // leave a database that nothing can open.
    EXPECT_TRUE(std::filesystem::exists(key_path()));

    // Writes must not go into an empty stand-in that nothing would ever save.
    auto read = database::get_setting(db, "theme_id");
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().chain(), HasSubstr("closed after a failed conversion"));
    // The value is JSON text, hence the inner quotes. It is well formed, so the refusal comes from
    // the closed handle and not from the value.
    EXPECT_FALSE(database::set_setting(db, "theme_id", "\"x\"").has_value());
    EXPECT_FALSE(database::migrate(db).has_value());

    std::filesystem::remove(folder() / "Ferrowisp.new");
    auto reopened = open_handle(folder());
    EXPECT_EQ(core::configuration::get_string(core::Configuration(reopened), "theme_id"), "dark");
}

// The mirror of the failed unsealing: here the key is the new part and has to go. Left behind, it
// would make a later read error of this plain file look like a damaged encrypted header.
TEST_F(SealedTest, FailedSealKeepsThePlainFileAndDropsTheNewKey) {
    auto db = new_profile(folder());
    const std::string before = file_bytes(db_path());
    std::filesystem::create_directory(folder() / "Ferrowisp.new");
    auto switched = database::set_encryption(db, folder(), true);
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(file_bytes(db_path()), before);
    EXPECT_FALSE(std::filesystem::exists(key_path()));
    // The handle is closed after this failure too, so even a plain read reports an error.
    EXPECT_FALSE(database::list_labels(db).has_value());
}

TEST_F(SealedTest, MigratedProfileSurvivesBothConversions) {
    auto db = sealed_profile();
    ASSERT_TRUE(database::tag_id_for_name(db, "linux").has_value());
    // value_or(false) folds an error and "nothing was switched" into one failure, so both
    // conversions must really have taken place, one after the other on the same handle.
    ASSERT_TRUE(database::set_encryption(db, folder(), false).value_or(false));
    ASSERT_TRUE(database::set_encryption(db, folder(), true).value_or(false));
    auto reopened = open_handle(folder());
    auto tags = database::list_tags(reopened);
    ASSERT_TRUE(tags.has_value());
    ASSERT_EQ(tags->size(), 1U);
    EXPECT_EQ((*tags)[0].name, "linux");
}

TEST_F(SealedTest, KeyFileIsNarrowedWhenItExistedWider) {
    auto db = new_profile(folder());
    write_bytes(key_path(), "stale");
    // perms::all is 0777. On POSIX systems the mode given when opening a file counts only if the
    // file is created, so an existing key file keeps its wide rights unless they are narrowed
    // explicitly.
    std::filesystem::permissions(key_path(), std::filesystem::perms::all);
    ASSERT_TRUE(database::set_encryption(db, folder(), true).value_or(false));
    EXPECT_EQ(file_mode(key_path()), 0600U);
}

// Two programs on one sealed profile, as a running client and the settings
// command line are: each holds the whole database in memory and writes it over
// the file; no change of either may be lost.
class TwoWriters : public SealedTest {
protected:
    // The returned handle is a temporary and ends with this statement; the tests then open their
    // own handles on the sealed file it leaves.
    void SetUp() override { (void)sealed_profile(); }
    static void set(const core::DatabaseHandle& db, const char* key, std::int64_t value) {
        core::configuration::set_i64(core::Configuration(db), key, value);
    }
    // Opens the folder anew for each question, so the answer is what the file holds and not what
    // one of the two writers has in memory.
    std::optional<std::int64_t> stored(const char* key) {
        return core::configuration::get_i64(core::Configuration(open_handle(folder())), key);
    }
};

TEST_F(TwoWriters, AChangeTheOtherMadeMeanwhileIsKept) {
    // This handle keeps its own image from here on. After its first write it holds 111, and it
    // does not see the 777 and 55 written by the second handle. If its last write simply stored
    // that image, the file would fall back to 111 and lose the 55.
    auto running = open_handle(folder());
    set(running, "libtorrent.download_rate_limit", 111);
    {
        auto command_line = open_handle(folder());
        set(command_line, "libtorrent.download_rate_limit", 777);
        set(command_line, "libtorrent.upload_rate_limit", 55);
    }
    // The running copy writes again (a change of its own) without having read.
    set(running, "libtorrent.active_limit", 9);
    EXPECT_EQ(stored("libtorrent.download_rate_limit"), 777);
    EXPECT_EQ(stored("libtorrent.upload_rate_limit"), 55);
    EXPECT_EQ(stored("libtorrent.active_limit"), 9);
    // The running copy itself now reads the value too.
    EXPECT_EQ(core::configuration::get_i64(core::Configuration(running), "libtorrent.download_rate_limit"), 777);
}

TEST_F(TwoWriters, TheLaterChangeOfOneSettingWins) {
    // Both handles open before either writes, so each starts from the same content. The second
    // then writes 2 without having seen 1, and the first writes 3 while the file says 2: the order
    // of the writes decides, not which handle is older.
    auto first = open_handle(folder());
    auto second = open_handle(folder());
    set(first, "libtorrent.download_rate_limit", 1);
    set(second, "libtorrent.download_rate_limit", 2);
    EXPECT_EQ(stored("libtorrent.download_rate_limit"), 2);
    set(first, "libtorrent.download_rate_limit", 3);
    EXPECT_EQ(stored("libtorrent.download_rate_limit"), 3);
}

TEST_F(TwoWriters, RowsAddedAndRemovedByTheOtherAreKept) {
    auto running = open_handle(folder());
    exec(running,
         "insert into label (id, name, color_enabled, save_path_enabled, apply_filter_enabled) values (5, 'kept', 0, "
         "0, 0)");
    // The raw SQL is followed by an explicit flush, so that row 5 is in the file before the second
    // handle opens it.
    ASSERT_TRUE(database::flush_sealed(*running.lock()));
    {
        auto command_line = open_handle(folder());
        // One row is added and one removed, since a merge has to carry both. The running handle
        // still has row 5 in memory and lacks row 6, so its next write could bring the one back or
        // drop the other.
        exec(command_line,
             "insert into label (id, name, color_enabled, save_path_enabled, apply_filter_enabled) values (6, 'new', "
             "0, 0, 0); delete from label where id = 5");
        ASSERT_TRUE(database::flush_sealed(*command_line.lock()));
    }
    set(running, "libtorrent.active_limit", 4);
    // The helper returns cells with a type prefix: "i:6" is the integer 6 and "t:new" the text
    // "new".
    EXPECT_EQ(rows(open_handle(folder()), "select id, name from label order by id"),
              (std::vector<std::vector<std::string>>{{"i:6", "t:new"}}));
}

// Uses a second temporary root, so the profile being read is apart from the test's own. The locale
// setting marks its content.
class ForeignProfileTest : public ProfileTest {
protected:
    TempDir m_other_root;
    std::filesystem::path other() const { return m_other_root.path() / "installed"; }
    core::DatabaseHandle other_profile() {
        auto db = new_profile(other());
        core::configuration::set_string(core::Configuration(db), "locale_name", "de-DE");
        return db;
    }
    static void expect_readable(const std::filesystem::path& copy) {
        // The pairs hold the stored JSON text, so the expected locale carries its own quotes. An
        // ASSERT here leaves only this helper; the calling test runs on.
        auto pairs = database::settings_in_file(copy);
        ASSERT_TRUE(pairs.has_value()) << pairs.error().chain();
        EXPECT_NE(
            std::find(pairs->begin(), pairs->end(), std::pair<std::string, std::string>("locale_name", "\"de-DE\"")),
            pairs->end());
    }
};

TEST_F(ForeignProfileTest, PlainProfileIsCopiedPrivatelyAndLeftUntouched) {
    { auto db = other_profile(); }
    const std::string before = file_bytes(other() / "Ferrowisp.sqlite");
    // Both paths are declared outside the block because they are needed after the copy object is
    // gone: its end must remove the file and the folder around it.
    std::filesystem::path copy_path;
    std::filesystem::path temp_folder;
    {
        auto copy = database::open_foreign_profile(other());
        ASSERT_TRUE(copy.has_value()) << copy.error().chain();
        EXPECT_EQ(copy->folder(), other());
        copy_path = copy->path();
        temp_folder = copy_path.parent_path();
        // The copy has a folder of its own below the temporary directory. If it lay directly in
        // the shared one, the 0700 mode could not apply and the folder could not be removed with
        // it.
        EXPECT_NE(temp_folder, std::filesystem::temp_directory_path());
        EXPECT_EQ(file_mode(temp_folder), 0700U);
        expect_readable(copy_path);
    }
    EXPECT_FALSE(std::filesystem::exists(copy_path));
    EXPECT_FALSE(std::filesystem::exists(temp_folder));
    EXPECT_EQ(file_bytes(other() / "Ferrowisp.sqlite"), before);
}

TEST_F(ForeignProfileTest, TwoCopiesGetTheirOwnFolders) {
    { auto db = other_profile(); }
    // Both copies are alive at once. With a common folder, the end of one would take the other's
    // file away.
    auto a = database::open_foreign_profile(other());
    auto b = database::open_foreign_profile(other());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->path().parent_path(), b->path().parent_path());
}

TEST_F(ForeignProfileTest, SealedProfileGivesAPlainCopy) {
    {
        auto db = other_profile();
        ASSERT_TRUE(database::set_encryption(db, other(), true).value_or(false));
    }
    auto copy = database::open_foreign_profile(other());
    ASSERT_TRUE(copy.has_value()) << copy.error().chain();
    EXPECT_THAT(file_bytes(copy->path()), StartsWith("SQLite format 3"));
    // sealed() tells how the source profile is stored, while the copy itself is plain SQLite. The
    // 0600 check matters here because the copy holds decrypted content.
    EXPECT_TRUE(copy->sealed());
    EXPECT_EQ(file_mode(copy->path()), 0600U);
    expect_readable(copy->path());
}

TEST_F(ForeignProfileTest, SealedProfileWithoutItsKey) {
    {
        auto db = other_profile();
        ASSERT_TRUE(database::set_encryption(db, other(), true).value_or(false));
    }
    std::filesystem::remove(other() / "Ferrowisp.key");
    auto copy = database::open_foreign_profile(other());
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().chain(), "that profile is encrypted and its key file is missing");
}

TEST_F(ForeignProfileTest, MissingDatabaseIsAnOpeningError) {
    std::filesystem::create_directories(other());
    auto copy = database::open_foreign_profile(other());
    ASSERT_FALSE(copy.has_value());
    // Only the start is compared, since the text after the path is the cause of the failed open.
    EXPECT_THAT(copy.error().chain(), StartsWith("opening " + (other() / "Ferrowisp.sqlite").string() + ": "));
}

struct NotADatabase {
    const char* name;
    bool key_file;
    const char* error;
};

class NotADatabaseFile : public ProfileTest, public ::testing::WithParamInterface<NotADatabase> {};

TEST_P(NotADatabaseFile, IsReportedAndNeverOverwritten) {
    std::filesystem::create_directories(folder());
    // 4096 bytes that match neither SQLite's header nor the magic, so the file is taken for a
    // plain database and refused as one.
    const std::string junk(4096, 'x');
    write_bytes(db_path(), junk);
    if (GetParam().key_file) {
        // A key of the right length, so only its presence matters. It changes the message and not
        // the outcome.
        write_bytes(key_path(), std::string(32, 'k'));
    }
    auto db = database::open(folder());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().chain(), GetParam().error);
    EXPECT_EQ(file_bytes(db_path()), junk);
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotADatabaseFile,
    ::testing::Values(NotADatabase{"plain", false, "the database could not be read: file is not a database"},
                      NotADatabase{"with_key_file", true,
                                   "there is a key file beside this database, so it was probably encrypted and its "
                                   "header has been damaged: the database could not be read: file is not a database"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SealedTest, EmptyOrShortFilesOpenAsPlain) {
    std::filesystem::create_directories(folder());
    // SQLite takes a file of zero bytes for a new, empty database, so this opens, is migrated and
    // ends up with the full set of 150 settings.
    write_bytes(db_path(), "");
    {
        auto db = new_profile(folder());
        EXPECT_FALSE(database::is_sealed(db));
        EXPECT_EQ(rows(db, "select count(*) from setting"), (std::vector<std::vector<std::string>>{{"i:150"}}));
    }
    // Seven of the eight magic bytes are not enough to count as sealed. There is no key file in
    // this test, so the message comes without the hint about a damaged header.
    write_bytes(db_path(), "FWSQLDB");
    EXPECT_EQ(open_error(), "the database could not be read: file is not a database");
}

TEST_F(SealedTest, PlainDatabaseWithAStrayKeyFileOpens) {
    { auto db = new_profile(folder()); }
    // The file's header decides whether a database is sealed. A key file on its own must not make
    // a readable plain database fail.
    write_bytes(key_path(), std::string(32, 'k'));
    auto db = open_handle(folder());
    EXPECT_FALSE(database::is_sealed(db));
}

TEST(SealFormat, LayoutAndRoundTrip) {
    database::Key key{};
    key[0] = 1;
    const std::string image = "an image";
    auto sealed = database::seal(key, std::as_bytes(std::span(image)));
    ASSERT_TRUE(sealed.has_value());
    // The overhead is 8 magic bytes, 24 of nonce and 16 of tag, and the ciphertext is as long as
    // the image: 8 bytes of image give 56.
    ASSERT_EQ(sealed->size(), image.size() + 48);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sealed->data()), 8), "FWSQLDB1");
    auto opened = database::unseal(key, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), image);
    database::Key other = key;
    // Only the last of the 32 bytes differs, which shows that the key is used to its full length.
    other[31] = 9;
    EXPECT_FALSE(database::unseal(other, *sealed).has_value());
}

}  // namespace

// The start hands the cache's pages back once it has read every row: a value
// spread over many pages must read the same afterwards, from a plain file and
// from a sealed database, whose pages in memory are all it has, and a sealed
// one must still write it back whole.
TEST_F(SealedTest, ACacheHandedBackIsReadAgainFromAPlainAndASealedDatabase) {
    // Comes to 43,863 bytes, more than ten pages of 4096. The numbers differ from entry to entry,
    // so a lost or swapped page would show in the comparison.
    std::string running;
    for (int i = 0; i < 5000; ++i) {
        running += std::to_string(1000000 + i * 7919) + ',';
    }
    {
        auto db = new_profile(folder());
        ASSERT_TRUE(database::put_persistent_object(db, "session.running", running).has_value());
        // Plain has to come first, because the second round seals the same handle and the database
        // stays sealed from then on.
        for (const bool sealed : {false, true}) {
            SCOPED_TRACE(sealed ? "sealed" : "plain");
            if (sealed) {
                auto switched = database::set_encryption(db, folder(), true);
                ASSERT_TRUE(switched.has_value() && *switched);
            }
            database::release_cache(db);
            const auto read = database::get_persistent_object(db, "session.running");
            ASSERT_TRUE(read.has_value() && read->has_value());
            EXPECT_EQ(**read, running);
            // A small write after the cache was released. In the sealed round it makes the whole
            // image go to the file again, and the reopening below checks that the long value is
            // still complete in it.
            ASSERT_TRUE(database::put_persistent_object(db, "session.queued", "q").has_value());
        }
    }
    auto reopened = open_handle(folder());
    ASSERT_TRUE(database::is_sealed(reopened));
    const auto read = database::get_persistent_object(reopened, "session.running");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, running);
}
