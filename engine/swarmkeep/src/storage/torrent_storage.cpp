// The defaults of the storage interface and of its factory's create-and-open.
#include "swarmkeep/storage/torrent_storage.hpp"

namespace swarmkeep::storage {

// Reads consecutive bytes of one file into several buffers, one pread_exact call per buffer, and
// builds a ready storage by running create and then init on the result. Both stop at the first
// error and return it.
base::Status TorrentStorage::pread_exact_vectored(std::size_t file_id, std::uint64_t offset,
                                                  std::span<const std::span<std::byte>> buffers) const {
    for (const std::span<std::byte> buffer : buffers) {
        if (auto read = pread_exact(file_id, offset, buffer); !read) {
            return read;
        }
        // Buffers of 10 and 20 bytes at offset 100 are read from 100 and 110.
        offset += buffer.size();
    }
    return {};
}

base::Result<std::unique_ptr<TorrentStorage>> StorageFactory::create_and_init(
    const std::filesystem::path& output_folder, std::span<const FileInfo> files, bool allow_overwrite) const {
    auto storage = create(output_folder);
    if (!storage) {
        return storage;
    }
    if (auto ok = (*storage)->init(files, allow_overwrite); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return storage;
}

}  // namespace swarmkeep::storage
