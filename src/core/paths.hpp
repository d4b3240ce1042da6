// Where a path leads, for the checks of where files may go: made absolute with
// its links followed, and whether it lies within a folder.
#pragma once

#include <filesystem>
#include <system_error>

namespace core::paths {

// The path made absolute and normal, its links followed as far as it exists.
[[nodiscard]] inline std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return path.lexically_normal();
    }
    std::filesystem::path out = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : out.lexically_normal();
}

// Whether `path` is `folder` or lies within it, name by name (both resolved or
// normal already; a folder's final separator does not count).
[[nodiscard]] inline bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty()) {
            continue;
        }
        if (p == path.end() || *p != *f) {
            return false;
        }
        ++p;
    }
    return true;
}

}  // namespace core::paths
