// File records of a torrent and the rule that keeps its paths inside its folder.
#include "swarmkeep/file_info.hpp"

#include <algorithm>

#include "detail/text_decode.hpp"
#include "torrent_path.hpp"

namespace swarmkeep {

namespace {

constexpr std::string_view k_default_name = "torrent-content";

std::uint32_t piece_of(std::uint64_t byte, std::uint32_t piece_length) {
    return static_cast<std::uint32_t>(byte / piece_length);
}

std::uint32_t piece_end_of(std::uint64_t byte, std::uint32_t piece_length) {
    return static_cast<std::uint32_t>((byte + piece_length - 1) / piece_length);
}

}  // namespace

base::Result<std::filesystem::path> file_path_from_components(std::span<const swarmkeep_bencode::ByteView> components,
                                                              std::optional<std::string_view> encoding) {
    std::filesystem::path out;
    for (const swarmkeep_bencode::ByteView raw : components) {
        const std::optional<std::string> text = detail::decode_strict(raw, encoding);
        if (!text) {
            break;  // the path built so far stands
        }
        const std::vector<PathComponent> parts = split_torrent_path(*text);
        if (parts.size() != 1 || !parts.front().is_plain_name()) {
            return base::fail("refusing torrent: " + *text + " is not a plain file name");
        }
        out /= std::string(parts.front().text);
    }
    if (out.empty()) {
        return base::fail("refusing torrent: a file has no name");
    }
    return out;
}

base::Result<std::vector<FileInfo>> file_infos(const swarmkeep_bencode::TorrentMetaV1Info& info,
                                               std::optional<std::string_view> encoding) {
    if (info.piece_length == 0) {
        return base::fail("invalid piece length 0");
    }
    std::vector<FileInfo> out;
    out.reserve(info.files.size());
    const std::uint64_t total = info.total_length;
    for (const swarmkeep_bencode::InfoFile& f : info.files) {
        base::Result<std::filesystem::path> path = [&] {
            if (!info.multi_file || f.path.empty()) {
                const swarmkeep_bencode::ByteView name =
                    info.name ? *info.name : swarmkeep_bencode::as_bytes(k_default_name);
                return file_path_from_components(std::span(&name, 1), encoding);
            }
            return file_path_from_components(f.path, encoding);
        }();
        if (!path) {
            return std::unexpected(std::move(path.error()));
        }
        FileInfo rec;
        rec.relative_filename = std::move(*path);
        rec.offset = f.offset;
        rec.length = f.length;
        rec.attributes = f.attributes;
        rec.first_piece = piece_of(std::min(f.offset, total), info.piece_length);
        rec.end_piece =
            f.length == 0 ? rec.first_piece : piece_end_of(std::min(f.offset + f.length, total), info.piece_length);
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace swarmkeep
