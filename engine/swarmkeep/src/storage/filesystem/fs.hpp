// The storage of a torrent in ordinary files below its output folder, one per file
// record. Every path it touches is the output folder joined with a path of plain
// names from the torrent, and no symbolic link below the output folder is followed.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "shared_path.hpp"
#include "storage/filesystem/file_pool.hpp"
#include "storage/filesystem/opened_file.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"

namespace swarmkeep::storage::filesystem {

// Asked with a data file's path before the file is first created; an error
// refuses the creation (and so the write that needed it).
using CreateCheck = std::function<base::Status(const std::filesystem::path& file)>;

class FilesystemStorage final : public TorrentStorage {
public:
    // The files' descriptors come from `pool`, shared with every other storage.
    explicit FilesystemStorage(SharedPath output_folder, std::shared_ptr<FilePool> pool = FilePool::process(),
                               CreateCheck create_check = {});

    base::Status init(std::span<const FileInfo> files, bool allow_overwrite) override;
    base::Status pread_exact(std::size_t file_id, std::uint64_t offset, std::span<std::byte> buffer) const override;
    base::Status pread_exact_vectored(std::size_t file_id, std::uint64_t offset,
                                      std::span<const std::span<std::byte>> buffers) const override;
    base::Status pwrite_all(std::size_t file_id, std::uint64_t offset, std::span<const std::byte> bytes) const override;
    base::Result<std::size_t> pwrite_all_vectored(std::size_t file_id, std::uint64_t offset,
                                                  std::span<const std::byte> first,
                                                  std::span<const std::byte> second) const override;
    // Allocates the stretch with fallocate, keeping the file's length: writing into
    // space already placed costs ext4 well under half of what a write into a hole
    // does, whose every block is reserved and mapped as the write goes.
    void reserve_space(std::size_t file_id, std::uint64_t offset, std::uint64_t length) const override;
    base::Status remove_file(const std::filesystem::path& relative) const override;
    base::Status remove_directory_if_empty(const std::filesystem::path& relative) const override;
    base::Result<std::uint64_t> ensure_file_length(std::size_t file_id, std::uint64_t length) const override;
    base::Result<bool> trim_file_to(std::size_t file_id, std::uint64_t length) const override;
    base::Result<std::unique_ptr<TorrentStorage>> take() override;
    base::Status on_piece_completed(std::uint32_t piece) const override;
    base::Status release_write_access(std::optional<std::size_t> file_id) const override;
    // fsync of every data file written since its last sync.
    base::Status sync_data() const override;
    // Those files' writes to stable storage; from k_sync_file_system_from files on
    // one file system by a single syncfs.
    base::Status sync_files(std::span<const std::size_t> file_ids) const override;
    void close_idle_files() const override;

    [[nodiscard]] const std::filesystem::path& output_folder() const noexcept { return m_output_folder.get(); }
    [[nodiscard]] std::size_t file_count() const noexcept { return m_files.size(); }
    // The record of a file; file_id must be below file_count().
    [[nodiscard]] const opened_file::OpenedFile& opened(std::size_t file_id) const { return *m_files[file_id]; }

private:
    FilesystemStorage(SharedPath output_folder, std::shared_ptr<FilePool> pool, CreateCheck create_check,
                      std::vector<std::unique_ptr<opened_file::OpenedFile>> files);

    base::Result<opened_file::OpenedFile*> file(std::size_t file_id) const;
    // The file open for writing, created when missing once the create check lets it.
    base::Result<opened_file::OpenedFile::Access> writeable(opened_file::OpenedFile& file) const;
    // From this many files with writes to sync on the output folder's file system,
    // one syncfs replaces a sync each: completed small files come by the thousand
    // per flush, and each fsync would wait for its own journal commit.
    static constexpr std::size_t k_sync_file_system_from = 32;
    // Syncs the listed files through one syncfs when enough of them lie on the
    // output folder's file system, the others one by one. False when nothing was
    // done (the output folder cannot be opened): the caller syncs file by file.
    base::Result<bool> sync_file_system(std::span<const std::size_t> file_ids) const;

    SharedPath m_output_folder;
    std::shared_ptr<FilePool> m_pool;
    CreateCheck m_create_check;
    std::vector<std::unique_ptr<opened_file::OpenedFile>> m_files;
    // Set once the file system has refused to allocate: it is not asked again.
    mutable std::atomic<bool> m_no_reserve{false};
};

class FilesystemStorageFactory final : public StorageFactory {
public:
    explicit FilesystemStorageFactory(std::shared_ptr<FilePool> pool = FilePool::process());
    // Storages for `checked_folder` ask `create_check` before creating a file;
    // those for any other folder (a move's) do not.
    FilesystemStorageFactory(std::shared_ptr<FilePool> pool, CreateCheck create_check,
                             std::filesystem::path checked_folder);
    base::Result<std::unique_ptr<TorrentStorage>> create(const std::filesystem::path& output_folder) const override;
    [[nodiscard]] std::unique_ptr<StorageFactory> clone() const override;

private:
    std::shared_ptr<FilePool> m_pool;
    CreateCheck m_create_check;
    std::filesystem::path m_checked_folder;
};

// The path check: every component of the relative path (split at "/" and "\") must
// be a plain name, else "refusing to use torrent path " + the path + ": " + the
// component + " is not a plain name"; an empty path is refused too.
[[nodiscard]] base::Status check_torrent_path(const std::filesystem::path& relative);

}  // namespace swarmkeep::storage::filesystem
