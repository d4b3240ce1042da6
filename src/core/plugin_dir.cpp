// The plugins folder of a profile.
#include "core/plugin_dir.hpp"

#include "core/profile.hpp"

namespace plugins {

std::filesystem::path plugin_dir(const core::Profile& profile) { return profile.folder() / "plugins"; }

}  // namespace plugins
