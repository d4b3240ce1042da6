// What the Add torrent dialog makes of a batch entry: its tree rows with the
// include and fold state, a folder's box, the files it asks the service for,
// and the save folder and stop condition it passes on.
#include <gtest/gtest.h>

#include "ui/dialogs/add_torrent.hpp"

namespace {

namespace bs = bittorrent::session;

// Files a/x (0), a padding file (1), a/b/y (2), r (3) and B\z (4): a path with
// backslashes, as v1 names are listed.
ui::AddEntry entry() {
    bs::TorrentInspection inspection;
    inspection.name = "pack";
    inspection.files = {{"a\\x", 0, 100, false},
                        {".pad\\924", 1, 924, true},
                        {"a\\b\\y", 2, 2048, false},
                        {"r", 3, 1, false},
                        {"B\\z", 4, 5, false}};
    inspection.total_size = 2154;
    ui::AddEntry made;
    ui::set_inspection(made, std::move(inspection));
    return made;
}

struct Shown {
    std::string name;
    int depth;
    bool included;
    bool partial;
    bool expanded;
};

std::vector<Shown> shown(const ui::AddEntry& e) {
    std::vector<Shown> out;
    for (const auto& row : ui::entry_rows(e)) {
        out.push_back({row.name.toStdString(), row.depth, row.included, row.partial, row.expanded});
    }
    return out;
}

bool operator==(const Shown& a, const Shown& b) {
    return a.name == b.name && a.depth == b.depth && a.included == b.included && a.partial == b.partial &&
           a.expanded == b.expanded;
}
void PrintTo(const Shown& s, std::ostream* os) {
    *os << s.name << "@" << s.depth << (s.included ? " in" : " out") << (s.partial ? " partial" : "")
        << (s.expanded ? " open" : "");
}

TEST(AddEntry, TopFilesComeFirstThenFoldersInByteOrderWithoutPaddingFiles) {
    const auto e = entry();
    EXPECT_EQ(shown(e), (std::vector<Shown>{{"r", 0, true, false, false},
                                            {"B", 0, true, false, true},
                                            {"z", 1, true, false, false},
                                            {"a", 0, true, false, true},
                                            {"x", 1, true, false, false},
                                            {"b", 1, true, false, true},
                                            {"y", 2, true, false, false}}));
    const auto rows = ui::entry_rows(e);
    EXPECT_EQ(rows[3].path, "a");
    EXPECT_EQ(rows[5].path, "a/b");
    EXPECT_EQ(rows[6].file_index, 2);
    EXPECT_EQ(rows[6].size_text, "2.00 KB");
    EXPECT_EQ(rows[1].file_index, -1);
}

TEST(AddEntry, AFolderLeftOutMakesItsParentMixedAndItsFilesAreNotAskedFor) {
    auto e = entry();
    EXPECT_EQ(ui::chosen_files(e), std::nullopt) << "nothing left out: every file, padding included";
    ui::set_folder_included(e, "a/b", false);
    const auto rows = shown(e);
    EXPECT_EQ(rows[3], (Shown{"a", 0, false, true, true}));
    EXPECT_EQ(rows[5], (Shown{"b", 1, false, false, true}));
    EXPECT_EQ(rows[6], (Shown{"y", 2, false, false, false}));
    EXPECT_FALSE(ui::folder_included(e, "a"));
    EXPECT_TRUE(ui::folder_included(e, "B"));
    EXPECT_EQ(ui::chosen_files(e), (std::optional<std::vector<std::uint64_t>>{{0, 3, 4}}));
    ui::set_folder_included(e, "", true);
    EXPECT_EQ(ui::chosen_files(e), std::nullopt);
    ui::set_folder_included(e, "", false);
    EXPECT_EQ(ui::chosen_files(e), (std::optional<std::vector<std::uint64_t>>{std::vector<std::uint64_t>{}}));
    EXPECT_FALSE(shown(e)[1].included);
}

TEST(AddEntry, AFoldedFolderKeepsItsRowAndHidesWhatIsInside) {
    auto e = entry();
    e.collapsed.insert("a");
    EXPECT_EQ(shown(e), (std::vector<Shown>{{"r", 0, true, false, false},
                                            {"B", 0, true, false, true},
                                            {"z", 1, true, false, false},
                                            {"a", 0, true, false, false}}));
    e.collapsed = {"a/b"};
    e.excluded.insert(2);
    const auto rows = shown(e);
    ASSERT_EQ(rows.size(), 6U);
    EXPECT_EQ(rows[5], (Shown{"b", 1, false, false, false})) << "a folded folder still shows its box";
}

TEST(AddEntry, ARebuildRemakesOnlyTheRowsWhoseStateChanged) {
    auto e = entry();
    const auto before = ui::shared_entry_rows(e);
    EXPECT_EQ(ui::shared_entry_rows(e), before) << "nothing changed, the same rows";
    e.excluded.insert(2);  // a/b/y
    const auto after = ui::shared_entry_rows(e);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        const bool changed = i == 3 || i == 5 || i == 6;  // a (now mixed), b and y (now out)
        EXPECT_EQ(after[i] != before[i], changed) << i;
        EXPECT_EQ(*after[i], ui::entry_rows(e)[i]) << i;
    }
}

TEST(AddEntry, AMagnetWithoutMetadataHasNoRowsAndAsksForNoFiles) {
    ui::AddEntry magnet;
    magnet.link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Some%20%3Cb%3Ename";
    EXPECT_TRUE(ui::entry_rows(magnet).empty());
    magnet.excluded.insert(0);
    EXPECT_EQ(ui::chosen_files(magnet), std::nullopt);
    EXPECT_EQ(ui::entry_name(magnet), "Some <b>name");
}

TEST(AddOptions, ABlankSaveFolderIsTheDefaultAndAnyOtherIsTakenAsTyped) {
    EXPECT_EQ(ui::chosen_save_folder(""), std::nullopt);
    EXPECT_EQ(ui::chosen_save_folder(" \t "), std::nullopt);
    EXPECT_EQ(ui::chosen_save_folder(" /data/x "), std::optional<std::string>(" /data/x "));
}

TEST(AddOptions, StopConditionRowsOneAndTwoAndEveryOtherIsNone) {
    EXPECT_EQ(ui::stop_condition_of_choice(0), bs::StopCondition::None);
    EXPECT_EQ(ui::stop_condition_of_choice(1), bs::StopCondition::MetadataReceived);
    EXPECT_EQ(ui::stop_condition_of_choice(2), bs::StopCondition::FilesChecked);
    EXPECT_EQ(ui::stop_condition_of_choice(3), bs::StopCondition::None);
    EXPECT_EQ(ui::stop_condition_of_choice(-1), bs::StopCondition::None);
}

}  // namespace
