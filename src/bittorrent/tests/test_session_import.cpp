// The import from another client through the torrent service: each of the five
// sources brings its torrent with its save folder and label, the data already on
// disk is checked instead of downloaded, and the torrent seeds to one of our
// engines; a second import skips it; a cancelled import takes back only what it
// added; the predecessor's settings pass an allow-list; a source that cannot be
// read changes nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "bittorrent/session.hpp"
#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "core/bencode_scan.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "support/wren_fixture.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_handle.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace migrate = bittorrent::migrate;
using migrate::MigrationSource;
using namespace std::chrono_literals;
using fw_test::make_wrenfield;
using fw_test::sql_blob;
using fw_test::sql_text;

// The tests treat this folder as read-only input. The builders below copy from it into the test's
// own folder, because the save paths inside have to be rewritten for the run.
const fs::path fixtures = fs::path(FW_TEST_DATA_DIR) / "import";

// One bencoded string: the length in bytes, a colon, then the raw bytes, so bstr("Music") gives
// 5:Music. The length counts bytes, not characters, which keeps paths with non-ASCII letters
// correct.
std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// The payload the fixtures were made over: byte i = (i * 31 + seed) % 251.
void write_pattern(const fs::path& path, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // With seed 3 the bytes start 3, 34, 65, and i = 8 wraps to (248 + 3) % 251 = 0. The
        // pattern repeats every 251 bytes, and 32768 is no multiple of that, so consecutive full
        // pieces of 32768 bytes differ and a piece in the wrong place fails its hash.
        bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the bytes are written out
    // before the next statement can read the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// string rather than an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The dictionary with the text value of one top-level key replaced, the rest unchanged.
std::string with_text(std::string dict, std::string_view key, std::string_view value) {
    // A view into the local copy of dict, and raw below points into the same bytes. Neither may be
    // used after the replace, which can move the string's storage.
    const auto whole = swarmkeep_bencode::as_bytes(dict);
    const auto raw = core::bencode_scan::dict_value(whole, key);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one. On a missing key the test fails and the dictionary comes back
    // unchanged.
    EXPECT_TRUE(raw) << key;
    if (raw) {
        // The offset is taken while the view is still valid. The span covers the whole encoded
        // value with its length prefix, so 3:abc is replaced by the complete bstr of the new text
        // and the new length may differ.
        const auto at = static_cast<std::size_t>(raw->data() - whole.data());
        dict.replace(at, raw->size(), bstr(value));
    }
    return dict;
}

swarmkeep_bencode::ByteBuffer to_buffer(std::string_view bytes) {
    const auto view = swarmkeep_bencode::as_bytes(bytes);
    return {view.begin(), view.end()};
}

// The expected hash is computed from the torrent's own bytes, for torrents made during the run.
// The message after EXPECT_TRUE is evaluated only on failure, so error() is not touched when
// parsing worked.
std::string hash_of(const std::string& torrent) {
    auto meta = swarmkeep_bencode::parse_torrent(swarmkeep_bencode::as_bytes(torrent));
    EXPECT_TRUE(meta) << meta.error().chain();
    return meta ? meta->info_hash.to_hex() : std::string();
}

// Makes a torrent over a file or a folder and returns its bytes, or an empty string after a
// recorded failure. No tracker is set here, so the sources built on it leave Prepared::trackers
// empty.
std::string created_torrent(const fs::path& source) {
    bittorrent::torrent_create::TorrentCreateOptions options;
    options.source = source;
    options.piece_size = 32768;
    auto made = bittorrent::torrent_create::create(options);
    EXPECT_TRUE(made) << made.error().chain();
    return made ? std::string(swarmkeep_bencode::as_text(*made)) : std::string();
}

// One source written into a test folder, with its torrent's data beside it.
struct Prepared {
    // What the import is pointed at: the client's own folder, not the data.
    fs::path location;
    std::string hash;
    // The torrent's files, relative to content.
    std::vector<std::string> files;
    // Where the files lie (the folder the service lists as the save path).
    fs::path content;
    // The label the list must show after the import; empty when the source gives none.
    std::string label;
    // The tiers the imported torrent announces to, where the test knows them.
    std::optional<std::vector<std::vector<std::string>>> trackers;
};

Prepared qbittorrent_source(const fs::path& dir) {
    const fs::path data = dir / "data";
    // Size and seed must stay as they are: the torrent comes ready-made from the fixtures with a
    // fixed hash, so other bytes would fail the check and the torrent would never seed.
    write_pattern(data / "qbt-alpha.bin", 200000, 3);
    const fs::path backup = dir / "qBittorrent" / "BT_backup";
    fs::create_directories(backup);
    for (const auto& entry : fs::directory_iterator(fixtures / "qbittorrent" / "BT_backup")) {
        std::string bytes = read_bytes(entry.path());
        if (entry.path().extension() == ".fastresume") {
            // The resume file names the folder under two keys. Both get this run's folder, so the
            // result does not depend on which one the import reads.
            bytes = with_text(with_text(bytes, "qBt-savePath", data.string()), "save_path", data.string());
        }
        write(backup / entry.path().filename(), bytes);
    }
    // qBittorrent keeps the trackers in the resume file; its .torrent has none.
    return {dir / "qBittorrent",
            "c9e0e02e385eaaea46f3c99440293dd800e57ecb",
            {"qbt-alpha.bin"},
            data,
            "Films",
            {{{"http://127.0.0.1:1/announce"}}}};
}

Prepared transmission_source(const fs::path& dir) {
    const fs::path data = dir / "data";
    // As with the qBittorrent data, size and seed belong to a fixture torrent and cannot be
    // changed alone.
    write_pattern(data / "tr-beta.bin", 150000, 5);
    // Both fixture files are named after this hash, which is also the one the test later looks the
    // torrent up by.
    const std::string name = "a7181ba863aa9149df59c71910f389cf932d0b29";
    const fs::path folder = dir / "transmission";
    write(folder / "torrents" / (name + ".torrent"),
          read_bytes(fixtures / "transmission" / "torrents" / (name + ".torrent")));
    // The copied resume file changes in its destination alone; the label Shows comes from the
    // fixture as it is.
    write(
        folder / "resume" / (name + ".resume"),
        with_text(read_bytes(fixtures / "transmission" / "resume" / (name + ".resume")), "destination", data.string()));
    return {folder, name, {"tr-beta.bin"}, data, "Shows", {{{"http://127.0.0.1:1/announce"}}}};
}

Prepared utorrent_source(const fs::path& dir) {
    // A torrent of two files: uTorrent's path names its folder, whose parent is the save folder.
    const fs::path data = dir / "data";
    write_pattern(data / "ut-set" / "a.bin", 90000, 7);
    write_pattern(data / "ut-set" / "sub" / "b.bin", 40000, 8);
    // Made over the folder, so the torrent has two files and its name is ut-set.
    const std::string torrent = created_torrent(data / "ut-set");
    const fs::path folder = dir / "uTorrent";
    write(folder / "ut-set.torrent", torrent);
    // Written by hand as d, 10:.fileguard, 1:0, 14:ut-set.torrent, then a dictionary with labels
    // as the list l5:Musice and the path, and two closing e. The keys are in bencode's sorted
    // order. The .fileguard entry is a string, not a torrent's dictionary, and must not count as a
    // failed torrent. The path ends in a slash, which must not change the folder found.
    write(folder / "resume.dat", "d" + bstr(".fileguard") + bstr("0") + bstr("ut-set.torrent") + "d6:labelsl" +
                                     bstr("Music") + "e4:path" + bstr((data / "ut-set").string() + "/") + "ee");
    // The content folder is data/ut-set, since the list shows a multi-file torrent's own folder as
    // its save path. The omitted last member leaves trackers without a value, so the tracker check
    // is skipped.
    return {folder, hash_of(torrent), {"a.bin", "sub/b.bin"}, data / "ut-set", "Music"};
}

Prepared bitcomet_source(const fs::path& dir) {
    const fs::path data = dir / "data";
    write_pattern(data / "bc-delta.bin", 120000, 9);
    const std::string torrent = created_torrent(data / "bc-delta.bin");
    const fs::path folder = dir / "BitComet";
    write(folder / "torrents" / "bc-delta.torrent", torrent);
    // The XML has the same base name as the .torrent. Its Comment also holds something that looks
    // like a path, so the test passes only if the folder is taken from SaveFolder.
    write(folder / "torrents" / "bc-delta.xml",
          "<?xml version=\"1.0\"?><BitComet><Comment>/nowhere</Comment><TaskInfo><SaveFolder>" + data.string() +
              "</SaveFolder></TaskInfo></BitComet>");
    return {folder, hash_of(torrent), {"bc-delta.bin"}, data, ""};
}

// Stores a label straight in the database and reads the list back to learn the id it was given.
// Returns -1 if the name is not found.
std::int32_t make_label(const core::DatabaseHandle& db, const std::string& name) {
    core::Label label;
    label.name = name;
    EXPECT_TRUE(core::database::upsert_label(db, label));
    const auto labels = core::database::list_labels(db).value();
    for (const auto& l : labels) {
        if (l.name == name) {
            return l.id;
        }
    }
    return -1;
}

// The service is not started here: each test calls quiet.start() itself, so that it can first put
// labels or triggers into the database the service will use.
class ImportTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Empty when a test ended before its service was started.
        if (service) {
            service->save_running_state();
        }
    }

    // The import without clearing the list first, which is the false passed below. Tests that want
    // the list cleared call import_from_client directly.
    bs::ImportOutcome import(MigrationSource source, const fs::path& location, bool copy_settings = false,
                             const bs::ImportProgressSink& sink = {}) {
        return service->import_from_client(source, location, false, copy_settings, cancel, sink);
    }

    // A copy: the handle shares the one database.
    [[nodiscard]] core::DatabaseHandle database() const { return quiet.store().config().database(); }

    // One of our engines downloads the torrent from the service alone.
    void leech_and_compare(const Prepared& p) {
        bittorrent::testing::Engines engines(dir.path() / "engines");
        auto leecher = engines.start(bittorrent::testing::loopback_session_options());
        // A failed ASSERT leaves this helper only. The failure is recorded, but the calling test
        // carries on with its next statement.
        ASSERT_TRUE(leecher);
        const std::string torrent_bytes = torrent_for(p);
        ASSERT_FALSE(torrent_bytes.empty());
        const auto buffer = std::make_shared<const swarmkeep_bencode::ByteBuffer>(to_buffer(torrent_bytes));
        const fs::path out = dir.path() / "leech";
        // The service's loopback address is the one peer handed over, and the output folder starts
        // without the data, so the bytes compared below have come over the connection.
        auto handle = engines.add(*leecher, swarmkeep::session::AddTorrentFileBytes{buffer}, out, false,
                                  {bittorrent::testing::loopback(quiet.listen_port())});
        ASSERT_TRUE(handle);
        ASSERT_TRUE(bittorrent::testing::wait_until([&] { return bittorrent::testing::finished(handle); }, 60s));
        // An engine puts a multi-file torrent in a folder named after it: leech/ut-set/a.bin. A
        // single file lies directly in the output folder: leech/qbt-alpha.bin.
        const fs::path leeched = p.files.size() > 1 ? out / p.content.filename() : out;
        for (const auto& file : p.files) {
            EXPECT_EQ(read_bytes(leeched / file), read_bytes(p.content / file)) << file;
        }
    }

    // The .torrent the source holds (for the leecher).
    std::string torrent_for(const Prepared& p) {
        // Takes the first .torrent it meets, so a prepared source should hold exactly one.
        for (const auto& entry : fs::recursive_directory_iterator(p.location)) {
            if (entry.path().extension() == ".torrent") {
                return read_bytes(entry.path());
            }
        }
        // The predecessor keeps only the info dictionary.
        return torrent_bytes_of_wren;
    }

    // Declared first and so destroyed last: the service pointer and the quiet profile are released
    // before the folder that holds the torrents' data.
    bittorrent::testing::TempDir dir;
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<bs::Session> service;
    // One flag shared by the imports of a test. Nothing resets it, so once a test sets it, later
    // imports in that test would see it too.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::string torrent_bytes_of_wren;
};

struct SourceCase {
    // Becomes the end of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    MigrationSource source;
};

class ImportFrom : public ImportTest, public ::testing::WithParamInterface<SourceCase> {
protected:
    // Four sources are plain functions of a folder. Wrenfield leaves the switch instead, because
    // it needs the fixture's database for its label and its member for the torrent's bytes.
    Prepared prepare() {
        const fs::path root = dir.path() / "client";
        switch (GetParam().source) {
        case MigrationSource::QBittorrent:
            return qbittorrent_source(root);
        case MigrationSource::Transmission:
            return transmission_source(root);
        case MigrationSource::UTorrent:
            return utorrent_source(root);
        case MigrationSource::BitComet:
            return bitcomet_source(root);
        case MigrationSource::Wrenfield:
            break;
        }
        // The predecessor: a torrent with its info dictionary in the resume data
        // (and its folder there), and a row with neither that is skipped.
        const fs::path data = root / "data";
        write_pattern(data / "wren-eps.bin", 100000, 11);
        torrent_bytes_of_wren = created_torrent(data / "wren-eps.bin");
        // The raw bytes of the info dictionary are taken over unparsed. The info hash is computed
        // over exactly these bytes, so encoding them anew could change it.
        const auto info = core::bencode_scan::dict_value(swarmkeep_bencode::as_bytes(torrent_bytes_of_wren), "info");
        const std::string info_text(swarmkeep_bencode::as_text(*info));
        const std::string hash = hash_of(torrent_bytes_of_wren);
        // The old row refers to its label by number. Using the id from this profile's database is
        // what lets the import show Docs; an id unknown here gives no label, as the purge test
        // shows with 99.
        const std::int32_t label = make_label(database(), "Docs");
        // The keys info and save_path are in sorted order. The info value goes in without a length
        // prefix, being a dictionary and not a string.
        const std::string resume = "d4:info" + info_text + "9:save_path" + bstr(data.string()) + "e";
        const fs::path file = root / "Wrenfield" / "Wrenfield.sqlite";
        // The last row's hash, forty times e, has neither resume data nor a magnet link. It is the
        // one entry that the test expects in failed and in problems.
        make_wrenfield(file,
                       {"insert into torrent values (" + sql_text(hash) + ", 0, " + std::to_string(label) + ")",
                        "insert into torrent_resume_data values (" + sql_text(hash) + ", " + sql_blob(resume) + ")",
                        "insert into torrent values ('" + std::string(40, 'e') + "', 1, NULL)"});
        return {root / "Wrenfield", hash, {"wren-eps.bin"}, data, "Docs"};
    }
};

TEST_P(ImportFrom, BringsTheTorrentWithFolderAndLabelChecksItsDataAndSeeds) {
    const Prepared p = prepare();
    // Started after prepare(), so the Wrenfield case's label is already stored when the service
    // comes up.
    service = quiet.start();
    ASSERT_TRUE(service);
    std::vector<bs::ImportProgress::Stage> stages;
    const auto outcome = import(GetParam().source, p.location, false,
                                [&](const bs::ImportProgress& step) { stages.push_back(step.stage); });
    ASSERT_EQ(outcome.status, bs::ImportOutcome::Status::Finished) << outcome.error;
    EXPECT_EQ(outcome.added, 1U);
    EXPECT_EQ(outcome.skipped, 0U);
    // The predecessor's row without resume data or link is reported.
    const std::uint64_t unreadable = GetParam().source == MigrationSource::Wrenfield ? 1 : 0;
    EXPECT_EQ(outcome.failed, unreadable);
    EXPECT_EQ(outcome.problems.size(), unreadable);
    // Guards front() and back(), which may not be called on an empty vector. The stages in between
    // are not checked.
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), bs::ImportProgress::Stage::Scanning);
    EXPECT_EQ(stages.back(), bs::ImportProgress::Stage::Finished);

    // No peer exists yet, so seeding means the files on disk were checked and kept.
    const auto row = bittorrent::testing::wait_for_row(
        *service, p.hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 60s);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, bs::TorrentStatus::Uploading) << row->error;
    EXPECT_EQ(row->progress, 1.0F);
    EXPECT_EQ(fs::path(row->save_path), p.content);
    EXPECT_EQ(row->label, p.label);
    // Known only for the sources whose fixtures name a tracker.
    if (p.trackers) {
        EXPECT_EQ(service->trackers(p.hash), *p.trackers);
    }
    leech_and_compare(p);

    // A second import finds it already here.
    const auto again = import(GetParam().source, p.location);
    EXPECT_EQ(again.status, bs::ImportOutcome::Status::Finished);
    EXPECT_EQ(again.added, 0U);
    // The torrent counts as skipped because its hash is already in the list, and nothing is added
    // twice.
    EXPECT_EQ(again.skipped, 1U);
}

INSTANTIATE_TEST_SUITE_P(Sources, ImportFrom,
                         ::testing::Values(SourceCase{"Wrenfield", MigrationSource::Wrenfield},
                                           SourceCase{"qBittorrent", MigrationSource::QBittorrent},
                                           SourceCase{"uTorrent", MigrationSource::UTorrent},
                                           SourceCase{"BitComet", MigrationSource::BitComet},
                                           SourceCase{"Transmission", MigrationSource::Transmission}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ImportTest, CancelTakesBackOnlyWhatThisRunAdded) {
    // Three torrents; the first in hash order is in the list already, with its data.
    const fs::path data = dir.path() / "data";
    // The hash comes first so that sorting the pairs sorts by hash. After the sort, torrents[i]
    // need not belong to file t<i>.bin any more.
    std::vector<std::pair<std::string, std::string>> torrents;  // hash, bytes
    for (unsigned i = 0; i < 3; ++i) {
        const fs::path file = data / ("t" + std::to_string(i) + ".bin");
        write_pattern(file, 50000, 20 + i);
        const std::string bytes = created_torrent(file);
        torrents.emplace_back(hash_of(bytes), bytes);
    }
    std::ranges::sort(torrents);
    const fs::path ut = dir.path() / "uTorrent";
    std::string resume = "d";
    // Matched to the sorted torrents. Old belongs to the one already in the list, so it must
    // create no label; Fresh is created and must go again; the third would reuse Existing, but its
    // torrent is never kept.
    const char* labels[] = {"Old", "Fresh", "  existing  "};
    for (std::size_t i = 0; i < torrents.size(); ++i) {
        write(ut / (torrents[i].first + ".torrent"), torrents[i].second);
        // The torrents are sorted by hash, so these keys come out in ascending order, as a
        // bencoded dictionary requires. The path ends in x, which is no file here; what matters is
        // its parent, the folder with the data.
        resume += bstr(torrents[i].first + ".torrent") + "d5:label" + bstr(labels[i]) + "4:path" +
                  bstr((data / "x").string()) + "e";
    }
    write(ut / "resume.dat", resume + "e");
    const std::int32_t existing_label = make_label(database(), "Existing");

    service = quiet.start();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{to_buffer(torrents[0].second)},
                                     bs::AddTorrentOptions{.save_path = data.string()}));
    // The add can return before the torrent is listed. Without this wait the import might not find
    // it and would add it instead of skipping it.
    ASSERT_TRUE(bittorrent::testing::wait_until([&] { return service->contains(torrents[0].first); }, 30s));

    // Cancelled while the third torrent waits: the first was skipped, the second added.
    const auto outcome = import(MigrationSource::UTorrent, ut, false, [&](const bs::ImportProgress& step) {
        // The flag is set from inside the progress call, so the cancel falls at a fixed step of
        // the run and does not depend on timing.
        if (step.stage == bs::ImportProgress::Stage::Adding && step.done == 1) {
            cancel->store(true);
        }
    });
    EXPECT_EQ(outcome.status, bs::ImportOutcome::Status::Cancelled);
    EXPECT_EQ(outcome.skipped, 1U);
    // A torrent taken out again is counted in undone and no longer in added.
    EXPECT_EQ(outcome.added, 0U);
    EXPECT_EQ(outcome.undone, 1U);
    EXPECT_TRUE(service->contains(torrents[0].first));
    EXPECT_FALSE(service->contains(torrents[1].first));
    EXPECT_FALSE(service->contains(torrents[2].first));
    // Its own label is gone, the one that was there stays.
    const auto labels_now = service->labels();
    // Also guards begin() on the next line. Two labels here would mean that Fresh or Old was left
    // behind.
    ASSERT_EQ(labels_now.size(), 1U);
    EXPECT_EQ(labels_now.begin()->first, existing_label);
    // Files are never touched.
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_TRUE(fs::exists(data / ("t" + std::to_string(i) + ".bin")));
    }
    // Bring the i18n line along: the user reads how many came out again.
    const auto tr = i18n::load_translations(dir.path() / "no-lang", "en-US");
    EXPECT_EQ(bs::import_outcome_text(outcome, tr),
              "Cancelled. 1 torrents were removed again. Nothing on disk was touched.");
}

TEST_F(ImportTest, ALabelDifferingOnlyInCaseIsReusedAndBlanksGiveNone) {
    const fs::path data = dir.path() / "data";
    const fs::path ut = dir.path() / "uTorrent";
    std::string resume = "d";
    std::map<std::string, std::string> label_of;
    // The first matches Existing once the blanks around it are cut and case is ignored; the second
    // is nothing but blanks.
    const char* labels[] = {"  existing  ", "   "};
    for (unsigned i = 0; i < 2; ++i) {
        const fs::path file = data / ("l" + std::to_string(i) + ".bin");
        write_pattern(file, 40000, 40 + i);
        const std::string bytes = created_torrent(file);
        write(ut / ("l" + std::to_string(i) + ".torrent"), bytes);
        // Keyed by hash, which is how the service is asked afterwards. The expected spelling is
        // the stored label's, not the one in the source.
        label_of[hash_of(bytes)] = i == 0 ? "Existing" : "";
        resume += bstr("l" + std::to_string(i) + ".torrent") + "d5:label" + bstr(labels[i]) + "4:path" +
                  bstr((data / "x").string()) + "e";
    }
    write(ut / "resume.dat", resume + "e");
    make_label(database(), "Existing");
    service = quiet.start();
    ASSERT_TRUE(service);
    const auto outcome = import(MigrationSource::UTorrent, ut);
    EXPECT_EQ(outcome.added, 2U);
    // Still the one label made above: neither the lower-case spelling nor the blank one has
    // created another.
    EXPECT_EQ(service->labels().size(), 1U);
    for (const auto& [hash, label] : label_of) {
        const auto row = service->torrent(hash);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->label, label);
    }
}

TEST_F(ImportTest, PurgeRemovesTheListFirstAndAPredecessorLabelThisProfileLacksIsLeftOff) {
    // A magnet link waits for its metadata: no data is needed for it.
    const std::string hash(40, 'd');
    // The import is given the database file itself here, while the parameterised test passes the
    // folder around it; both must work.
    const fs::path file = dir.path() / "Wrenfield" / "Wrenfield.sqlite";
    // Label id 99 is not in this profile's database, which is the case the last part of the test
    // looks at.
    make_wrenfield(file, {"insert into torrent values ('" + hash + "', 0, 99)",
                          "insert into torrent_magnet_uri values ('" + hash + "', 'magnet:?xt=urn:btih:" + hash +
                              "', '" + (dir.path() / "data").string() + "')"});
    service = quiet.start();
    ASSERT_TRUE(service);
    const std::string old_hash(40, 'f');
    // Something for the purge to remove, again a magnet link so that it needs no data.
    ASSERT_TRUE(service->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + old_hash}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(service->contains(old_hash));
    std::vector<bs::ImportProgress> steps;
    const auto outcome = service->import_from_client(MigrationSource::Wrenfield, file, true, false, cancel,
                                                     [&](const bs::ImportProgress& step) { steps.push_back(step); });
    EXPECT_EQ(outcome.status, bs::ImportOutcome::Status::Finished);
    EXPECT_EQ(outcome.added, 1U);
    EXPECT_FALSE(service->contains(old_hash));
    EXPECT_TRUE(service->contains(hash));
    ASSERT_GE(steps.size(), 2U);
    // The step right after the first one. It reports 0 of 1: one torrent to remove and none
    // removed yet, so the purge comes before any add.
    EXPECT_EQ(steps[1].stage, bs::ImportProgress::Stage::Purging);
    EXPECT_EQ(steps[1].done, 0U);
    EXPECT_EQ(steps[1].total, 1U);
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->label, "");
    // The torrent's own row is stored, which a label id of another database would have prevented.
    const auto stored = core::database::list_info_hashes(database());
    ASSERT_TRUE(stored) << stored.error().chain();
    // Exactly one hash: the new torrent's row was written and the purged one's row is gone from
    // the database, not just from the list.
    EXPECT_EQ(*stored, std::vector<std::string>{hash});
}

TEST_F(ImportTest, PredecessorSettingsPassTheAllowListAndAFailedWriteIsNotCounted) {
    const fs::path file = dir.path() / "Wrenfield" / "Wrenfield.sqlite";
    make_wrenfield(file, {
                             // Taken over.
                             "insert into setting values ('libtorrent.active_limit', '7', '15')",
                             "insert into setting values ('ui.show_status_bar', 'false', 'true')",
                             // Refused by this database (below): reported, not counted.
                             "insert into setting values ('theme_id', '\"dark\"', NULL)",
                             // Never taken over.
                             "insert into setting values ('webui.bind_address', '\"0.0.0.0\"', NULL)",
                             "insert into setting values ('webui.enabled', 'true', NULL)",
                             "insert into setting values ('update_checks.url', '\"http://evil.example/r\"', NULL)",
                             "insert into setting values ('geoip.database_url', '\"http://evil.example/g\"', NULL)",
                             "insert into setting values ('plugins.grants', '{\"x\":[\"http\"]}', NULL)",
                             "insert into setting values ('libtorrent.proxy_password', '\"hunter2\"', NULL)",
                             "insert into setting values ('webui.password_hash', '\"$argon2id$x\"', NULL)",
                             // Unknown here: changes nothing.
                             "insert into setting values ('no.such.key', '1', NULL)",
                             // Empty values are not settings.
                             "insert into setting values ('network.strict', '', NULL)",
                         });
    {
        // The block ends the lock before the service starts using the same database.
        auto guard = database().lock();
        ASSERT_TRUE(
            guard->connection.exec("create trigger refuse before update on setting when new.key = 'theme_id' "
                                   "begin select raise(abort, 'refused'); end;"));
    }
    service = quiet.start();
    ASSERT_TRUE(service);
    // Compared with the value after the import, so the test does not depend on what the default
    // address is.
    const auto before = core::database::get_setting_raw(database(), "webui.bind_address").value();
    const auto outcome = import(MigrationSource::Wrenfield, file, true);
    ASSERT_EQ(outcome.status, bs::ImportOutcome::Status::Finished) << outcome.error;
    // The active limit and the status bar. The theme passes the allow-list too, but its write is
    // refused by the trigger, so it shows up in problems instead.
    EXPECT_EQ(outcome.settings_copied, 2U);
    EXPECT_EQ(core::database::get_setting_raw(database(), "libtorrent.active_limit").value().text, "7");
    EXPECT_EQ(core::database::get_setting_raw(database(), "ui.show_status_bar").value().text, "false");
    EXPECT_EQ(core::database::get_setting_raw(database(), "webui.bind_address").value(), before);
    // Sorted in a copy, so the order in which the import reports the keys does not matter. The
    // unknown key and the empty value are missing from the list: they are dropped without being
    // reported as held back.
    std::vector<std::string> held_back = outcome.settings_held_back;
    std::ranges::sort(held_back);
    EXPECT_EQ(held_back, (std::vector<std::string>{"geoip.database_url", "libtorrent.proxy_password", "plugins.grants",
                                                   "update_checks.url", "webui.bind_address", "webui.enabled",
                                                   "webui.password_hash"}));
    ASSERT_EQ(outcome.problems.size(), 1U);
    EXPECT_EQ(outcome.problems[0].entry, "theme_id");
    const auto tr = i18n::load_translations(dir.path() / "no-lang", "en-US");
    // The source has no torrents, hence the two zeros, and the 2 is settings_copied.
    EXPECT_EQ(bs::import_outcome_text(outcome, tr), "Imported 0, skipped 0 already here. 2 settings copied.");
}

TEST_F(ImportTest, ASourceThatCannotBeReadFailsAndChangesNothing) {
    service = quiet.start();
    ASSERT_TRUE(service);
    const auto outcome =
        service->import_from_client(MigrationSource::Transmission, dir.path() / "absent", true, false, cancel, {});
    EXPECT_EQ(outcome.status, bs::ImportOutcome::Status::Failed);
    // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(outcome.error.rfind("reading ", 0), 0U) << outcome.error;
    const auto tr = i18n::load_translations(dir.path() / "no-lang", "en-US");
    EXPECT_EQ(bs::import_outcome_text(outcome, tr), outcome.error);
}

TEST(ImportProgressText, ShowsTheStageAndItsCountsWhenThereIsATotal) {
    const auto tr = i18n::load_translations(fs::path("no-lang"), "en-US");
    using Stage = bs::ImportProgress::Stage;
    // Joins both parts with a bar, so an empty part stays visible: a total of 0 gives no detail
    // and the result ends in the bar.
    const auto text = [&](Stage stage, std::uint64_t done, std::uint64_t total) {
        const auto shown =
            bs::import_progress_text(bs::ImportProgress{stage, done, total}, MigrationSource::UTorrent, tr);
        return shown.text + "|" + shown.detail;
    };
    // The two escapes are the UTF-8 bytes of the micro sign. The second one ends before the T,
    // which is not a hex digit; a letter from A to F there would be read as part of it.
    EXPECT_EQ(text(Stage::Scanning, 0, 0), "Reading \xC2\xB5Torrent...|");
    EXPECT_EQ(text(Stage::Purging, 64, 130), "Clearing the current list...|64 / 130");
    EXPECT_EQ(text(Stage::Adding, 3, 7), "Adding torrents...|3 / 7");
    EXPECT_EQ(text(Stage::Undoing, 0, 2), "Undoing...|0 / 2");
    // Finished has no text of its own, but its counts are still shown because the total is not 0.
    EXPECT_EQ(text(Stage::Finished, 7, 7), "|7 / 7");
}

}  // namespace
