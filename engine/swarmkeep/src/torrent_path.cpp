// Windows-style path components, read by hand so that a torrent made on any system
// is judged the same here.
#include "torrent_path.hpp"

#include "swarmkeep/base/quote.hpp"

namespace swarmkeep {

namespace {

constexpr bool is_sep(char c) noexcept { return c == '/' || c == '\\'; }

constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a leading prefix: a share or device path ("\\server\share",
// "\\?\C:", "\\.\pipe"), or a drive ("C:"); 0 when there is none.
std::size_t prefix_length(std::string_view path) noexcept {
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        // Two more components (server and share, or "?"/"." and the device name).
        std::size_t i = 2;
        for (int part = 0; part < 2; ++part) {
            while (i < path.size() && !is_sep(path[i])) {
                ++i;
            }
            if (part == 0 && i < path.size()) {
                ++i;
            }
        }
        return i;
    }
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        return 2;
    }
    return 0;
}

}  // namespace

bool PathComponent::is_plain_name() const noexcept {
    return kind == PathComponentKind::normal && text.find('\0') == std::string_view::npos;
}

std::string PathComponent::debug() const {
    switch (kind) {
    case PathComponentKind::prefix:
        return "Prefix(" + base::debug_quoted(text) + ")";
    case PathComponentKind::root_dir:
        return "RootDir";
    case PathComponentKind::cur_dir:
        return "CurDir";
    case PathComponentKind::parent_dir:
        return "ParentDir";
    case PathComponentKind::normal:
        break;
    }
    return "Normal(" + base::debug_quoted(text) + ")";
}

std::vector<PathComponent> split_torrent_path(std::string_view path) {
    std::vector<PathComponent> out;
    std::size_t i = prefix_length(path);
    const bool has_prefix = i != 0;
    if (has_prefix) {
        out.push_back({PathComponentKind::prefix, path.substr(0, i)});
    }
    const bool has_root = i < path.size() && is_sep(path[i]);
    if (has_root) {
        out.push_back({PathComponentKind::root_dir, path.substr(i, 1)});
    }
    bool first = true;
    while (i < path.size()) {
        while (i < path.size() && is_sep(path[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < path.size() && !is_sep(path[i])) {
            ++i;
        }
        const std::string_view piece = path.substr(start, i - start);
        if (piece.empty()) {
            continue;
        }
        if (piece == ".") {
            if (first && !has_prefix && !has_root) {
                out.push_back({PathComponentKind::cur_dir, piece});
            }
        } else if (piece == "..") {
            out.push_back({PathComponentKind::parent_dir, piece});
        } else {
            out.push_back({PathComponentKind::normal, piece});
        }
        first = false;
    }
    return out;
}

}  // namespace swarmkeep
