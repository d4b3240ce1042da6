// Known folders of the user, from the environment.
#pragma once

#include <filesystem>

namespace platform {

// USERPROFILE, else HOME, joined with "Downloads"; "." when neither is set.
// Whether the folder exists is not checked.
std::filesystem::path downloads_dir();

}  // namespace platform
