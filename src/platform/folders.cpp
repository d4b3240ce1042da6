// Known folders.
#include "platform/folders.hpp"

#include <cstdlib>

namespace platform {

std::filesystem::path downloads_dir() {
    if (const char* v = std::getenv("USERPROFILE")) {
        return std::filesystem::path(v) / "Downloads";
    }
    if (const char* v = std::getenv("HOME")) {
        return std::filesystem::path(v) / "Downloads";
    }
    return ".";
}

}  // namespace platform
