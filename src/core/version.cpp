// Build stamp from the running executable's modification time.
#include "core/version.hpp"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace core {

namespace {

std::string compute_stamp() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "unknown";
    }
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0) {
        return "unknown";
    }
    std::tm tm{};
    const std::time_t t = st.st_mtim.tv_sec;
    if (::gmtime_r(&t, &tm) == nullptr) {
        return "unknown";
    }
    std::array<char, 32> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M UTC", &tm);
    return n == 0 ? std::string("unknown") : std::string(buf.data(), n);
}

}  // namespace

std::string_view build_stamp() {
    static const std::string stamp = compute_stamp();
    return stamp;
}

}  // namespace core
