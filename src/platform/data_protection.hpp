// Protection of small secrets for the current user. On Windows this is the
// data-protection API; here the protection is the owner-only mode of the file
// that holds the bytes, so the protected form is the plain form.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "swarmkeep/base/error.hpp"

namespace platform {

// The form of `bytes` that may be written to a file only the user can read.
swarmkeep::base::Result<std::vector<std::byte>> protect_for_user(std::span<const std::byte> bytes);
// The original bytes back from their protected form.
swarmkeep::base::Result<std::vector<std::byte>> unprotect_for_user(std::span<const std::byte> bytes);

// Writes `bytes` to `path` readable and writable by the owner only (mode 0600):
// a new file is created with that mode, an existing one is narrowed to it before
// anything is written, and a symbolic link at `path` is refused. The data is
// flushed to the disk before the file is closed. Errors are the system's.
swarmkeep::base::Status write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

}  // namespace platform
