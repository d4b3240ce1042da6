// A torrent's files as an indented tree drawn as a flat list: the row record
// both file trees show (the details panel's Files tab and the Add torrent
// dialog), the flat order (top-level files first, a folder's own files before
// its sub-folders, folders in byte order of their names), the connector lines,
// the content of collapsed folders left out, the include state of folders, and
// the icon kind of a file name. No window work: the list model is
// file_tree_model.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <QString>

namespace ui {

// One row of a file tree, ready to show.
struct FileEntryRow {
    QString name;           // the row's own path component
    QString path;           // folder: its components joined with "/" (its key); file: empty
    QString priority_text;  // file in the details panel: the translated priority; else empty
    QString size_text;      // file: its length as a size text; folder: empty
    int depth = 0;          // 0 at the top
    int guides = 0;         // bit j: the ancestor at depth j + 1 has a later sibling
    int file_index = -1;    // file: its index in the torrent; folder: -1
    int kind = 0;           // file: file_kind of its name; folder: 0
    int priority = 0;       // file in the details panel: 0 when left out, else its priority; folder: -1
    float progress = 0.0F;  // file in the details panel: the downloaded fraction
    bool expanded = false;  // folder: its content is shown
    bool included = true;   // the include box: file wanted; folder: no file below is left out
    bool is_last = false;   // no later row of its depth before a shallower one
    bool partial = false;   // folder: files below are partly included (the box's mixed state)

    friend bool operator==(const FileEntryRow&, const FileEntryRow&) = default;
};

// One row of the flat tree while it is built.
struct TreeRow {
    std::optional<std::size_t> file;  // file: its position in the listed files; folder: none
    std::string path;                 // folder: components joined with "/"; file: empty
    std::string name;
    std::uint32_t depth = 0;
    std::uint32_t guides = 0;
    bool last = false;
};

// Icon kind of a file name by its last extension (ASCII letters in any case):
// 0 other, 1 video, 2 audio, 3 image, 4 archive, 5 disc image, 6 document,
// 7 subtitle, 8 program or package, 9 code or data.
[[nodiscard]] int file_kind(std::string_view name);

// A path inside a torrent split at every "/" and "\"; empty components stay.
[[nodiscard]] std::vector<std::string_view> split_torrent_path(std::string_view path);

// The flat tree of the files, given by their paths in their listed order: a
// file row's `file` is its position in `paths`. Guides and last flags are set
// over the whole tree (collapsed content included).
[[nodiscard]] std::vector<TreeRow> build_tree_rows(std::span<const std::string_view> paths);

// Sets `guides` and `last` of every row from the depths (depths above 31 count as 31).
void compute_tree_guides(std::vector<TreeRow>& rows);

// The positions of the rows that remain when the content of every folder in
// `collapsed` is left out (the folder's own row stays), in order.
[[nodiscard]] std::vector<std::size_t> visible_tree_rows(std::span<const TreeRow> rows,
                                                         const std::unordered_set<std::string>& collapsed);

// A folder's include box: no file below it is left out (`included`), and some
// files below it are included while others are not (`partial`).
struct FolderState {
    bool included = true;
    bool partial = false;
};
// One state per row (file rows get their own flag with partial false), from
// each listed file's include flag: `file_included[p]` for the file at position p.
[[nodiscard]] std::vector<FolderState> folder_states(std::span<const TreeRow> rows,
                                                     const std::vector<bool>& file_included);

// Whether the file at `file_path` (split as split_torrent_path does) lies below
// the folder `folder_path` ("/"-joined), at any depth.
[[nodiscard]] bool lies_below(std::string_view file_path, std::string_view folder_path);

}  // namespace ui
