// The program's version and the build stamp of its executable file.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view version = "0.4.8";

// The executable's last-modified time as "%Y-%m-%d %H:%M UTC", or "unknown";
// computed on the first call and kept for the run.
std::string_view build_stamp();

}  // namespace core
