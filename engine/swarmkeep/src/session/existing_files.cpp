// Files an add finds on disk before it starts.
#include "session/existing_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "file_ops.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::session {

// Works in two passes. The first uses lstat to collect the indexes of files already on disk and
// refuses a wrong type or length at once. The second hashes the pieces of those files through the
// storage. Cheap refusals thus come before any data is read, and with nothing present no storage
// is opened.
base::Status verify_existing_files(const TorrentMetadata& metadata, const std::filesystem::path& output_folder,
                                   const storage::StorageFactory& factory, const PieceHashProvider* provider) {
    const auto& files = metadata.files();
    const auto refuse = [&](const FileInfo& f) {
        return base::fail("refusing torrent: " + base::debug_quoted_path(output_folder / f.relative_filename) +
                          " is on disk already and is not this torrent's data");
    };
    std::vector<std::size_t> present;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileInfo& f = files[i];
        if (f.padding()) {
            continue;
        }
        struct stat st {};
        if (::lstat((output_folder / f.relative_filename).c_str(), &st) != 0) {
            // ENOTDIR means some parent in the path is not a directory, so the file cannot exist
            // there and counts as absent.
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;
            }
            return base::fail(base::Error::system(errno).context(
                "cannot look at " + base::debug_quoted_path(output_folder / f.relative_filename)));
        }
        // lstat does not follow links, so a symbolic link is refused here whatever its target
        // holds.
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.length) {
            return refuse(f);
        }
        present.push_back(i);
    }
    if (present.empty()) {
        return {};
    }
    // Opens what is there and makes nothing.
    auto storage = factory.create_and_init(output_folder, files, true);
    if (!storage) {
        return std::unexpected(std::move(storage.error()));
    }
    const file_ops::FileOps ops(metadata.lengths(), files, **storage, metadata.info().pieces, provider);
    for (const std::size_t i : present) {
        for (std::uint32_t piece = files[i].first_piece; piece < files[i].end_piece; ++piece) {
            // A piece that cannot be read refuses the torrent just as a wrong hash does.
            if (const auto good = ops.compare_hash(piece); !good || !*good) {
                return refuse(files[i]);
            }
        }
    }
    return {};
}

}  // namespace swarmkeep::session
