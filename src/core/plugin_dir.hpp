// Where a profile keeps its plugin scripts.
#pragma once

#include <filesystem>

namespace core {
class Profile;
}

namespace plugins {

// The profile folder joined with "plugins"; the folder is not created here.
[[nodiscard]] std::filesystem::path plugin_dir(const core::Profile& profile);

}  // namespace plugins
