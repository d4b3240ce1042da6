// Shell utilities over the platform layer.
#include "core/utils.hpp"

#include <sys/statvfs.h>

#include <array>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "platform/program.hpp"
#include "swarmkeep/base/log.hpp"

namespace core::utils {

namespace {

constexpr std::string_view log_target = "ferrowisp_gui::core::utils";

void open_parent_quietly(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        (void)platform::desktop::open_with_default(path.parent_path().native());
    }
}

// Where a UTF-8 sequence may continue: the second byte's range depends on the
// lead byte, so that overlong forms, surrogates and values past U+10FFFF fail.
struct LeadInfo {
    int length;
    unsigned char low;
    unsigned char high;
};

LeadInfo lead_info(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF)
        return {2, 0x80, 0xBF};
    if (c == 0xE0)
        return {3, 0xA0, 0xBF};
    if (c >= 0xE1 && c <= 0xEC)
        return {3, 0x80, 0xBF};
    if (c == 0xED)
        return {3, 0x80, 0x9F};
    if (c >= 0xEE && c <= 0xEF)
        return {3, 0x80, 0xBF};
    if (c == 0xF0)
        return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3)
        return {4, 0x80, 0xBF};
    if (c == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string format_size(std::int64_t bytes) {
    if (bytes < 0) {
        return "-";
    }
    if (bytes < 1024) {
        return fmt::format("{} bytes", bytes);
    }
    static constexpr std::array<std::string_view, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, units[unit]);
}

std::optional<FreeSpace> free_space(const std::filesystem::path& path) {
    std::filesystem::path probe = path;
    for (;;) {
        std::error_code ec;
        if (!probe.empty() && std::filesystem::exists(probe, ec)) {
            break;
        }
        if (!probe.has_parent_path() || probe.parent_path() == probe) {
            return std::nullopt;
        }
        probe = probe.parent_path();
    }
    struct statvfs st {};
    if (::statvfs(probe.c_str(), &st) != 0) {
        return std::nullopt;
    }
    const auto unit = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
    return FreeSpace{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

bool open_path(std::string_view path) {
    if (auto started = platform::desktop::open_with_default(path); !started) {
        swarmkeep::log::warn(log_target, "could not open {}: {}", path, started.error().chain());
        return false;
    }
    return true;
}

void reveal_in_explorer(const std::filesystem::path& path) {
    const std::string text = lossy_text(path.native());
    if (text.find('"') != std::string::npos) {
        open_parent_quietly(path);
        return;
    }
    // Asking the file manager waits for its D-Bus answer; the caller (often the
    // window thread) must not.
    auto reveal = [path, text] {
        if (platform::desktop::show_in_file_manager(path)) {
            return;
        }
        if (!path.has_parent_path()) {
            return;
        }
        if (auto opened = platform::desktop::open_with_default(path.parent_path().native()); !opened) {
            swarmkeep::log::error(log_target, "cannot open explorer for {}: {}", text, opened.error().chain());
        }
    };
    try {
        std::thread(std::move(reveal)).detach();
    } catch (const std::system_error& e) {
        swarmkeep::log::error(log_target, "cannot open explorer for {}: {}", text, e.what());
    }
}

Status register_file_associations() {
    auto program = platform::exe_path();
    if (!program) {
        return fail(AppError("cannot find the program file", std::move(program.error())));
    }
    return platform::desktop::register_handlers(*program);
}

std::string lossy_text(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const LeadInfo info = lead_info(c);
        if (info.length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < info.length; ++k, ++j) {
            if (j >= bytes.size()) {
                ok = false;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[j]);
            const unsigned char low = k == 1 ? info.low : 0x80;
            const unsigned char high = k == 1 ? info.high : 0xBF;
            if (next < low || next > high) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += replacement;
        }
        i = j;
    }
    return out;
}

}  // namespace core::utils
