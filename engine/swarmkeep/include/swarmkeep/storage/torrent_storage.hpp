// The interface of a torrent's file storage, through which every read, write,
// length change and removal of its data files passes, and of the factory that
// makes one for a torrent. File ids are indices into the torrent's file records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/file_info.hpp"

namespace swarmkeep::storage {

// I/O operations may run concurrently from any thread; init and take need the
// object to themselves. Every operation fails with a general error.
class TorrentStorage {
public:
    virtual ~TorrentStorage() = default;

    // Opens one data file per non-padding record, replacing the files held so far;
    // on failure the files held so far stay. A file that does not exist is not
    // created here: the first write or length change creates it, and until then it
    // reads as not found. With allow_overwrite off an existing file is an error.
    virtual base::Status init(std::span<const FileInfo> files, bool allow_overwrite) = 0;
    // Fills the whole buffer from the file position ("eof" when the file ends first).
    virtual base::Status pread_exact(std::size_t file_id, std::uint64_t offset, std::span<std::byte> buffer) const = 0;
    // Fills the buffers in turn from the file position, as if they were one. The
    // default reads them one by one; a storage that can read them at once does.
    virtual base::Status pread_exact_vectored(std::size_t file_id, std::uint64_t offset,
                                              std::span<const std::span<std::byte>> buffers) const;
    virtual base::Status pwrite_all(std::size_t file_id, std::uint64_t offset,
                                    std::span<const std::byte> bytes) const = 0;
    // Writes two slices back to back (a chunk that straddles a ring buffer's end); at
    // most 16384 bytes when both hold bytes. Returns the bytes written.
    virtual base::Result<std::size_t> pwrite_all_vectored(std::size_t file_id, std::uint64_t offset,
                                                          std::span<const std::byte> first,
                                                          std::span<const std::byte> second) const = 0;
    // Says that the stretch is about to be written whole, so that the file system
    // can give it its place at once instead of block by block as the writes come.
    // A hint only: the file's length and contents stay as they are, and a storage
    // that cannot take the hint ignores it (the default does).
    virtual void reserve_space(std::size_t file_id, std::uint64_t offset, std::uint64_t length) const {
        (void)file_id;
        (void)offset;
        (void)length;
    }
    // Paths relative to the output folder, plain names only.
    virtual base::Status remove_file(const std::filesystem::path& relative) const = 0;
    // Leaves a folder that is not empty in place (with a warning) and succeeds. The
    // empty path names the output folder itself.
    virtual base::Status remove_directory_if_empty(const std::filesystem::path& relative) const = 0;
    // Gives the file at least the length: grows a shorter file (sparsely, keeping its
    // bytes) and creates a missing one. A longer file is never cut: it may be the
    // user's own file of that name, and its bytes past the torrent's end are not the
    // torrent's to drop. Returns the file's length afterwards, above the given
    // length for such a file.
    virtual base::Result<std::uint64_t> ensure_file_length(std::size_t file_id, std::uint64_t length) const = 0;
    // Cuts the file down to the length when it is longer; for a file the torrent has
    // just completed by writing into it, so that the tail of a longer file that
    // stood there before does not stay behind its data. Returns whether it cut.
    // The default cuts nothing.
    virtual base::Result<bool> trim_file_to(std::size_t /*file_id*/, std::uint64_t /*length*/) const { return false; }
    // A new storage holding this one's open files; this one keeps closed records only.
    virtual base::Result<std::unique_ptr<TorrentStorage>> take() = 0;
    virtual base::Status on_piece_completed(std::uint32_t piece) const = 0;
    // Makes every byte written so far durable on disk (the default has nothing to sync).
    virtual base::Status sync_data() const { return {}; }
    // Makes every byte written so far to the listed files durable; a storage that
    // cannot tell its files apart syncs them all.
    virtual base::Status sync_files(std::span<const std::size_t> file_ids) const {
        (void)file_ids;
        return sync_data();
    }
    // Reopens one file (or every file) read-only; the result is the last error met.
    virtual base::Status release_write_access(std::optional<std::size_t> file_id) const = 0;
    // Closes the descriptors of the files that no read or write is using, each to be
    // reopened by its next one: a torrent whose check has ended may wait long for its
    // first peer. The default holds nothing open.
    virtual void close_idle_files() const {}
};

// Makes the storage of a torrent.
class StorageFactory {
public:
    virtual ~StorageFactory() = default;

    // The storage, with none of the torrent's data files opened or created yet.
    virtual base::Result<std::unique_ptr<TorrentStorage>> create(const std::filesystem::path& output_folder) const = 0;
    // The storage with its data files opened (init run for the files).
    virtual base::Result<std::unique_ptr<TorrentStorage>> create_and_init(const std::filesystem::path& output_folder,
                                                                          std::span<const FileInfo> files,
                                                                          bool allow_overwrite) const;
    [[nodiscard]] virtual std::unique_ptr<StorageFactory> clone() const = 0;
};

}  // namespace swarmkeep::storage
