// Torrent detail, settings, plugin and folder documents.
#include "webui/remote/detail_documents.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "webui/remote/folders.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;

TEST(Documents, FileTrackerAndPeerRows) {
    EXPECT_EQ(webui::to_json(webui::TorrentFileRow{2, "dir\\a.mkv", 0, 1.0F, 1}),
              R"({"index":2,"name":"dir\\a.mkv","length":0,"progress":1.0,"priority":1})");
    bs::TrackerRow tier;
    tier.kind = bs::TrackerRowKind::Tier;
    tier.label = "Tier 1";
    tier.status = "";
    EXPECT_EQ(webui::to_json(tier),
              R"({"kind":"tier","label":"Tier 1","status":"","seeders":null,"leechers":null,"fails":0})");
    bs::TrackerRow source;
    source.kind = bs::TrackerRowKind::Source;
    source.label = "DHT";
    source.seeders = 3;
    source.leechers = 4;
    EXPECT_EQ(webui::to_json(source).substr(0, 16), R"({"kind":"source")");
    EXPECT_EQ(webui::to_json(bs::PeerSummary{"1.2.3.4:5", "ok", 7, 8}),
              R"({"addr":"1.2.3.4:5","state":"ok","fetched_bytes":7,"pieces":8})");
}

TEST(Documents, TagsAndLimits) {
    EXPECT_EQ(webui::to_json(webui::TorrentTagsAndLimits{{"a", "b"}, {"b"}, 2.0, std::nullopt}),
              R"({"all":["a","b"],"on":["b"],"ratio_limit":2.0,"seed_time_limit":null})");
}

TEST(Documents, SettingRowsLeaveEmptyPartsOut) {
    webui::SettingRow flag{"dht", "true", "bool", {}, {}, std::nullopt, std::nullopt, "", "Use DHT"};
    EXPECT_EQ(webui::to_json(flag), R"({"name":"dht","value":"true","kind":"bool","description":"Use DHT"})");
    webui::SettingRow port{"listen-port", "6881", "int", {}, {}, 1, 65535, "", "Port"};
    EXPECT_EQ(webui::to_json(port),
              R"({"name":"listen-port","value":"6881","kind":"int","min":1,"max":65535,"description":"Port"})");
    EXPECT_EQ(webui::to_json(webui::SettingGroup{"General", {flag}}),
              R"({"name":"General","settings":[{"name":"dht","value":"true","kind":"bool","description":"Use DHT"}]})");
}

TEST(Documents, PluginRow) {
    webui::PluginRow row;
    row.name = "rss";
    row.enabled = true;
    EXPECT_EQ(webui::to_json(row), R"({"name":"rss","title":"","configurable":false,"icon":"","enabled":true,)"
                                   R"("has_window":false,"error":null,"needs_approval":false,"permissions":[]})");
}

TEST(Folders, ListsSubFoldersSortedWithoutFilesOrLinks) {
    const fw_test::TempDir dir;
    for (const char* name : {"b", "A", "a", "\xC3\x89t\xC3\xA9"}) {
        fs::create_directory(dir.path() / name);
    }
    std::ofstream(dir.path() / "file.txt") << "x";
    fs::create_directory_symlink(dir.path() / "b", dir.path() / "link");
    const auto listing = webui::list_folder(dir.path().string());
    ASSERT_TRUE(listing) << listing.error();
    std::vector<std::string> names;
    for (const auto& e : listing->entries) {
        names.push_back(e.name);
    }
    // "A" and "a" share their key and keep the system's order between them.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[2], "b");
    EXPECT_EQ(names[3], "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(listing->path, fs::canonical(dir.path()).string());
    EXPECT_EQ(listing->parent, fs::canonical(dir.path()).parent_path().string());
    EXPECT_EQ(listing->entries[2].path, (fs::canonical(dir.path()) / "b").string());
}

TEST(Folders, Refusals) {
    const fw_test::TempDir dir;
    std::ofstream(dir.path() / "file.txt") << "x";
    EXPECT_EQ(webui::list_folder("relative/dir").error(), "path must be absolute");
    EXPECT_EQ(webui::make_folder("relative").error(), "path must be absolute");
    const std::string file = fs::canonical(dir.path() / "file.txt").string();
    EXPECT_EQ(webui::list_folder(file).error(), file + " is not a directory");
    const std::string missing = (dir.path() / "missing").string();
    EXPECT_TRUE(webui::list_folder(missing).error().starts_with(missing + ": ")) << webui::list_folder(missing).error();
    EXPECT_EQ(webui::list_folder("/")->parent, std::nullopt);
    EXPECT_EQ(webui::make_folder("/").error(), "path has no parent directory");
}

TEST(Folders, MakeOneFolderAndListIt) {
    const fw_test::TempDir dir;
    const auto made = webui::make_folder((dir.path() / "new").string());
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->entries.empty());
    EXPECT_EQ(made->parent, fs::canonical(dir.path()).string());
    EXPECT_EQ(webui::make_folder((dir.path() / "new").string()).error(),
              (fs::canonical(dir.path()) / "new").string() + " already exists");
    const auto deep = webui::make_folder((dir.path() / "no" / "such").string());
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with((dir.path() / "no").string() + ": ")) << deep.error();
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(Folders, DisplayPathDropsTheExtendedPrefixBeforeADrive) {
    EXPECT_EQ(webui::display_path("\\\\?\\C:\\Users"), "C:\\Users");
    EXPECT_EQ(webui::display_path("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
    EXPECT_EQ(webui::display_path(fs::path(std::string("/tmp/a\xff"))), "/tmp/a\xEF\xBF\xBD");
    EXPECT_EQ(webui::free_space_json(std::nullopt), R"({"free":null})");
    EXPECT_EQ(webui::free_space_json(12), R"({"free":12})");
}

}  // namespace
