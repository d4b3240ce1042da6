// Owner-only folders and files for what a profile keeps (settings, key, logs,
// session data): made that way when new, and narrowed when found wider. Modes
// are only ever narrowed, never widened.
#pragma once

#include <filesystem>

#include "swarmkeep/base/error.hpp"

namespace platform {

// Creates the folder (and missing parents, which get the usual mode) with the
// leaf made 0700; an existing folder is narrowed to its owner. A symbolic link
// in place of the folder is followed, as every other use of the path does.
// Error: the system error of the step that failed.
swarmkeep::base::Status create_private_folder(const std::filesystem::path& folder);

// Takes the group and other bits off one file or folder that exists; a missing
// path and a symbolic link are left alone. Error: the system's.
swarmkeep::base::Status narrow_to_owner(const std::filesystem::path& path);

// narrow_to_owner on the folder and on everything below it (symbolic links are
// not followed). Keeps going after a failure; the first error is returned.
swarmkeep::base::Status narrow_tree(const std::filesystem::path& path);

}  // namespace platform
