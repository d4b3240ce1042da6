// The readers of other clients' data: where a picked folder leads, what each
// client's files give (save folder, label, info hash), and the malformed entries
// that are reported one by one while the rest is read.
#include <gtest/gtest.h>

#include <fstream>

#include "bittorrent/migrate.hpp"
#include "bittorrent/wren_import.hpp"
#include "support/wren_fixture.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace migrate = bittorrent::migrate;
using migrate::MigrationSource;

std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// A one-file v1 torrent; name varies the info hash.
std::string v1_info(std::string_view name) {
    return "d6:lengthi3e4:name" + bstr(name) + "12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "e";
}
std::string torrent_of(const std::string& info) { return "d8:announce" + bstr("http://t/a") + "4:info" + info + "e"; }
std::string sha1_hex(const std::string& info) {
    return swarmkeep_bencode::sha1(swarmkeep_bencode::as_bytes(info)).to_hex();
}

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

const std::atomic<bool> not_cancelled(false);

class MigrateTest : public ::testing::Test {
protected:
    fw_test::TempDir dir;
};

// --- locations

struct ResolveCase {
    const char* name;
    MigrationSource source;
    const char* picked;    // below the test folder
    const char* expected;  // below the test folder
};

class ResolveSource : public MigrateTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveSource, FindsTheDataAtBelowOrAboveThePickedFolder) {
    write(dir.path() / "Roaming" / "qBittorrent" / "BT_backup" / "x.fastresume", "d");
    write(dir.path() / "Local" / "Wrenfield" / "Wrenfield.sqlite", "");
    const auto found = migrate::resolve_source(GetParam().source, dir.path() / GetParam().picked);
    ASSERT_TRUE(found);
    EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(dir.path() / GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveSource,
    ::testing::Values(
        ResolveCase{"qbt_profile", MigrationSource::QBittorrent, "Roaming/qBittorrent", "Roaming/qBittorrent"},
        ResolveCase{"qbt_backup_child", MigrationSource::QBittorrent, "Roaming/qBittorrent/BT_backup",
                    "Roaming/qBittorrent"},
        ResolveCase{"qbt_above", MigrationSource::QBittorrent, "Roaming", "Roaming/qBittorrent"},
        ResolveCase{"wren_file", MigrationSource::Wrenfield, "Local/Wrenfield/Wrenfield.sqlite",
                    "Local/Wrenfield/Wrenfield.sqlite"},
        ResolveCase{"wren_folder", MigrationSource::Wrenfield, "Local/Wrenfield", "Local/Wrenfield/Wrenfield.sqlite"},
        ResolveCase{"wren_above", MigrationSource::Wrenfield, "Local", "Local/Wrenfield/Wrenfield.sqlite"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MigrateTest, AFolderWithoutTheDataIsNotASource) {
    fs::create_directories(dir.path() / "empty");
    EXPECT_FALSE(migrate::resolve_source(MigrationSource::BitComet, dir.path() / "empty"));
    EXPECT_FALSE(migrate::looks_like_source(MigrationSource::Transmission, dir.path() / "empty"));
}

// --- save folders read from other clients' files

struct FolderCase {
    const char* name;
    const char* text;
    bool accepted;
};

class SaveFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SaveFolder, OnlyAnAbsoluteFolderWithoutDotComponentsIsTaken) {
    EXPECT_EQ(migrate::checked_save_path(GetParam().text).has_value(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFolder,
    ::testing::Values(FolderCase{"posix", "/data/films", true}, FolderCase{"drive_root", "D:\\", true},
                      FolderCase{"drive_folder", "D:/dl/tv", true}, FolderCase{"unc", "\\\\nas\\share\\tv", true},
                      FolderCase{"empty", "", false}, FolderCase{"relative", "dl/tv", false},
                      FolderCase{"drive_relative", "D:dl", false}, FolderCase{"dot_dot", "/data/../etc", false},
                      FolderCase{"dot_dot_windows", "C:\\dl\\..\\..\\Windows", false},
                      FolderCase{"trailing_dot_dot", "/data/..", false}, FolderCase{"dot", "/data/./x", false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- items

TEST_F(MigrateTest, AV2OnlyTorrentIsNamedByItsFullV2Hash) {
    const std::string info = "d12:meta versioni2e4:name1:ae";
    const auto item = migrate::torrent_item(torrent_of(info), std::nullopt, std::nullopt);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->info_hash, swarmkeep_bencode::sha256(swarmkeep_bencode::as_bytes(info)).to_hex());
    EXPECT_EQ(item->info_hash.size(), 64U);
}

TEST_F(MigrateTest, UTorrentTakesTorrentEntriesWithTheirFolderAndLabel) {
    write(dir.path() / "ut" / "a.torrent", torrent_of(v1_info("a")));
    write(dir.path() / "elsewhere" / "b.torrent", torrent_of(v1_info("b")));
    const std::string absolute_b = (dir.path() / "elsewhere" / "b.torrent").string();
    const std::string resume = "d" + bstr(".fileguard") + bstr("x") +
                               // A file right on a drive: the drive root is its folder.
                               bstr("a.torrent") + "d5:label" + bstr("tv") + "4:path" + bstr("D:\\a.mkv") + "e" +
                               bstr(absolute_b) + "d6:labelsl" + bstr("films") + bstr("x") + "e4:path" +
                               bstr("E:\\dl\\b\\") + "e" + bstr("rec") + "d4:path" + bstr("C:\\x") + "e" + "e";
    write(dir.path() / "ut" / "resume.dat", resume);
    const auto scan = migrate::read_source(MigrationSource::UTorrent, dir.path() / "ut", not_cancelled);
    ASSERT_TRUE(scan) << scan.error().chain();
    ASSERT_EQ(scan->items.size(), 2U);
    EXPECT_EQ(scan->skipped, 0U);
    for (const auto& item : scan->items) {
        if (item.info_hash == sha1_hex(v1_info("a"))) {
            EXPECT_EQ(item.save_path, "D:\\");
            EXPECT_EQ(item.label_name, "tv");
        } else {
            EXPECT_EQ(item.info_hash, sha1_hex(v1_info("b")));
            EXPECT_EQ(item.save_path, "E:\\dl");
            EXPECT_EQ(item.label_name, "films");
        }
    }
    EXPECT_LT(scan->items[0].info_hash, scan->items[1].info_hash);
}

TEST_F(MigrateTest, QBittorrentWithoutItsTorrentFileImportsTheMagnet) {
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=x";
    write(dir.path() / "qbt" / "BT_backup" / "x.fastresume", "d13:qBt-magnetUri" + bstr(magnet) + "12:qBt-category" +
                                                                 bstr("Films") + "12:qBt-savePath" +
                                                                 bstr("/data/films") + "e");
    const auto scan = migrate::read_source(MigrationSource::QBittorrent, dir.path() / "qbt", not_cancelled);
    ASSERT_TRUE(scan) << scan.error().chain();
    ASSERT_EQ(scan->items.size(), 1U);
    const auto& item = scan->items[0];
    EXPECT_EQ(item.kind, migrate::ItemKind::Magnet);
    EXPECT_EQ(item.source, magnet);
    EXPECT_EQ(item.info_hash, std::string(40, 'a'));
    EXPECT_EQ(item.save_path, "/data/films");
    EXPECT_EQ(item.label_name, "Films");
}

// qBittorrent 4.x keeps a torrent's trackers in the resume file ("trackers", a
// list of tiers) and saves the .torrent without them: the item's torrent gets
// them after its own tiers, each URL once, with its info hash unchanged.
TEST_F(MigrateTest, QBittorrentTrackersOfTheResumeFileFollowTheTorrentsOwn) {
    const std::string info = v1_info("tiers");
    const std::string torrent = "d8:announce" + bstr("http://a/1") + "13:announce-listll" + bstr("http://a/1") + "el" +
                                bstr("http://b/2") + "ee7:comment" + bstr("kept") + "4:info" + info + "e";
    const fs::path backup = dir.path() / "qbt" / "BT_backup";
    write(backup / "t.torrent", torrent);
    write(backup / "t.fastresume", "d12:qBt-savePath" + bstr("/data") + "8:trackersll" + bstr("http://b/2") +
                                       bstr("udp://c:3/announce") + "el" + bstr("http://d/4") + "el" +
                                       bstr("http://a/1") + "elee");
    // Without a .torrent the magnet link takes them, those it names not again.
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'b') + "&tr=http%3A%2F%2Fd%2F4";
    write(backup / "m.fastresume", "d13:qBt-magnetUri" + bstr(magnet) + "8:trackersll" + bstr("http://d/4") + "el" +
                                       bstr("udp://c:3/announce") + "eee");
    const auto scan = migrate::read_source(MigrationSource::QBittorrent, dir.path() / "qbt", not_cancelled);
    ASSERT_TRUE(scan) << scan.error().chain();
    ASSERT_EQ(scan->items.size(), 2U);
    // Items come in info hash order.
    const bool file_first = scan->items[0].kind == migrate::ItemKind::TorrentFile;
    const auto& file = scan->items[file_first ? 0 : 1];
    ASSERT_EQ(file.kind, migrate::ItemKind::TorrentFile);
    EXPECT_EQ(file.info_hash, sha1_hex(info));
    EXPECT_EQ(file.source, "d8:announce" + bstr("http://a/1") + "13:announce-listll" + bstr("http://a/1") + "el" +
                               bstr("http://b/2") + "el" + bstr("udp://c:3/announce") + "el" + bstr("http://d/4") +
                               "ee7:comment" + bstr("kept") + "4:info" + info + "e");
    const auto& link = scan->items[file_first ? 1 : 0];
    ASSERT_EQ(link.kind, migrate::ItemKind::Magnet);
    EXPECT_EQ(link.source, magnet + "&tr=udp%3A%2F%2Fc%3A3%2Fannounce");
}

struct XmlCase {
    const char* name;
    const char* xml;
    std::optional<std::string> folder;
};

class BitCometXml : public MigrateTest, public ::testing::WithParamInterface<XmlCase> {};

TEST_P(BitCometXml, PrefersAValueNamedLikeAFolder) {
    write(dir.path() / "bc" / "torrents" / "t.torrent", torrent_of(v1_info("t")));
    write(dir.path() / "bc" / "torrents" / "t.xml", GetParam().xml);
    const auto item = migrate::bitcomet::read_item(dir.path() / "bc" / "torrents" / "t.torrent");
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->save_path, GetParam().folder);
    EXPECT_FALSE(item->label_name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitCometXml,
    ::testing::Values(XmlCase{"folder_element_wins",
                              "<t><comment>C:\\notes</comment><SaveFolder> D:\\dl </SaveFolder></t>", "D:\\dl"},
                      XmlCase{"only_comment", "<t><comment>C:\\notes</comment></t>", "C:\\notes"},
                      XmlCase{"attribute", "<t><b:item b:save_dir=\"E:\\x&amp;y\"/></t>", "E:\\x&y"},
                      XmlCase{"url_never", "<t><save_path>http://x/y</save_path></t>", std::nullopt},
                      XmlCase{"before_an_error", "<t><save_path>D:\\a</save_path><<<", "D:\\a"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MigrateTest, TransmissionWithAnEmptyLabelListHasNoLabel) {
    write(dir.path() / "tr" / "torrents" / "t.torrent", torrent_of(v1_info("t")));
    write(dir.path() / "tr" / "resume" / "t.resume", "d11:destination" + bstr("/srv/dl") + "6:labelslee");
    const auto item = migrate::transmission::read_item(dir.path() / "tr", dir.path() / "tr" / "torrents" / "t.torrent");
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->save_path, "/srv/dl");
    EXPECT_FALSE(item->label_name);
}

TEST_F(MigrateTest, PredecessorRowsComeInQueueOrder) {
    const std::string info = v1_info("w");
    const std::string resume = "d4:info" + info + "9:save_path" + bstr("/from/resume") + "e";
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'b');
    const fs::path file = dir.path() / "Wrenfield.sqlite";
    fw_test::make_wrenfield(file, {"insert into torrent values ('" + std::string(40, 'c') + "', 2, 0)",
                                   "insert into torrent values ('" + std::string(40, 'b') + "', 1, 4)",
                                   "insert into torrent values ('" + std::string(40, 'a') + "', 0, 3)",
                                   "insert into torrent_resume_data values ('" + std::string(40, 'a') + "', " +
                                       fw_test::sql_blob(resume) + ")",
                                   "insert into torrent_magnet_uri values ('" + std::string(40, 'a') + "', '', '')",
                                   "insert into torrent_magnet_uri values ('" + std::string(40, 'b') + "', " +
                                       fw_test::sql_text(magnet) + ", '/from/row')"});
    const auto scan = bittorrent::wren_import::scan(file, not_cancelled);
    ASSERT_TRUE(scan) << scan.error().chain();
    ASSERT_EQ(scan->items.size(), 2U);
    // The resume data's info dictionary becomes a torrent file of that one entry.
    EXPECT_EQ(scan->items[0].kind, migrate::ItemKind::TorrentFile);
    EXPECT_EQ(scan->items[0].source, "d4:info" + info + "e");
    EXPECT_EQ(scan->items[0].info_hash, std::string(40, 'a'));
    EXPECT_EQ(scan->items[0].save_path, "/from/resume");
    EXPECT_EQ(scan->items[0].label_id, 3);
    EXPECT_EQ(scan->items[1].kind, migrate::ItemKind::Magnet);
    EXPECT_EQ(scan->items[1].source, magnet);
    EXPECT_EQ(scan->items[1].save_path, "/from/row");
    EXPECT_EQ(scan->items[1].label_id, 4);
    // Neither resume data nor a link: reported by its hash.
    ASSERT_EQ(scan->problems.size(), 1U);
    EXPECT_EQ(scan->problems[0].entry, std::string(40, 'c'));
}

TEST_F(MigrateTest, APredecessorFileThatIsNoDatabaseCannotBeOpened) {
    write(dir.path() / "Wrenfield.sqlite", "not a database at all, not even close to one");
    const auto scan = bittorrent::wren_import::scan(dir.path() / "Wrenfield.sqlite", not_cancelled);
    EXPECT_FALSE(scan);
}

// --- malformed entries: each is reported and skipped, the good entry beside it imports

struct MalformedCase {
    const char* name;
    MigrationSource source;
    // Writes one good entry and one bad one into the folder; returns the bad entry's name.
    std::string (*setup)(const fs::path& folder);
};

std::string truncated_torrent(const fs::path& f) {
    write(f / "torrents" / "good.torrent", torrent_of(v1_info("good")));
    write(f / "torrents" / "bad.torrent", torrent_of(v1_info("bad")).substr(0, 40));
    return "bad.torrent";
}

std::string info_of_wrong_type(const fs::path& f) {
    write(f / "torrents" / "good.torrent", torrent_of(v1_info("good")));
    write(f / "torrents" / "bad.torrent", "d4:infoi5ee");
    return "bad.torrent";
}

std::string folder_outside(const fs::path& f) {
    write(f / "BT_backup" / "good.fastresume", "d12:qBt-savePath" + bstr("/data") + "e");
    write(f / "BT_backup" / "good.torrent", torrent_of(v1_info("good")));
    write(f / "BT_backup" / "bad.fastresume", "d12:qBt-savePath" + bstr("../../etc") + "e");
    write(f / "BT_backup" / "bad.torrent", torrent_of(v1_info("bad")));
    return "bad.fastresume";
}

std::string magnet_of_wrong_type(const fs::path& f) {
    write(f / "BT_backup" / "good.fastresume", "d9:save_path" + bstr("/data") + "e");
    write(f / "BT_backup" / "good.torrent", torrent_of(v1_info("good")));
    write(f / "BT_backup" / "bad.fastresume", "d13:qBt-magnetUrii5e12:qBt-savePathi7ee");
    return "bad.fastresume";
}

std::string resume_naming_a_missing_torrent(const fs::path& f) {
    write(f / "good.torrent", torrent_of(v1_info("good")));
    write(f / "resume.dat", "d" + bstr("good.torrent") + "d4:path" + bstr("C:\\dl\\g") + "e" + bstr("gone.torrent") +
                                "d4:path" + bstr("C:\\dl\\x") + "ee");
    return "gone.torrent";
}

std::string truncated_resume_dat(const fs::path& f) {
    write(f / "good.torrent", torrent_of(v1_info("good")));
    write(f / "resume.dat",
          "d" + bstr("good.torrent") + "d4:path" + bstr("C:\\dl\\g") + "e" + bstr("cut.torrent") + "d4:path9:C:");
    return "resume.dat";
}

std::string bitcomet_outside(const fs::path& f) {
    write(f / "torrents" / "good.torrent", torrent_of(v1_info("good")));
    write(f / "torrents" / "bad.torrent", torrent_of(v1_info("bad")));
    write(f / "torrents" / "bad.xml", "<t><save_path>C:\\dl\\..\\..\\Windows</save_path></t>");
    return "bad.torrent";
}

class Malformed : public MigrateTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, IsReportedAndSkippedWhileTheRestImports) {
    const fs::path folder = dir.path() / "source";
    const std::string bad = GetParam().setup(folder);
    const auto scan = migrate::read_source(GetParam().source, folder, not_cancelled);
    ASSERT_TRUE(scan) << scan.error().chain();
    ASSERT_EQ(scan->items.size(), 1U);
    EXPECT_EQ(scan->items[0].info_hash, sha1_hex(v1_info("good")));
    EXPECT_EQ(scan->skipped, 1U);
    ASSERT_EQ(scan->problems.size(), 1U);
    EXPECT_EQ(scan->problems[0].entry, bad);
    EXPECT_FALSE(scan->problems[0].reason.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(MalformedCase{"truncated_torrent", MigrationSource::Transmission, truncated_torrent},
                      MalformedCase{"info_of_wrong_type", MigrationSource::BitComet, info_of_wrong_type},
                      MalformedCase{"folder_outside", MigrationSource::QBittorrent, folder_outside},
                      MalformedCase{"magnet_of_wrong_type", MigrationSource::QBittorrent, magnet_of_wrong_type},
                      MalformedCase{"missing_torrent", MigrationSource::UTorrent, resume_naming_a_missing_torrent},
                      MalformedCase{"truncated_resume_dat", MigrationSource::UTorrent, truncated_resume_dat},
                      MalformedCase{"bitcomet_outside", MigrationSource::BitComet, bitcomet_outside}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MigrateTest, AFolderThatCannotBeListedEndsTheRead) {
    const auto scan = migrate::read_source(MigrationSource::BitComet, dir.path() / "absent", not_cancelled);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().chain().rfind("reading " + (dir.path() / "absent" / "torrents").string(), 0), 0U)
        << scan.error().chain();
}

TEST_F(MigrateTest, ACancelledReadStopsBeforeTheNextFile) {
    write(dir.path() / "tr" / "torrents" / "a.torrent", torrent_of(v1_info("a")));
    const std::atomic<bool> cancelled(true);
    const auto scan = migrate::read_source(MigrationSource::Transmission, dir.path() / "tr", cancelled);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->items.empty());
}

}  // namespace
