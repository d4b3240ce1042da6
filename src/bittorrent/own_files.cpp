// The client's own files, refused as places for a torrent's files.
#include "bittorrent/own_files.hpp"

#include <array>
#include <string_view>

#include "swarmkeep/base/quote.hpp"

namespace bittorrent::session {

namespace fs = std::filesystem;

namespace {

// The path with its links followed as far as it exists, made absolute.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return path.lexically_normal();
    }
    fs::path out = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : out.lexically_normal();
}

// Whether `path` lies within `folder`, component by component.
bool within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) {
            continue;
        }
        if (p == path.end() || *p != *f) {
            return false;
        }
    }
    return true;
}

constexpr std::array<std::string_view, 3> k_profile_folders = {"session", "plugins", "logs"};

}  // namespace

OwnFiles::OwnFiles(const fs::path& profile_folder, const fs::path& program_folder)
    : m_profile(resolved(profile_folder)), m_program(resolved(program_folder)) {}

bool OwnFiles::holds(const fs::path& target) const {
    const fs::path parent = target.parent_path();
    if (parent == m_profile || parent == m_program) {
        return true;
    }
    for (const auto folder : k_profile_folders) {
        if (within(target, m_profile / folder)) {
            return true;
        }
    }
    return m_program != m_profile && within(target, m_program);
}

swarmkeep::base::Status OwnFiles::check(const fs::path& output_folder,
                                        std::span<const swarmkeep::FileInfo> files) const {
    const fs::path folder = resolved(output_folder);
    for (const auto& f : files) {
        if (f.padding()) {
            continue;
        }
        // The engine follows no link below the folder, so the names join as they are.
        const fs::path target = (folder / f.relative_filename).lexically_normal();
        if (holds(target)) {
            return swarmkeep::base::fail("refusing torrent: " + swarmkeep::base::debug_quoted_path(target) +
                                         " would be saved among the client's own files");
        }
    }
    return {};
}

}  // namespace bittorrent::session
