// The bounded set of data files that hold an open descriptor. A process that keeps
// thousands of torrents cannot keep every file of every one open: past the limit
// the least recently used file that nobody is reading or writing is closed, and it
// is reopened by its next read or write. The limit follows the process's descriptor
// limit, leaving most descriptors to sockets and the rest of the program.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "storage/filesystem/detail/open_below.hpp"
#include "storage/filesystem/file_handle.hpp"

namespace swarmkeep::storage::filesystem {

namespace opened_file {
class OpenedFile;
}

// Descriptors given up by records, closed when this goes: the pool lets them go
// after its own lock is released, so that opens in other threads do not wait for
// the system's closes.
struct ReleasedDescriptors {
    std::vector<FileHandle> files;
    std::vector<std::shared_ptr<const FileHandle>> folders;
};

class FilePool {
public:
    explicit FilePool(std::size_t limit);
    FilePool(const FilePool&) = delete;
    FilePool& operator=(const FilePool&) = delete;

    // The pool of the process, sized from its descriptor limit when first used.
    static const std::shared_ptr<FilePool>& process();
    // Open data files allowed under a soft descriptor limit: a quarter of it, at
    // least 8 and at most 512.
    static std::size_t limit_for(std::size_t descriptor_limit) noexcept;

    [[nodiscard]] std::size_t limit() const noexcept { return m_limit; }
    // The folders the pool's files were lately opened in, for their next opens.
    [[nodiscard]] detail::FolderCache& folders() noexcept { return m_folders; }
    [[nodiscard]] std::size_t open_count() const;
    // Whether the files open now take every place: the next open closes one.
    [[nodiscard]] bool full() const;

    // `file` holds a descriptor now and is the most recently used; files over the
    // limit are closed, oldest first. The caller holds `file`'s own lock, so the
    // file itself is never a candidate.
    void opened(opened_file::OpenedFile* file);
    // `file` was read or written: the most recently used.
    void used(opened_file::OpenedFile* file);
    // `file` no longer holds a descriptor (closed, or its record goes).
    void closed(opened_file::OpenedFile* file);
    // `to` holds the descriptor of `from` now, in its place.
    void moved(opened_file::OpenedFile* from, opened_file::OpenedFile* to);
    // Closes the least recently used idle file other than `except`, to make room
    // after the system refused a descriptor; false when none could be closed.
    bool close_one_idle(const opened_file::OpenedFile* except);
    // Closes `file` now unless it is in use (its next read or write reopens it);
    // false when it still holds its descriptor.
    bool close_if_idle(opened_file::OpenedFile* file);

private:
    // With m_mutex held: closes idle files, oldest first, until `keep` are left;
    // their descriptors go to `released`, to be closed once m_mutex is let go.
    void shrink_to(std::size_t keep, const opened_file::OpenedFile* except, ReleasedDescriptors& released);

    mutable std::mutex m_mutex;
    detail::FolderCache m_folders;
    std::size_t m_limit;
    std::list<opened_file::OpenedFile*> m_recent;  // most recently used first
    std::unordered_map<const opened_file::OpenedFile*, std::list<opened_file::OpenedFile*>::iterator> m_where;
};

}  // namespace swarmkeep::storage::filesystem
