// Splitting the paths a torrent names into components the way a Windows file
// system reads them, whatever this machine is: "/" and "\" both separate, and a
// drive ("C:") or share ("\\server\share") prefix and a root count as components.
// Only plain names may ever be joined below an output folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace swarmkeep {

enum class PathComponentKind : unsigned char {
    prefix,      // "C:", "\\server\share", "\\?\..."
    root_dir,    // a leading separator
    cur_dir,     // "." at the start of a relative path (elsewhere it is dropped)
    parent_dir,  // ".."
    normal,      // a name
};

struct PathComponent {
    PathComponentKind kind;
    std::string_view text;  // as written (without separators)

    // Whether the component is an ordinary name that stays where it is joined: not a
    // prefix, root, "." or "..", and free of NUL bytes (which would cut the name short
    // at the operating system).
    [[nodiscard]] bool is_plain_name() const noexcept;
    // "RootDir", "CurDir", "ParentDir", "Prefix(\"C:\")" or "Normal(\"a\")".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// The components of a path; separators repeated or at the end add nothing.
[[nodiscard]] std::vector<PathComponent> split_torrent_path(std::string_view path);

}  // namespace swarmkeep
