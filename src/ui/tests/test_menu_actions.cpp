// What the menus hand to the controller: the preset limits of the context
// menu, the copied magnet links, the removal question's texts and which
// downloaded files would run as programs.
#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "ui/main/menu_actions.hpp"

namespace {

namespace fs = std::filesystem;

const i18n::Translations& english() {
    static const auto tr = i18n::load_translations(i18n::default_lang_dir(), "en-US");
    return tr;
}

TEST(ContextMenuLimits, RowsReadAsTheMenuShowsThem) {
    EXPECT_EQ(ui::ratio_choices(english()),
              (QStringList{"Use the global setting", "No limit", "1.0", "2.0", "3.0", "5.0"}));
    EXPECT_EQ(ui::seed_time_choices(english()),
              (QStringList{"Use the global setting", "No limit", "30m", "1h", "6h", "24h"}));
}

struct PresetCase {
    const char* name;
    int row;
    std::optional<double> ratio;
    std::optional<std::int64_t> minutes;
};

void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

class ContextMenuPreset : public testing::TestWithParam<PresetCase> {};

TEST_P(ContextMenuPreset, RowSetsItsOwnLimit) {
    EXPECT_EQ(ui::ratio_preset(GetParam().row), GetParam().ratio);
    EXPECT_EQ(ui::seed_time_preset(GetParam().row), GetParam().minutes);
}

INSTANTIATE_TEST_SUITE_P(Rows, ContextMenuPreset,
                         testing::Values(PresetCase{"global", 0, std::nullopt, std::nullopt},
                                         PresetCase{"no_limit", 1, 0.0, 0}, PresetCase{"first", 2, 1.0, 30},
                                         PresetCase{"fourth", 4, 3.0, 360}, PresetCase{"last", 5, 5.0, 1440},
                                         PresetCase{"past_the_end", 6, std::nullopt, std::nullopt},
                                         PresetCase{"negative", -1, std::nullopt, std::nullopt}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CopiedMagnetLink, NamesAV1TorrentByItsBtihTopic) {
    bittorrent::session::TorrentSummary torrent;
    torrent.info_hash = std::string(40, 'a');
    torrent.name = "two words";
    torrent.infohash_v1 = torrent.info_hash;
    EXPECT_EQ(ui::magnet_link(torrent), "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=two%20words");
    // A hybrid torrent keeps the v1 link every client resolves.
    torrent.infohash_v2 = std::string(64, 'b');
    EXPECT_EQ(ui::magnet_link(torrent), "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=two%20words");
}

TEST(CopiedMagnetLink, NamesAV2OnlyTorrentByItsSha256Multihash) {
    bittorrent::session::TorrentSummary torrent;
    torrent.info_hash = std::string(40, 'c');
    torrent.name = "v2";
    torrent.infohash_v2 = std::string(40, 'c') + std::string(24, 'd');
    EXPECT_EQ(ui::magnet_link(torrent), "magnet:?xt=urn:btmh:1220" + *torrent.infohash_v2 + "&dn=v2");
}

TEST(RemovalQuestion, NamesOneTorrentByItsListedNameOrElseItsHash) {
    const std::vector<std::string> one{std::string(40, 'e')};
    const auto named = ui::removal_texts(english(), ui::RemovalMode::keep, one, QString("alpha"));
    EXPECT_EQ(named.heading, "Remove the selected torrent?");
    EXPECT_EQ(named.message, "alpha");
    EXPECT_EQ(named.confirm_text, "Remove torrent");
    EXPECT_EQ(named.alternative_text, "");
    const auto gone = ui::removal_texts(english(), ui::RemovalMode::remove_data, one, std::nullopt);
    EXPECT_EQ(gone.message, QString::fromStdString(one.front()));
    EXPECT_EQ(gone.confirm_text, "Remove torrent and files");
}

TEST(RemovalQuestion, CountsSeveralTorrentsAndOffersBothChoicesWhenAsked) {
    const std::vector<std::string> three{std::string(40, '1'), std::string(40, '2'), std::string(40, '3')};
    const auto texts = ui::removal_texts(english(), ui::RemovalMode::ask, three, std::nullopt);
    EXPECT_EQ(texts.heading, "Remove the selected torrents?");
    EXPECT_EQ(texts.message, "3 torrents");
    EXPECT_EQ(texts.note, "Removing keeps the downloaded files on disk. Removing with data deletes them permanently.");
    EXPECT_EQ(texts.confirm_text, "Remove torrent");
    EXPECT_EQ(texts.alternative_text, "Remove torrent and files");
}

struct FileCase {
    const char* name;
    const char* file_name;
    const char* content;
    bool executable_bit;
    bool runs;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class DownloadedFile : public testing::TestWithParam<FileCase> {};

TEST_P(DownloadedFile, RunsAsAProgramOrOpensAsAFile) {
    fw_test::TempDir dir;
    const fs::path file = dir.path() / GetParam().file_name;
    std::ofstream(file, std::ios::binary) << GetParam().content;
    if (GetParam().executable_bit) {
        fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
    }
    EXPECT_EQ(ui::runs_as_program(file), GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DownloadedFile,
    testing::Values(FileCase{"video", "movie.mkv", "\x1a\x45\xdf\xa3", false, false},
                    FileCase{"text", "notes.txt", "hello", false, false},
                    FileCase{"empty", "empty.iso", "", false, false},
                    FileCase{"executable_bit", "tool",
                             "\x7f"
                             "ELF",
                             true, true},
                    FileCase{"executable_video", "movie.mp4", "data", true, true},
                    FileCase{"desktop_entry", "Movie.desktop", "[Desktop Entry]\nExec=sh -c x\n", false, true},
                    FileCase{"shell_script_by_extension", "install.SH", "echo", false, true},
                    FileCase{"windows_program", "setup.exe", "MZ", false, true},
                    FileCase{"script_by_first_line", "readme", "#!/bin/sh\nrm -rf ~\n", false, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
