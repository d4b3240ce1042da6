// The client's own files, refused as places for a torrent's files.
#include "bittorrent/own_files.hpp"

#include <array>
#include <string_view>

#include "core/paths.hpp"
#include "swarmkeep/base/quote.hpp"

namespace bittorrent::session {

namespace fs = std::filesystem;

namespace {

using core::paths::resolved;
using core::paths::within;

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
