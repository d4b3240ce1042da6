// The flat file tree both file lists show: its order, guides, folded folders,
// folder include states, icon kinds, and the list model that follows it
// without a reset.
#include <gtest/gtest.h>

#include <cctype>

#include <QSignalSpy>

#include "ui/models/file_tree.hpp"
#include "ui/models/file_tree_model.hpp"

namespace {

struct Shown {
    std::string name;
    std::uint32_t depth;
    bool folder;
    friend bool operator==(const Shown&, const Shown&) = default;
};

std::vector<Shown> shown(const std::vector<ui::TreeRow>& rows) {
    std::vector<Shown> out;
    for (const auto& r : rows) {
        out.push_back({r.name, r.depth, !r.file.has_value()});
    }
    return out;
}

std::vector<ui::TreeRow> tree(std::vector<std::string_view> paths) { return ui::build_tree_rows(paths); }

struct OrderCase {
    const char* name;
    std::vector<std::string_view> paths;
    std::vector<Shown> rows;
};

class TreeOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(TreeOrder, RowsComeInTheFlatOrder) { EXPECT_EQ(shown(tree(GetParam().paths)), GetParam().rows); }

INSTANTIATE_TEST_SUITE_P(
    FileTree, TreeOrder,
    testing::Values(OrderCase{"TopFilesFirstThenFolderFilesBeforeSubfolders",
                              {"a/x", "a/b/y", "r"},
                              {{"r", 0, false}, {"a", 0, true}, {"x", 1, false}, {"b", 1, true}, {"y", 2, false}}},
                    OrderCase{"UpperCaseFoldersBeforeLowerCase",
                              {"a/y", "B/x"},
                              {{"B", 0, true}, {"x", 1, false}, {"a", 0, true}, {"y", 1, false}}},
                    OrderCase{"BackslashSplitsLikeSlash", {"a\\x"}, {{"a", 0, true}, {"x", 1, false}}},
                    OrderCase{"EmptyComponentStays", {"a//x"}, {{"a", 0, true}, {"", 1, true}, {"x", 2, false}}},
                    OrderCase{"FilesOfOneFolderKeepTheirListedOrder",
                              {"d/zeta", "d/alpha", "d/mid"},
                              {{"d", 0, true}, {"zeta", 1, false}, {"alpha", 1, false}, {"mid", 1, false}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FileTree, FolderPathsAndFilePositions) {
    const auto rows = tree({"a/x", "a/b/y", "r", "a//z"});
    ASSERT_EQ(rows.size(), 7U);
    EXPECT_EQ(rows[1].path, "a");
    EXPECT_EQ(rows[3].path, "a/");  // the empty component's folder
    EXPECT_EQ(rows[5].path, "a/b");
    EXPECT_EQ(rows[0].file, std::optional<std::size_t>(2));  // r, listed third
    EXPECT_EQ(rows[2].file, std::optional<std::size_t>(0));  // a/x
}

TEST(FileTree, GuidesFollowTheLaterSiblings) {
    // a (0), b (1), c (2), d (1), e (0): c's level-1 line runs on to d.
    std::vector<ui::TreeRow> rows(5);
    const std::uint32_t depths[] = {0, 1, 2, 1, 0};
    for (std::size_t i = 0; i < 5; ++i) {
        rows[i].depth = depths[i];
    }
    ui::compute_tree_guides(rows);
    EXPECT_EQ(rows[2].guides, 1U);
    EXPECT_FALSE(rows[0].last);
    EXPECT_FALSE(rows[1].last);
    EXPECT_TRUE(rows[2].last);
    EXPECT_TRUE(rows[3].last);
    EXPECT_TRUE(rows[4].last);
    for (const std::size_t i : {0U, 1U, 3U, 4U}) {
        EXPECT_EQ(rows[i].guides, 0U) << i;
    }
}

TEST(FileTree, GuidesOfAFolderWithTwoFilesAndATopFile) {
    const auto rows = tree({"f/one", "f/two", "top"});
    // top (0), f (0), one (1), two (1)
    EXPECT_FALSE(rows[0].last);
    EXPECT_TRUE(rows[1].last);
    EXPECT_FALSE(rows[2].last);
    EXPECT_TRUE(rows[3].last);
    EXPECT_EQ(rows[3].guides, 0U);
}

TEST(FileTree, DeepRowsKeepTheirDepthAndAtMostThirtyGuideBits) {
    std::vector<ui::TreeRow> rows;
    for (std::uint32_t d = 0; d <= 40; ++d) {
        ui::TreeRow r;
        r.depth = d;
        rows.push_back(r);
    }
    // A later sibling at every level, so every ancestor's line runs on.
    for (std::uint32_t d = 40; d-- > 0;) {
        ui::TreeRow r;
        r.depth = d;
        rows.push_back(r);
    }
    ui::compute_tree_guides(rows);
    EXPECT_EQ(rows[40].depth, 40U);
    EXPECT_EQ(rows[40].guides & 0xC0000000U, 0U);
    EXPECT_NE(rows[40].guides, 0U);
}

TEST(FileTree, CollapsedFoldersKeepTheirRowAndHideTheirContent) {
    // a (0), x, a/b (1), y, a/c (1), z
    const auto rows = tree({"a/x", "a/b/y", "a/c/z"});
    const auto names = [&](const std::unordered_set<std::string>& collapsed) {
        std::vector<std::string> out;
        for (const auto i : ui::visible_tree_rows(rows, collapsed)) {
            out.push_back(rows[i].name);
        }
        return out;
    };
    EXPECT_EQ(names({}), (std::vector<std::string>{"a", "x", "b", "y", "c", "z"}));
    EXPECT_EQ(names({"a/b"}), (std::vector<std::string>{"a", "x", "b", "c", "z"}));
    EXPECT_EQ(names({"a", "a/b"}), (std::vector<std::string>{"a"}));
}

TEST(FileTree, FolderStatesAreTickedMixedOrEmpty) {
    // some/ (0): in (1), out (1); all/ (0): a (1); none/ (0): b (1)
    const auto rows = tree({"some/in", "some/out", "all/a", "none/b"});
    // positions: 0 some/in, 1 some/out, 2 all/a, 3 none/b
    const auto states = ui::folder_states(rows, {true, false, true, false});
    const auto folder = [&](const std::string& path) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].file && rows[i].path == path) {
                return states[i];
            }
        }
        return ui::FolderState{};
    };
    EXPECT_FALSE(folder("some").included);
    EXPECT_TRUE(folder("some").partial);
    EXPECT_TRUE(folder("all").included);
    EXPECT_FALSE(folder("all").partial);
    EXPECT_FALSE(folder("none").included);
    EXPECT_FALSE(folder("none").partial);
}

TEST(FileTree, ANestedFolderCountsForEveryFolderAboveIt) {
    const auto rows = tree({"top/deep/left_out", "top/kept"});
    const auto states = ui::folder_states(rows, {false, true});
    ASSERT_EQ(rows[0].path, "top");
    EXPECT_TRUE(states[0].partial);
    ASSERT_EQ(rows[2].path, "top/deep");
    EXPECT_FALSE(states[2].included);
    EXPECT_FALSE(states[2].partial);
}

TEST(FileTree, LiesBelowMatchesWholeComponents) {
    EXPECT_TRUE(ui::lies_below("a/b/c.txt", "a"));
    EXPECT_TRUE(ui::lies_below("a\\b\\c.txt", "a/b"));
    EXPECT_FALSE(ui::lies_below("ab/c.txt", "a"));
    EXPECT_FALSE(ui::lies_below("a/b", "a/b"));  // the file itself is no folder
    EXPECT_TRUE(ui::lies_below("a//x", "a/"));
}

struct KindCase {
    const char* name;
    int kind;
};

class FileKinds : public testing::TestWithParam<KindCase> {};

TEST_P(FileKinds, ByTheLastExtension) { EXPECT_EQ(ui::file_kind(GetParam().name), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(FileTree, FileKinds,
                         testing::Values(KindCase{".gitignore", 0}, KindCase{"name.", 0}, KindCase{"noext", 0},
                                         KindCase{"Movie.MKV", 1}, KindCase{"archive.tar.gz", 4},
                                         KindCase{"image.bin", 5}, KindCase{"notes.md", 6}, KindCase{"x.AppImage", 8},
                                         KindCase{"clip.ts", 1}, KindCase{"store.sqlite", 9}, KindCase{"song.flac", 2},
                                         KindCase{"film.srt", 7}, KindCase{"long.extensionx", 0},
                                         KindCase{"photo.heic", 3}),
                         [](const auto& case_info) {
                             std::string out;
                             for (const char c : std::string(case_info.param.name)) {
                                 out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return out + std::to_string(case_info.index);
                         });

std::shared_ptr<const ui::FileEntryRow> row(const char* name, int index) {
    ui::FileEntryRow r;
    r.name = name;
    r.file_index = index;
    return std::make_shared<const ui::FileEntryRow>(std::move(r));
}

TEST(FileTreeModel, AFolderOpenedOrClosedInsertsOrRemovesOneRunOfRows) {
    ui::FileTreeModel model;
    auto open_folder = std::make_shared<ui::FileEntryRow>(*row("a", -1));
    open_folder->expanded = true;
    const std::shared_ptr<const ui::FileEntryRow> a = open_folder;
    const auto x = row("x", 0);
    const auto y = row("y", 1);
    const auto z = row("z", 2);
    model.update({a, x, y, z});
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    auto closed = std::make_shared<ui::FileEntryRow>(*a);
    closed->expanded = false;
    model.update({closed, z});
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.front().at(1).toInt(), 1);  // first removed row
    EXPECT_EQ(removed.front().at(2).toInt(), 2);  // last
    ASSERT_EQ(changed.count(), 1);                // the folder's own row
    EXPECT_EQ(model.row_count(), 2U);

    model.update({a, x, y, z});
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.front().at(1).toInt(), 1);
    EXPECT_EQ(inserted.front().at(2).toInt(), 2);
    EXPECT_EQ(model.data(model.index(2), ui::FileTreeModel::name).toString(), "y");

    // Equal rows at new addresses raise nothing.
    changed.clear();
    model.update({std::make_shared<const ui::FileEntryRow>(*a), row("x", 0), row("y", 1), row("z", 2)});
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(model.entry(1).value("file_index").toInt(), 0);
    EXPECT_TRUE(model.entry(9).isEmpty());
}

}  // namespace
