// The running program: its file, its folder and how it was installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "swarmkeep/base/error.hpp"

namespace platform {

// The running program's own file, symbolic links resolved.
// Error: the operating system's, when the file cannot be named.
swarmkeep::base::Result<std::filesystem::path> exe_path();

// The folder that holds the running program; "." when the program's path cannot
// be found or has no parent folder.
std::filesystem::path exe_dir();

// The package family name of a packaged (store) install. Builds for this platform
// are never installed that way, so there is none.
std::optional<std::string> package_family_name();

}  // namespace platform
