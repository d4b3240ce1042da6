// Opening files and folders below an output folder without ever following a
// symbolic link there: a torrent's path can only reach what lies inside the folder.
#pragma once

#include <filesystem>
#include <string>

#include "storage/filesystem/file_handle.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::storage::filesystem::detail {

enum class OpenMode : unsigned char {
    read_only,
    read_write,         // the file must exist
    read_write_create,  // created when missing, contents kept
    create_new,         // write only; an existing file is an error
};

// Opens root/relative. The root itself is the user's folder and may be a link;
// every component of `relative` is opened without following links. With
// create_folders the root and missing folders on the way are created.
[[nodiscard]] base::Result<FileHandle> open_below(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative, OpenMode mode,
                                                  bool create_folders);

// The folder that holds root/relative, opened the same way (nothing is created).
[[nodiscard]] base::Result<FileHandle> open_parent_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& relative);

}  // namespace swarmkeep::storage::filesystem::detail
