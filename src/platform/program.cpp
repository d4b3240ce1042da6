// The running program's file and folder, from the kernel's view of the process.
#include "platform/program.hpp"

#include <system_error>

namespace platform {

swarmkeep::base::Result<std::filesystem::path> exe_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return swarmkeep::base::fail(swarmkeep::base::Error::system(ec));
    }
    return path;
}

std::filesystem::path exe_dir() {
    auto path = exe_path();
    if (!path || !path->has_parent_path()) {
        return ".";
    }
    return path->parent_path();
}

std::optional<std::string> package_family_name() { return std::nullopt; }

}  // namespace platform
