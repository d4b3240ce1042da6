// One data file of a torrent as the filesystem storage holds it: not created yet,
// opened read-only or read-write, reopened read-write on the first write and
// read-only again on request, or closed. All I/O runs under the record's lock held
// shared; only replacing the handle takes it exclusively. The open descriptor
// belongs to a FilePool, which may close it while the record is idle; the next read
// or write opens the file again in the mode it had.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "bitfield.hpp"
#include "storage/filesystem/detail/open_below.hpp"
#include "storage/filesystem/file_handle.hpp"
#include "storage/filesystem/file_pool.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::storage::filesystem::opened_file {

class OpenedFile {
public:
    // Shared access to the open handle, held until this object goes.
    class Access {
    public:
        [[nodiscard]] const FileHandle& file() const noexcept { return *m_file; }

    private:
        friend class OpenedFile;
        Access(std::shared_lock<std::shared_mutex> lock, const FileHandle* file)
            : m_lock(std::move(lock)), m_file(file) {}
        std::shared_lock<std::shared_mutex> m_lock;
        const FileHandle* m_file;
    };

    // A closed record (a padding file, or one whose handle was taken over).
    OpenedFile() = default;
    // The file root/relative, open as `handle`, which joins `pool`; reopening goes
    // through the same no-link walk below root.
    OpenedFile(FileHandle handle, std::filesystem::path root, std::filesystem::path relative, bool writeable,
               std::shared_ptr<FilePool> pool = FilePool::process());
    // The file root/relative that does not exist yet: reads fail with the system's
    // "not found" error, and the first write creates it (and its folders).
    OpenedFile(std::filesystem::path root, std::filesystem::path relative,
               std::shared_ptr<FilePool> pool = FilePool::process());
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    // The open, writeable handle: creates a file not created yet ("error opening {}
    // in read/write mode" on failure), reopens a read-only file read-write ("error
    // reopening {} read-write"; the old handle stays on failure) and tries the sparse
    // marking once. A closed record fails with FsFileIsNone.
    [[nodiscard]] base::Result<Access> ensure_writeable();
    // The handle for reading; a closed record fails with FsFileIsNone. A file not
    // created yet is opened read-only when it exists by now, else fails with the
    // system's ENOENT error (nothing is created).
    [[nodiscard]] base::Result<Access> read_access();
    // Reopens a writeable file read-only ("error reopening {} read-only" on failure,
    // the old handle stays); while the pool is full it is closed instead, and its
    // next read opens it read-only. One the pool closed comes back read-only.
    // Nothing for a read-only or never opened one.
    [[nodiscard]] base::Status reopen_read_only();
    // Moves handle, path and flags into a new record, leaving this one closed.
    [[nodiscard]] std::unique_ptr<OpenedFile> take();
    // Data to stable storage when the file was written: through the open handle,
    // or by reopening a file that the pool closed after a write.
    [[nodiscard]] base::Status sync();
    // For one sync of the whole file system in place of this file's own: whether
    // sync() would have work, which is then taken as done, and the device the file
    // lies on (0 when unknown). give_back_pending_sync() undoes the taking when the
    // file system's sync failed or does not cover the file.
    struct PendingSync {
        bool pending = false;
        std::uint64_t device = 0;
    };
    [[nodiscard]] PendingSync take_pending_sync();
    void give_back_pending_sync();
    using Released = ReleasedDescriptors;
    // For the pool, which holds its own lock: gives the descriptor up into
    // `released` unless the record is in use, keeping what is needed to reopen it.
    // True when the record holds no descriptor any more.
    bool close_if_idle(Released& released);

    [[nodiscard]] std::filesystem::path path() const;
    [[nodiscard]] bool is_open() const;
    // A file of the torrent that this storage has not created (and did not find).
    [[nodiscard]] bool is_absent() const;
    [[nodiscard]] bool writeable() const;
    [[nodiscard]] bool sparse_tried() const;
    // Writers of the file take turns here. The kernel lets one buffered write into a
    // file at a time anyway, but a writer held up there spins for as long as the
    // other's copy takes, so connections writing one file from several threads
    // burned much of their time spinning.
    [[nodiscard]] std::mutex& write_turn() const noexcept { return m_write_turn; }

private:
    // Opens root/relative; when the process is out of descriptors, closes an idle
    // file of the pool and tries again. The file's device goes to m_opened_device.
    base::Result<FileHandle> open(detail::OpenMode mode, bool create_folders);
    // With the exclusive lock held: `handle`, just opened by open(), is the record's
    // descriptor now.
    void hold(FileHandle handle, bool writeable);

    mutable std::shared_mutex m_lock;
    mutable std::mutex m_write_turn;
    FileHandle m_handle;
    // The folder m_handle lies in, kept open with it for the next opens there.
    std::shared_ptr<const FileHandle> m_folder;
    // The folder of the last open, until hold() takes it with the handle.
    std::shared_ptr<const FileHandle> m_opened_folder;
    std::filesystem::path m_root;
    std::filesystem::path m_relative;
    std::shared_ptr<FilePool> m_pool;
    bool m_writeable = false;
    bool m_sparse_tried = false;
    // The pool closed the file, which exists: it is reopened in the mode it had.
    bool m_parked = false;
    // The device of the last handle held.
    std::uint64_t m_device = 0;
    // The device of the last open, until hold() takes it with the handle.
    std::uint64_t m_opened_device = 0;
    // A writeable handle was closed or reopened read-only (by the pool or on
    // release) since the last sync.
    std::atomic<bool> m_unsynced{false};
};

// Opens root/relative for `pool`: when the process is out of descriptors, an idle
// file of the pool other than `except` is closed and the open tried again.
// `folder`, when given, receives the folder the file lies in, kept open by the
// caller for as long as the file (see detail::FolderCache).
[[nodiscard]] base::Result<FileHandle> open_with_room(FilePool& pool, const OpenedFile* except,
                                                      const std::filesystem::path& root,
                                                      const std::filesystem::path& relative, detail::OpenMode mode,
                                                      bool create_folders,
                                                      std::shared_ptr<const FileHandle>* folder = nullptr,
                                                      std::uint64_t* device = nullptr);

// Writes two parts back to back at the offset: one part directly, two joined in a
// 16384-byte buffer first ("buf too small" when they do not fit). Returns the sum.
[[nodiscard]] base::Result<std::size_t> write_all_vectored_at(const FileHandle& file, std::uint64_t offset,
                                                              std::span<const std::byte> first,
                                                              std::span<const std::byte> second);

// Writes the bytes that hold the bits at offset 0.
[[nodiscard]] base::Status write_bitfield_image(const FileHandle& file, const Bitfield& bits);

// Taking the files over: every record moved into a new one, in order.
[[nodiscard]] std::vector<std::unique_ptr<OpenedFile>> take_over(const std::vector<std::unique_ptr<OpenedFile>>& files);

}  // namespace swarmkeep::storage::filesystem::opened_file
