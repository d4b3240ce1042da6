// The flat file tree.
#include "ui/models/file_tree.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace ui {

namespace {

struct KindEntry {
    std::string_view extension;
    int kind;
};

// Sorted by extension, for a binary search.
constexpr KindEntry k_kinds[] = {
    {"3gp", 1},  {"7z", 4},       {"aac", 2},  {"ace", 4},  {"aif", 2},  {"aiff", 2},   {"alac", 2}, {"ape", 2},
    {"apk", 8},  {"appimage", 8}, {"appx", 8}, {"arj", 4},  {"asf", 1},  {"ass", 7},    {"avi", 1},  {"avif", 3},
    {"azw", 6},  {"azw3", 6},     {"bat", 8},  {"bin", 5},  {"bmp", 3},  {"bz2", 4},    {"c", 9},    {"cab", 4},
    {"cbr", 6},  {"cbz", 6},      {"cc", 9},   {"ccd", 5},  {"cfg", 9},  {"cmd", 8},    {"conf", 9}, {"cpp", 9},
    {"cs", 9},   {"css", 9},      {"csv", 9},  {"cue", 5},  {"db", 9},   {"deb", 8},    {"divx", 1}, {"djvu", 6},
    {"dmg", 8},  {"doc", 6},      {"docx", 6}, {"dsf", 2},  {"epub", 6}, {"exe", 8},    {"flac", 2}, {"flv", 1},
    {"gif", 3},  {"go", 9},       {"gz", 4},   {"h", 9},    {"heic", 3}, {"hpp", 9},    {"htm", 9},  {"html", 9},
    {"idx", 7},  {"img", 5},      {"ini", 9},  {"iso", 5},  {"jar", 8},  {"java", 9},   {"jpeg", 3}, {"jpg", 3},
    {"js", 9},   {"json", 9},     {"jxl", 3},  {"log", 6},  {"lzh", 4},  {"m2ts", 1},   {"m4a", 2},  {"m4v", 1},
    {"md", 6},   {"mdf", 5},      {"mds", 5},  {"mid", 2},  {"midi", 2}, {"mka", 2},    {"mkv", 1},  {"mobi", 6},
    {"mov", 1},  {"mp3", 2},      {"mp4", 1},  {"mpeg", 1}, {"mpg", 1},  {"msi", 8},    {"msix", 8}, {"mts", 1},
    {"nfo", 6},  {"nrg", 5},      {"odp", 6},  {"ods", 6},  {"odt", 6},  {"oga", 2},    {"ogg", 2},  {"ogv", 1},
    {"opus", 2}, {"pdf", 6},      {"php", 9},  {"png", 3},  {"ppt", 6},  {"pptx", 6},   {"ps1", 8},  {"psd", 3},
    {"py", 9},   {"r00", 4},      {"r01", 4},  {"rar", 4},  {"rb", 9},   {"rm", 1},     {"rmvb", 1}, {"rpm", 8},
    {"rs", 9},   {"rtf", 6},      {"sh", 8},   {"smi", 7},  {"sql", 9},  {"sqlite", 9}, {"srt", 7},  {"ssa", 7},
    {"sub", 7},  {"sup", 7},      {"svg", 3},  {"tar", 4},  {"tbz", 4},  {"tgz", 4},    {"tif", 3},  {"tiff", 3},
    {"toml", 9}, {"ts", 1},       {"tsv", 9},  {"txt", 6},  {"vob", 1},  {"vtt", 7},    {"wav", 2},  {"webm", 1},
    {"webp", 3}, {"wma", 2},      {"wmv", 1},  {"wv", 2},   {"xls", 6},  {"xlsx", 6},   {"xml", 9},  {"xz", 4},
    {"yaml", 9}, {"yml", 9},      {"zip", 4},  {"zst", 4},
};
static_assert(std::ranges::is_sorted(k_kinds, {}, &KindEntry::extension));

std::string join_components(std::span<const std::string_view> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

}  // namespace

int file_kind(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return 0;
    }
    const std::string_view extension = name.substr(dot + 1);
    if (extension.size() > 8) {
        return 0;
    }
    std::array<char, 8> lower{};
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lower[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower.data(), extension.size());
    const auto* it = std::ranges::lower_bound(k_kinds, key, {}, &KindEntry::extension);
    return it != std::end(k_kinds) && it->extension == key ? it->kind : 0;
}

std::vector<std::string_view> split_torrent_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::vector<TreeRow> build_tree_rows(std::span<const std::string_view> paths) {
    // Folder key (its components) to its files (position, name) in listed
    // order; the keys compare component by component, byte by byte, and a
    // prefix first, so the top-level files (the empty key) lead.
    std::map<std::vector<std::string_view>, std::vector<std::pair<std::size_t, std::string_view>>> folders;
    for (std::size_t position = 0; position < paths.size(); ++position) {
        auto parts = split_torrent_path(paths[position]);
        const std::string_view file_name = parts.back();
        parts.pop_back();
        folders[std::move(parts)].emplace_back(position, file_name);
    }
    std::vector<TreeRow> rows;
    rows.reserve(paths.size() + folders.size());
    const std::vector<std::string_view> none;
    const std::vector<std::string_view>* previous = &none;
    for (const auto& [key, files] : folders) {
        std::size_t common = 0;
        while (common < key.size() && common < previous->size() && key[common] == (*previous)[common]) {
            ++common;
        }
        for (std::size_t j = common; j < key.size(); ++j) {
            TreeRow folder;
            folder.name = std::string(key[j]);
            folder.depth = std::uint32_t(j);
            folder.path = join_components(std::span(key).first(j + 1));
            rows.push_back(std::move(folder));
        }
        for (const auto& [position, file_name] : files) {
            TreeRow file;
            file.file = position;
            file.name = std::string(file_name);
            file.depth = std::uint32_t(key.size());
            rows.push_back(std::move(file));
        }
        previous = &key;
    }
    compute_tree_guides(rows);
    return rows;
}

void compute_tree_guides(std::vector<TreeRow>& rows) {
    const auto capped = [](std::uint32_t depth) { return std::min<std::uint32_t>(depth, 31); };
    // Backward: whether each row has a later sibling before its parent ends.
    std::vector<char> later(rows.size());
    std::vector<char> seen;
    for (std::size_t i = rows.size(); i-- > 0;) {
        const std::uint32_t d = capped(rows[i].depth);
        if (seen.size() < d + 1) {
            seen.resize(d + 1, 0);
        }
        later[i] = seen[d];
        seen[d] = 1;
        seen.resize(d + 1);
    }
    // Forward: the open lines of the ancestors.
    std::uint32_t open = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t d = capped(rows[i].depth);
        const std::uint32_t low = d == 0 ? 0 : (d - 1 >= 32 ? ~0U : (std::uint32_t{1} << (d - 1)) - 1);
        rows[i].guides = rows[i].depth == 0 ? 0 : (open >> 1) & low;
        rows[i].last = later[i] == 0;
        if (later[i] != 0) {
            open |= std::uint32_t{1} << d;
        } else {
            open &= ~(std::uint32_t{1} << d);
        }
        if (d < 31) {
            open &= (std::uint32_t{1} << (d + 1)) - 1;
        }
    }
}

std::vector<std::size_t> visible_tree_rows(std::span<const TreeRow> rows,
                                           const std::unordered_set<std::string>& collapsed) {
    std::vector<std::size_t> out;
    out.reserve(rows.size());
    std::optional<std::uint32_t> folded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TreeRow& row = rows[i];
        if (folded) {
            if (row.depth > *folded) {
                continue;
            }
            folded.reset();
        }
        out.push_back(i);
        if (!row.file && !collapsed.empty() && collapsed.contains(row.path)) {
            folded = row.depth;
        }
    }
    return out;
}

std::vector<FolderState> folder_states(std::span<const TreeRow> rows, const std::vector<bool>& file_included) {
    std::vector<FolderState> out(rows.size());
    struct Open {
        std::size_t row;
        bool has_included = false;
        bool has_excluded = false;
    };
    std::vector<Open> open;
    const auto close_top = [&] {
        const Open done = open.back();
        open.pop_back();
        out[done.row] = FolderState{!done.has_excluded, done.has_excluded && done.has_included};
        if (!open.empty()) {
            open.back().has_included |= done.has_included;
            open.back().has_excluded |= done.has_excluded;
        }
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        while (!open.empty() && rows[open.back().row].depth >= rows[i].depth) {
            close_top();
        }
        if (rows[i].file) {
            const bool included = *rows[i].file < file_included.size() && file_included[*rows[i].file];
            out[i] = FolderState{included, false};
            if (!open.empty()) {
                (included ? open.back().has_included : open.back().has_excluded) = true;
            }
        } else {
            open.push_back(Open{i});
        }
    }
    while (!open.empty()) {
        close_top();
    }
    return out;
}

bool lies_below(std::string_view file_path, std::string_view folder_path) {
    const auto file = split_torrent_path(file_path);
    std::size_t component = 0;
    std::size_t start = 0;
    // Each component of the folder must equal the file's component at its place,
    // and the file's own name comes after them.
    for (std::size_t i = 0; i <= folder_path.size(); ++i) {
        if (i == folder_path.size() || folder_path[i] == '/') {
            if (component + 1 >= file.size() || file[component] != folder_path.substr(start, i - start)) {
                return false;
            }
            ++component;
            start = i + 1;
        }
    }
    return true;
}

}  // namespace ui
