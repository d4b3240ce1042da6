// Small shell utilities shared by the lists, the queue and the menus: byte-size
// text, free disk space, opening a path with its default handler, showing a file
// in the file manager and claiming .torrent files and magnet links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace core::utils {

// "-" for a negative count; "N bytes" up to 1023; from 1024 on the count divided
// by 1024 (64-bit float) as long as it stays at least 1024, at most six times,
// with two decimals and "KB" .. "EB" (the unit is chosen before rounding).
[[nodiscard]] std::string format_size(std::int64_t bytes);

struct FreeSpace {
    std::uint64_t available;  // bytes the calling user may still write
    std::uint64_t total;      // size of the volume
};

// The volume of the path, measured on the path or its nearest existing ancestor
// (a save folder that does not exist yet); none when no ancestor exists or the
// volume cannot be measured.
[[nodiscard]] std::optional<FreeSpace> free_space(const std::filesystem::path& path);

// Starts the default handler of a path or URL. False, with a warning logged,
// when no handler could be started.
bool open_path(std::string_view path);

// Shows the file selected in the file manager, without waiting for it. A path
// holding a double quote opens its parent folder instead; when the file manager
// does not answer, the parent folder is opened. Failures are only logged.
void reveal_in_explorer(const std::filesystem::path& path);

// Claims .torrent files and magnet links for this program for the current user.
// Error: the first step that failed, with its cause.
[[nodiscard]] Status register_file_associations();

// The bytes as UTF-8 text, each ill-formed sequence (maximal subpart) replaced
// by U+FFFD.
[[nodiscard]] std::string lossy_text(std::string_view bytes);

}  // namespace core::utils
