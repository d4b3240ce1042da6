// Opening files and folders below an output folder without ever following a
// symbolic link there: a torrent's path can only reach what lies inside the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/filesystem/file_handle.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::storage::filesystem::detail {

enum class OpenMode : unsigned char {
    read_only,
    read_write,         // the file must exist
    read_write_create,  // created when missing, contents kept
    create_new,         // write only; an existing file is an error
};

// Folders lately walked to, for the next open in the same one: a torrent of
// thousands of files in a few folders would otherwise walk from the root, one
// open per component, for every file. The cache holds no descriptor itself: a
// folder stays open only while a file opened in it keeps it (see open_below), so
// idle torrents hold no folder open. An entry is used only while the path still
// names that very folder (same device and inode, the folder itself no link);
// otherwise the walk is made afresh. Thread-safe.
class FolderCache {
public:
    // The folder root/folders when still held by an open file and in place there.
    [[nodiscard]] std::shared_ptr<const FileHandle> find(const std::filesystem::path& root,
                                                         const std::filesystem::path& folders);
    void keep(const std::filesystem::path& root, const std::filesystem::path& folders,
              const std::shared_ptr<const FileHandle>& folder);
    void drop(const std::filesystem::path& root, const std::filesystem::path& folders);

private:
    struct Entry {
        std::filesystem::path root;
        std::filesystem::path folders;
        std::weak_ptr<const FileHandle> handle;
        // The held folder's identity, fixed for as long as it is held open.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    static constexpr std::size_t k_entries = 8;
    std::mutex m_mutex;
    std::vector<Entry> m_entries;  // most recently kept first
};

// Opens root/relative. The root itself is the user's folder and may be a link;
// every component of `relative` is opened without following links. With
// create_folders the root and missing folders on the way are created. With a
// cache, a folder walked to before is taken from it (see FolderCache), and
// `folder`, when given, receives the open folder, which the caller keeps while
// the file stays open so that the next open in it needs no walk. `device`, when
// given, receives the device the opened file lies on.
[[nodiscard]] base::Result<FileHandle> open_below(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative, OpenMode mode,
                                                  bool create_folders, FolderCache* cache = nullptr,
                                                  std::shared_ptr<const FileHandle>* folder = nullptr,
                                                  std::uint64_t* device = nullptr);

// The folder that holds root/relative, opened the same way (nothing is created).
[[nodiscard]] base::Result<FileHandle> open_parent_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& relative);

}  // namespace swarmkeep::storage::filesystem::detail
