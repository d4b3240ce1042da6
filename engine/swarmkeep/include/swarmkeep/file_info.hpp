// The engine's record of one file of a torrent, built from the info dictionary:
// where the file lies in the torrent's byte stream, which pieces it touches and
// the relative path it is stored under. Paths are judged here: only plain names
// may be joined below an output folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace swarmkeep {

struct FileInfo {
    std::filesystem::path relative_filename;  // below the torrent's output folder
    std::uint64_t offset = 0;                 // first byte of the file within the torrent
    std::uint64_t length = 0;
    std::uint32_t first_piece = 0;  // first piece touching the file
    std::uint32_t end_piece = 0;    // one past the last; equal to first_piece for an empty file
    swarmkeep_bencode::FileAttributes attributes;

    // A padding file takes room in the byte stream but holds no data on disk.
    [[nodiscard]] bool padding() const noexcept { return attributes.padding; }
};

// Turns a file's path components into a relative path. Each component is decoded
// strictly (byte-order marks as in detail, else the declared encoding; none means
// UTF-8) and must be exactly one plain name under both "/" and "\" as separators:
// otherwise "refusing torrent: " + the component + " is not a plain file name". A
// component that does not decode ends the path there. An empty result is refused
// with "refusing torrent: a file has no name".
[[nodiscard]] base::Result<std::filesystem::path> file_path_from_components(
    std::span<const swarmkeep_bencode::ByteView> components, std::optional<std::string_view> encoding);

// One record per file of the info dictionary, in order, or the first error. A
// single-file torrent's one file is named by the info's name ("torrent-content"
// without one). Piece ranges: first = min(offset, total) / piece length, end =
// min(offset + length, total) / piece length rounded up (first for an empty file).
[[nodiscard]] base::Result<std::vector<FileInfo>> file_infos(const swarmkeep_bencode::TorrentMetaV1Info& info,
                                                             std::optional<std::string_view> encoding);

}  // namespace swarmkeep
