// The client's own files, refused as places for a torrent's files.
#include "bittorrent/own_files.hpp"

#include <array>
#include <iterator>
#include <string_view>

#include "core/paths.hpp"
#include "swarmkeep/base/quote.hpp"

namespace bittorrent::session {

namespace fs = std::filesystem;

namespace {

using core::paths::resolved;
using core::paths::within;

constexpr std::array<std::string_view, 3> k_profile_folders = {"session", "plugins", "logs"};

// Where the path leads with every link on its way followed, also one whose
// target does not exist yet (a file created through it lands there).
fs::path followed(const fs::path& path) {
    fs::path out = resolved(path);
    // resolved() follows what exists, so a link left is one that leads nowhere yet.
    for (int hops = 0; hops < 40; ++hops) {
        fs::path prefix;
        bool changed = false;
        for (auto it = out.begin(); it != out.end() && !changed; ++it) {
            prefix /= *it;
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(prefix, ec))) {
                continue;
            }
            const fs::path to = fs::read_symlink(prefix, ec);
            if (ec) {
                break;
            }
            fs::path rest;
            for (auto r = std::next(it); r != out.end(); ++r) {
                rest /= *r;
            }
            out = resolved((to.is_absolute() ? to : prefix.parent_path() / to) / rest);
            changed = true;
        }
        if (!changed) {
            break;
        }
    }
    return out;
}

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

std::optional<fs::path> OwnFiles::first_own(const fs::path& folder, const std::vector<fs::path>& files) const {
    const fs::path base = resolved(folder);
    for (const auto& rel : files) {
        // Both as the names join and where their links lead: a link to the
        // profile below the folder, or the folder itself a link into it.
        const fs::path joined = (base / rel).lexically_normal();
        if (holds(joined)) {
            return joined;
        }
        if (const fs::path target = followed(joined); holds(target)) {
            return target;
        }
    }
    return std::nullopt;
}

}  // namespace bittorrent::session
