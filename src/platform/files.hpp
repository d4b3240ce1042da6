// Writing a whole file so that readers never see half of it.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "swarmkeep/base/error.hpp"

namespace platform {

// Writes the bytes to a new file beside the target, created with `mode` (before
// the umask), and renames it over the target. On any failure the target is left
// as it was and no temporary file remains. Missing parent folders are not made.
// Error: the system error of the step that failed.
swarmkeep::base::Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace platform
