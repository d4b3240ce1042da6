// The folder picker's documents: a folder's sub-folders, creating a folder, the
// start folder and the free space of a folder's volume.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace webui {

struct FolderEntry {
    std::string name;
    std::string path;
};

struct FolderListing {
    std::string path;
    std::optional<std::string> parent;  // none for a root
    std::vector<FolderEntry> entries;
};

// The path as text, characters that are not valid UTF-8 replaced by U+FFFD,
// without an extended-length prefix "\\?\" in front of a drive letter.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// The sub-folders (not links, not files) of an absolute folder, sorted by their
// lower-cased names. Errors: "path must be absolute", the path + ": " + the
// system's text, the display path + " is not a directory".
[[nodiscard]] std::expected<FolderListing, std::string> list_folder(const std::string& path);

// Creates one folder under an existing parent and lists it. Errors: "path must
// be absolute", "path has no parent directory", "path has no final component",
// those of list_folder for the parent, the display path + " already exists", the
// display path + ": " + the system's text.
[[nodiscard]] std::expected<FolderListing, std::string> make_folder(const std::string& path);

// {"downloads": the user's Downloads folder}
[[nodiscard]] std::string download_root_json();
// {"free": bytes or null}
[[nodiscard]] std::string free_space_json(std::optional<std::uint64_t> free);
[[nodiscard]] std::string to_json(const FolderListing& listing);

}  // namespace webui
