// The client's own files, which no added torrent may be saved over: a torrent's
// file names, joined to a folder that a caller chose, can reach the settings
// database or the program itself.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/file_info.hpp"

namespace bittorrent::session {

// What lies directly in the profile folder (the settings database with its
// journal and key, the web interface's certificate, the geo-IP database), what
// lies in its session, plugins and logs folders, and the program's own files:
// those directly beside it and, unless the profile is that folder (a portable
// copy keeps its downloads where the user put them), all of its folder.
class OwnFiles {
public:
    // Both folders as they are; links in them are followed when checking.
    OwnFiles(const std::filesystem::path& profile_folder, const std::filesystem::path& program_folder);

    // The check of an add: each file of the torrent joined to its folder, below
    // which no link is followed. Error: "refusing torrent: " + the file + " would
    // be saved among the client's own files".
    [[nodiscard]] swarmkeep::base::Status check(const std::filesystem::path& output_folder,
                                                std::span<const swarmkeep::FileInfo> files) const;

    // The check of a move or a relocation into folder: each file's final place,
    // with every link on its way followed (a move follows links below the target
    // as any other program would). The first file that would be among the
    // client's own, as that place; none when every file may go there.
    [[nodiscard]] std::optional<std::filesystem::path> first_own(const std::filesystem::path& folder,
                                                                 const std::vector<std::filesystem::path>& files) const;

private:
    [[nodiscard]] bool holds(const std::filesystem::path& target) const;

    std::filesystem::path m_profile;
    std::filesystem::path m_program;
};

}  // namespace bittorrent::session
