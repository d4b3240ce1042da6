// The session folder store: session.json, the .torrent files and the bitfield
// files, through opening, saving, reading back and removal.
#include "session_persistence/json.hpp"
#include "session_persistence/json_database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "storage/filesystem/fs.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace sp = swarmkeep::session_persistence;
using boost::asio::awaitable;
using sp::JsonSessionPersistenceStore;
using sp::SerializedTorrent;
using storage_test::read_text;
using storage_test::run;
using storage_test::TempDir;
using storage_test::write_text;
using swarmkeep::TorrentId;
using swarmkeep::spawn_utils::BlockingRunner;
using swarmkeep_bencode::Id20;
using Store = std::shared_ptr<JsonSessionPersistenceStore>;

// Fills all twenty bytes with the low byte of n, so a test can write the hex name of a file by
// eye: hash_of(7) is "07" twenty times over. Values of n from 0 to 255 give distinct hashes; 256
// would give the same one as 0.
Id20 hash_of(int n) {
    std::array<std::byte, 20> b{};
    b.fill(static_cast<std::byte>(n));
    return Id20(b);
}

// Stands for any storage other than the filesystem one. The store tests pass it by pointer through
// FakeTorrent::factory and expect the store to refuse it, so create() has nothing to build and
// answers with an error.
class OtherFactory final : public swarmkeep::storage::StorageFactory {
public:
    swarmkeep::base::Result<std::unique_ptr<swarmkeep::storage::TorrentStorage>> create(
        const std::filesystem::path&) const override {
        return swarmkeep::base::fail("unused");
    }
    std::unique_ptr<StorageFactory> clone() const override { return std::make_unique<OtherFactory>(); }
};

// What the store reads of a torrent.
struct FakeTorrent final : sp::TorrentRecordSource {
    // The accessors below return these fields as they stand at the moment of the call. A test
    // therefore changes a field between two store calls to play a torrent whose state changed; the
    // store learns of it when the torrent is handed over again.
    Id20 hash;
    std::set<std::string> tracker_set;
    std::filesystem::path folder;
    // An empty optional means no selection of files was made, and is written as null in
    // session.json; a list keeps the order given here.
    std::optional<std::vector<std::size_t>> only;
    bool paused = false;
    bool is_private_torrent = false;
    // Null stands for a torrent whose metainfo is not known yet. The put then succeeds without
    // writing a .torrent file.
    sp::TorrentBytes bytes;
    // Not owned: the factory a test points to has to outlive this torrent and its copies.
    const swarmkeep::storage::StorageFactory* factory = nullptr;  // none: the filesystem one
    swarmkeep::storage::filesystem::FilesystemStorageFactory fs_factory;

    Id20 info_hash() const override { return hash; }
    std::set<std::string> trackers() const override { return tracker_set; }
    std::filesystem::path output_folder() const override { return folder; }
    std::optional<std::vector<std::size_t>> only_files() const override { return only; }
    bool is_paused() const override { return paused; }
    sp::TorrentBytes torrent_bytes() const override { return bytes; }
    bool is_private() const override { return is_private_torrent; }
    const swarmkeep::storage::StorageFactory& storage_factory() const override {
        // Both branches are lvalues and the result is a reference to the base class, so nothing is
        // copied or sliced. With no factory set, the reference is to this object's own fs_factory
        // and is valid as long as the torrent is.
        return factory != nullptr ? *factory : fs_factory;
    }
};

// The buffer is shared and const, so copies of a FakeTorrent point to the same bytes. Tests
// compare the contents, since what comes back from disk is another buffer.
sp::TorrentBytes bytes_of(const std::string& s) {
    return std::make_shared<const swarmkeep_bencode::ByteBuffer>(swarmkeep_bencode::to_buffer(s));
}

// Derives every field from n, so that a record mixed up with another shows in whichever field is
// compared. For n = 7 the metainfo is the bencoded dictionary d4:infod6:lengthi7eee. The hash is
// made up and not computed from those bytes, so these tests would fail with a store that checked
// one against the other.
FakeTorrent torrent(int n) {
    FakeTorrent t;
    t.hash = hash_of(n);
    t.tracker_set = {"http://tracker" + std::to_string(n) + ".example/announce"};
    t.folder = "/downloads/" + std::to_string(n);
    t.bytes = bytes_of("d4:infod6:lengthi" + std::to_string(n) + "eee");
    return t;
}

// Takes the folder by value so that the coroutine frame owns the path for as long as it runs. A
// failed open is reported here and gives null, so a caller that goes on to use the store should
// assert on it first.
awaitable<Store> open_store(std::filesystem::path folder) {
    auto store = co_await JsonSessionPersistenceStore::open(std::move(folder), BlockingRunner(1, nullptr));
    EXPECT_TRUE(store.has_value()) << store.error().chain();
    co_return store ? *store : nullptr;
}

// Drains the store's stream into a vector in the order the stream gives. A record that fails to
// read is reported as a test failure and left out, so the size of the result counts readable
// records. The checks inside are EXPECT and not ASSERT because ASSERT leaves with a plain return,
// which a coroutine does not allow.
std::vector<std::pair<TorrentId, SerializedTorrent>> read_all(const Store& store) {
    return run([&]() -> awaitable<std::vector<std::pair<TorrentId, SerializedTorrent>>> {
        std::vector<std::pair<TorrentId, SerializedTorrent>> out;
        auto stream = co_await store->read_all_torrents();
        EXPECT_TRUE(stream.has_value());
        while (auto item = co_await stream->next()) {
            EXPECT_TRUE(item->second.has_value()) << item->second.error().chain();
            if (item->second) {
                out.emplace_back(item->first, std::move(*item->second));
            }
        }
        co_return out;
    }());
}

// Runs one store call to its end and returns its result. A Boost.Asio awaitable does not start
// until it is awaited or spawned, so the call has to be passed here in the same expression that
// creates its temporary arguments: in await(store->put_torrent(id, torrent(n))) the torrent lives
// until the whole expression is done, while an awaitable kept for later could refer to one already
// gone.
template <class T>
T await(awaitable<T> task) {
    return run(std::move(task));
}

// Gives each test a temporary directory of its own. The session folder lies two levels below it
// and neither level exists at first, so opening has to create the parents too.
class SessionStoreTest : public testing::Test {
protected:
    std::filesystem::path folder() const { return dir.path() / "profile" / "session"; }
    // Each call builds a new store from what is on disk, so calling it again within a test plays a
    // restart, or a second store beside the first when that one is still held.
    Store open() { return run(open_store(folder())); }
    TempDir dir;
};

TEST_F(SessionStoreTest, AMissingFolderIsCreatedAndOpensEmpty) {
    const Store store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    // Opening creates the folder but no database file; session.json appears with the first save. A
    // missing file therefore has to count as an empty database and not as an error.
    EXPECT_FALSE(std::filesystem::exists(folder() / "session.json"));
    EXPECT_TRUE(read_all(store).empty());
    EXPECT_EQ(await(store->allocate_id()).value(), 0u);
    EXPECT_EQ(store->description(), "JSON database: \"" + folder().string() + "\"");
}

TEST_F(SessionStoreTest, SeveralTorrentsRoundTrip) {
    {
        // The inner scope destroys the writing store before the next one opens, so the second half
        // of the test sees what reached the disk and nothing kept in memory.
        const Store store = open();
        for (int n = 0; n < 3; ++n) {
            FakeTorrent t = torrent(n);
            // The selection {2, 0} is out of order on purpose: a store that sorted it would fail
            // the comparison further down. Torrent 2 is the paused one, so each special value sits
            // on a different record.
            t.only = n == 1 ? std::optional<std::vector<std::size_t>>(std::vector<std::size_t>{2, 0}) : std::nullopt;
            t.paused = n == 2;
            const TorrentId id = await(store->allocate_id()).value();
            EXPECT_EQ(id, static_cast<TorrentId>(n));
            auto put = await(store->put_torrent(id, t));
            ASSERT_TRUE(put.has_value()) << put.error().chain();
        }
    }
    // The temporary file must be gone once a save has finished; the saved database is in
    // session.json alone.
    EXPECT_FALSE(std::filesystem::exists(folder() / "session.json.tmp"));
    EXPECT_EQ(read_text(folder() / (hash_of(1).to_hex() + ".torrent")), "d4:infod6:lengthi1eee");

    const Store store = open();
    const auto all = read_all(store);
    ASSERT_EQ(all.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        // Indexing by n relies on the stream giving the records in rising order of id.
        const auto& [id, t] = all[static_cast<std::size_t>(n)];
        EXPECT_EQ(id, static_cast<TorrentId>(n));
        EXPECT_EQ(t.info_hash, hash_of(n));
        EXPECT_EQ(t.trackers.get(), torrent(n).tracker_set);
        EXPECT_EQ(t.output_folder, torrent(n).folder);
        EXPECT_EQ(t.is_paused, n == 2);
        ASSERT_TRUE(t.has_torrent_bytes());
        EXPECT_EQ(*t.torrent_bytes, *torrent(n).bytes);
    }
    EXPECT_EQ(all[1].second.only_files, (std::vector<std::size_t>{2, 0}));
    EXPECT_FALSE(all[0].second.only_files.has_value());
    // The reopened store derives its next id from the file: the highest one stored is 2, so 3
    // follows.
    EXPECT_EQ(await(store->allocate_id()).value(), 3u);
}

TEST_F(SessionStoreTest, TheFileHoldsTheRecordsInTheirFormat) {
    const Store store = open();
    FakeTorrent t = torrent(7);
    // The id 4 is the caller's choice and was not allocated first; put_torrent takes it as given
    // and writes it as a decimal string key.
    ASSERT_TRUE(await(store->put_torrent(4, t)).has_value());
    // The text is compared whole, so the order of the members and the absence of spaces are part
    // of what is fixed here. An unset selection is written as null and not left out, and a public
    // torrent's record says nothing about being private.
    EXPECT_EQ(read_text(folder() / "session.json"),
              R"({"torrents":{"4":{"info_hash":"0707070707070707070707070707070707070707",)"
              R"("trackers":["http://tracker7.example/announce"],"output_folder":"/downloads/7","only_files":null,)"
              R"("is_paused":false}}})");
}

TEST_F(SessionStoreTest, IdsAfterRemovalAndAfterARestart) {
    {
        const Store store = open();
        for (int n = 0; n < 3; ++n) {
            const TorrentId id = await(store->allocate_id()).value();
            ASSERT_TRUE(await(store->put_torrent(id, torrent(n))).has_value());
        }
        // Removing the highest id shows the two rules apart. The running store has handed out 0, 1
        // and 2 and goes on to 3, so an id is not given twice in one run. After a restart the
        // file's highest id is 1, so 2 is handed out again. Ids are thus unique within a run, not
        // across runs.
        ASSERT_TRUE(await(store->remove_torrent(2)).has_value());
        EXPECT_EQ(await(store->allocate_id()).value(), 3u);
    }
    EXPECT_EQ(await(open()->allocate_id()).value(), 2u);
}

TEST_F(SessionStoreTest, RemovalDeletesTheTorrentsFiles) {
    const Store store = open();
    ASSERT_TRUE(await(store->put_torrent(0, torrent(1))).has_value());
    // Storing a torrent makes no bitfield file, so the test writes one by hand to have both files
    // there for the removal to delete.
    write_text(folder() / (hash_of(1).to_hex() + ".bitv"), "\x80");
    ASSERT_TRUE(await(store->remove_torrent(0)).has_value());
    EXPECT_FALSE(std::filesystem::exists(folder() / (hash_of(1).to_hex() + ".torrent")));
    EXPECT_FALSE(std::filesystem::exists(folder() / (hash_of(1).to_hex() + ".bitv")));
    EXPECT_EQ(read_text(folder() / "session.json"), R"({"torrents":{}})");
    // A second removal of the same id is an error that names the id, not a silent success.
    EXPECT_EQ(await(store->remove_torrent(0)).error().chain(), "error deleting: didn't find torrent id=0");
}

TEST_F(SessionStoreTest, RemovingATorrentWithoutABitfieldWarnsAndSucceeds) {
    const Store store = open();
    ASSERT_TRUE(await(store->put_torrent(0, torrent(1))).has_value());
    // The capture starts after the put, so the warnings it holds come from the removal. The
    // missing .bitv file is worth a warning there, while the record is still removed and the call
    // succeeds.
    swarmkeep::log::Capture capture;
    ASSERT_TRUE(await(store->remove_torrent(0)).has_value());
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "error removing"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, hash_of(1).to_hex() + ".bitv"));
}

TEST_F(SessionStoreTest, UpdatingARecordLeavesTheMetainfoFileAlone) {
    const Store store = open();
    FakeTorrent t = torrent(1);
    ASSERT_TRUE(await(store->put_torrent(0, t)).has_value());
    const auto metainfo = folder() / (hash_of(1).to_hex() + ".torrent");
    // Deleting the file makes any write to it visible: were update_record to store the metainfo
    // again, the file would be back. The put at the end does bring it back, which shows the
    // difference between the two calls.
    std::filesystem::remove(metainfo);
    t.paused = true;
    ASSERT_TRUE(await(store->update_record(0, t)).has_value());
    EXPECT_FALSE(std::filesystem::exists(metainfo));
    EXPECT_NE(read_text(folder() / "session.json").find(R"("is_paused":true)"), std::string::npos);
    ASSERT_TRUE(await(store->put_torrent(0, t)).has_value());
    EXPECT_TRUE(std::filesystem::exists(metainfo));
}

// Each save serialises only the records changed since the last one: after every
// kind of change, by a store that wrote before and by one just opened, the file
// is exactly the whole database written afresh.
TEST_F(SessionStoreTest, EverySaveWritesTheWholeDatabaseAfterEachKindOfChange) {
    // A model of what the database should hold, changed by hand in step with each store call.
    // After each step the file must equal the model serialised from nothing, so a stale, missing
    // or doubled piece of a save that reuses earlier text would show as a difference.
    sp::SerializedSessionDatabase expected;
    // Builds the record the store should derive from a torrent. The metainfo bytes are left out
    // because they live in the .torrent file and are not part of session.json.
    const auto record = [](const FakeTorrent& t) {
        SerializedTorrent r;
        r.info_hash = t.hash;
        r.trackers = swarmkeep::SharedTrackers(t.tracker_set);
        r.output_folder = t.folder;
        r.only_files = t.only;
        r.is_paused = t.paused;
        return r;
    };
    const auto file_is_expected = [&](std::string_view step) {
        EXPECT_EQ(read_text(folder() / "session.json"), sp::serialize_database(expected)) << step;
    };
    // The torrents are kept beside the model because later steps change them one at a time and
    // hand the same objects to the store again.
    std::vector<FakeTorrent> torrents;
    for (int n = 0; n < 4; ++n) {
        torrents.push_back(torrent(n));
    }
    {
        const Store store = open();
        for (int n = 0; n < 4; ++n) {
            ASSERT_TRUE(await(store->put_torrent(static_cast<TorrentId>(n), torrents[static_cast<std::size_t>(n)]))
                            .has_value());
            expected.torrents.insert_or_assign(static_cast<TorrentId>(n),
                                               record(torrents[static_cast<std::size_t>(n)]));
        }
        file_is_expected("puts");
        torrents[1].paused = true;
        ASSERT_TRUE(await(store->update_record(1, torrents[1])).has_value());
        expected.torrents.insert_or_assign(1, record(torrents[1]));
        file_is_expected("update");
        torrents[2].only = std::vector<std::size_t>{0};
        torrents[3].paused = true;
        // One call with two changed records, each with a different change, so that an update
        // applied to the wrong id would not go unnoticed.
        ASSERT_TRUE(await(store->update_records({{2, &torrents[2]}, {3, &torrents[3]}})).has_value());
        expected.torrents.insert_or_assign(2, record(torrents[2]));
        expected.torrents.insert_or_assign(3, record(torrents[3]));
        file_is_expected("batch");
        ASSERT_TRUE(await(store->remove_record(0)).has_value());
        expected.torrents.erase(0);
        file_is_expected("record removed");
        // A put whose save fails is taken back, and the next save leaves it out.
        std::filesystem::create_directories(folder() / "session.json.tmp");
        EXPECT_FALSE(await(store->put_torrent(7, torrent(7))).has_value());
        std::filesystem::remove(folder() / "session.json.tmp");
        // Id 0 was removed a few steps before, so this puts a finished record back under an id
        // that was free again. It is also the first save to succeed after the failed one: were
        // torrent 7 still held in memory, it would appear in the file now.
        ASSERT_TRUE(await(store->put_record(0, record(torrents[0]))).has_value());
        expected.torrents.insert_or_assign(0, record(torrents[0]));
        file_is_expected("record put back after a failed put");
    }
    // A store just opened writes the records it read along with its own change.
    const Store store = open();
    // This store has written nothing yet, so it holds no text from earlier saves. Torrents 0, 1
    // and 2 are known to it only from the file and must still come out unchanged.
    ASSERT_TRUE(await(store->remove_torrent(3)).has_value());
    expected.torrents.erase(3);
    file_is_expected("removed after a restart");
}

// A batch of updates is on disk, every one, once the call returns: a store opened
// from the folder then, as after a crash, reads each of them.
TEST_F(SessionStoreTest, ABatchOfUpdatesIsWholeOnDiskWhenItReturns) {
    const Store store = open();
    std::vector<FakeTorrent> torrents;
    for (int n = 0; n < 5; ++n) {
        torrents.push_back(torrent(n));
        ASSERT_TRUE(await(store->put_torrent(static_cast<TorrentId>(n), torrents.back())).has_value());
    }
    const auto metainfo = folder() / (hash_of(3).to_hex() + ".torrent");
    // A batch changes records and not metainfo. With the file of torrent 3 deleted beforehand, its
    // absence after the batch shows that nothing was written for it.
    std::filesystem::remove(metainfo);
    std::vector<std::pair<TorrentId, const sp::TorrentRecordSource*>> batch;
    // The ids are out of order and leave out 1 and 2, so the check below covers both a batch that
    // is not sorted and records that should stay as they were.
    for (int n : {4, 0, 3}) {
        torrents[static_cast<std::size_t>(n)].paused = true;
        batch.emplace_back(static_cast<TorrentId>(n), &torrents[static_cast<std::size_t>(n)]);
    }
    // Changed after its pointer went into the batch: the batch holds pointers, so the store reads
    // the torrent as it is when update_records runs. The vector must not grow between building the
    // batch and the call, or the pointers would dangle.
    torrents[0].only = std::vector<std::size_t>{1};
    const auto updated = await(store->update_records(batch));
    ASSERT_TRUE(updated.has_value()) << updated.error().chain();
    EXPECT_FALSE(std::filesystem::exists(folder() / "session.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(metainfo));

    // The first store is still open, so this reads the disk with no help from anything written as
    // that store closes. Torrent 3 comes back without its metainfo bytes but still counts as a
    // readable record, which keeps the size at five.
    const auto all = read_all(open());
    ASSERT_EQ(all.size(), 5u);
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(all[static_cast<std::size_t>(n)].second.is_paused, n == 0 || n == 3 || n == 4) << n;
        EXPECT_EQ(all[static_cast<std::size_t>(n)].second.info_hash, hash_of(n));
    }
    EXPECT_EQ(all[0].second.only_files, (std::vector<std::size_t>{1}));
    // An empty batch is a success.
    EXPECT_TRUE(await(store->update_records({})).has_value());
}

// A batch whose save fails says so, and the next save writes it.
TEST_F(SessionStoreTest, ABatchWhoseSaveFailsIsWrittenByTheNextSave) {
    const Store store = open();
    FakeTorrent a = torrent(1);
    FakeTorrent b = torrent(2);
    ASSERT_TRUE(await(store->put_torrent(0, a)).has_value());
    ASSERT_TRUE(await(store->put_torrent(1, b)).has_value());
    std::filesystem::create_directories(folder() / "session.json.tmp");
    a.paused = true;
    b.paused = true;
    EXPECT_FALSE(await(store->update_records({{0, &a}, {1, &b}})).has_value());
    // The failure happens at the temporary file, before session.json is touched, so the last good
    // database is still there with neither torrent paused.
    EXPECT_EQ(read_text(folder() / "session.json").find(R"("is_paused":true)"), std::string::npos);

    std::filesystem::remove(folder() / "session.json.tmp");
    // The put concerns another torrent, yet its save also carries the two pending updates. A
    // failed update stays in memory and waits for the next save, while a failed put is taken back.
    ASSERT_TRUE(await(store->put_torrent(2, torrent(3))).has_value());
    const auto all = read_all(open());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].second.is_paused);
    EXPECT_TRUE(all[1].second.is_paused);
}

TEST_F(SessionStoreTest, ABatchWithAnotherStorageChangesNothing) {
    const Store store = open();
    FakeTorrent a = torrent(1);
    ASSERT_TRUE(await(store->put_torrent(0, a)).has_value());
    FakeTorrent b = torrent(2);
    // Declared as a local that lives to the end of the test, since the torrent keeps a bare
    // pointer to it.
    const OtherFactory other;
    b.factory = &other;
    a.paused = true;
    // The good entry comes first on purpose. A store that applied entries as it met them would
    // already have paused torrent 0 when it reached the bad one, so the whole batch has to be
    // checked before any of it is applied.
    EXPECT_EQ(await(store->update_records({{0, &a}, {1, &b}})).error().chain(),
              "storages other than FilesystemStorageFactory are not supported");
    EXPECT_FALSE(read_all(open())[0].second.is_paused);
}

TEST_F(SessionStoreTest, ATorrentWithoutMetainfoComesBackWithoutBytes) {
    {
        const Store store = open();
        FakeTorrent t = torrent(1);
        // No bytes means no .torrent file, and for a public torrent the record is stored all the
        // same.
        t.bytes = nullptr;
        ASSERT_TRUE(await(store->put_torrent(0, t)).has_value());
        EXPECT_FALSE(std::filesystem::exists(folder() / (hash_of(1).to_hex() + ".torrent")));
    }
    const Store store = open();
    // Started before the read, because the warning about the missing file comes while the record
    // is being read. The read itself succeeds; the caller learns of the gap through
    // has_torrent_bytes().
    swarmkeep::log::Capture capture;
    const auto record = await(store->read_torrent(0));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->has_torrent_bytes());
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "error opening torrent bytes file"));
    // Re-added from a magnet link of its hash and trackers.
    const auto source = sp::re_add_source(*record);
    ASSERT_TRUE(source.has_value());
    // The source is a variant, and its string alternative holds the magnet link. The tracker is
    // percent-encoded, with ":" as %3A and "/" as %2F, so that it stays one value of the tr
    // parameter.
    EXPECT_EQ(std::get<std::string>(*source),
              "magnet:?xt=urn:btih:" + hash_of(1).to_hex() + "&tr=http%3A%2F%2Ftracker1.example%2Fannounce");
    EXPECT_EQ(await(store->read_torrent(9)).error().chain(), "no torrent found");
}

// A folder in place of the temporary file makes every save fail.
TEST_F(SessionStoreTest, AFailedSaveIsReportedAndAFailedPutLeavesNoRecord) {
    const Store store = open();
    FakeTorrent kept = torrent(1);
    ASSERT_TRUE(await(store->put_torrent(0, kept)).has_value());
    std::filesystem::create_directories(folder() / "session.json.tmp");

    const auto put = await(store->put_torrent(1, torrent(2)));
    ASSERT_FALSE(put.has_value());
    // The message names the temporary file and not session.json, since that is the file the save
    // could not open.
    EXPECT_EQ(put.error().message(), "error opening \"" + (folder() / "session.json.tmp").string() + "\"");
    // This update fails to save as well, but unlike the put above it is not undone in memory. The
    // record existed before, and the change is still wanted at the next save.
    kept.paused = true;
    EXPECT_FALSE(await(store->update_record(0, kept)).has_value());

    std::filesystem::remove(folder() / "session.json.tmp");
    ASSERT_TRUE(await(store->put_torrent(2, torrent(3))).has_value());
    // The update made while saving failed is written by the next save; the failed
    // put is gone.
    const auto all = read_all(open());
    // Two records, with ids 0 and 2: the gap at 1 is the failed put, which must not come back with
    // a later save.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, 0u);
    EXPECT_TRUE(all[0].second.is_paused);
    EXPECT_EQ(all[1].first, 2u);
}

TEST_F(SessionStoreTest, OnlyTheFilesystemStorageIsSupported) {
    const Store store = open();
    FakeTorrent t = torrent(1);
    const OtherFactory other;
    t.factory = &other;
    EXPECT_EQ(await(store->put_torrent(0, t)).error().chain(),
              "storages other than FilesystemStorageFactory are not supported");
    // The refusal comes before any file is written, so neither the database nor the metainfo file
    // may exist.
    EXPECT_FALSE(std::filesystem::exists(folder() / "session.json"));
    EXPECT_FALSE(std::filesystem::exists(folder() / (hash_of(1).to_hex() + ".torrent")));
}

// A .tmp folder in the way makes the metainfo file impossible to write.
TEST_F(SessionStoreTest, APrivateTorrentWhoseMetainfoCannotBeStoredIsRefused) {
    const Store store = open();
    FakeTorrent t = torrent(1);
    t.is_private_torrent = true;
    // The folder blocks the metainfo file and leaves session.json free to be written. The refusal
    // therefore has to come from the failed metainfo write, not from a failed save.
    std::filesystem::create_directories(folder() / (hash_of(1).to_hex() + ".torrent.tmp"));
    const auto put = await(store->put_torrent(0, t));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message(), "cannot store private torrent " + hash_of(1).to_hex());
    // Neither the disk nor the store's memory may keep a record of the refused torrent. Without
    // its metainfo, it could not be added again later, because a private torrent is refused as a
    // magnet link.
    EXPECT_FALSE(std::filesystem::exists(folder() / "session.json"));
    EXPECT_TRUE(read_all(store).empty());

    // A public torrent in the same situation is stored, with a warning.
    FakeTorrent pub = torrent(2);
    std::filesystem::create_directories(folder() / (hash_of(2).to_hex() + ".torrent.tmp"));
    swarmkeep::log::Capture capture;
    ASSERT_TRUE(await(store->put_torrent(1, pub)).has_value());
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "error opening torrent bytes file"));
}

TEST_F(SessionStoreTest, APrivateTorrentIsNeverReAddedFromAMagnet) {
    {
        const Store store = open();
        FakeTorrent t = torrent(1);
        t.is_private_torrent = true;
        ASSERT_TRUE(await(store->put_torrent(0, t)).has_value());
    }
    // With the metainfo file gone, the private mark can no longer be read from it. That is_private
    // is still true below means the mark was saved with the record, and the refusal to build a
    // magnet link depends on it.
    std::filesystem::remove(folder() / (hash_of(1).to_hex() + ".torrent"));
    const Store store = open();
    const auto record = await(store->read_torrent(0));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->is_private);
    const auto source = sp::re_add_source(*record);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().chain(), "refusing to re-add private torrent " + hash_of(1).to_hex() +
                                          " from a magnet link: its metainfo file is missing");
}

TEST_F(SessionStoreTest, AFolderThatIsNotUtf8DoesNotStopLaterSaves) {
    // The bytes FF and FE do not occur in valid UTF-8, while JSON text has to be valid Unicode, so
    // the path cannot be written as it is and needs some reversible form.
    const std::filesystem::path odd(std::string("/downloads/\xFF\xFE"));
    {
        const Store store = open();
        FakeTorrent t = torrent(1);
        t.folder = odd;
        ASSERT_TRUE(await(store->put_torrent(0, t)).has_value());
        // The second put is the point of the test: its save has to write a database that already
        // holds the odd path, and must not fail because of a torrent it does not concern.
        ASSERT_TRUE(await(store->put_torrent(1, torrent(2))).has_value());
    }
    const auto all = read_all(open());
    ASSERT_EQ(all.size(), 2u);
    // Compares the native strings, so that the path must come back byte for byte and not merely as
    // something that looks alike.
    EXPECT_EQ(all[0].second.output_folder.native(), odd.native());
    EXPECT_EQ(all[1].second.output_folder, "/downloads/2");
}

// The content is a std::string and not a C string because one case consists of NUL bytes, which
// would end a C string at once.
struct Damage {
    const char* name;
    std::string content;
};

class DamagedDatabase : public testing::TestWithParam<Damage> {};

// Opening fails and the file stays exactly as it was: nothing is ever written over
// a database that could not be read.
TEST_P(DamagedDatabase, IsRefusedAndLeftInPlace) {
    TempDir dir;
    const auto folder = dir.path() / "session";
    write_text(folder / "session.json", GetParam().content);
    const auto store = run(JsonSessionPersistenceStore::open(folder, BlockingRunner(1, nullptr)));
    ASSERT_FALSE(store.has_value());
    // Only the outer message is compared, since the cause below it differs from one kind of damage
    // to another.
    EXPECT_EQ(store.error().message(), "error deserializing session database");
    EXPECT_EQ(read_text(folder / "session.json"), GetParam().content);
    EXPECT_FALSE(std::filesystem::exists(folder / "session.json.tmp"));
}

// Three of the files are not JSON at all: one cut short, one empty and one of 64 NUL bytes. The
// other two parse but lack something required. "missing_member" has no only_files and no
// is_paused, so a member that may be null may still not be absent; "no_torrents" shows that an
// object without its torrents is not taken for an empty session.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedDatabase,
    testing::Values(Damage{"truncated", R"({"torrents":{"0":{"info_hash":"0707070707070707)"}, Damage{"empty", ""},
                    Damage{"zeros", std::string(64, '\0')},
                    Damage{"missing_member",
                           R"({"torrents":{"0":{"info_hash":"0707070707070707070707070707070707070707",)"
                           R"("trackers":[],"output_folder":"/x"}}})"},
                    Damage{"no_torrents", "{}"}),
    [](const testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// The application is asked about a file it may move aside, with its text; the
// store opens empty only when it says it did.
struct UnreadableIndex {
    // The fields from opens on are what the test expects. The torrent count and the next id are
    // read only when the store opens, so the case that is refused just fills them with zeros.
    const char* name;
    std::string content;
    std::optional<bool> answer;  // none: no question asked
    bool opens;
    std::size_t torrents;
    TorrentId next_id;
};

class UnreadableIndexQuestion : public testing::TestWithParam<UnreadableIndex> {};

TEST_P(UnreadableIndexQuestion, OpensEmptyOnlyWhenTheFileWasMovedAside) {
    TempDir dir;
    const auto folder = dir.path() / "session";
    write_text(folder / "session.json", GetParam().content);
    std::vector<std::string> asked;
    // For the readable case no question is expected. Should one come anyway, it gets a yes and is
    // recorded, and the comparison of asked with an empty list fails.
    const auto answer = GetParam().answer.value_or(true);
    // The text arrives as a view that may not outlive the call, so it is copied into asked. The
    // answer is captured by value and the list by reference, since the list is read after the
    // open.
    const auto ask = [&asked, answer](std::string_view text) {
        asked.emplace_back(text);
        return answer;
    };
    const auto store = run(JsonSessionPersistenceStore::open(folder, BlockingRunner(1, nullptr), ask));
    // Checks both the number of questions and their text: one question with the whole content of
    // the file when it cannot be read, and none when it can.
    EXPECT_EQ(asked, GetParam().answer ? std::vector<std::string>{GetParam().content} : std::vector<std::string>{});
    // An ASSERT, because the branches below depend on it: one uses the store and the other its
    // error.
    ASSERT_EQ(store.has_value(), GetParam().opens);
    if (store) {
        EXPECT_EQ(read_all(*store).size(), GetParam().torrents);
        EXPECT_EQ(await((*store)->allocate_id()).value(), GetParam().next_id);
    } else {
        EXPECT_EQ(store.error().message(), "error deserializing session database");
    }
    // The store itself never writes over it.
    EXPECT_EQ(read_text(folder / "session.json"), GetParam().content);
}

// The same truncated text is tried with both answers, so the answer alone decides between an empty
// store whose first id is 0 and an error. In the readable case the one torrent has id 3, so the
// next id is 4 although three lower ones are unused.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableIndexQuestion,
    testing::Values(UnreadableIndex{"truncated_moved", R"({"torrents":{"0":{"info_ha)", true, true, 0, 0},
                    UnreadableIndex{"truncated_kept", R"({"torrents":{"0":{"info_ha)", false, false, 0, 0},
                    UnreadableIndex{"readable",
                                    R"({"torrents":{"3":{"info_hash":"0707070707070707070707070707070707070707",)"
                                    R"("trackers":[],"output_folder":"/x","only_files":null,"is_paused":false}}})",
                                    std::nullopt, true, 1, 4}),
    [](const testing::TestParamInfo<UnreadableIndex>& p) { return std::string(p.param.name); });

TEST(SessionStoreOpen, AFolderThatCannotBeMadeIsAnError) {
    TempDir dir;
    // A regular file where a parent directory is needed makes the creation fail for any user,
    // which missing permissions would not do for root.
    write_text(dir.path() / "file", "x");
    const auto store =
        run(JsonSessionPersistenceStore::open(dir.path() / "file" / "session", BlockingRunner(1, nullptr)));
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(),
              "couldn't create directory \"" + (dir.path() / "file" / "session").string() + "\" for session storage");
}

TEST(SessionStoreOpen, ADatabaseThatCannotBeOpenedIsAnError) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "session" / "session.json");  // a folder in its place
    const auto store = run(JsonSessionPersistenceStore::open(dir.path() / "session", BlockingRunner(1, nullptr)));
    ASSERT_FALSE(store.has_value());
    // The system error lies below the store's own message in the chain, and find() reaches it
    // there. A folder in place of the database gives EISDIR, which must not be treated like a
    // missing file: that one opens as an empty session.
    const swarmkeep::base::Error* os = store.error().find(swarmkeep::base::ErrorKind::system);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->code(), EISDIR);
}

// Saves from many tasks at once on the runtime's blocking threads: the last one to
// finish holds every torrent.
TEST(SessionStoreConcurrency, OverlappingPutsAllReachTheFile) {
    TempDir dir;
    swarmkeep::runtime::Runtime rt(4, 4);
    const BlockingRunner runner = BlockingRunner::for_runtime(rt, 8);
    auto opened = swarmkeep::runtime::block_on(rt, JsonSessionPersistenceStore::open(dir.path(), runner));
    ASSERT_TRUE(opened.has_value());
    const Store store = *opened;
    // Filled completely before the first task starts and not changed afterwards, so that the
    // torrents stay at the same address while the puts read them from other threads.
    std::vector<FakeTorrent> torrents;
    for (int n = 0; n < 24; ++n) {
        torrents.push_back(torrent(n));
    }
    std::vector<std::future<swarmkeep::base::Status>> done;
    for (int n = 0; n < 24; ++n) {
        // With use_future, co_spawn starts the put and returns at once, so many of the 24 can be
        // under way together. Calling each one through block_on would run them one after another
        // and test nothing.
        done.push_back(boost::asio::co_spawn(rt.executor(), store->put_torrent(static_cast<TorrentId>(n), torrents[n]),
                                             boost::asio::use_future));
    }
    // Every put has to be finished before the folder is opened again. get() waits for its task and
    // also throws again any exception that left it.
    for (auto& f : done) {
        ASSERT_TRUE(f.get().has_value());
    }
    const auto reopened = swarmkeep::runtime::block_on(rt, JsonSessionPersistenceStore::open(dir.path(), runner));
    ASSERT_TRUE(reopened.has_value());
    // The lambda captures nothing and takes the store as a parameter, so the coroutine frame holds
    // its own reference to it for the whole read.
    const auto ids = swarmkeep::runtime::block_on(rt, [](Store s) -> awaitable<std::size_t> {
        auto stream = co_await s->read_all_torrents();
        std::size_t n = 0;
        while (auto item = co_await stream->next()) {
            // Counts a record only when it can be read and its metainfo came with it. The total of
            // 24 thus covers session.json and all the .torrent files, not just the number of
            // entries.
            n += item->second.has_value() && item->second->has_torrent_bytes() ? 1 : 0;
        }
        co_return n;
    }(*reopened));
    EXPECT_EQ(ids, 24u);
}

// ---- bitfield files

swarmkeep::Bitfield bits(std::size_t size, std::initializer_list<std::size_t> set) {
    // The size is in bits, and each position listed must be below it.
    swarmkeep::Bitfield b(size);
    for (auto i : set) {
        b.set(i, true);
    }
    return b;
}

TEST_F(SessionStoreTest, BitfieldFilesRoundTrip) {
    const Store store = open();
    const auto file = folder() / (hash_of(9).to_hex() + ".bitv");
    // Nine pieces: two bytes, the second carrying piece 8 in its top bit.
    // (Built outside the coroutines: g++ 12 cannot keep an initializer list across co_await.)
    const swarmkeep::Bitfield first = bits(16, {0, 3, 8});
    const swarmkeep::Bitfield second = bits(8, {7});
    run([&]() -> awaitable<void> {
        auto created = co_await store->create_bitfield(hash_of(9), first);
        EXPECT_TRUE(created.has_value()) << created.error().chain();
        EXPECT_EQ((*created)->as_bytes().size(), 2u);
    }());
    // Piece 0 is the highest bit of the first byte, so pieces 0 and 3 give 0x80 + 0x10 = 0x90, and
    // piece 8 gives 0x80 in the second byte.
    EXPECT_EQ(read_text(file), std::string("\x90\x80", 2));
    EXPECT_FALSE(std::filesystem::exists(folder() / (hash_of(9).to_hex() + ".bitv.tmp")));

    run([&]() -> awaitable<void> {
        auto opened = co_await store->open_bitfield(hash_of(9));
        EXPECT_TRUE(opened.has_value() && *opened);
        const auto& b = (*opened)->bits();
        EXPECT_EQ(b.size(), 16u);
        EXPECT_TRUE(b.get(0) && b.get(3) && b.get(8));
        EXPECT_FALSE(b.get(1) || b.get(9));
        // Set a bit, flush, release: the file follows.
        (*opened)->bits_mut().set(15, true);
        EXPECT_TRUE((*opened)->flush().has_value());
    }());
    // Bit 15 is the lowest bit of the second byte, which turns 0x80 into 0x81; the first byte
    // stays as it was.
    EXPECT_EQ(read_text(file), std::string("\x90\x81", 2));

    // Creating again replaces the file.
    run([&]() -> awaitable<void> { (void)co_await store->create_bitfield(hash_of(9), second); }());
    // The new bitfield has 8 bits with bit 7 set, so the file is the single byte 0x01. It must
    // also shrink from two bytes to one: a leftover second byte would make it open with 16 bits.
    EXPECT_EQ(read_text(file), std::string("\x01", 1));
}

// A run that hands out bitfields marks the folder until a settle finds every
// flush written; a store that finds the mark asks once per torrent for its
// unmarked pieces to be checked, one that does not never asks.
TEST_F(SessionStoreTest, ARunNotSettledAsksForACheckOfUnmarkedPiecesOncePerTorrent) {
    // The presence of this file is what tells the next run that the one before did not end
    // cleanly.
    const auto mark = folder() / "session.active";
    const swarmkeep::Bitfield first = bits(8, {0});
    {
        const Store store = open();
        EXPECT_FALSE(store->last_run_unclean());
        // Opening the store does not create the mark; the first bitfield handed out does, as the
        // check inside the coroutine shows.
        EXPECT_FALSE(std::filesystem::exists(mark));
        run([&]() -> awaitable<void> {
            auto created = co_await store->create_bitfield(hash_of(9), first);
            EXPECT_TRUE(created.has_value());
            EXPECT_TRUE(std::filesystem::exists(mark));
            (*created)->bits_mut().set(1, true);
            EXPECT_TRUE((*created)->flush().has_value());
            // Returns true when the flushes were written within the given time, and that is what
            // removes the mark. The bitfield is still held here, so settling does not depend on
            // its being released first.
            EXPECT_TRUE(co_await store->settle(std::chrono::seconds(10)));
            // Bits 0 and 1 give 0x80 + 0x40 = 0xC0, so the bit set after the creation is on disk
            // by the time settle returns.
            EXPECT_EQ(read_text(folder() / (hash_of(9).to_hex() + ".bitv")), std::string("\xC0", 1));
        }());
        EXPECT_FALSE(std::filesystem::exists(mark));
    }
    {
        const Store store = open();
        EXPECT_FALSE(store->last_run_unclean());
        EXPECT_FALSE(store->recheck_unmarked(hash_of(9)));
        // Opened and never settled: the run ends as a killed one does.
        run([&]() -> awaitable<void> { EXPECT_TRUE((co_await store->open_bitfield(hash_of(9))).has_value()); }());
        EXPECT_TRUE(std::filesystem::exists(mark));
    }
    const Store store = open();
    EXPECT_TRUE(store->last_run_unclean());
    // The first question about a hash is answered yes and the second no, so a caller has to act on
    // the yes when it gets it. Hash 4 has no bitfield and no record here and still gets its own
    // yes: the answer is kept per hash.
    EXPECT_TRUE(store->recheck_unmarked(hash_of(9)));
    EXPECT_FALSE(store->recheck_unmarked(hash_of(9)));
    EXPECT_TRUE(store->recheck_unmarked(hash_of(4)));
}

// The time a torrent was first stored is its add time: written again by a
// re-add, its .torrent file keeps it.
TEST_F(SessionStoreTest, ATorrentKeepsTheTimeItWasFirstStoredAcrossRewrites) {
    const Store store = open();
    EXPECT_EQ(store->stored_since(hash_of(6)), std::nullopt);
    FakeTorrent t = torrent(6);
    ASSERT_TRUE(await(store->put_torrent(1, t)).has_value());
    const auto file = folder() / (hash_of(6).to_hex() + ".torrent");
    // The first entry is the access time and the second the modification time. Setting the file
    // far back makes a rewrite that lost the old time show the present one instead.
    const struct timespec long_ago[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
    // Changing the folder makes the second put a real change of the record, as a re-add to another
    // place would be, while the metainfo stays the same.
    t.folder = "/elsewhere/6";
    ASSERT_TRUE(await(store->put_torrent(1, t)).has_value());
    EXPECT_EQ(store->stored_since(hash_of(6)), std::chrono::sys_seconds(std::chrono::seconds(1'500'000'000)));
}

// A run that opened no bitfield (no torrent, or none started) removes the mark
// an unclean run left once it stops cleanly, so later starts are not unclean.
TEST_F(SessionStoreTest, TheMarkOfAnUncleanRunGoesWithTheNextCleanStopWithoutTorrents) {
    std::filesystem::create_directories(folder());
    // The mark is written by hand and left empty: its presence counts, not its content.
    write_text(folder() / "session.active", "");
    {
        const Store store = open();
        EXPECT_TRUE(store->last_run_unclean());
        // No bitfield was handed out, so there is nothing to wait for, yet settle still has to
        // remove the mark it did not set itself. Otherwise every later start would look unclean.
        EXPECT_TRUE(run(store->settle(std::chrono::seconds(10))));
    }
    EXPECT_FALSE(std::filesystem::exists(folder() / "session.active"));
    EXPECT_FALSE(open()->last_run_unclean());
}

// Temporary files of writes a crash cut short are removed as the store opens;
// another store of the process that has the folder open keeps its own.
TEST_F(SessionStoreTest, TemporaryFilesACrashLeftAreRemovedWhenTheStoreOpens) {
    std::filesystem::create_directories(folder());
    const std::string hex = hash_of(3).to_hex();
    const std::vector<std::string> leftovers = {"session.json.tmp", hex + ".torrent.tmp", hex + ".bitv.tmp",
                                                hex + ".operation.tmp"};
    for (const auto& name : leftovers) {
        write_text(folder() / name, "cut");
    }
    // A file the store does not know. It must survive the cleaning, which is meant for the store's
    // own temporary names and not for everything in the folder.
    write_text(folder() / "notes.txt", "mine");
    const Store store = open();
    for (const auto& name : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(folder() / name)) << name;
    }
    EXPECT_EQ(read_text(folder() / "notes.txt"), "mine");
    // Written while the first store is open, this stands for a save in progress. The store object
    // has to stay alive until the second open is done, since its hold on the folder is what keeps
    // the file from being removed.
    write_text(folder() / "session.json.tmp", "being written");
    const Store second = open();
    EXPECT_EQ(read_text(folder() / "session.json.tmp"), "being written");
}

// An operation's record is on disk from its begin to its end; a store opened
// after a crash finds it, and one opened beside the store running it does not
// take it for interrupted.
TEST_F(SessionStoreTest, AnOperationsRecordLastsFromItsBeginToItsEnd) {
    sp::OperationRecord op;
    op.kind = sp::OperationRecord::Kind::readd;
    op.id = 7;
    op.info_hash = hash_of(7);
    op.from = "/downloads/old";
    op.operation = "move";
    op.to = "/media/new";
    op.only_files = std::vector<std::size_t>{0, 2};
    const auto file = folder() / (hash_of(7).to_hex() + ".operation");
    {
        // This scope ends without end_operation, which leaves the record on disk just as a crash
        // would.
        const Store store = open();
        ASSERT_TRUE(run(store->begin_operation(op)).has_value());
        EXPECT_TRUE(std::filesystem::exists(file));
        // A second store, opened while the first still runs the operation, sees that id 7 is busy
        // elsewhere and does not list it as interrupted. Taking it for interrupted could make two
        // stores carry out the same operation.
        EXPECT_TRUE(open()->operation_elsewhere(7));
        EXPECT_TRUE(open()->interrupted_operations().empty());
    }
    const Store after_crash = open();
    // The whole record is compared, so the kind, both folders and the file selection have to
    // survive the trip through the file.
    EXPECT_EQ(after_crash->interrupted_operations(), std::vector<sp::OperationRecord>{op});
    EXPECT_FALSE(after_crash->operation_elsewhere(7));
    // A removal's end takes the torrent's files with it; a re-add's leaves them.
    write_text(folder() / (hash_of(7).to_hex() + ".torrent"), "d4:infod6:lengthi1eee");
    // With false, ending the operation deletes its record alone; with true, further down, the
    // torrent's stored files go as well. The operation is begun again in between because the first
    // end already removed the record.
    ASSERT_TRUE(run(after_crash->end_operation(hash_of(7), false)).has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(folder() / (hash_of(7).to_hex() + ".torrent")));
    EXPECT_TRUE(after_crash->interrupted_operations().empty());
    ASSERT_TRUE(run(after_crash->begin_operation(op)).has_value());
    ASSERT_TRUE(run(after_crash->end_operation(hash_of(7), true)).has_value());
    EXPECT_FALSE(std::filesystem::exists(folder() / (hash_of(7).to_hex() + ".torrent")));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A record that cannot be read is left where it is, and the store opens.
TEST_F(SessionStoreTest, AnOperationRecordThatCannotBeReadIsLeftInPlace) {
    std::filesystem::create_directories(folder());
    const auto file = folder() / (hash_of(5).to_hex() + ".operation");
    write_text(file, "{\"kind\":\"readd\"");
    // Has to start before the open, because the record is read, and the error logged, while the
    // store opens.
    swarmkeep::log::Capture log;
    const Store store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->interrupted_operations().empty());
    // Leaving the text untouched keeps what it says about the unfinished operation, although the
    // store cannot act on it.
    EXPECT_EQ(read_text(file), "{\"kind\":\"readd\"");
    EXPECT_TRUE(log.contains(swarmkeep::log::Level::error, "cannot read the record of an unfinished operation"));
}

TEST_F(SessionStoreTest, NoBitfieldFileMeansNoneAndRemovingItFails) {
    const Store store = open();
    run([&]() -> awaitable<void> {
        auto opened = co_await store->open_bitfield(hash_of(3));
        EXPECT_TRUE(opened.has_value());
        // A missing file is a success that holds a null pointer, so a caller has to check the
        // pointer as well as the result before using the bitfield.
        EXPECT_EQ(opened->get(), nullptr);
        auto removed = co_await store->remove_bitfield(hash_of(3));
        // Asked for directly, removing a bitfield that is not there is an error, while
        // remove_torrent turns the same situation into a warning.
        EXPECT_FALSE(removed.has_value());
        const auto path = folder() / (hash_of(3).to_hex() + ".bitv");
        EXPECT_EQ(removed.error().message(), "error removing \"" + path.string() + "\"");
    }());
}

// The initial check compares the length with the torrent's piece count; a file of
// the wrong length opens with that length, and an empty one with no bits.
TEST_F(SessionStoreTest, ABitfieldOpensWithTheLengthOfItsFile) {
    const Store store = open();
    write_text(folder() / (hash_of(4).to_hex() + ".bitv"), std::string("\xFF\xFF\xFF", 3));
    write_text(folder() / (hash_of(5).to_hex() + ".bitv"), "");
    run([&]() -> awaitable<void> {
        auto three = co_await store->open_bitfield(hash_of(4));
        EXPECT_EQ((*three)->as_bytes().size(), 3u);
        // Three bytes give 3 * 8 = 24 bits. The file does not say how many pieces the torrent has,
        // so a count that is not a multiple of 8 cannot be told from it and the comparison is left
        // to the caller.
        EXPECT_EQ((*three)->bits().size(), 24u);
        auto empty = co_await store->open_bitfield(hash_of(5));
        // An empty file gives a bitfield of no bits, not the null pointer that stands for a
        // missing file.
        EXPECT_EQ((*empty)->bits().size(), 0u);
    }());
}

TEST_F(SessionStoreTest, BitfieldsByTorrentId) {
    const Store store = open();
    ASSERT_TRUE(await(store->put_torrent(6, torrent(6))).has_value());
    const swarmkeep::Bitfield one = bits(8, {1});
    run([&]() -> awaitable<void> {
        // The overloads that take an id find the hash through the stored record, so the torrent
        // has to be put first. Naming the type TorrentId makes plain which overload is meant.
        auto created = co_await store->create_bitfield(TorrentId{6}, one);
        EXPECT_TRUE(created.has_value());
        auto missing = co_await store->open_bitfield(TorrentId{7});
        // An unknown id is an error here, while opening by a hash that has no file gives a null
        // bitfield: without a record there is no hash to look for.
        EXPECT_EQ(missing.error().chain(), "not found");
        auto no_remove = co_await store->remove_bitfield(TorrentId{7});
        EXPECT_EQ(no_remove.error().chain(), "not found");
    }());
    // The file is named after the torrent's hash and not its id, so a bitfield created by id can
    // also be found by hash.
    EXPECT_TRUE(std::filesystem::exists(folder() / (hash_of(6).to_hex() + ".bitv")));
}

}  // namespace
