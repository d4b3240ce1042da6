// The storage factory's default create-and-open.
#include "swarmkeep/storage/torrent_storage.hpp"

namespace swarmkeep::storage {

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
